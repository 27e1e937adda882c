/*
 * Connects the main window's widgets to the play queue, its table model, the settings panel, the
 * seek preview and the log pane. User actions go to the queue as commands, and the queue answers
 * through the notification methods, which read its state again and refresh the transport controls
 * by way of updatePlaybackUI() and updatePlaybackButtons(). That refresh is held back while the
 * user drags the slider and until _ignoreUpdatesUntil has passed. The constructor registers the
 * window as a delegate of several engine objects, and the destructor undoes this before it frees
 * the form. Several dialogs run nested event loops, so flags and static variables deal with calls
 * that arrive while one is open.
 */
#include "App/MainWindow.h"

#include "App/Application.h"
#include "App/DevicesMenu.h"
#include "App/LogAdapter.h"
#include "App/PasswordDialog.h"
#include "App/PlayQueueListModel.h"
#include "App/QMainLoop.h"
#include "App/QtUtils.h"
#include "App/ScrollBar.h"
#include "App/SeekSnapshot.h"
#include "App/SettingsFrame.h"
#include "App/SizeEqualizer.h"
#include "App/SizeProxy.h"
#include "App/Style.h"
#include "App/TroubleshootingDialog.h"
#include "App/ui_MainWindow.h"
#include "Common/PelloroBase/PelloroServer.h"

#include "Server/Foundation/Vector.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QHoverEvent>
#include <QIcon>
#include <QItemSelection>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QStackedLayout>
#include <QWindow>

#include <cstdio>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

const char* const GEOMETRY_KEY = "geometry";
const char* const VERSION_TEXT = "1.0.0-beta7";
const int LOG_ANIMATION_MS = 150;
const int UNLIMITED_HEIGHT = 10000;
const int RECEIVER_MENU_OFFSET = 6;
const int RECEIVER_MENU_REOPEN_MS = 200;
// The three holds set how long playback reports are kept from the slider: after the user lets go
// of it, after loading turns into playing, and after a settings change that restarts playback.
const qint64 SLIDER_RELEASE_HOLD_MS = 1000;
const qint64 PLAYING_HOLD_MS = 1000;
const qint64 RESTART_HOLD_MS = 2000;
// The selector goes by object name, so renaming seekSlider in the form would leave this sheet
// matching nothing.
const char* const IDLE_SLIDER_STYLE = "QSlider#seekSlider::handle { border: 0px solid black; }";
const char* const LAST_OPEN_FOLDER_KEY = "lastOpenFolder";
// Where Debian users get the VLC whose plug-ins supply the codecs GStreamer lacks.
const char* const VLC_DOWNLOAD_URL = "https://www.videolan.org/vlc/download-debian.html";
// The engine's missing-codec errors begin with the application's name and this.
const char* const MISSING_CODEC_ERROR = "pelloro is missing codec";

// Changes only the Base brush, in all colour groups, on a copy of the widget's palette, so the
// other roles keep their colours. The colour need not be transparent: the settings area passes
// white.
void setTransparentBase(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setBrush(QPalette::All, QPalette::Base, QBrush(color, Qt::SolidPattern));
    widget->setPalette(palette);
}

// The icon's image at its own size.
void setButtonIcon(QAbstractButton* button, const QIcon& icon)
{
    button->setIcon(icon);
    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    // An icon that found no image reports no sizes, and first() must not be called on an empty
    // list; the button then keeps the icon size it had.
    if (!sizes.isEmpty())
        button->setIconSize(sizes.first());
}

// A moment long past. Assigned to _ignoreUpdatesUntil it ends a hold, because the current time is
// no longer below it.
QDateTime clearedTime()
{
    return QDateTime::fromMSecsSinceEpoch(0);
}

} // namespace

// The order of the steps matters: the form comes first, the model before the table that shows it,
// and setModel() before anything that asks the table for its selection model.
MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , _ui(new Ui_MainWindow())
    , _queue(new PlayQueue(PelloroServer::instance()))
    , _queueModel(nullptr)
    , _settingsFrame(nullptr)
    , _seekSnapshot(new SeekSnapshot(this))
    , _lastPlaybackState(PLAYBACK_STATE_NONE)
    , _missingCodecDialogOpen(false)
    , _seekSliderHeld(false)
    , _logAdapter(nullptr)
    , _logsHeight(-1)
    , _restoreDone(false)
{
    StyleSheet::styleMainWindowPre(this);
    setupMainWindowUI(this, _ui);
    StyleSheet::styleMainWindowPost(this, _ui);

    // Each of these registrations has its counterpart in the destructor; add and remove them in
    // pairs. Notifications may come from here on, before the settings panel exists, which is why
    // the handlers test _settingsFrame.
    _queue->addDelegate(this);
    PlaybackSettings::instance().addDelegate(this, true);
    Halvern::Transcoding::CodecUtil::instance()->addMissingCodecDelegate(this);
    Halvern::Transcoding::TranscodingErrorBus::instance()->addDelegate(this);

    // The page under the table shows through its viewport.
    setTransparentBase(_ui->playQueue->viewport(), Qt::transparent);

    connect(_ui->showLogs, &QAbstractButton::clicked, this, [this]() { showLogs(); });
    connect(_ui->hideLogs, &QAbstractButton::clicked, this, [this]() { hideLogs(); });
    // Dragging a splitter handle can shrink a pane to its minimum size but not make it vanish.
    for (int i = 0; i < _ui->splitter->count(); ++i)
        _ui->splitter->setCollapsible(i, false);
    _ui->logsContainer->hide();

    connect(_ui->deleteSelectedPlayQueueRows, SIGNAL(clicked()), this, SLOT(removeSelectedPlayQueueRows()));
    connect(_ui->addItems, SIGNAL(clicked()), this, SLOT(addItemsClicked()));
    new SizeEqualizer(_ui->addItems->parentWidget(), _ui->addItems, _ui->deleteSelectedPlayQueueRows,
                      SizeEqualizer::Both, SizeEqualizer::Minimum);

    _queueModel = new PlayQueueListModel(this, _queue);
    connect(_queueModel, SIGNAL(requestRowSelection(const QList<int>&)), this,
            SLOT(selectPlayQueueRows(const QList<int>&)));
    // Both model signals lead to playQueueChanged(), which counts the rows and measures the
    // columns afresh, so the slot needs none of their arguments.
    connect(_queueModel, SIGNAL(dataChanged(const QModelIndex&, const QModelIndex&, const QVector<int>)), this,
            SLOT(playQueueChanged()));
    connect(_queueModel,
            SIGNAL(layoutChanged(const QList<QPersistentModelIndex>&, QAbstractItemModel::LayoutChangeHint)), this,
            SLOT(playQueueChanged()));
    // Sets the stacking mode for the start, before any model signal has arrived.
    playQueueChanged();

    _ui->playQueue->setModel(_queueModel);
    // Key presses go to the table itself but mouse events to its viewport, so eventFilter() has to
    // watch both.
    _ui->playQueue->installEventFilter(this);
    _ui->playQueue->viewport()->installEventFilter(this);
    connect(_ui->playQueue, SIGNAL(customContextMenuRequested(QPoint)), this, SLOT(playQueuePopupMenu(QPoint)));
    // setModel() gives the table a new selection model, so this connection must follow it; one
    // made earlier would watch the old object.
    connect(_ui->playQueue->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this]() { updatePlaybackButtons(); });

    _ui->playQueue->setItemDelegate(new PlayQueueItemDelegate(_ui->playQueue));
    QHeaderView* header = _ui->playQueue->horizontalHeader();
    // The user can't resize these columns: 0 and 2 are fitted to their contents by
    // playQueueChanged(), and 1 takes the width that is left.
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    connect(_ui->playQueue, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { doubleClickCommand(index); });

    DevicesMenu* devicesMenu = new DevicesMenu(this, _queue);
    devicesMenu->setStyle(Style::platformStyle());
    // Connected to pressed, so the menu opens as the button goes down. QAbstractButton::click()
    // emits pressed too, and onNoDeviceSelected() relies on that.
    connect(_ui->appleTV, &QAbstractButton::pressed, this,
            [this, devicesMenu]() { receiverButtonCommand(devicesMenu); });

    connect(_ui->stop, &QAbstractButton::clicked, this, [this]() { stopCommand(); });
    connect(_ui->pause, &QAbstractButton::clicked, this, [this]() { pauseCommand(); });
    connect(_ui->skip, &QAbstractButton::clicked, this, [this]() { skipCommand(); });
    connect(_ui->play, SIGNAL(clicked()), this, SLOT(playClicked()));
    connect(_ui->seekSlider, SIGNAL(sliderPressed()), this, SLOT(seekSliderPressed()));
    connect(_ui->seekSlider, SIGNAL(sliderReleased()), this, SLOT(seekSliderReleased()));
    connect(_ui->seekSlider, SIGNAL(sliderMoved(int)), this, SLOT(seekSliderMoved(int)));

    moveLogButtons();
    // Brings the transport controls in line with the queue before the window is first shown. It
    // reads the table's selection model, so it can't move above setModel().
    updatePlaybackUI();
    // Without tracking, the slider gets mouse moves only while a button is held, and the preview
    // is meant to follow a pointer that merely hovers.
    _ui->seekSlider->setAttribute(Qt::WA_MouseTracking);
    _ui->seekSlider->installEventFilter(this);

    _ui->playQueue->setHorizontalScrollBar(new ScrollBar(this));
    _ui->playQueue->setVerticalScrollBar(new ScrollBar(this));

    // The panel replaces the form's empty placeholder, which the scroll area deletes.
    _settingsFrame = new SettingsFrame(_ui->settingsScrollArea);
    _ui->settingsScrollArea->setWidget(_settingsFrame);
    // setWidget() has deleted the placeholder, so the form's pointer to it would dangle.
    _ui->settingsScrollAreaContent = nullptr;
    _ui->settingsScrollArea->setHorizontalScrollBar(new ScrollBar(this));
    _ui->settingsScrollArea->setVerticalScrollBar(new ScrollBar(this));
    setTransparentBase(_ui->settingsScrollArea, Qt::white);

    setButtonIcon(_ui->appleTV, QIcon("images:routeSelection.png"));
    setButtonIcon(_ui->play, QIcon("images:play.png"));
    setButtonIcon(_ui->pause, QIcon("images:pause.png"));
    setButtonIcon(_ui->stop, QIcon("images:stop.png"));
    setButtonIcon(_ui->skip, QIcon("images:skip.png"));
    setButtonIcon(_ui->minimize, QIcon("images:minimize.png"));
    setButtonIcon(_ui->maximize, QIcon("images:maximize.png"));
    setButtonIcon(_ui->restore, QIcon("images:restore.png"));
    // The Active image is for the time the user is interacting with the button, such as when the
    // mouse is over it. The button's icon size comes from the Normal image alone.
    QIcon closeIcon;
    closeIcon.addFile("images:close.png", QSize(), QIcon::Normal, QIcon::Off);
    closeIcon.addFile("images:closeHighlight.png", QSize(), QIcon::Active, QIcon::Off);
    setButtonIcon(_ui->close, closeIcon);

    LogAdapter* logAdapter = LogAdapter::create(this, _ui->logsTab);
    _logAdapter = logAdapter;
    connect(_ui->clearLogs, SIGNAL(clicked()), logAdapter, SLOT(clear()));
    connect(_ui->createArchiveFromLogs, SIGNAL(clicked()), logAdapter, SLOT(createArchive()));
    connect(_ui->revealLogsInFinder, SIGNAL(clicked()), logAdapter, SLOT(reveal()));

    // On a first run the key is absent, and restoreGeometry() leaves the window as it is when
    // given an empty array. The value is written in event() when the window closes.
    restoreGeometry(QSettings().value(GEOMETRY_KEY).toByteArray());

    _ui->aboutLabel->setText(QString::fromLatin1("Pelloro ") + QString::fromLatin1(VERSION_TEXT));

    // Sets the first state of the maximize and restore buttons; later changes reach them through
    // the WindowStateChange event.
    updateWindowButtons();
    connect(_ui->minimize, &QAbstractButton::clicked, this, [this]() {
        // A maximised window comes back maximised.
        if (windowHandle())
            windowHandle()->setWindowStates(windowHandle()->windowStates() | Qt::WindowMinimized);
    });
    // Minimize adds its flag to the states in force, while maximize and restore replace the whole
    // state.
    connect(_ui->maximize, &QAbstractButton::clicked, this, [this]() {
        if (windowHandle())
            windowHandle()->setWindowState(Qt::WindowMaximized);
    });
    connect(_ui->restore, &QAbstractButton::clicked, this, [this]() {
        if (windowHandle())
            windowHandle()->setWindowState(Qt::WindowNoState);
    });
    connect(_ui->close, &QAbstractButton::clicked, this, [this]() { close(); });
    // The frameless window has no title bar: these are its only window buttons.

    // Polishes the container and its children again with the sheet now in force.
    _ui->mainContainer->setStyleSheet(_ui->mainContainer->styleSheet());

    SizeProxy::sync(this, true);
    SizeProxy::apply(this);
}

MainWindow::~MainWindow()
{
    // As a child of the window, the adapter would otherwise be deleted by the base class
    // destructors, after this body. Deleting it here ends it while the form and its tab widget
    // still exist; it leaves the parent's child list, so it isn't deleted twice.
    delete _logAdapter;
    _logAdapter = nullptr;
    // The delegates go before _ui does, because the notification methods use the form's widgets
    // without testing the pointer.
    _queue->removeDelegate(this);
    Halvern::Transcoding::CodecUtil::instance()->removeMissingCodecDelegate(this);
    Halvern::Transcoding::TranscodingErrorBus::instance()->removeDelegate(this);
    PlaybackSettings::instance().removeDelegate(this);
    // The widgets belong to the window's object tree and are deleted with it; only the structure
    // that points to them goes here.
    delete _ui;
    _ui = nullptr;
}

// --- Window

void MainWindow::updateWindowButtons()
{
    // Before the native window exists, windowHandle() is null and the window counts as not
    // maximised.
    const bool maximized = windowHandle() && (windowHandle()->windowState() & Qt::WindowMaximized);
    _ui->restore->setVisible(maximized);
    _ui->maximize->setVisible(!maximized);
}

// Loading and paused playback count as active, because only STOPPED and NONE are ruled out.
// canCloseWindow() uses this to decide whether to ask.
bool MainWindow::hasActivePlayback() const
{
    if (!_queue->playbackSource() || !_queue->control())
        return false;
    const int state = playbackState();
    return state != PLAYBACK_STATE_STOPPED && state != PLAYBACK_STATE_NONE;
}

// Gives NONE when the queue has no control, so callers can compare the state without testing the
// pointer first.
int MainWindow::playbackState() const
{
    return _queue->control() ? _queue->control()->playbackState() : PLAYBACK_STATE_NONE;
}

// Not a mere query: when it returns true it has already disconnected the queue. Call it only when
// the window is really about to close.
bool MainWindow::canCloseWindow()
{
    if (!_closeConfirmed && hasActivePlayback())
    {
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1("Close Window?"),
                        QString::fromLatin1("Closing window will stop playback. Are you sure?"), QMessageBox::NoButton,
                        this, Qt::Sheet);
        QPushButton* closeButton = box.addButton(QString::fromLatin1("Close"), QMessageBox::YesRole);
        box.addButton(QString::fromLatin1("No"), QMessageBox::NoRole);
        box.setStyle(Style::platformStyle());
        execDialog(&box);
        // Anything but the Close button, Escape included, counts as a refusal, and the queue then
        // stays connected.
        if (box.clickedButton() != closeButton)
            return false;
    }
    _queue->disconnect();
    return true;
}

// The flag must be set before close(), which delivers the Close event during the call; event()
// then reaches canCloseWindow(), which skips its question.
void MainWindow::closeWithoutAsking()
{
    _closeConfirmed = true;
    close();
}

bool MainWindow::event(QEvent* event)
{
    switch (event->type())
    {
    case QEvent::WindowStateChange:
        updateWindowButtons();
        break;
    case QEvent::Close:
        // A refused close must not reach the base class, whose default closeEvent() accepts the
        // event again and would let the window close.
        if (!canCloseWindow())
        {
            event->ignore();
            return true;
        }
        // Saved only once the close is agreed, for the constructor of the next run to read.
        QSettings().setValue(GEOMETRY_KEY, saveGeometry());
        break;
    case QEvent::Show:
        // Show events come each time the window is shown; _restoreDone makes the restore happen
        // once. Handing it to runOnUIThread() keeps the loop of its question box out of this
        // event.
        runOnUIThread(this, [this]() { restorePlayQueue(); }, 1);
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

// Acts on events without consuming them: apart from a right-button release on the table's empty
// area, each event goes on to the watched widget as well.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _ui->seekSlider)
        seekPreviewEvent(event);
    QTableView* table = _ui->playQueue;
    // Space works on the table, its viewport and the slider; the deleting and starting keys below
    // work on the table alone.
    const bool keyTarget = watched == table || watched == table->viewport() || watched == _ui->seekSlider;
    if (event->type() == QEvent::KeyPress && keyTarget)
    {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (watched == table)
        {
            // key() leaves out the modifiers, so Delete pressed together with Shift, for example,
            // matches here too.
            if (QKeySequence(QKeySequence::Delete).matches(QKeySequence(key)) != QKeySequence::NoMatch ||
                key == Qt::Key_Backspace)
            {
                removeSelectedPlayQueueRows();
            }
            else if (key == Qt::Key_Return || key == Qt::Key_Enter)
            {
                const QList<int> rows = selectedRows();
                if (!rows.isEmpty())
                {
                    // A row the queue no longer has gives a null item and is skipped. The second
                    // argument is false as for the menu's Play entry; Play from Beginning passes
                    // true.
                    if (PlayQueueItem::Ptr item = itemAtRow(rows.first()))
                        _queue->setCurrentItem(item, false);
                }
            }
        }
        // Space pauses or resumes; it never starts a playback.
        if (key == Qt::Key_Space)
        {
            if (playbackState() == PLAYBACK_STATE_PLAYING)
                _queue->pause();
            else
                _queue->play();
        }
    }
    else if (event->type() == QEvent::MouseButtonRelease && watched == table->viewport() &&
             static_cast<QMouseEvent*>(event)->button() == Qt::RightButton)
    {
        // A right-button release on the empty area stays away from the table.
        const QPoint point = static_cast<QMouseEvent*>(event)->localPos().toPoint();
        if (!table->indexAt(point).isValid())
        {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MainWindow::seekPreviewEvent(QEvent* event)
{
    QSlider* slider = _ui->seekSlider;
    switch (event->type())
    {
    case QEvent::MouseMove:
    case QEvent::HoverMove:
    {
        // updatePlaybackUI() disables the slider while nothing plays, which switches the preview
        // off as well.
        if (!slider->isEnabled())
            return;
        // The two event classes keep the position under different names, and the event type tells
        // which cast is valid.
        const qreal x = event->type() == QEvent::MouseMove ? static_cast<QMouseEvent*>(event)->localPos().x()
                                                           : static_cast<QHoverEvent*>(event)->posF().x();
        // The popover is anchored to the slider's middle line, whatever the pointer's height.
        QPoint point(qRound(x), slider->height() / 2);
        int grooveStart = 0;
        int grooveEnd = 0;
        const int seconds = sliderPointToPosition(slider, point, &grooveStart, &grooveEnd);
        // The time is worked out from the pointer's own position; only afterwards is the popover
        // held within the groove. With a groove from 10 to 290, a pointer at x = 3 puts the
        // popover at 10.
        point.setX(qBound(grooveStart, point.x(), grooveEnd));
        _seekSnapshot->showPopover(slider->mapToGlobal(point), SizeProxy::dpiScale(this, 14), seconds);
        break;
    }
    case QEvent::Leave:
        _seekSnapshot->hidePopover();
        break;
    default:
        break;
    }
}

bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, long* result)
{
    return mainWindowNativeEvent(this, eventType, message, result);
}

// --- Log pane

void MainWindow::showLogs()
{
    // onTranscodingError() calls this whether or not the pane is open; returning here avoids a
    // second animation on a pane already in view.
    if (_ui->logsContainer->isVisible())
        return;
    _ui->showLogsContainer->hide();
    _ui->logsContainer->show();
    // -1 means the pane has not been opened yet, so its size hint decides. Later openings use the
    // height that hideLogs() stored.
    if (_logsHeight == -1)
        _logsHeight = _ui->logsContainer->sizeHint().height();
    QPropertyAnimation* animation = new QPropertyAnimation(_ui->logsContainer, "maximumHeight");
    animation->setStartValue(_ui->showLogsContainer->height());
    animation->setEndValue(_logsHeight);
    animation->setDuration(LOG_ANIMATION_MS);
    connect(animation, &QAbstractAnimation::finished, this, [this, animation]() {
        // The animation works on the maximum height. Left at its end value, the limit would keep
        // the pane from ever growing taller than _logsHeight.
        _ui->logsContainer->setMaximumHeight(UNLIMITED_HEIGHT);
        animation->deleteLater();
    });
    // The finished handler disposes of the animation with deleteLater(), so start() must not be
    // told to delete it too.
    animation->start(QAbstractAnimation::KeepWhenStopped);
}

void MainWindow::hideLogs()
{
    // Taken before the animation shrinks the pane, so that the next showLogs() brings back the
    // height the user had.
    _logsHeight = _ui->logsContainer->height();
    QPropertyAnimation* animation = new QPropertyAnimation(_ui->logsContainer, "maximumHeight");
    animation->setStartValue(_logsHeight);
    animation->setEndValue(_ui->showLogsContainer->height());
    animation->setDuration(LOG_ANIMATION_MS);
    // The pane is hidden only when the animation ends. Until then it still counts as visible, so
    // showLogs() does nothing in the meantime.
    connect(animation, &QAbstractAnimation::finished, this, [this, animation]() {
        _ui->logsContainer->setMaximumHeight(UNLIMITED_HEIGHT);
        _ui->logsContainer->hide();
        _ui->showLogsContainer->show();
        animation->deleteLater();
    });
    animation->start(QAbstractAnimation::KeepWhenStopped);
}

void MainWindow::moveLogButtons()
{
    // A tab widget places its pages itself, so this layout manages the button row alone. The
    // stretch below the row and the one to its left push the buttons into the top right corner.
    QVBoxLayout* column = new QVBoxLayout(_ui->logsTab);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QHBoxLayout* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    column->addLayout(row);
    column->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    row->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    _ui->logsButtonContainer->setParent(_ui->logsTab);
    row->addWidget(_ui->logsButtonContainer);
}

// --- Table

void MainWindow::playQueueChanged()
{
    // With an empty queue StackAll shows all pages at once, so the page below is seen through the
    // table's transparent viewport. As soon as there is a row, StackOne leaves only the current
    // page visible.
    const int rows = _queueModel->rowCount();
    if (QStackedLayout* stack = qobject_cast<QStackedLayout*>(_ui->playQueueStack->layout()))
        stack->setStackingMode(rows == 0 ? QStackedLayout::StackAll : QStackedLayout::StackOne);
    // The table may be gone with the window by the time this runs.
    QPointer<QTableView> table(_ui->playQueue);
    // Deferred so that the table can deal with the same model signal before its columns are
    // measured.
    scheduleOnUIThread(
        [table]() {
            if (!table)
                return;
            table->resizeColumnToContents(0);
            table->resizeColumnToContents(2);
        },
        0);
}

// The rows come in the selection model's own order, not sorted, so a caller that takes first()
// doesn't necessarily get the topmost row.
QList<int> MainWindow::selectedRows() const
{
    QList<int> rows;
    for (const QModelIndex& index : _ui->playQueue->selectionModel()->selectedRows())
        rows.append(index.row());
    return rows;
}

// One index per row is enough, because the Rows flag extends the selection across the columns. The
// old selection is replaced, so an empty list leaves nothing selected.
void MainWindow::selectPlayQueueRows(const QList<int>& rows)
{
    QItemSelection selection;
    for (int row : rows)
        selection.select(_queueModel->index(row, 0), _queueModel->index(row, 0));
    _ui->playQueue->selectionModel()->select(selection,
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void MainWindow::removeSelectedPlayQueueRows()
{
    QItemSelectionModel* selection = _ui->playQueue->selectionModel();
    _queueModel->removeItems(selection->selectedRows());
    // What is still selected after the removal decides what follows. With 3 rows remaining, a
    // leftover index at row 3 is past the end and the selection is cleared; one at row 2 becomes
    // the only selected and the current row.
    const QModelIndexList left = selection->selectedRows();
    if (left.isEmpty() || left.first().row() >= _queueModel->rowCount())
        selection->clear();
    else
        selection->setCurrentIndex(left.first(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void MainWindow::playQueuePopupMenu(QPoint pos)
{
    // The position is in the viewport's coordinates, as the table reports it.
    QWidget* viewport = _ui->playQueue->viewport();
    // Outside the rows indexAt() returns an invalid index, whose row is -1; the entries that need
    // a row are disabled below in that case.
    const int row = _ui->playQueue->indexAt(pos).row();
    std::fprintf(stderr, "Popup menu at index: %i\n", row);

    // The entries look the item up again when triggered: the queue may have changed meanwhile.
    QMenu menu;
    QAction* play = menu.addAction(QString::fromLatin1("Play"), [this, row]() {
        if (PlayQueueItem::Ptr item = itemAtRow(row))
            _queue->setCurrentItem(item, false);
    });
    QAction* playFromBeginning = menu.addAction(QString::fromLatin1("Play from Beginning"), [this, row]() {
        if (PlayQueueItem::Ptr item = itemAtRow(row))
            _queue->setCurrentItem(item, true);
    });
    // Works on the whole selection, whereas Play and Show in File Manager act on the row under the
    // pointer.
    QAction* remove = menu.addAction(QString::fromLatin1("Remove"), [this]() { removeSelectedPlayQueueRows(); });
    menu.addSeparator();
    QAction* selectAll = menu.addAction(QString::fromLatin1("Select All"), [this]() {
        // Select without Clear adds each row to those chosen in earlier passes; ClearAndSelect
        // would leave only the last one.
        QItemSelectionModel* selection = _ui->playQueue->selectionModel();
        for (int i = 0; i < _queueModel->rowCount(); ++i)
            selection->select(_queueModel->index(i, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    });
    menu.addSeparator();
    QAction* reveal = menu.addAction(QString::fromLatin1("Show in File Manager"), [this, row]() {
        if (PlayQueueItem::Ptr item = itemAtRow(row))
            showInGraphicalShell(this, QString::fromStdString(item->path().str()));
    });
    const bool onRow = row != -1;
    play->setEnabled(onRow);
    playFromBeginning->setEnabled(onRow);
    remove->setEnabled(onRow);
    selectAll->setEnabled(_queueModel->rowCount() > 0);
    reveal->setEnabled(onRow);
    // The menu is a local object, so it has to be shown by a call that returns only after it has
    // closed.
    showPopupMenu(viewport, &menu, pos);
}

void MainWindow::doubleClickCommand(const QModelIndex& index)
{
    if (PlayQueueItem::Ptr item = itemAtRow(index.row()))
        _queue->setCurrentItem(item, false);
}

// Tests the row against the queue's present count, so -1 from a click beside the rows, or a row
// that has gone since, gives a null item instead of a bad index.
PlayQueueItem::Ptr MainWindow::itemAtRow(int row) const
{
    return row >= 0 && row < _queue->itemCount() ? _queue->itemAtIndex(row) : PlayQueueItem::Ptr();
}

void MainWindow::restorePlayQueue()
{
    if (_restoreDone)
        return;
    // Set before the box opens, because its event loop can deliver another Show event and lead
    // here again.
    _restoreDone = true;
    const Application* application = dynamic_cast<Application*>(QCoreApplication::instance());
    // The question comes only when the last run ended badly and there is a state to bring back;
    // after a clean end the queue is restored without asking.
    if (application && !application->lastRunEndedCleanly() && _queue->canRestoreState())
    {
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1("Restore Items"),
                        QString::fromLatin1("Looks like Pelloro might have crashed. Restore previous playlist items?"),
                        QMessageBox::Yes | QMessageBox::No, this, Qt::Sheet);
        box.setStyle(Style::platformStyle());
        if (execDialog(&box) != QMessageBox::Yes)
            return;
    }
    _queue->restoreState();
    // Sent by hand so that playQueueChanged() runs for the restored rows. It ignores the range and
    // counts the rows itself.
    emit _queueModel->dataChanged(_queueModel->index(0, 0), _queueModel->index(_queueModel->rowCount() - 1, 0),
                                  QVector<int>());
}

// --- Transport

void MainWindow::updatePlaybackButtons()
{
    const int state = playbackState();
    // Only STOPPED rules playback out here, so a source whose state is still NONE counts as
    // active, unlike in hasActivePlayback().
    const bool active = _queue->playbackSource() && state != PLAYBACK_STATE_STOPPED;
    const bool rowsSelected = _ui->playQueue->selectionModel()->hasSelection();
    _ui->play->setEnabled(active);
    _ui->pause->setEnabled(active);
    _ui->stop->setEnabled(active);
    // Without active playback, skipping needs a current item and another one besides it: a queue
    // of one leaves the button disabled, a queue of two enables it.
    _ui->skip->setEnabled(active || (_queue->currentItem() && _queue->itemCount() > 1));
    // Play can also start something new, so a selected row or a current item is enough to enable
    // it while nothing is active.
    if (rowsSelected || _queue->currentItem())
        _ui->play->setEnabled(true);
    _ui->deleteSelectedPlayQueueRows->setEnabled(rowsSelected);
    // Exactly one of the two buttons is visible at a time; while playback is loading it is play.
    const bool playing = active && state == PLAYBACK_STATE_PLAYING;
    _ui->play->setVisible(!playing);
    _ui->pause->setVisible(playing);
}

void MainWindow::updatePlaybackUI()
{
    PlaybackControl::Ptr control = _queue->control();
    const std::pair<float, float> reported = control ? control->playbackPosition() : std::make_pair(0.0f, 0.0f);
    // The slider counts whole seconds, and the cast cuts rather than rounds: 61.9 becomes 61.
    int position = static_cast<int>(reported.first);
    int duration = static_cast<int>(reported.second);
    // While the user holds the slider, setting its value would pull the handle away from the
    // mouse.
    if (_seekSliderHeld)
        return;
    const int state = playbackState();
    // Once the queue has played something, loading leaves the last display in place instead of
    // dropping it to the idle state.
    if (_queue->hasPlayed() && state == PLAYBACK_STATE_LOADING)
        return;
    // Updates during a hold are dropped, not queued; the display catches up with the first call
    // after it. The buttons are skipped too, so code that starts a hold and needs them current
    // must refresh them itself.
    if (QDateTime::currentDateTime() < _ignoreUpdatesUntil)
        return;
    if (!_queue->playbackSource() || state == PLAYBACK_STATE_STOPPED || state == PLAYBACK_STATE_NONE)
    {
        _ui->seekSlider->setStyleSheet(QString::fromLatin1(IDLE_SLIDER_STYLE));
        _ui->seekSlider->setEnabled(false);
        _ui->currentTime->setEnabled(false);
        _ui->remainingTime->setEnabled(false);
        _ui->seekSlider->setValue(0);
        // -1 stands for no time at all, since 0 would be a genuine position.
        position = -1;
        duration = -1;
    }
    else
    {
        _ui->seekSlider->setStyleSheet(QString());
        _ui->seekSlider->setEnabled(true);
        _ui->currentTime->setEnabled(true);
        _ui->remainingTime->setEnabled(true);
        // The range must come before the value, which the slider clamps to it. With a range of 100
        // left from the previous item, a position of 150 would end up at 100.
        _ui->seekSlider->setRange(0, duration);
        _ui->seekSlider->setValue(position);
    }
    updatePlaybackButtons();
    _ui->currentTime->setText(formatTime(position, duration));
    // Despite its name, this label gets the total duration, not the time that is left.
    _ui->remainingTime->setText(formatTime(duration, duration));
}

// With playback under way, this resumes it if paused, or else moves to the first selected row.
// Otherwise it starts the first selected row or, with nothing selected, the current item.
void MainWindow::playClicked()
{
    const QList<int> rows = selectedRows();
    if (_queue->playbackSource() && playbackState() != PLAYBACK_STATE_STOPPED)
    {
        // Resuming takes precedence over the selection: if the first item is paused and the third
        // is selected, the first one goes on.
        if (playbackState() == PLAYBACK_STATE_PAUSED)
        {
            _queue->play();
            // The buttons are swapped at once instead of waiting for the queue's next
            // notification, which sets them from the real state.
            _ui->play->hide();
            _ui->pause->show();
            return;
        }
        // Nothing is selected or the row is already the current item, so there is nothing to
        // switch to.
        if (rows.isEmpty() || rows.first() == _queue->indexOfItem(_queue->currentItem()))
            return;
        _queue->setCurrentItem(_queue->itemAtIndex(rows.first()), false);
        return;
    }
    if (rows.isEmpty())
    {
        if (_queue->currentItem())
            _queue->setCurrentItem(_queue->currentItem(), false);
        return;
    }
    _queue->setCurrentItem(_queue->itemAtIndex(rows.first()), false);
}

void MainWindow::pauseCommand()
{
    _queue->pause();
    _ui->play->show();
    _ui->pause->hide();
}

void MainWindow::stopCommand()
{
    _queue->stop();
    // Must come before the update: a hold still running would make updatePlaybackUI() return early
    // and leave the old position on the slider.
    _ignoreUpdatesUntil = clearedTime();
    updatePlaybackUI();
}

void MainWindow::skipCommand()
{
    _queue->moveToNextItem();
}

void MainWindow::addItemsClicked()
{
    QSettings settings;
    QString folder = settings.value(LAST_OPEN_FOLDER_KEY).toString();
    const QList<QUrl> urls = selectFiles(this, QString::fromLatin1("Open File"), folder);
    if (urls.isEmpty())
        return;
    // Reached only when files were chosen, so cancelling the dialog leaves the remembered folder
    // as it was.
    settings.setValue(LAST_OPEN_FOLDER_KEY, folder);
    const QList<int> rows = selectedRows();
    // New items go right after the first selected row or, without a selection, at the end: with
    // row 2 selected they start at row 3, and in an unselected queue of 4 at row 4.
    const int row = rows.isEmpty() ? _queueModel->rowCount() : rows.first() + 1;
    _queueModel->insertItems(urls, false, row);
}

void MainWindow::seekSliderPressed()
{
    // Keeps updatePlaybackUI() away from the slider until seekSliderReleased().
    _seekSliderHeld = true;
    PlaybackControl::Ptr control = _queue->control();
    const int duration = control ? static_cast<int>(control->playbackPosition().second) : 0;
    _ui->currentTime->setText(formatTime(_ui->seekSlider->value(), duration));
}

// Only the time label follows the drag; the queue is asked to seek once, on release.
void MainWindow::seekSliderMoved(int newPosition)
{
    PlaybackControl::Ptr control = _queue->control();
    const int duration = control ? static_cast<int>(control->playbackPosition().second) : 0;
    _ui->currentTime->setText(formatTime(newPosition, duration));
}

void MainWindow::seekSliderReleased()
{
    // The flag stays set during this call, so an update it may trigger can't move the slider yet.
    _queue->setPlaybackPosition(static_cast<float>(_ui->seekSlider->value()));
    _seekSliderHeld = false;
    // Positions from before the seek may still be reported for a moment; the hold keeps them from
    // pulling the handle back.
    _ignoreUpdatesUntil = QDateTime::currentDateTime().addMSecs(SLIDER_RELEASE_HOLD_MS);
}

void MainWindow::receiverButtonCommand(DevicesMenu* menu)
{
    // Set while the menu is open and for a moment after it closed, so the press that closes
    // it does not open it again.
    static bool menuVisible = false;
    if (menuVisible)
        return;
    menuVisible = true;
    showPopupMenu(_ui->appleTV, menu, QPoint(0, _ui->appleTV->height() + RECEIVER_MENU_OFFSET));
    // The open menu can take the mouse release that would normally raise the button, so it is
    // raised by hand.
    _ui->appleTV->setDown(false);
    // The flag is static, so the callback captures nothing and doesn't depend on the window still
    // existing.
    scheduleOnUIThread([]() { menuVisible = false; }, RECEIVER_MENU_REOPEN_MS);
}

// --- Notifications

void MainWindow::onMediaInfoChanged(PlayQueue::Ptr, PlayQueueItem::Ptr) {}

void MainWindow::onCurrentItemChanged(PlayQueue::Ptr)
{
    _seekSnapshot->currentItemChanged(_queue->currentItem());
    if (_settingsFrame)
        _settingsFrame->currentItemChanged(_queue->currentItem());
    // A hold started for the previous item must not delay the display of the new one.
    _ignoreUpdatesUntil = clearedTime();
    updatePlaybackUI();
}

void MainWindow::onPlaybackInfoChanged(PlayQueue::Ptr)
{
    const int state = playbackState();
    // The hold begun here makes the updatePlaybackUI() call below return early, so the buttons are
    // refreshed separately to show the change to playing.
    if (_lastPlaybackState == PLAYBACK_STATE_LOADING && state == PLAYBACK_STATE_PLAYING)
    {
        _ignoreUpdatesUntil = QDateTime::currentDateTime().addMSecs(PLAYING_HOLD_MS);
        updatePlaybackButtons();
    }
    if (state == PLAYBACK_STATE_STOPPED)
    {
        // Stopping has to show at once, even if playback began less than a second ago.
        _ignoreUpdatesUntil = clearedTime();
        // The preview is off while stopped.
        _seekSnapshot->currentItemChanged(PlayQueueItem::Ptr());
    }
    _lastPlaybackState = state;
    updatePlaybackUI();
}

void MainWindow::onInvalidPassword(PlayQueue::Ptr, bool persistent)
{
    const Device::Ptr device = _queue->device();
    const QString name =
        device ? QString::fromStdString(device->displayName().str()) : QString::fromLatin1("Apple TV");
    PasswordDialog dialog(QString::fromLatin1("Please enter password for ") + name, this);
    dialog.setWindowTitle(QString::fromLatin1("Password Required"));
    dialog.setRememberPassword(persistent);
    // The queue gets an answer either way: the new password, or word that the user gave up.
    if (execDialog(&dialog) == QDialog::Accepted)
        _queue->updatePassword(dialog.password().toUtf8().toStdString(), dialog.rememberPassword());
    else
        _queue->cancelUpdatePassword();
}

void MainWindow::onError(PlayQueue::Ptr, const PlaybackControl::Error& error)
{
    // The errors in the box on screen; later errors join it while its loop runs.
    static Foundation::Vector<PlaybackControl::Error> displayedErrors;
    static QMessageBox* currentMessageBox = nullptr;

    // Errors that arrive while the missing-codec dialog is open are dropped, not kept for later.
    if (_missingCodecDialogOpen)
        return;
    // Missing codecs get a dialog of their own.
    if (error.message.toLowerCase().find(MISSING_CODEC_ERROR) != String::npos)
        return;
    // An error already in the box is not added again, so three reports of the same failure give
    // one paragraph.
    for (const PlaybackControl::Error& shown : displayedErrors)
    {
        if (shown == error)
            return;
    }
    displayedErrors->push_back(error);

    const QString text = QString::fromStdString(error.message.str());
    // Reached when the first call is still inside execDialog() further up the stack: its event
    // loop delivered this error, which joins the open box.
    if (currentMessageBox)
    {
        currentMessageBox->setText(currentMessageBox->text() + QString::fromLatin1("\n\n") + text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1("Error"), text, QMessageBox::Ok | QMessageBox::Help,
                    this, Qt::Sheet);
    // Points to a local object of this call, so it must be reset before the function returns.
    currentMessageBox = &box;
    QStyle* style = Style::platformStyle();
    box.setStyle(style);
    // Setting a widget's style doesn't pass it on to its existing children, so each one is given
    // it as well.
    for (QWidget* child : box.findChildren<QWidget*>())
        child->setStyle(style);
    if (execDialog(&box) == QMessageBox::Help)
    {
        TroubleshootingDialog help(this);
        execDialog(&help);
    }
    // With both cleared, the next error opens a new box, even if it is one the user has just seen.
    currentMessageBox = nullptr;
    displayedErrors->clear();
}

void MainWindow::onNoDeviceSelected(PlayQueue::Ptr)
{
    _ui->appleTV->setDown(true);
    // The click emits pressed, which opens the receiver menu through receiverButtonCommand() as if
    // the user had pressed the button.
    _ui->appleTV->click();
}

void MainWindow::onLoadingChanged(PlayQueue::Ptr)
{
    if (_settingsFrame)
        _settingsFrame->loadingChanged(_queue->loading());
}

void MainWindow::currentItemSettingsChanged(PlayQueueItem::Ptr, bool shouldRestartPlayback)
{
    // Reports that arrive during the restart would make the slider jump, so it keeps its place for
    // two seconds.
    if (shouldRestartPlayback)
        _ignoreUpdatesUntil = QDateTime::currentDateTime().addMSecs(RESTART_HOLD_MS);
}

void MainWindow::onMissingCodecReported(const String& message)
{
    // Always posted, even from the main thread: the dialog's loop must not run inside the
    // report, where the reporter's lock would stay held until the user answers.
    const QString codec = QString::fromStdString(message.str());
    // The lambda carries its own copy of the name, because the message is only a reference and may
    // be gone when it runs.
    runOnUIThread(this, [this, codec]() { showMissingCodec(codec); }, 0);
}

void MainWindow::showMissingCodec(const QString& codec)
{
    // Each report stops playback, but only the first opens the dialog; codecs reported while it is
    // open are not shown.
    _queue->stop();
    if (_missingCodecDialogOpen)
        return;
    // Also silences onError() until the dialog is closed.
    _missingCodecDialogOpen = true;

    // The name comes from the file: plain text in the rich text, kept on one line.
    QString name = codec.toHtmlEscaped();
    // Escaping has to come first: in the other order, the ampersand of each inserted entity would
    // be escaped and appear as text.
    name.replace(QLatin1Char(' '), QLatin1String("&nbsp;"));
    const QString text =
        QString::fromLatin1("<p>You system seems to be <b>missing codec ") + name +
        QString::fromLatin1("</b>.</p> <p>Without this codec present the file can't be played. You can install "
                            "<b>VLC</b> (<code>sudo apt install vlc-plugin-base</code>) to get support for "
                            "additional codecs.</p>");
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::NoButton, this);
    box.setStyleSheet(QString::fromLatin1("QLabel { font-weight: normal; }"));
    box.setTextFormat(Qt::RichText);
    box.setStyle(Style::platformStyle());
    box.setWindowTitle(QString::fromLatin1("Oops!"));
    // The only button with a reject role, so Escape acts as Continue.
    box.addButton(QString::fromLatin1("Continue"), QMessageBox::RejectRole);
    QPushButton* openInBrowser = box.addButton(QString::fromLatin1("Open in Browser"), QMessageBox::ActionRole);
    box.exec();
    if (box.clickedButton() == openInBrowser)
        QDesktopServices::openUrl(QUrl(QString::fromLatin1(VLC_DOWNLOAD_URL)));
    _missingCodecDialogOpen = false;
}

void MainWindow::onTranscodingError(const String&)
{
    // Widgets may be touched only on the user-interface thread, so the whole reaction is handed to
    // it.
    runOnUIThread(this,
                  [this]() {
                      _queue->stop();
                      // The second tab; which log that is depends on the order in which the
                      // adapter made the tabs.
                      _ui->logsTab->setCurrentIndex(1);
                      showLogs();
                  },
                  -1);
}

} // namespace Pelloro
} // namespace Vantrell
