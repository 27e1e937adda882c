// The application's only top-level window: the play-queue table, the transport bar, the
// receiver button, the settings panel, the collapsible log pane and the version label. It owns
// the application's PlayQueue and is the queue's user-interface delegate; it also hears the
// playback settings, missing-codec reports and transcoding errors. Made without parent by the
// program entry once the engine has started, and destroyed at shut-down; main thread only.
#pragma once

#include "Common/PlayQueue.h"
#include "Common/PlaybackSettings.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/TranscodingErrorBus.h"

#include <QDateTime>
#include <QList>
#include <QMainWindow>
#include <QModelIndex>

namespace Vantrell {
namespace Pelloro {

class DevicesMenu;
class PlayQueueListModel;
class SeekSnapshot;
class SettingsFrame;
class Ui_MainWindow;

class MainWindow : public QMainWindow,
                   public PlayQueue::Delegate,
                   public PlaybackSettings::Delegate,
                   public Halvern::Transcoding::CodecUtil::MissingCodecDelegate,
                   public Halvern::Transcoding::TranscodingErrorBus::Delegate
{
    Q_OBJECT
    TAVR_DECLARE_LOGGING("pelloro.ui.mainWindow")

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Opens the log pane with its animation; nothing when it is open.
    void showLogs();
    // Places the log buttons on the tab row of the log pane.
    void moveLogButtons();
    // Asks before a close that would stop playback; disconnects the receiver when the close
    // goes ahead.
    bool canCloseWindow();
    // Closes the window as after the person confirmed the close: nothing is asked, the receiver
    // is stopped and disconnected, the geometry stored.
    void closeWithoutAsking();

    // The window's queue, for the program and its tests.
    Foundation::AutoPtr<PlayQueue> playQueue() const { return _queue; }
    // The seek preview, for tests.
    SeekSnapshot* seekSnapshot() const { return _seekSnapshot; }

    // --- PlayQueue::Delegate

    void onMediaInfoChanged(PlayQueue::Ptr queue, PlayQueueItem::Ptr item) override;
    void onCurrentItemChanged(PlayQueue::Ptr queue) override;
    void onPlaybackInfoChanged(PlayQueue::Ptr queue) override;
    void onInvalidPassword(PlayQueue::Ptr queue, bool persistent) override;
    void onError(PlayQueue::Ptr queue, const PlaybackControl::Error& error) override;
    void onNoDeviceSelected(PlayQueue::Ptr queue) override;
    void onLoadingChanged(PlayQueue::Ptr queue) override;

    // --- PlaybackSettings::Delegate

    void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool shouldRestartPlayback) override;

    // --- On engine threads

    void onMissingCodecReported(const Foundation::String& message) override;
    void onTranscodingError(const Foundation::String& text) override;

public slots:
    // Shows restore or maximize, whichever fits the window's state.
    void updateWindowButtons();
    void playQueuePopupMenu(QPoint pos);
    void selectPlayQueueRows(const QList<int>& rows);
    void removeSelectedPlayQueueRows();
    void playQueueChanged();
    void playClicked();
    void addItemsClicked();
    void seekSliderPressed();
    void seekSliderReleased();
    void seekSliderMoved(int newPosition);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

private:
    void hideLogs();
    // Mouse and hover moves over the seek slider show the preview, a leave hides it.
    void seekPreviewEvent(QEvent* event);
    void updatePlaybackUI();
    void updatePlaybackButtons();
    void restorePlayQueue();
    void pauseCommand();
    void stopCommand();
    void skipCommand();
    void doubleClickCommand(const QModelIndex& index);
    void receiverButtonCommand(DevicesMenu* menu);
    // The "Oops!" dialog of a missing-codec report, after the playback has stopped.
    void showMissingCodec(const QString& codec);
    // A playback source is set and the control's state is neither stopped nor none.
    bool hasActivePlayback() const;
    int playbackState() const;
    QList<int> selectedRows() const;
    // The queue's item at the table row; none outside the queue.
    PlayQueueItem::Ptr itemAtRow(int row) const;

    Ui_MainWindow* _ui; // owned
    Foundation::AutoPtr<PlayQueue> _queue;
    PlayQueueListModel* _queueModel; // child
    SettingsFrame* _settingsFrame;   // child of the settings scroll area
    SeekSnapshot* _seekSnapshot;     // child
    QDateTime _ignoreUpdatesUntil;
    std::int32_t _lastPlaybackState;
    bool _missingCodecDialogOpen;
    bool _seekSliderHeld;
    QObject* _logAdapter; // owned
    int _logsHeight;      // -1 until first measured
    bool _restoreDone;
    bool _closeConfirmed = false; // the next close asks nothing
};

} // namespace Pelloro
} // namespace Vantrell
