/*
 * Builds the main window's widget tree in one pass, then fills in its texts. A vertical splitter
 * holds two panes: above, the transport bar over the play queue and the settings column; below,
 * the activity logs with their buttons. setupUi has to run before retranslateUi, because it
 * assigns the pointers the latter uses, and it calls it once itself. The objects end up owned by
 * Qt's parent tree under the window, so the pointers are only borrowed. Object names tie the parts
 * together: style sheets select by them, and connectSlotsByName finds slots through them.
 */
#include "App/ui_MainWindow.h"

#include <QtCore/QVariant>
#include <QtGui/QFont>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QHeaderView>

namespace Vantrell {
namespace Pelloro {

namespace {

// Stretch 0 both ways; the widget keeps its own height-for-width flag.
void setSizePolicy(QWidget* widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical)
{
    QSizePolicy policy(horizontal, vertical);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // A new QSizePolicy starts with this flag off and setSizePolicy replaces the whole policy, so
    // the flag has to be copied from the widget before the call below.
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

// Starts from the application's default font, so the family follows the application and only the
// size is fixed. points must be above zero, as Qt rejects other sizes.
QFont pointSizeFont(int points)
{
    QFont font;
    font.setPointSize(points);
    return font;
}

// The parent owns the button, but the caller still has to add it to a layout. The name matters
// beyond debugging: style sheet selectors and connectSlotsByName depend on it.
ToolButton* autoRaisedButton(QWidget* parent, const char* name)
{
    ToolButton* button = new ToolButton(parent);
    button->setObjectName(QString::fromUtf8(name));
    button->setAutoRaise(true);
    return button;
}

QFrame* logsSeparator(QWidget* parent, const char* name)
{
    QFrame* line = new QFrame(parent);
    line->setObjectName(QString::fromUtf8(name));
    // A plain frame line is drawn in the widget's foreground colour, so this colour is what makes
    // the separator light grey.
    line->setStyleSheet(QString::fromUtf8("color: #ddd"));
    line->setFrameShadow(QFrame::Plain);
    line->setFrameShape(QFrame::VLine);
    return line;
}

QString translated(const char* text)
{
    // The context "MainWindow" is part of the lookup key and must match the one in the translation
    // files. When no translation is found, Qt returns the text itself.
    return QCoreApplication::translate("MainWindow", text, nullptr);
}

} // namespace

void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    // A name the caller has already given the window is kept.
    if (MainWindow->objectName().isEmpty())
        MainWindow->setObjectName(QString::fromUtf8("MainWindow"));
    // An initial size only; it sets no minimum.
    MainWindow->resize(640, 446);
    MainWindow->setAutoFillBackground(false);

    centralWidget = new QFrame(MainWindow);
    centralWidget->setObjectName(QString::fromUtf8("centralWidget"));
    centralWidget->setStyleSheet(QString());
    verticalLayout_4 = new QVBoxLayout(centralWidget);
    verticalLayout_4->setSpacing(0);
    verticalLayout_4->setObjectName(QString::fromUtf8("verticalLayout_4"));
    verticalLayout_4->setContentsMargins(0, 0, 0, 0);
    splitter = new QSplitter(centralWidget);
    splitter->setObjectName(QString::fromUtf8("splitter"));
    splitter->setMinimumSize(QSize(0, 0));
    splitter->setStyleSheet(QString::fromUtf8(
        "QSplitter { background-color: transparent; }\n"
        "QSplitter::handle { background-color: #e5e5e5; border-top: 1px solid #ccc; border-bottom: 1px solid #ccc; }"));
    splitter->setFrameShape(QFrame::NoFrame);
    // QSplitter is horizontal by default; vertical puts the panes one above the other, with a
    // handle that is dragged up and down.
    splitter->setOrientation(Qt::Vertical);
    // The panes are laid out again while the handle moves, not just when it is released.
    splitter->setOpaqueResize(true);
    splitter->setHandleWidth(6);

    horizontalLayoutWidget = new QWidget(splitter);
    horizontalLayoutWidget->setObjectName(QString::fromUtf8("horizontalLayoutWidget"));
    verticalLayout_5 = new QVBoxLayout(horizontalLayoutWidget);
    verticalLayout_5->setSpacing(0);
    verticalLayout_5->setObjectName(QString::fromUtf8("verticalLayout_5"));
    verticalLayout_5->setContentsMargins(0, 0, 0, 0);

    // The transport bar.
    seekBarContainer = new QWidget(horizontalLayoutWidget);
    seekBarContainer->setObjectName(QString::fromUtf8("seekBarContainer"));
    horizontalLayout_3 = new QHBoxLayout(seekBarContainer);
    horizontalLayout_3->setSpacing(0);
    horizontalLayout_3->setObjectName(QString::fromUtf8("horizontalLayout_3"));
    horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
    seekBarContainerContentLayout = new QHBoxLayout();
    seekBarContainerContentLayout->setSpacing(0);
    seekBarContainerContentLayout->setObjectName(QString::fromUtf8("seekBarContainerContentLayout"));
    // With the slider's minimum height of 24 pixels, the margins of 14 above and 13 below make
    // this row at least 51 pixels high.
    seekBarContainerContentLayout->setContentsMargins(12, 14, 12, 13);
    // Play is drawn at 12 points, while pause, stop, skip and appleTV use 14.
    const QFont font = pointSizeFont(12);
    const QFont font1 = pointSizeFont(14);
    play = new ToolButton(seekBarContainer);
    play->setObjectName(QString::fromUtf8("play"));
    play->setFont(font);
    play->setAutoRaise(true);
    // The order of the addWidget calls is the order on screen, from left to right: play, pause,
    // stop, skip, elapsed time, slider, remaining time, appleTV.
    seekBarContainerContentLayout->addWidget(play);
    pause = new ToolButton(seekBarContainer);
    pause->setObjectName(QString::fromUtf8("pause"));
    pause->setFont(font1);
    pause->setAutoRaise(true);
    seekBarContainerContentLayout->addWidget(pause);
    stop = new ToolButton(seekBarContainer);
    stop->setObjectName(QString::fromUtf8("stop"));
    stop->setFont(font1);
    stop->setAutoRaise(true);
    seekBarContainerContentLayout->addWidget(stop);
    skip = new ToolButton(seekBarContainer);
    skip->setObjectName(QString::fromUtf8("skip"));
    skip->setFont(font1);
    skip->setAutoRaise(true);
    seekBarContainerContentLayout->addWidget(skip);
    currentTime = new QLabel(seekBarContainer);
    currentTime->setObjectName(QString::fromUtf8("currentTime"));
    currentTime->setStyleSheet(QString::fromUtf8("margin-left: 6px; margin-right: 4px; margin-bottom: 1px;"));
    seekBarContainerContentLayout->addWidget(currentTime);
    seekSlider = new QSlider(seekBarContainer);
    seekSlider->setObjectName(QString::fromUtf8("seekSlider"));
    seekSlider->setEnabled(true);
    seekSlider->setStyleSheet(QString::fromUtf8("min-height: 24px;"));
    seekSlider->setSliderPosition(0);
    // A QSlider made with just a parent is vertical. Turning it also turns its size policy, so the
    // slider expands sideways and takes the spare width of the row.
    seekSlider->setOrientation(Qt::Horizontal);
    seekSlider->setInvertedAppearance(false);
    seekSlider->setInvertedControls(false);
    seekSlider->setTickPosition(QSlider::NoTicks);
    seekBarContainerContentLayout->addWidget(seekSlider);
    remainingTime = new QLabel(seekBarContainer);
    remainingTime->setObjectName(QString::fromUtf8("remainingTime"));
    remainingTime->setStyleSheet(QString::fromUtf8("margin-left: 4px; margin-right: 4px; margin-bottom: 1px;"));
    seekBarContainerContentLayout->addWidget(remainingTime);
    appleTV = new ToolButton(seekBarContainer);
    appleTV->setObjectName(QString::fromUtf8("appleTV"));
    appleTV->setFont(font1);
    // Hides the small arrow that Qt draws on a tool button with a menu. The selector names this
    // one button, so the rule does not reach others.
    appleTV->setStyleSheet(QString::fromUtf8("QToolButton#appleTV::menu-indicator { image: none; }"));
    appleTV->setIconSize(QSize(28, 24));
    // A press opens the button's menu at once, without the delay of the default mode.
    appleTV->setPopupMode(QToolButton::InstantPopup);
    appleTV->setToolButtonStyle(Qt::ToolButtonIconOnly);
    appleTV->setAutoRaise(true);
    appleTV->setArrowType(Qt::NoArrow);
    seekBarContainerContentLayout->addWidget(appleTV);
    // The layout was made without a parent; adding it here hands it to horizontalLayout_3, which
    // belongs to seekBarContainer, already the parent of the buttons.
    horizontalLayout_3->addLayout(seekBarContainerContentLayout);

    windowButtons = new QFrame(seekBarContainer);
    windowButtons->setObjectName(QString::fromUtf8("windowButtons"));
    setSizePolicy(windowButtons, QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Set on the frame, these rules reach the tool buttons inside it. The two rules that name
    // close are more specific than the general ones, so that button turns red where the others
    // turn white or grey.
    windowButtons->setStyleSheet(QString::fromUtf8(
        "QToolButton { border-width: 0px; padding: 3px; border-radius: 0px; }\n"
        "QToolButton:hover { background-color: white; }\n"
        "QToolButton:pressed { background-color: #ddd; }\n"
        "QToolButton#close:hover { background-color: rgb(255, 0, 0); }\n"
        "QToolButton#close:pressed { background-color: rgb(168, 0, 2); }\n"
        "QFrame#windowButtons { }"));
    horizontalLayout_11 = new QHBoxLayout(windowButtons);
    horizontalLayout_11->setSpacing(0);
    horizontalLayout_11->setObjectName(QString::fromUtf8("horizontalLayout_11"));
    horizontalLayout_11->setContentsMargins(0, 0, 0, 0);
    minimize = autoRaisedButton(windowButtons, "minimize");
    horizontalLayout_11->addWidget(minimize);
    // maximize and restore are both placed in the row, and setupUi hides neither of them.
    maximize = autoRaisedButton(windowButtons, "maximize");
    horizontalLayout_11->addWidget(maximize);
    restore = new ToolButton(windowButtons);
    restore->setObjectName(QString::fromUtf8("restore"));
    restore->setAutoRaise(false);
    horizontalLayout_11->addWidget(restore);
    close = new ToolButton(windowButtons);
    close->setObjectName(QString::fromUtf8("close"));
    close->setStyleSheet(QString());
    close->setAutoRaise(true);
    horizontalLayout_11->addWidget(close);
    // Top alignment together with the fixed vertical policy keeps the buttons at their own height
    // in the upper edge of the bar instead of stretching or centring them.
    horizontalLayout_3->addWidget(windowButtons, 0, Qt::AlignTop);

    sliderContainerLayout = new QVBoxLayout();
    sliderContainerLayout->setSpacing(0);
    sliderContainerLayout->setObjectName(QString::fromUtf8("sliderContainerLayout"));
    // A margin of -1 counts as unset, and Qt takes that as 0 for a layout nested in another. The
    // same holds for verticalLayout and horizontalLayout_5 further down.
    sliderContainerLayout->setContentsMargins(0, 1, -1, -1);
    horizontalLayout_3->addLayout(sliderContainerLayout);
    verticalLayout_5->addWidget(seekBarContainer);

    // The play-queue list and the settings column.
    mainContainer = new QWidget(horizontalLayoutWidget);
    mainContainer->setObjectName(QString::fromUtf8("mainContainer"));
    // The selector limits the white background to this widget; a bare rule would be inherited by
    // the widgets inside it.
    mainContainer->setStyleSheet(QString::fromUtf8("QWidget#mainContainer { background-color: white; }"));
    horizontalLayout = new QHBoxLayout(mainContainer);
    horizontalLayout->setSpacing(0);
    horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setSpacing(0);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
    verticalLayout->setContentsMargins(12, 10, 0, -1);
    // Spacing in this layout is 0, so the 2 pixels add to its top margin of 10 and the header
    // starts 12 pixels down.
    verticalSpacer = new QSpacerItem(20, 2, QSizePolicy::Minimum, QSizePolicy::Fixed);
    verticalLayout->addItem(verticalSpacer);

    playlistHeader = new QFrame(mainContainer);
    playlistHeader->setObjectName(QString::fromUtf8("playlistHeader"));
    playlistHeader->setStyleSheet(QString::fromUtf8(
        "QWidget#playlistHeader { border: 0px solid black; border-bottom: 1px solid rgba(0,0,0,36); "
        "margin-right: 12px; }"));
    playlistHeader->setFrameShape(QFrame::Box);
    playlistHeader->setFrameShadow(QFrame::Plain);
    playlistHeader->setLineWidth(0);
    horizontalLayout_2 = new QHBoxLayout(playlistHeader);
    horizontalLayout_2->setSpacing(0);
    horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
    horizontalLayout_2->setContentsMargins(0, 0, 0, 2);
    label_2 = new QLabel(playlistHeader);
    label_2->setObjectName(QString::fromUtf8("label_2"));
    setSizePolicy(label_2, QSizePolicy::Preferred, QSizePolicy::Preferred);
    label_2->setStyleSheet(QString::fromUtf8("font-weight: bold;"));
    horizontalLayout_2->addWidget(label_2);
    // The expanding spacer takes the free width, which keeps the title at the left and pushes the
    // add and delete buttons to the right.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer);
    addItems = new ToolButton(playlistHeader);
    addItems->setObjectName(QString::fromUtf8("addItems"));
    addItems->setStyleSheet(QString::fromUtf8("font-weight: bold;"));
    addItems->setAutoRaise(true);
    horizontalLayout_2->addWidget(addItems);
    deleteSelectedPlayQueueRows = new ToolButton(playlistHeader);
    deleteSelectedPlayQueueRows->setObjectName(QString::fromUtf8("deleteSelectedPlayQueueRows"));
    deleteSelectedPlayQueueRows->setStyleSheet(QString::fromUtf8("font-weight: bold;"));
    deleteSelectedPlayQueueRows->setAutoRaise(true);
    horizontalLayout_2->addWidget(deleteSelectedPlayQueueRows);
    verticalLayout->addWidget(playlistHeader);

    horizontalLayout_5 = new QHBoxLayout();
    horizontalLayout_5->setObjectName(QString::fromUtf8("horizontalLayout_5"));
    horizontalLayout_5->setContentsMargins(0, 0, 0, -1);
    playQueueStack = new QStackedWidget(mainContainer);
    playQueueStack->setObjectName(QString::fromUtf8("playQueueStack"));
    // Made without a parent, as is the other page; addWidget on the stack takes ownership of both.
    // The order of those calls sets the indexes: page_2 with the drop hint is 0, page with the
    // table is 1. Code that switches pages by number depends on it.
    page_2 = new QWidget();
    page_2->setObjectName(QString::fromUtf8("page_2"));
    horizontalLayout_10 = new QHBoxLayout(page_2);
    horizontalLayout_10->setObjectName(QString::fromUtf8("horizontalLayout_10"));
    label = new QLabel(page_2);
    label->setObjectName(QString::fromUtf8("label"));
    label->setStyleSheet(QString::fromUtf8("color: #aaa; font-size: 20px;"));
    label->setAlignment(Qt::AlignCenter);
    horizontalLayout_10->addWidget(label);
    playQueueStack->addWidget(page_2);
    page = new QWidget();
    page->setObjectName(QString::fromUtf8("page"));
    horizontalLayout_8 = new QHBoxLayout(page);
    horizontalLayout_8->setSpacing(0);
    horizontalLayout_8->setObjectName(QString::fromUtf8("horizontalLayout_8"));
    horizontalLayout_8->setContentsMargins(0, 0, 0, 0);
    playQueue = new QTableView(page);
    playQueue->setObjectName(QString::fromUtf8("playQueue"));
    setSizePolicy(playQueue, QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A right click emits customContextMenuRequested, so the menu has to come from a slot
    // connected to that signal.
    playQueue->setContextMenuPolicy(Qt::CustomContextMenu);
    playQueue->setAcceptDrops(true);
    playQueue->setAutoFillBackground(false);
    playQueue->setStyleSheet(QString::fromUtf8(
        "QTableView#playQueue { selection-background-color: rgba(0, 0, 0, 10); selection-color: rgba(0, 0, 0, 255); "
        "background-color: transparent; }\n"
        "QTableView::item { padding-right: 10px; border: 0px; }"));
    playQueue->setFrameShape(QFrame::NoFrame);
    playQueue->setFrameShadow(QFrame::Plain);
    playQueue->setLineWidth(0);
    // Always shown, so the width left for the columns does not jump when the queue grows past the
    // visible height.
    playQueue->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // While dragging, the table starts to scroll once the pointer is within 32 pixels of an edge.
    playQueue->setAutoScrollMargin(32);
    playQueue->setDragEnabled(true);
    // QTableView overwrites by default; off, a drop is meant to insert rows between existing ones
    // rather than replace the cells under the pointer.
    playQueue->setDragDropOverwriteMode(false);
    // Accepts drags from outside the table as well as its own rows; InternalMove would shut out
    // the former.
    playQueue->setDragDropMode(QAbstractItemView::DragDrop);
    // Dragging within the queue moves rows by default instead of copying them.
    playQueue->setDefaultDropAction(Qt::MoveAction);
    playQueue->setAlternatingRowColors(false);
    playQueue->setSelectionBehavior(QAbstractItemView::SelectRows);
    playQueue->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    playQueue->setShowGrid(false);
    playQueue->setWordWrap(false);
    playQueue->horizontalHeader()->setVisible(false);
    playQueue->verticalHeader()->setVisible(false);
    // This is the height of each table row in pixels, and it applies although the header itself is
    // hidden.
    playQueue->verticalHeader()->setDefaultSectionSize(28);
    horizontalLayout_8->addWidget(playQueue);
    playQueueStack->addWidget(page);
    horizontalLayout_5->addWidget(playQueueStack);
    verticalLayout->addLayout(horizontalLayout_5);

    showLogsContainer = new QFrame(mainContainer);
    showLogsContainer->setObjectName(QString::fromUtf8("showLogsContainer"));
    // Mirrors the header's line at the other end of the column: a top border of the same colour,
    // ending at the same 12 pixels from the right.
    showLogsContainer->setStyleSheet(QString::fromUtf8(
        "QFrame#showLogsContainer { border: 0px solid black; border-top: 1px solid rgba(0,0,0,36); "
        "margin-right: 12px; }"));
    gridLayout_4 = new QGridLayout(showLogsContainer);
    gridLayout_4->setObjectName(QString::fromUtf8("gridLayout_4"));
    gridLayout_4->setHorizontalSpacing(0);
    gridLayout_4->setVerticalSpacing(3);
    gridLayout_4->setContentsMargins(0, 2, 0, 10);
    aboutLabel = new QLabel(showLogsContainer);
    aboutLabel->setObjectName(QString::fromUtf8("aboutLabel"));
    aboutLabel->setStyleSheet(QString::fromUtf8("color: #888;"));
    // The grid position, not the order of the calls, places the items: showLogs in column 0, the
    // expanding spacer in column 1 and this label in column 2, all in row 0.
    gridLayout_4->addWidget(aboutLabel, 0, 2, 1, 1);
    showLogs = autoRaisedButton(showLogsContainer, "showLogs");
    gridLayout_4->addWidget(showLogs, 0, 0, 1, 1);
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    gridLayout_4->addItem(horizontalSpacer_2, 0, 1, 1, 1);
    verticalLayout->addWidget(showLogsContainer);
    horizontalLayout->addLayout(verticalLayout);

    widget_3 = new QWidget(mainContainer);
    widget_3->setObjectName(QString::fromUtf8("widget_3"));
    widget_3->setBaseSize(QSize(2, 0));
    // This widget is the vertical rule between queue and settings. Its width comes from min-width
    // here; the base size above matters to Qt just for widgets with a size increment.
    widget_3->setStyleSheet(
        QString::fromUtf8("background-color: rgba(0,0,0,36); margin-bottom: 12px; margin-top: 12px; min-width: 1px;"));
    horizontalLayout->addWidget(widget_3);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
    verticalLayout_2->setContentsMargins(12, 0, 0, 0);
    settingsScrollArea = new ScrollArea(mainContainer);
    settingsScrollArea->setObjectName(QString::fromUtf8("settingsScrollArea"));
    // The fixed horizontal policy holds the settings column at its size hint, so a wider window
    // gives the extra width to the play queue, whose policy is expanding.
    setSizePolicy(settingsScrollArea, QSizePolicy::Fixed, QSizePolicy::Expanding);
    settingsScrollArea->setStyleSheet(QString::fromUtf8(
        "QWidget#settingsScrollArea { background-color: transparent; }\n"
        "ScrollBar::handle:vertical { margin-top: 12px; margin-bottom: 12px; }"));
    settingsScrollArea->setFrameShape(QFrame::NoFrame);
    settingsScrollArea->setFrameShadow(QFrame::Plain);
    settingsScrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // With no horizontal bar, settings wider than the column cannot be scrolled into view; their
    // width has to fit.
    settingsScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    settingsScrollArea->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    // Lets the scroll area size its content to the viewport, which makes the geometry given to
    // settingsScrollAreaContent below a mere starting value.
    settingsScrollArea->setWidgetResizable(true);
    settingsScrollArea->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    settingsScrollAreaContent = new QWidget();
    settingsScrollAreaContent->setObjectName(QString::fromUtf8("settingsScrollAreaContent"));
    settingsScrollAreaContent->setGeometry(QRect(0, 0, 16, 143));
    setSizePolicy(settingsScrollAreaContent, QSizePolicy::Fixed, QSizePolicy::Preferred);
    settingsScrollAreaContent->setStyleSheet(
        QString::fromUtf8("QWidget#settingsScrollAreaContent { background-color: transparent; }"));
    // Hands ownership of the content widget, made without a parent, to the scroll area; setting
    // another widget later would delete this one.
    settingsScrollArea->setWidget(settingsScrollAreaContent);
    verticalLayout_2->addWidget(settingsScrollArea);
    horizontalLayout->addLayout(verticalLayout_2);
    verticalLayout_5->addWidget(mainContainer);
    // QSplitter orders its panes by insertion, so this call makes the playback pane index 0, at
    // the top. logsContainer follows as index 1, and saved sizes or calls by index rely on that
    // order.
    splitter->addWidget(horizontalLayoutWidget);

    // The activity pane.
    logsContainer = new QWidget(splitter);
    logsContainer->setObjectName(QString::fromUtf8("logsContainer"));
    logsContainer->setStyleSheet(QString::fromUtf8("QWidget#logsContainer { background-color: #f0f0f0; }"));
    verticalLayout_3 = new QVBoxLayout(logsContainer);
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
    verticalLayout_3->setContentsMargins(12, 8, 12, 12);
    logsTab = new QTabWidget(logsContainer);
    logsTab->setObjectName(QString::fromUtf8("logsTab"));
    // The tabs may grow in height while the button row below has a fixed one, so dragging the
    // splitter changes the log area and not the buttons.
    setSizePolicy(logsTab, QSizePolicy::Expanding, QSizePolicy::Preferred);
    logsTab->setAutoFillBackground(false);
    logsTab->setTabPosition(QTabWidget::North);
    logsTab->setTabShape(QTabWidget::Rounded);
    logsTab->setElideMode(Qt::ElideNone);
    logsTab->setTabsClosable(false);
    logsTab->setMovable(false);
    tab = new QWidget();
    tab->setObjectName(QString::fromUtf8("tab"));
    horizontalLayout_6 = new QHBoxLayout(tab);
    horizontalLayout_6->setSpacing(0);
    horizontalLayout_6->setObjectName(QString::fromUtf8("horizontalLayout_6"));
    horizontalLayout_6->setContentsMargins(0, 0, 0, 0);
    playbackLog = new QTextEdit(tab);
    playbackLog->setObjectName(QString::fromUtf8("playbackLog"));
    setSizePolicy(playbackLog, QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Replaces the standard copy and select menu of QTextEdit by the customContextMenuRequested
    // signal; textEdit_3 on the other tab keeps the standard menu.
    playbackLog->setContextMenuPolicy(Qt::CustomContextMenu);
    playbackLog->setStyleSheet(QString());
    playbackLog->setFrameShape(QFrame::NoFrame);
    horizontalLayout_6->addWidget(playbackLog);
    // The title stays empty until retranslateUi sets it. addTab also takes ownership of the page,
    // which was made without a parent.
    logsTab->addTab(tab, QString());
    tab_2 = new QWidget();
    tab_2->setObjectName(QString::fromUtf8("tab_2"));
    horizontalLayout_9 = new QHBoxLayout(tab_2);
    horizontalLayout_9->setSpacing(0);
    horizontalLayout_9->setObjectName(QString::fromUtf8("horizontalLayout_9"));
    horizontalLayout_9->setContentsMargins(0, 0, 0, 0);
    textEdit_3 = new QTextEdit(tab_2);
    textEdit_3->setObjectName(QString::fromUtf8("textEdit_3"));
    setSizePolicy(textEdit_3, QSizePolicy::Preferred, QSizePolicy::Preferred);
    textEdit_3->setFrameShape(QFrame::NoFrame);
    horizontalLayout_9->addWidget(textEdit_3);
    logsTab->addTab(tab_2, QString());
    verticalLayout_3->addWidget(logsTab);

    logsButtonContainer = new QWidget(logsContainer);
    logsButtonContainer->setObjectName(QString::fromUtf8("logsButtonContainer"));
    setSizePolicy(logsButtonContainer, QSizePolicy::Preferred, QSizePolicy::Fixed);
    horizontalLayout_7 = new QHBoxLayout(logsButtonContainer);
    horizontalLayout_7->setSpacing(4);
    horizontalLayout_7->setObjectName(QString::fromUtf8("horizontalLayout_7"));
    horizontalLayout_7->setContentsMargins(0, 0, 0, 0);
    clearLogs = new ToolButton(logsButtonContainer);
    clearLogs->setObjectName(QString::fromUtf8("clearLogs"));
    clearLogs->setToolButtonStyle(Qt::ToolButtonTextOnly);
    clearLogs->setAutoRaise(true);
    horizontalLayout_7->addWidget(clearLogs);
    // The separators go between the buttons in the order line_7, line_6, line_8; their numbers do
    // not follow their places in the row.
    line_7 = logsSeparator(logsButtonContainer, "line_7");
    horizontalLayout_7->addWidget(line_7);
    revealLogsInFinder = new ToolButton(logsButtonContainer);
    revealLogsInFinder->setObjectName(QString::fromUtf8("revealLogsInFinder"));
    revealLogsInFinder->setStyleSheet(QString());
    revealLogsInFinder->setToolButtonStyle(Qt::ToolButtonTextOnly);
    revealLogsInFinder->setAutoRaise(true);
    horizontalLayout_7->addWidget(revealLogsInFinder);
    line_6 = logsSeparator(logsButtonContainer, "line_6");
    horizontalLayout_7->addWidget(line_6);
    createArchiveFromLogs = new ToolButton(logsButtonContainer);
    createArchiveFromLogs->setObjectName(QString::fromUtf8("createArchiveFromLogs"));
    createArchiveFromLogs->setToolButtonStyle(Qt::ToolButtonTextOnly);
    createArchiveFromLogs->setAutoRaise(true);
    horizontalLayout_7->addWidget(createArchiveFromLogs);
    line_8 = logsSeparator(logsButtonContainer, "line_8");
    horizontalLayout_7->addWidget(line_8);
    hideLogs = new ToolButton(logsButtonContainer);
    hideLogs->setObjectName(QString::fromUtf8("hideLogs"));
    hideLogs->setToolButtonStyle(Qt::ToolButtonTextOnly);
    hideLogs->setAutoRaise(true);
    horizontalLayout_7->addWidget(hideLogs);
    verticalLayout_3->addWidget(logsButtonContainer);
    splitter->addWidget(logsContainer);
    verticalLayout_4->addWidget(splitter);

    MainWindow->setCentralWidget(centralWidget);

    // Has to come after the last widget is created and after both tabs are added, because it
    // writes through those pointers and looks the tabs up by page.
    retranslateUi(MainWindow);

    // Starts on the table page, not on the page with the drop hint, which is index 0.
    playQueueStack->setCurrentIndex(1);
    logsTab->setCurrentIndex(0);

    // Connects slots of the window named on_, object name, underscore, signal, such as
    // on_play_clicked, to the children found by name. It must stay last: a child added or named
    // afterwards would not be connected. Renaming an object silently breaks such a link, as the
    // match is made at run time.
    QMetaObject::connectSlotsByName(MainWindow);
}

// Sets texts and nothing else, so it can run again after a language change. A second run also puts
// the labels that show changing data back to the fixed texts below, so the caller must refill
// them.
void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    MainWindow->setWindowTitle(translated("Pelloro"));
    pause->setText(translated("| |"));
    stop->setText(translated("[  ]"));
    skip->setText(translated(">"));
    // Both times are start texts that stand until other code sets the labels; a repeated call
    // brings them back in the middle of playback.
    currentTime->setText(translated("00:00"));
    remainingTime->setText(translated("00:50"));
    appleTV->setText(translated("aTV"));
    minimize->setText(translated("0"));
    maximize->setText(translated("1"));
    restore->setText(translated("..."));
    close->setText(translated("r"));
    label_2->setText(translated("Playlist"));
    addItems->setText(translated("+"));
    deleteSelectedPlayQueueRows->setText(translated("-"));
    label->setText(translated("Drop Files Here"));
    // Also a start text, to be replaced by whoever knows the version, and again after each later
    // call.
    aboutLabel->setText(translated("Pelloro (version)"));
    showLogs->setText(translated("Show Activity"));
    // Looks the tab up by its page, so the titles stay right if the tabs are reordered. For a page
    // that is no longer in the widget indexOf gives -1, which setTabText ignores.
    logsTab->setTabText(logsTab->indexOf(tab), translated("Playback Log"));
    logsTab->setTabText(logsTab->indexOf(tab_2), translated("AirPlay Log"));
    clearLogs->setText(translated("Clear"));
    revealLogsInFinder->setText(translated("Show in File Manager"));
    createArchiveFromLogs->setToolTip(translated("Creates zip archive from logs and reveals the archive in the file manager"));
    createArchiveFromLogs->setText(translated("Create Archive"));
    hideLogs->setText(translated("Hide"));
}

} // namespace Pelloro
} // namespace Vantrell
