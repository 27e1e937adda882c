// The main window with the engine in the process: its widget tree against a golden dump, what
// shows when it opens, the geometry kept in the settings, the log pane's animation and the
// window buttons, clicked with xdotool where the screen shows them and judged by what the
// window manager (openbox) holds of the window.
#include "Golden.h"
#include "MainWindowTestSupport.h"
#include "ModalDriver.h"
#include "QtPrinters.h"
#include "WidgetTree.h"
#include "WindowPlacement.h"

#include "support/Command.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QSettings>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using PelloroTest::compareWidgetTrees;
using PelloroTest::describe;
using PelloroTest::serverGeometry;
using PelloroTest::windowManagerState;
using PelloroTest::ModalDriver;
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

bool holds(const std::string& states, const char* state)
{
    return states.find(state) != std::string::npos;
}

// Clicks the middle of the button where the screen shows it, once the window is laid out for its
// present size, until `done` holds; a starved machine was seen to lose a click. False when three
// clicks did not do it.
bool clickOnScreen(QWidget* button, const std::function<bool()>& done)
{
    QWidget* window = button->window();
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        QPoint at;
        processUntil([&]() {
            window->layout()->activate();
            at = button->mapToGlobal(button->rect().center());
            return button->isVisible() && window->childAt(window->mapFromGlobal(at)) == button;
        });
        // No --sync: it waits for a motion that never comes when the pointer is already there.
        // The server takes the move and the click in order.
        PelloroTest::runCommand("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                                " click 1");
        if (processUntil(done, 10000))
            return true;
    }
    return false;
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
    // The frameless window's only buttons.
    EXPECT_TRUE(shown.child<QWidget>("windowButtons")->isVisible());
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

TEST(MainWindow, WindowButtonsMinimiseMaximiseRestoreAndClose)
{
    ASSERT_TRUE(PelloroTest::haveTool("xdotool") && PelloroTest::haveTool("xprop"));
    forgetGeometry();
    ShownMainWindow shown;
    Vantrell::Pelloro::MainWindow* window = shown.window.get();
    const WId id = window->winId();
    QWidget* bar = shown.child<QWidget>("seekBarContainer");
    QWidget* minimize = shown.child<QWidget>("minimize");
    QWidget* maximize = shown.child<QWidget>("maximize");
    QWidget* restore = shown.child<QWidget>("restore");
    QWidget* close = shown.child<QWidget>("close");
    // Placed by the window manager, and Qt knows where.
    QRect placed;
    ASSERT_TRUE(processUntil([&]() {
        placed = serverGeometry(id);
        return placed.width() > 0 && placed == window->geometry();
    })) << "Qt has " << describe(window->geometry()) << ", the X server " << describe(placed);

    // At the transport bar's right edge, on top of everything else.
    for (QWidget* button : {minimize, maximize, close})
    {
        EXPECT_TRUE(button->isVisible()) << button->objectName().toStdString();
        EXPECT_EQ(window->childAt(window->mapFromGlobal(button->mapToGlobal(button->rect().center()))), button)
            << button->objectName().toStdString();
        EXPECT_GT(button->mapTo(bar, QPoint(0, 0)).x(), bar->width() * 3 / 4) << button->objectName().toStdString();
    }
    EXPECT_FALSE(restore->isVisible());

    // Maximise fills the screen and swaps itself for restore.
    const QRect screen(QPoint(0, 0), QSize(1280, 800));
    EXPECT_TRUE(clickOnScreen(maximize, [&]() {
        const std::string states = windowManagerState(id);
        return holds(states, "_NET_WM_STATE_MAXIMIZED_VERT") && holds(states, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
               serverGeometry(id) == screen;
    })) << windowManagerState(id) << describe(serverGeometry(id));
    ASSERT_TRUE(processUntil([&]() { return restore->isVisible() && !maximize->isVisible() &&
                                            window->geometry() == screen; }));

    // Restore brings the earlier place and size back.
    EXPECT_TRUE(clickOnScreen(restore, [&]() {
        return !holds(windowManagerState(id), "_NET_WM_STATE_MAXIMIZED") && serverGeometry(id) == placed;
    })) << windowManagerState(id) << describe(serverGeometry(id)) << " instead of " << describe(placed);
    ASSERT_TRUE(processUntil([&]() { return maximize->isVisible() && !restore->isVisible() &&
                                            window->geometry() == placed; }));

    // Minimise hides the window; a maximised one comes back maximised.
    struct Case
    {
        const char* state;
        bool maximised;
    };
    for (const Case& c : {Case{"normal", false}, Case{"maximised", true}})
    {
        if (c.maximised)
        {
            ASSERT_TRUE(clickOnScreen(maximize, [&]() { return window->geometry() == screen && restore->isVisible(); }));
        }
        EXPECT_TRUE(clickOnScreen(minimize, [&]() { return holds(windowManagerState(id), "_NET_WM_STATE_HIDDEN"); }))
            << c.state << ": " << windowManagerState(id);
        EXPECT_TRUE(processUntil([&]() { return window->isMinimized(); })) << c.state;
        PelloroTest::runCommand("wmctrl -i -a " + std::to_string(id));
        EXPECT_TRUE(processUntil([&]() {
            return !holds(windowManagerState(id), "_NET_WM_STATE_HIDDEN") && !window->isMinimized();
        })) << c.state << ": " << windowManagerState(id);
        EXPECT_TRUE(processUntil([&]() { return serverGeometry(id) == (c.maximised ? screen : placed); }))
            << c.state << ": " << describe(serverGeometry(id));
        EXPECT_EQ(window->isMaximized(), c.maximised) << c.state;
    }

    // Close without a playback asks nothing.
    ModalDriver<QDialog> questions([](QDialog* dialog) { dialog->reject(); });
    EXPECT_TRUE(clickOnScreen(close, [&]() { return !window->isVisible(); }));
    EXPECT_EQ(questions.seen, 0);
}
