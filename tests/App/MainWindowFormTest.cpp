// The main window's form: the widget tree with its names, layouts, sheets and texts against a
// golden dump, and the properties the dump does not show.
#include "App/ui_MainWindow.h"

#include "Golden.h"
#include "QtPrinters.h"
#include "WidgetTree.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <functional>

using PelloroTest::compareWidgetTrees;
using PelloroTest::goldenPath;
using PelloroTest::readJsonArray;
using PelloroTest::widgetTree;
using PelloroTest::WidgetTreeOptions;
using Vantrell::Pelloro::Ui_MainWindow;

// Builds the bare form on a plain QMainWindow, without the application's own window class, so a
// difference here comes from the form itself.
TEST(MainWindowForm, TreeEqualsItsGolden)
{
    QMainWindow window;
    // Holds only pointers into the form: the widgets belong to the window and go with it, so ui
    // must not be used after the window is gone.
    Ui_MainWindow ui;
    ui.setupUi(&window);
    // Checked here because the dump below leaves geometry out. The window is never shown, so no
    // window manager can change this size.
    EXPECT_EQ(window.size(), QSize(640, 446));
    EXPECT_EQ(window.objectName(), "MainWindow");

    WidgetTreeOptions options;
    options.geometry = false; // sizes follow the fonts installed
    options.layoutItems = true;
    QString error;
    const QJsonArray expected = readJsonArray(goldenPath("main-window-form.json"), &error);
    // Stops here when the golden cannot be read; otherwise every widget would be reported as a
    // difference and hide the real cause.
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QString differences = compareWidgetTrees(expected, widgetTree(&window, options));
    EXPECT_TRUE(differences.isEmpty()) << differences.toStdString();
}

TEST(MainWindowForm, StartsOnTheListPageAndThePlaybackLog)
{
    QMainWindow window;
    // Set before setupUi, which names only a window that has no name yet: this one stays "named",
    // while the unnamed one in the test above becomes "MainWindow".
    window.setObjectName("named");
    Ui_MainWindow ui;
    ui.setupUi(&window);
    EXPECT_EQ(window.objectName(), "named");
    // Index and page are both pinned, so swapping the pages fails even if the same index stays
    // current.
    EXPECT_EQ(ui.playQueueStack->currentIndex(), 1);
    EXPECT_EQ(ui.playQueueStack->currentWidget(), ui.page);
    EXPECT_EQ(ui.logsTab->currentIndex(), 0);
    EXPECT_EQ(ui.logsTab->tabText(0), "Playback Log");
    // This is the form's own text; the running window shows "Transcoding" at index 1 after a
    // transcoding error.
    EXPECT_EQ(ui.logsTab->tabText(1), "AirPlay Log");
    EXPECT_EQ(ui.splitter->orientation(), Qt::Vertical);
    // A vertical splitter stacks its widgets from the top, so index 0 lies above the logs.
    ASSERT_EQ(ui.splitter->count(), 2);
    EXPECT_EQ(ui.splitter->widget(0), ui.horizontalLayoutWidget);
    EXPECT_EQ(ui.splitter->widget(1), ui.logsContainer);
    EXPECT_EQ(window.centralWidget(), ui.centralWidget);
    EXPECT_EQ(ui.settingsScrollArea->widget(), ui.settingsScrollAreaContent);
    EXPECT_EQ(ui.sliderContainerLayout->count(), 0);
}

TEST(MainWindowForm, PropertiesTheDumpLeavesOut)
{
    QMainWindow window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    struct Check
    {
        const char* what;
        // Captures ui by reference, so it may run only while the form of this test exists.
        std::function<bool()> holds;
    };
    const Check checks[] = {
        {"play font 12", [&]() { return ui.play->font().pointSize() == 12; }},
        {"pause, stop, skip, appleTV font 14",
         [&]() {
             // pointSize() is -1 for a font sized in pixels, so such a font fails here whatever
             // its size.
             return ui.pause->font().pointSize() == 14 && ui.stop->font().pointSize() == 14 &&
                    ui.skip->font().pointSize() == 14 && ui.appleTV->font().pointSize() == 14;
         }},
        {"auto-raise except restore",
         [&]() {
             return ui.play->autoRaise() && ui.close->autoRaise() && ui.hideLogs->autoRaise() && !ui.restore->autoRaise();
         }},
        {"receiver button",
         [&]() {
             // InstantPopup opens the menu on the press itself, without waiting for a release or a
             // delay.
             return ui.appleTV->iconSize() == QSize(28, 24) && ui.appleTV->popupMode() == QToolButton::InstantPopup &&
                    ui.appleTV->toolButtonStyle() == Qt::ToolButtonIconOnly && ui.appleTV->arrowType() == Qt::NoArrow;
         }},
        {"window buttons fixed height",
         [&]() { return ui.windowButtons->sizePolicy().verticalPolicy() == QSizePolicy::Fixed; }},
        {"splitter", [&]() { return ui.splitter->opaqueResize() && ui.splitter->handleWidth() == 6; }},
        {"play queue view",
         [&]() {
             QTableView* q = ui.playQueue;
             // MoveAction makes a drag move rows by default instead of copying them. The hidden
             // vertical header still sets the row height: 28 pixels, so the auto-scroll margin of
             // 32 reaches one row and 4 pixels in from the edge. isHidden() works on a window
             // never shown, where isVisible() would be false for every widget.
             return q->contextMenuPolicy() == Qt::CustomContextMenu && q->acceptDrops() && q->dragEnabled() &&
                    q->dragDropMode() == QAbstractItemView::DragDrop && q->defaultDropAction() == Qt::MoveAction &&
                    q->selectionBehavior() == QAbstractItemView::SelectRows &&
                    q->verticalScrollMode() == QAbstractItemView::ScrollPerPixel && !q->showGrid() && !q->wordWrap() &&
                    q->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn && q->autoScrollMargin() == 32 &&
                    q->horizontalHeader()->isHidden() && q->verticalHeader()->isHidden() &&
                    q->verticalHeader()->defaultSectionSize() == 28 && q->frameShape() == QFrame::NoFrame;
         }},
        {"settings scroll area",
         [&]() {
             // The content is resized to the viewport, and the vertical bar is always there, so
             // the width left for the content does not jump when the content grows longer than the
             // area.
             return ui.settingsScrollArea->widgetResizable() &&
                    ui.settingsScrollArea->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff &&
                    ui.settingsScrollArea->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn &&
                    ui.settingsScrollArea->sizePolicy().horizontalPolicy() == QSizePolicy::Fixed &&
                    ui.settingsScrollArea->sizeAdjustPolicy() == QAbstractScrollArea::AdjustIgnored;
         }},
        {"divider base size", [&]() { return ui.widget_3->baseSize() == QSize(2, 0); }},
        {"log tabs",
         [&]() {
             return ui.logsTab->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding &&
                    ui.logsTab->elideMode() == Qt::ElideNone && !ui.logsTab->tabsClosable() && !ui.logsTab->isMovable();
         }},
        {"log buttons text only",
         [&]() {
             return ui.clearLogs->toolButtonStyle() == Qt::ToolButtonTextOnly &&
                    ui.revealLogsInFinder->toolButtonStyle() == Qt::ToolButtonTextOnly;
         }},
        {"separators", [&]() { return ui.line_7->frameShape() == QFrame::VLine && ui.line_8->frameShadow() == QFrame::Plain; }},
        {"drop hint centred", [&]() { return ui.label->alignment() == Qt::AlignCenter; }},
    };
    // EXPECT rather than ASSERT: one run names every property that is off.
    for (const Check& check : checks)
        EXPECT_TRUE(check.holds()) << check.what;
}
