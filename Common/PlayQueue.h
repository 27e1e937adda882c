// What the user plays: an ordered list of items analysed one at a time, the current item, the
// selected receiver (found again by its remembered name, resolved before every command, with
// its password from the secret store or from memory) and the playback running on it as a live
// transcoding session on the application's HTTP server. The list, the current item and the
// last receiver are kept in "PlayQueue.prefs". Used on the main thread only: analyses,
// receiver searches and the receiver's reports reach it through MainLoop.
#pragma once

#include "Common/Device.h"
#include "Common/PlayQueueItem.h"
#include "Common/PlaybackControl.h"
#include "Common/PlaybackSettings.h"

#include "Server/Core/BaseServer.h"
#include "Server/Core/Logging.h"
#include "Server/Core/Preferences.h"
#include "Server/Core/SleepPreventer.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Types.h>

#include <cstdint>
#include <functional>

namespace Vantrell {
namespace Pelloro {

class PlayQueue;

// Relays playback-settings changes to its queue; removes itself from the settings when deleted.
class PlayQueuePlaybackSettingsDelegate : public PlaybackSettings::Delegate
{
public:
    explicit PlayQueuePlaybackSettingsDelegate(PlayQueue* queue);
    virtual ~PlayQueuePlaybackSettingsDelegate();

    void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool restart) override;

private:
    PlayQueue* _queue;
};

class PlayQueue : public PlayQueueItem::Delegate,
                  public PlaybackControl::Delegate,
                  public Foundation::RefCountedObjectWithDeleteEvent
{
    TAVR_DECLARE_LOGGING("pelloro.playQueue")

public:
    typedef Foundation::AutoPtr<PlayQueue> Ptr;

    // Told on the main thread, in registration order; not owned.
    class Delegate
    {
    public:
        // An item's analysis has ended.
        virtual void onMediaInfoChanged(Ptr queue, PlayQueueItem::Ptr item) = 0;
        // The current item or the selected receiver changed, or the list was restored.
        virtual void onCurrentItemChanged(Ptr queue) = 0;
        // Playback state or position changed, or playback was stopped or released.
        virtual void onPlaybackInfoChanged(Ptr queue) = 0;
        // The receiver refused the password; persistent: the refused one was remembered.
        virtual void onInvalidPassword(Ptr queue, bool persistent) = 0;
        virtual void onError(Ptr queue, const PlaybackControl::Error& error) = 0;
        // A command needed a receiver and none is selected or remembered.
        virtual void onNoDeviceSelected(Ptr queue) = 0;
        // loading() may have changed.
        virtual void onLoadingChanged(Ptr queue) = 0;
    };

    // One live transcoding session played (or just stopped) on the receiver. Keeps the machine
    // awake; its release closes the session, on whichever thread drops the last reference.
    class PlaybackSource : public Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        typedef Foundation::AutoPtr<PlaybackSource> Ptr;

        // sessionId empty: a placeholder standing for a playback that waits for a receiver.
        PlaybackSource(PlayQueueItem::Ptr item, const Foundation::String& sessionId);

        // Checks once, delayMs from now on the main thread, that the receiver asked the session
        // for media data; replaces a check scheduled before.
        void scheduleSessionActiveCheck(std::int32_t delayMs);
        void sessionActiveCheck();

        PlayQueueItem::Ptr item() const { return _item; }
        const Foundation::String& sessionId() const { return _sessionId; }

    protected:
        ~PlaybackSource() override;

    private:
        std::uint64_t _checkId;
        PlayQueueItem::Ptr _item;
        Foundation::String _sessionId;
        Halvern::Core::ScopedSleepPreventer _sleepPreventer;
    };

    // The keychain service receiver passwords are stored under.
    static const Foundation::String serviceName; // "AirPlay"
    // The file in the Application Support folder.
    static const char* const PREFERENCES_FILE; // "PlayQueue.prefs"
    // How long a receiver may take to fetch media data before the firewall warning.
    static const std::int32_t SESSION_CHECK_DELAY_MS = 10000;
    // How long a stopped session stays open at least.
    static const std::uint32_t STOP_HOLD_MS = 2000;

    explicit PlayQueue(Foundation::AutoPtr<Halvern::Network::BaseServer> server);

    // --- Items

    PlayQueueItem::Ptr newItem(const Foundation::String& path);
    // Before position min(max(index, 0), itemCount).
    void insertItem(PlayQueueItem::Ptr item, int index);
    // As insertItem for each item in turn, the first before position min(max(index, 0),
    // itemCount) and each next one after it, but saving the list once at the end: the stored
    // file is the same, without rewriting it per item.
    void insertItems(const Foundation::Vector<PlayQueueItem::Ptr>& items, int index);
    void removeItem(PlayQueueItem::Ptr item);
    // index names the gap before the element that was at that position before the move.
    void moveItem(PlayQueueItem::Ptr item, int index);
    void removeAllItems();
    int itemCount() const;
    // 0 <= index < itemCount.
    PlayQueueItem::Ptr itemAtIndex(int index) const;
    // -1 when absent.
    int indexOfItem(PlayQueueItem::Ptr item) const;
    int currentItemIndex() const;
    PlayQueueItem::Ptr currentItem() const { return _currentItem; }

    // --- Delegates

    void addDelegate(Delegate* delegate);
    void removeDelegate(Delegate* delegate);

    // --- Analysis and loading

    void onMediaInfoChanged(PlayQueueItem::Ptr item) override;
    void updateMediaAnalysis();
    // A receiver search runs, or playback was sent and the receiver is still loading.
    bool loading();
    void updateLoading();

    void itemPlaybackSettingsChanged(PlayQueueItem::Ptr item, bool restart);

    // --- Persistence

    void saveState();
    bool canRestoreState();
    void restoreState();

    // --- Receiver and passwords

    // Delivers the receiver to use; with resolve, freshly resolved first. With a receiver
    // selected and no resolve, nothing is called.
    void getSelectedDevice(std::function<void(Device::Ptr)> completion, bool resolve);
    // Runs completion once the control is connected to the selected, resolved receiver.
    void prepareControl(std::function<void()> completion);
    // The selected receiver, choosing the remembered one among devices when none is selected.
    Device::Ptr selectedDevice(const Foundation::Vector<Device::Ptr>& devices);
    Device::Ptr device() const { return _device; }
    void selectDevice(Device::Ptr device);
    Foundation::String lastDeviceName();
    Device::DeviceType lastDeviceType();
    void setLastDevice(const Foundation::String& name, Device::DeviceType type);
    void disconnect();
    bool isConnected();
    PlaybackControl::Ptr control() const { return _control; }

    Foundation::String getDevicePassword(Device::Ptr device);
    bool isDevicePasswordPersistent(Device::Ptr device);
    void setDevicePassword(Device::Ptr device, const Foundation::String& password, bool persistent);
    // The answer to the password prompt; a receiver must be selected.
    void updatePassword(const Foundation::String& password, bool persistent);
    void cancelUpdatePassword();
    void reportInvalidPassword();

    // --- Playback

    void startPlayback(bool ignoreMissingCodecs);
    void reportError(const Foundation::String& text);
    void reportInactiveTranscodingSession();

    void stopPlayback();
    void stop();
    void play();
    void pause();
    // Only while there is a current item.
    void setPlaybackPosition(float seconds);
    void setCurrentItem(PlayQueueItem::Ptr item, bool startFromBeginning);
    void moveToNextItem();
    void updateTextStyle();

    PlaybackSource::Ptr playbackSource() const { return _playbackSource; }
    // The current playback has reached the playing state at least once.
    bool hasPlayed() const { return _hasPlayed; }

    // --- PlaybackControl::Delegate

    void onPlaybackStateChanged(PlaybackControl& control) override;
    void onPlaybackPositionChanged(PlaybackControl& control) override;
    void onItemPlayedToEnd(PlaybackControl& control) override;
    void onErrorReceived(PlaybackControl& control, const PlaybackControl::Error& error) override;
    void onInvalidPassword(PlaybackControl& control) override;

protected:
    ~PlayQueue() override;

private:
    typedef Halvern::Core::Preferences Preferences;

    PlayQueue(const PlayQueue&) = delete;
    PlayQueue& operator=(const PlayQueue&) = delete;

    // A new reference to this live queue.
    Ptr self();
    void tellDelegates(const std::function<void(Delegate&)>& tell);
    // Resolves device afresh, then calls completion with it; reports when it cannot.
    void resolveDevice(Device::Ptr device, std::function<void(Device::Ptr)> completion);
    // insertItem without the save.
    void addItem(PlayQueueItem::Ptr item, int index);
    // Detaches every item and empties the lists.
    void detachAllItems();
    // After the receiver was prepared: builds the session and sends the play command.
    void continueStart(bool startFromBeginning);

    Foundation::Vector<PlayQueueItem::Ptr> _items;
    Foundation::Vector<PlayQueueItem::Ptr> _analysisQueue;
    Foundation::Vector<Delegate*> _delegates;
    PlaybackSource::Ptr _playbackSource;
    PlayQueueItem::Ptr _currentItem;
    bool _playbackRequested;
    Device::Ptr _device;
    PlaybackControl::Ptr _control;
    Foundation::AutoPtr<Halvern::Network::BaseServer> _server;
    bool _passwordPromptPending;
    Foundation::Map<Foundation::String, Foundation::String> _sessionPasswords;
    bool _startFromBeginning;
    bool _deviceLookupRunning;
    PlayQueuePlaybackSettingsDelegate* _settingsDelegate;
    Preferences _preferences;
    bool _hasPlayed;
    int _browseHandle;
};

} // namespace Pelloro
} // namespace Vantrell
