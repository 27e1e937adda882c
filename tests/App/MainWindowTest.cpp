// The main window with the engine in the process: its widget tree against a golden dump, what
// shows when it opens, the geometry kept in the settings, the log pane's animation and the
// window-state buttons.
#include "Golden.h"
#include "MainWindowTestSupport.h"
#include "QtPrinters.h"
#include "WidgetTree.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSettings>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QWindow>

#include <gtest/gtest.h>

using PelloroTest::compareWidgetTrees;
using PelloroTest::goldenPath;
using PelloroTest::processUntil;
using PelloroTest::readJsonArray;
using PelloroTest::ShownMainWindow;
using PelloroTest::widgetTree;
using PelloroTest::WidgetTreeOptions;

namespace {

// No geometry stored by an earlier test.
void forgetGeometry()
{
    QSettings().remove("geometry");
    QSettings().sync();
}

} // namespace

TEST(MainWindow, TreeEqualsItsGoldenAndOpensOnTheDropHint)
{
    forgetGeometry();
    ShownMainWindow shown;
    EXPECT_EQ(shown.window->size(), QSize(640, 446));

    WidgetTreeOptions options;
    options.geometry = false; // sizes follow the fonts installed
    options.layoutItems = true;
    QString error;
    const QJsonArray expected = readJsonArray(goldenPath("main-window.json"), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QString differences = compareWidgetTrees(expected, widgetTree(shown.window.get(), options));
    EXPECT_TRUE(differences.isEmpty()) << differences.toStdString();

    EXPECT_FALSE(shown.child<QWidget>("logsContainer")->isVisible());
    EXPECT_TRUE(shown.child<QWidget>("showLogsContainer")->isVisible());
    EXPECT_FALSE(shown.child<QWidget>("windowButtons")->isVisible());
    QLabel* hint = shown.child<QLabel>("label");
    EXPECT_EQ(hint->text(), "Drop Files Here");
    EXPECT_TRUE(hint->isVisible());
    EXPECT_TRUE(shown.table()->isVisible());
    EXPECT_EQ(qobject_cast<QStackedLayout*>(shown.child<QStackedWidget>("playQueueStack")->layout())->stackingMode(),
              QStackedLayout::StackAll);
    EXPECT_EQ(shown.child<QLabel>("aboutLabel")->text(), "Pelloro 1.0.0-beta7");
    EXPECT_EQ(shown.child<QLabel>("currentTime")->text(), "--:--");
    EXPECT_EQ(shown.child<QLabel>("remainingTime")->text(), "--:--");
    EXPECT_FALSE(shown.child<QWidget>("seekSlider")->isEnabled());
    EXPECT_FALSE(shown.child<QWidget>("play")->isEnabled());
    EXPECT_FALSE(shown.child<QWidget>("pause")->isVisible());
    EXPECT_EQ(shown.child<QAbstractButton>("play")->iconSize(), QSize(16, 16));
    EXPECT_EQ(shown.child<QAbstractButton>("appleTV")->iconSize(), QSize(28, 24));
    EXPECT_EQ(shown.child<QAbstractButton>("close")->iconSize(), QSize(12, 12));
}

TEST(MainWindow, ClosedWithoutPlaybackKeepsItsGeometryForTheNextWindow)
{
    forgetGeometry();
    QRect closedAt;
    {
        ShownMainWindow shown;
        shown.window->setGeometry(QRect(QPoint(130, 90), QSize(700, 500)));
        ASSERT_TRUE(processUntil([&]() { return shown.window->size() == QSize(700, 500); }));
        closedAt = shown.window->geometry();
        EXPECT_TRUE(shown.window->close());
        EXPECT_FALSE(shown.window->isVisible());
    }
    EXPECT_FALSE(QSettings().value("geometry").toByteArray().isEmpty());
    ShownMainWindow next;
    EXPECT_EQ(next.window->size(), closedAt.size());
    EXPECT_TRUE(processUntil([&]() { return next.window->geometry() == closedAt; }, 5000))
        << "closed at " << closedAt.x() << "," << closedAt.y() << ", now at " << next.window->geometry().x() << ","
        << next.window->geometry().y();
    forgetGeometry();
}

TEST(MainWindow, LogPaneOpensAnimatedAndReopensAtTheHeightItWasClosedAt)
{
    ShownMainWindow shown;
    QWidget* logs = shown.child<QWidget>("logsContainer");
    QWidget* bar = shown.child<QWidget>("showLogsContainer");
    QAbstractButton* show = shown.child<QAbstractButton>("showLogs");
    QAbstractButton* hide = shown.child<QAbstractButton>("hideLogs");

    show->click();
    EXPECT_TRUE(logs->isVisible());
    EXPECT_FALSE(bar->isVisible());
    EXPECT_LT(logs->maximumHeight(), 10000);
    ASSERT_TRUE(processUntil([&]() { return logs->maximumHeight() == 10000; }, 5000));
    // Opening it again while open changes nothing.
    shown.window->showLogs();
    EXPECT_EQ(logs->maximumHeight(), 10000);

    // The buttons sit on the row of the tabs.
    EXPECT_EQ(shown.child<QWidget>("logsButtonContainer")->parentWidget(), shown.child<QWidget>("logsTab"));

    // The user drags the pane taller; it closes at that height and reopens at it.
    QSplitter* splitter = shown.child<QSplitter>("splitter");
    const int opened = logs->height();
    QList<int> sizes = splitter->sizes();
    sizes[0] -= 40;
    sizes[1] += 40;
    splitter->setSizes(sizes);
    ASSERT_TRUE(processUntil([&]() { return logs->height() != opened; }, 5000)) << opened;
    const int dragged = logs->height();

    hide->click();
    EXPECT_TRUE(processUntil([&]() { return logs->height() < dragged; }, 5000));
    ASSERT_TRUE(processUntil([&]() { return !logs->isVisible(); }, 5000));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(logs->maximumHeight(), 10000);

    show->click();
    ASSERT_TRUE(processUntil([&]() { return logs->maximumHeight() == 10000; }, 5000));
    EXPECT_TRUE(processUntil([&]() { return logs->height() == dragged; }, 5000))
        << logs->height() << " instead of " << dragged << " (first opened at " << opened << ")";
}

TEST(MainWindow, WindowStateShowsRestoreOrMaximize)
{
    ShownMainWindow shown;
    QWidget* maximize = shown.child<QWidget>("maximize");
    QWidget* restore = shown.child<QWidget>("restore");
    EXPECT_FALSE(maximize->isHidden());
    EXPECT_TRUE(restore->isHidden());

    shown.window->windowHandle()->setWindowState(Qt::WindowMaximized);
    EXPECT_TRUE(processUntil([&]() { return maximize->isHidden() && !restore->isHidden(); }, 10000));
    shown.window->windowHandle()->setWindowState(Qt::WindowNoState);
    EXPECT_TRUE(processUntil([&]() { return !maximize->isHidden() && restore->isHidden(); }, 10000));
}
