/*
 * Keeps the ordered list of media items, analyses them one after another and plays the current one
 * on the selected receiver. A start runs from setCurrentItem through startPlayback, which waits
 * for the analysis, and prepareControl, which finds, resolves and connects the receiver, to
 * continueStart, which opens a transcoding session and hands its URLs to the control. The session
 * then belongs to a PlaybackSource, and dropping the last reference to that closes it. Callbacks
 * that arrive later hold the queue weakly or check that the item is still current. Changes to the
 * list and the selection are written to the preferences file.
 */
#include "Common/PlayQueue.h"

#include "Common/Browser.h"
#include "Common/LastPositionManager.h"
#include "Common/MainLoop.h"
#include "Server/Core/PasswordManager.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/TranscodingService.h"
#include "Server/Transcoding/VideoOrientation.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Path.h>

#include <memory>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Foundation::Future;
using Foundation::String;
using Foundation::Vector;
using Foundation::WeakPtr;
using Halvern::Model::Fraction;
using Halvern::Model::MediaInfo;
using Halvern::Model::Value;
using Halvern::Transcoding::TranscodingService;
using Halvern::Transcoding::VideoOrientation;

namespace {

// Layout of the preferences file: the items and the current index lie inside the "queue"
// dictionary, the last receiver's name and type at the root. Renaming a key loses what was stored
// under it.
const char* const KEY_QUEUE = "queue";
const char* const KEY_ITEMS = "items";
const char* const KEY_CURRENT_ITEM_INDEX = "currentItemIndex";
const char* const KEY_LAST_DEVICE_NAME = "lastDeviceName";
const char* const KEY_LAST_DEVICE_TYPE = "lastDeviceType";
const char* const PASSWORD_LABEL = "Pelloro AirPlay device password";

// Resuming this close to the end starts from the beginning instead.
const float RESUME_END_MARGIN = 30;

double numberProperty(const MediaInfo::Stream& stream, const String& name)
{
    return stream.property(name, Value::emptyValue()).number();
}

} // namespace

// Service under which device passwords are stored, with the device id as the account. It serves
// Google Cast devices too, and changing it would make passwords stored earlier unreachable.
const String PlayQueue::serviceName("AirPlay");
const char* const PlayQueue::PREFERENCES_FILE = "PlayQueue.prefs";

// --- PlayQueuePlaybackSettingsDelegate

PlayQueuePlaybackSettingsDelegate::PlayQueuePlaybackSettingsDelegate(PlayQueue* queue)
    : _queue(queue)
{
}

PlayQueuePlaybackSettingsDelegate::~PlayQueuePlaybackSettingsDelegate()
{
    // The queue deletes this delegate in its own destructor, so the plain _queue pointer does not
    // outlive the queue, and settings changes stop arriving before the queue's members go.
    PlaybackSettings::instance().removeDelegate(this);
}

void PlayQueuePlaybackSettingsDelegate::currentItemSettingsChanged(PlayQueueItem::Ptr item, bool restart)
{
    _queue->itemPlaybackSettingsChanged(item, restart);
}

// --- PlaybackSource

PlayQueue::PlaybackSource::PlaybackSource(PlayQueueItem::Ptr item, const String& sessionId)
    : _checkId(MainLoop::NO_ID)
    , _item(item)
    , _sessionId(sessionId)
{
}

// The session lives exactly as long as its source. Setting _playbackSource to null therefore
// closes the session, unless another holder, such as the ones stopPlayback makes, still has a
// reference.
PlayQueue::PlaybackSource::~PlaybackSource()
{
    // A placeholder stands for no session.
    if (!_sessionId.empty())
        TranscodingService::instance().closeLiveTranscoding(_sessionId);
    MainLoop::get().cancelPerform(_checkId);
}

// One check is pending per source, so an earlier one is withdrawn first; the initial NO_ID is
// ignored by the loop. A negative delay is raised to 0 because -1 would let perform run the check
// inside this call.
void PlayQueue::PlaybackSource::scheduleSessionActiveCheck(std::int32_t delayMs)
{
    MainLoop::get().cancelPerform(_checkId);
    // Guarded: the last reference may go on another thread, where the withdrawal is only queued.
    _checkId = MainLoop::perform<PlaybackSource>(
        this, [this]() { sessionActiveCheck(); }, delayMs < 0 ? 0 : delayMs);
}

// Runs once and does not schedule itself again. An item taken out of its queue meanwhile has no
// play queue any more, so nothing is reported for it.
void PlayQueue::PlaybackSource::sessionActiveCheck()
{
    if (TranscodingService::instance().sessionIsActive(_sessionId))
        return;
    PlayQueue::Ptr queue = _item ? _item->playQueue() : PlayQueue::Ptr();
    if (queue)
        queue->reportInactiveTranscodingSession();
}

// --- Construction

PlayQueue::PlayQueue(AutoPtr<Halvern::Network::BaseServer> server)
    : _playbackRequested(false)
    , _control(PlaybackControl::createDefaultPlaybackControl())
    , _server(server)
    , _passwordPromptPending(false)
    , _startFromBeginning(false)
    , _deviceLookupRunning(false)
    , _settingsDelegate(new PlayQueuePlaybackSettingsDelegate(this))
    , _preferences(Halvern::PathManager::instance().getPath(Halvern::PathManager::ApplicationSupportPath,
                                                            PREFERENCES_FILE, true))
    , _hasPlayed(false)
    , _browseHandle(-1)
{
    PlaybackSettings::instance().addDelegate(_settingsDelegate, false);
    _control->addDelegate(this);
    // Looks up the last used receiver so that it can be shown, but leaves its address unresolved:
    // prepareControl resolves it when a command is to be sent.
    getSelectedDevice([](Device::Ptr) {}, false);
}

PlayQueue::~PlayQueue()
{
    delete _settingsDelegate;
    _control->removeDelegate(this);
    // Items may outlive the queue (the user interface holds them): they must not call back here.
    for (PlayQueueItem::Ptr item : _items)
        item->removeDelegate(this);
}

PlayQueue::Ptr PlayQueue::self()
{
    // retain() takes the reference that the Ptr then owns. When it refuses, the result is empty,
    // and tellDelegates gives up instead of reviving a queue that is being destroyed.
    return retain() ? Ptr(this) : Ptr();
}

void PlayQueue::tellDelegates(const std::function<void(Delegate&)>& tell)
{
    // Kept alive while the delegates react.
    Ptr queue = self();
    if (!queue)
        return;
    // Goes by index and reads the size anew each round, because a delegate may register another
    // one from inside its callback, which would invalidate an iterator.
    for (size_t i = 0; i < _delegates.size(); ++i)
        tell(*_delegates[i]);
}

// --- Items

PlayQueueItem::Ptr PlayQueue::newItem(const String& path)
{
    return new PlayQueueItem(path);
}

void PlayQueue::insertItem(PlayQueueItem::Ptr item, int index)
{
    addItem(item, index);
    saveState();
}

void PlayQueue::insertItems(const Vector<PlayQueueItem::Ptr>& items, int index)
{
    // Clamped before the loop, not just in addItem, to keep the order. With A, B and C at index
    // -2, the positions become 0, 1 and 2; unclamped, -2, -1 and 0 would each end up as 0 and give
    // C, B, A.
    int position = std::min(std::max(index, 0), itemCount());
    for (const PlayQueueItem::Ptr& item : items)
        addItem(item, position++);
    saveState();
}

void PlayQueue::addItem(PlayQueueItem::Ptr item, int index)
{
    // The item is tied to the queue before it is inserted, because updateMediaAnalysis below may
    // start its analysis, whose result must reach onMediaInfoChanged. An index past the end
    // appends: 9 in a queue of three becomes 3.
    item->addDelegate(this);
    item->setPlayQueue(this);
    const int position = std::min(std::max(index, 0), itemCount());
    _items.get().insert(_items.begin() + position, item);
    updateMediaAnalysis();
}

void PlayQueue::removeItem(PlayQueueItem::Ptr item)
{
    if (item)
    {
        // Detached first, so that nothing the item reports during the removal comes back to this
        // queue.
        item->setPlayQueue(nullptr);
        item->removeDelegate(this);
    }
    if (item && item == _currentItem)
    {
        stopPlayback();
        _currentItem = nullptr;
        tellDelegates([this](Delegate& d) { d.onCurrentItemChanged(self()); });
        updateLoading();
    }
    _items.erase(item);
    // Frees the analysis slot. The item no longer reports here, so onMediaInfoChanged would not
    // take it out, and updateMediaAnalysis would wait for it without starting another item.
    _analysisQueue.erase(item);
    updateMediaAnalysis();
    saveState();
}

void PlayQueue::moveItem(PlayQueueItem::Ptr item, int index)
{
    if (item)
    {
        // The index counts positions before the move, since the item is inserted at its new place
        // before the old entry goes. Moving A to 3 in A, B, C gives A, B, C, A; the entry at 0 is
        // then erased, leaving B, C, A. The new position is skipped in the search, so the entry
        // just inserted survives.
        const int position = std::min(std::max(index, 0), itemCount());
        _items.get().insert(_items.begin() + position, item);
        for (int i = 0; i < itemCount(); ++i)
            if (i != position && _items[static_cast<size_t>(i)] == item)
            {
                _items.erase(_items.begin() + i);
                break;
            }
    }
    saveState();
}

// Leaves _currentItem and the stored state to the callers. Saving here would overwrite the stored
// queue that restoreState is about to read.
void PlayQueue::detachAllItems()
{
    for (PlayQueueItem::Ptr item : _items)
    {
        item->setPlayQueue(nullptr);
        item->removeDelegate(this);
    }
    _items.clear();
    _analysisQueue.clear();
}

void PlayQueue::removeAllItems()
{
    detachAllItems();
    if (_currentItem)
    {
        stopPlayback();
        _currentItem = nullptr;
        tellDelegates([this](Delegate& d) { d.onCurrentItemChanged(self()); });
    }
    // Stores an empty list and the index -1, after which canRestoreState answers false.
    saveState();
}

int PlayQueue::itemCount() const
{
    return static_cast<int>(_items.size());
}

PlayQueueItem::Ptr PlayQueue::itemAtIndex(int index) const
{
    // The index is not checked here; callers keep it between 0 and itemCount() - 1. A negative one
    // would turn into a huge unsigned value.
    return _items[static_cast<size_t>(index)];
}

int PlayQueue::indexOfItem(PlayQueueItem::Ptr item) const
{
    const auto found = _items.find(item);
    return found == _items.end() ? -1 : static_cast<int>(found - _items.begin());
}

int PlayQueue::currentItemIndex() const
{
    // Gives -1 both without a current item and when the current item is not in the list. Stored as
    // such, -1 restores no selection.
    return _currentItem ? indexOfItem(_currentItem) : -1;
}

// --- Delegates

void PlayQueue::addDelegate(Delegate* delegate)
{
    _delegates.pushBack(delegate);
}

void PlayQueue::removeDelegate(Delegate* delegate)
{
    _delegates.erase(delegate);
}

// --- Analysis and loading

void PlayQueue::updateMediaAnalysis()
{
    // One item is analysed at a time, and _analysisQueue holds it until onMediaInfoChanged takes
    // it out. The loop normally ends once an item has been queued; it goes round again if that
    // item was already finished and removed during generateMediaInfo.
    while (_analysisQueue.empty())
    {
        PlayQueueItem::Ptr next;
        for (PlayQueueItem::Ptr item : _items)
            if (!_analysisQueue.contains(item) && !item->mediaInfo() && !item->analysisFailed())
            {
                next = item;
                break;
            }
        if (!next)
            return;
        // Queued before the analysis starts. In the other order, a result reported at once would
        // find nothing to erase, and the finished item would then block the ones after it.
        _analysisQueue.pushBack(next);
        next->generateMediaInfo();
    }
}

void PlayQueue::onMediaInfoChanged(PlayQueueItem::Ptr item)
{
    // Gives up the slot and starts the next analysis before looking at the result, so the list
    // goes on being analysed whether or not this item is the current one.
    _analysisQueue.erase(item);
    updateMediaAnalysis();
    tellDelegates([this, &item](Delegate& d) { d.onMediaInfoChanged(self(), item); });
    if (item != _currentItem)
        return;
    // _playbackRequested is set by setCurrentItem, so a current item that merely came back through
    // restoreState does not begin to play when its analysis ends.
    if (item->mediaInfo() && _playbackRequested)
    {
        // Goes ahead even with missing codecs: the file was analysed again for them already.
        startPlayback(true);
        return;
    }
    if (item->analysisFailed())
        moveToNextItem();
}

bool PlayQueue::loading()
{
    // The flag covers browsing as well as resolving, so the queue counts as loading during either,
    // even without a playback source.
    if (_deviceLookupRunning)
        return true;
    return _playbackSource && _control->playbackState() == PLAYBACK_STATE_LOADING;
}

void PlayQueue::updateLoading()
{
    tellDelegates([this](Delegate& d) { d.onLoadingChanged(self()); });
}

void PlayQueue::itemPlaybackSettingsChanged(PlayQueueItem::Ptr item, bool restart)
{
    if (!item || item != _currentItem)
        return;
    // Without a source nothing is playing or waiting for a receiver, so a changed setting simply
    // applies to the next start.
    if (restart && _playbackSource)
    {
        // From the stored resume position, which the receiver's reports keep current.
        const bool saved = _startFromBeginning;
        // Cleared just for this call. startPlayback copies the flag before anything asynchronous
        // happens, so putting the old value back right afterwards does not affect the restart.
        _startFromBeginning = false;
        startPlayback(false);
        _startFromBeginning = saved;
    }
    if (_playbackSource)
        updateTextStyle();
}

// --- Persistence

void PlayQueue::saveState()
{
    AutoPtr<Preferences::DictionaryItem> queue = _preferences.rootDictionary()->dictionaryForPath(KEY_QUEUE, true);
    AutoPtr<Preferences::ArrayItem> items = queue->arrayForPath(KEY_ITEMS, true);
    // The stored array survives between saves and is rebuilt from scratch. Without the clearing,
    // saving A, B and then A, B, C would leave A, B, A, B, C.
    items->items().clear();
    for (PlayQueueItem::Ptr item : _items)
        items->appendValue(Value(item->path()));
    queue->setValue(KEY_CURRENT_ITEM_INDEX, Value(currentItemIndex()));
    _preferences.save();
}

bool PlayQueue::canRestoreState()
{
    AutoPtr<Preferences::DictionaryItem> queue = _preferences.rootDictionary()->dictionaryForPath(KEY_QUEUE, false);
    if (!queue)
        return false;
    AutoPtr<Preferences::ArrayItem> items = queue->arrayForPath(KEY_ITEMS, false);
    // A list that exists but is empty, as removeAllItems leaves it, counts as nothing to restore.
    return items && items->size() > 0;
}

void PlayQueue::restoreState()
{
    // The replaced items must not call back, nor name this queue as theirs.
    detachAllItems();
    _currentItem = nullptr;
    AutoPtr<Preferences::DictionaryItem> queue = _preferences.rootDictionary()->dictionaryForPath(KEY_QUEUE, false);
    if (queue)
    {
        AutoPtr<Preferences::ArrayItem> items = queue->arrayForPath(KEY_ITEMS, true);
        if (!items)
            TAVR_WARNING("The stored queue's items are not a list");
        for (size_t i = 0; items && i < items->size(); ++i)
        {
            AutoPtr<Preferences::ValueItem> value = items->at(i).cast<Preferences::ValueItem>();
            if (!value)
            {
                TAVR_WARNING("Skipping stored queue entry %d: not a plain value", static_cast<int>(i));
                continue;
            }
            PlayQueueItem::Ptr item = newItem(value->value().string());
            // Added directly instead of through addItem, which would start analysing before the
            // current item is known.
            item->setPlayQueue(this);
            item->addDelegate(this);
            _items.pushBack(item);
        }
        const int index = queue->getValue(KEY_CURRENT_ITEM_INDEX, Value()).intValue();
        // An index outside the restored list, such as the stored -1, leaves the queue without a
        // current item.
        if (index >= 0 && index < itemCount())
            _currentItem = itemAtIndex(index);
        // Comes after _currentItem is set, because onMediaInfoChanged compares the analysed item
        // with it.
        updateMediaAnalysis();
    }
    tellDelegates([this](Delegate& d) { d.onCurrentItemChanged(self()); });
}

// --- Receiver selection

void PlayQueue::getSelectedDevice(std::function<void(Device::Ptr)> completion, bool resolve)
{
    if (_device)
    {
        if (resolve)
            resolveDevice(_device, completion);
        return;
    }
    const String name = lastDeviceName();
    const Device::DeviceType type = lastDeviceType();
    if (name.empty())
    {
        // No receiver was ever remembered, so the caller gets an empty device at once, and
        // prepareControl answers that with onNoDeviceSelected.
        completion(Device::Ptr());
        return;
    }
    _deviceLookupRunning = true;
    updateLoading();
    // Gives up the browse started earlier, whose handle is about to be overwritten.
    Browser::instance().cancel(static_cast<Browser::Handle>(_browseHandle));
    // Held weakly so that a pending browse does not keep the queue alive. If the queue is gone
    // when the answer comes, completion is dropped without being called.
    const WeakPtr<PlayQueue> weak(this);
    _browseHandle = static_cast<int>(
        Browser::instance().browseForSingleDevice(type, name, [weak, completion, resolve](Device::Ptr found) {
            Ptr queue = weak.get();
            if (!queue)
                return;
            queue->_deviceLookupRunning = false;
            queue->updateLoading();
            queue->_device = found;
            if (!found)
            {
                completion(Device::Ptr());
                return;
            }
            // Delegates learn of a new receiver through onCurrentItemChanged, here as in
            // selectedDevice and selectDevice.
            queue->tellDelegates([&queue](Delegate& d) { d.onCurrentItemChanged(queue); });
            if (resolve)
                queue->resolveDevice(found, completion);
            else
                completion(found);
        }));
}

// completion runs only on success. A failure ends in reportError instead, so a command waiting
// behind prepareControl is then not sent.
void PlayQueue::resolveDevice(Device::Ptr device, std::function<void(Device::Ptr)> completion)
{
    _deviceLookupRunning = true;
    updateLoading();
    const WeakPtr<PlayQueue> weak(this);
    Browser::instance().resolve(
        device,
        [weak, device, completion](bool ok) mutable {
            Ptr queue = weak.get();
            if (!queue)
                return;
            queue->_deviceLookupRunning = false;
            queue->updateLoading();
            if (ok)
            {
                completion(device);
                return;
            }
            TAVR_STATIC_ERROR("Could not resolve requested device");
            String text = "Could not resolve IP address for " + device->displayName() + ".";
            if (device->deviceType() == Device::AIRPLAY)
                text += " If your Apple TV is sleeping, try waking it up using remote control.";
            queue->reportError(text);
        },
        false);
}

// Common way to the receiver for starting, stopping and seeking. completion may run later than
// this call, and not at all when the queue is gone, no receiver is known or its address cannot be
// resolved; callers must not count on it for clean-up.
void PlayQueue::prepareControl(std::function<void()> completion)
{
    const WeakPtr<PlayQueue> weak(this);
    getSelectedDevice(
        [weak, completion](Device::Ptr device) {
            Ptr queue = weak.get();
            if (!queue)
                return;
            if (device)
            {
                // Connects before completion, so that the command sent there finds the control
                // attached to the receiver, with the password known at this moment.
                queue->_control->connect(device, queue->getDevicePassword(queue->_device));
                completion();
                return;
            }
            // A receiver chosen now restarts playback, because a playback source exists.
            PlaybackSource::Ptr placeholder;
            if (!queue->_playbackSource)
            {
                placeholder = new PlaybackSource(queue->_currentItem, String());
                queue->_playbackSource = placeholder;
            }
            queue->tellDelegates([&queue](Delegate& d) { d.onNoDeviceSelected(queue); });
            // A delegate may have picked a receiver inside the callback and so started playback.
            // The comparison removes just the placeholder and leaves a source set meanwhile alone.
            if (placeholder && queue->_playbackSource == placeholder)
                queue->_playbackSource = nullptr;
        },
        true);
}

Device::Ptr PlayQueue::selectedDevice(const Vector<Device::Ptr>& devices)
{
    if (!_device)
    {
        const String name = lastDeviceName();
        const Device::DeviceType type = lastDeviceType();
        // Adopts the first listed device with the remembered name and type, without connecting to
        // it. Both must match, since an AirPlay and a Google Cast receiver may share a name.
        for (const Device::Ptr& device : devices)
            if (!name.empty() && device && device->displayName() == name && device->deviceType() == type)
            {
                _device = device;
                tellDelegates([this](Delegate& d) { d.onCurrentItemChanged(self()); });
                break;
            }
    }
    if (!_device)
        return Device::Ptr();
    setLastDevice(_device->displayName(), _device->deviceType());
    return _device;
}

void PlayQueue::selectDevice(Device::Ptr device)
{
    if (device == _device)
        return;
    // The control lets go of the old receiver before _device changes; the restart below then
    // reaches the new one through prepareControl. Choosing the same device again returned above,
    // so it does not interrupt playback.
    _control->disconnect();
    _device = device;
    if (device)
        setLastDevice(device->displayName(), device->deviceType());
    itemPlaybackSettingsChanged(_currentItem, true);
    tellDelegates([this](Delegate& d) { d.onCurrentItemChanged(self()); });
}

String PlayQueue::lastDeviceName()
{
    return _preferences.rootDictionary()->getValue(KEY_LAST_DEVICE_NAME, Value()).string();
}

Device::DeviceType PlayQueue::lastDeviceType()
{
    const int type = _preferences.rootDictionary()->getValue(KEY_LAST_DEVICE_TYPE, Value()).intValue();
    // A missing or unknown stored type counts as AirPlay, so whatever the file holds becomes one
    // of the two types.
    return type == Device::GOOGLE_CAST ? Device::GOOGLE_CAST : Device::AIRPLAY;
}

void PlayQueue::setLastDevice(const String& name, Device::DeviceType type)
{
    _preferences.rootDictionary()->setValue(KEY_LAST_DEVICE_NAME, Value(name));
    _preferences.rootDictionary()->setValue(KEY_LAST_DEVICE_TYPE, Value(static_cast<int>(type)));
    _preferences.save();
}

void PlayQueue::disconnect()
{
    if (_control->isConnected())
        _control->disconnect();
    if (_playbackSource)
    {
        _playbackSource = nullptr;
        tellDelegates([this](Delegate& d) { d.onPlaybackInfoChanged(self()); });
    }
}

bool PlayQueue::isConnected()
{
    return _control->isConnected();
}

// --- Passwords

String PlayQueue::getDevicePassword(Device::Ptr device)
{
    if (!device)
        return String();
    // A password given for this run takes precedence over a stored one. setDevicePassword keeps
    // just one of the two, so the order matters mainly as a rule for new code.
    const auto session = _sessionPasswords.get().find(device->deviceId());
    if (session != _sessionPasswords.get().end())
        return session->second;
    bool found = false;
    return Halvern::PasswordManager::instance().getPassword(serviceName, device->deviceId(), found);
}

bool PlayQueue::isDevicePasswordPersistent(Device::Ptr device)
{
    if (!device || _sessionPasswords.get().find(device->deviceId()) != _sessionPasswords.get().end())
        return false;
    bool found = false;
    Halvern::PasswordManager::instance().getPassword(serviceName, device->deviceId(), found);
    return found;
}

void PlayQueue::setDevicePassword(Device::Ptr device, const String& password, bool persistent)
{
    if (!device)
        return;
    const String account = device->deviceId();
    if (persistent)
    {
        // Without this, the older session password would go on hiding the one stored here, because
        // getDevicePassword looks at the session first.
        _sessionPasswords.get().erase(account);
        Halvern::PasswordManager::instance().setPassword(serviceName, account, password, PASSWORD_LABEL);
    }
    else
    {
        _sessionPasswords[account] = password;
        // Removes a password stored earlier, which would otherwise come back in the next run, when
        // the session passwords are gone.
        Halvern::PasswordManager::instance().deletePassword(serviceName, account);
    }
}

void PlayQueue::updatePassword(const String& password, bool persistent)
{
    // Cleared before the retry, so that a new rejection can prompt again.
    _passwordPromptPending = false;
    setDevicePassword(_device, password, persistent);
    if (_currentItem)
        startPlayback(false);
}

void PlayQueue::cancelUpdatePassword()
{
    _passwordPromptPending = false;
}

void PlayQueue::reportInvalidPassword()
{
    if (_playbackSource)
        _playbackSource = nullptr;
    // A receiver may reject several requests while the user is still typing; they lead to one
    // prompt. The delegate has to answer with updatePassword or cancelUpdatePassword, since no
    // further prompt appears until one of them clears the flag.
    if (_passwordPromptPending)
        return;
    _passwordPromptPending = true;
    const bool persistent = isDevicePasswordPersistent(_device);
    tellDelegates([this, persistent](Delegate& d) { d.onInvalidPassword(self(), persistent); });
}

void PlayQueue::onInvalidPassword(PlaybackControl&)
{
    reportInvalidPassword();
}

// --- Playback start

void PlayQueue::startPlayback(bool ignoreMissingCodecs)
{
    if (!_currentItem)
    {
        TAVR_ERROR("Trying to start playback without current item selected");
        return;
    }
    if (_currentItem->analysisFailed())
    {
        TAVR_ERROR("Trying to start playback of item that failed to analyze");
        return;
    }
    // Not an error after setCurrentItem: _playbackRequested stays set, and onMediaInfoChanged
    // starts playback once the analysis is done.
    if (!_currentItem->mediaInfo())
    {
        TAVR_WARNING("Trying to start playback before item analyze finished");
        return;
    }
    if (!ignoreMissingCodecs && _currentItem->mediaInfo()->hasMissingPlugins())
    {
        TAVR_INFO("File has missing codecs - analyzing again");
        // The result comes back to onMediaInfoChanged, which then passes true, so codecs that are
        // still missing do not cause an endless round of analyses.
        _currentItem->generateMediaInfo();
        return;
    }
    // Copied now, because the receiver may take a while to answer and itemPlaybackSettingsChanged
    // puts the member back as soon as this method returns.
    const bool startFromBeginning = _startFromBeginning;
    const WeakPtr<PlayQueue> weak(this);
    prepareControl([weak, startFromBeginning]() {
        Ptr queue = weak.get();
        if (queue)
            queue->continueStart(startFromBeginning);
    });
}

void PlayQueue::continueStart(bool startFromBeginning)
{
    TranscodingService::InitRequest request;
    // The previous session is still open at this point, since its source is dropped further down,
    // after the new session has been created. Its id is therefore passed among those to keep.
    if (_playbackSource)
        request.keepSessionIds.pushBack(_playbackSource->sessionId());
    // Checked again, since the current item may have been removed while the receiver was being
    // looked up.
    if (!_currentItem)
        return;
    const PlayQueueItem::Ptr item = _currentItem;
    const Device::Ptr device = _device;
    const MediaInfo::Ptr mediaInfo = item->mediaInfo();
    if (!mediaInfo)
        return;
    PlaybackSettings& settings = PlaybackSettings::instance();

    request.path = item->path();
    const MediaInfo::Stream::Ptr video = mediaInfo->videoStream();
    if (video)
        request.videoStreamName = video->name;
    const MediaInfo::Stream::Ptr audio = settings.selectedAudioStream(item);
    if (audio)
        request.audioStreamName = audio->name;
    request.audioDelay = settings.audioDelay(item);
    request.subtitleReference = settings.selectedSubtitleReference(item);
    request.subtitleDelay = settings.subtitleDelay(item);
    const int color = settings.subtitleColor(item);
    if (color == 0)
        request.subtitleColor = "#FFFFFF";
    else if (color == 1)
        request.subtitleColor = "#FFFF33";
    if (settings.subtitleRendering(item) == 0)
        request.textSubtitlesAsWebVTT = true;
    request.subtitleScaleAdjustment = static_cast<float>(settings.subtitleScaleAdjustment(item));
    request.subtitleEncoding = settings.subtitleEncoding(item);
    request.encrypted = false;
    // The audio output goes with the video variant, or is the only variant of a file without video.
    const String audioProfile = settings.audioProfile(item, device);
    if (video)
    {
        request.videoProfiles.pushBack(settings.videoProfile(item, device));
        request.alternativeAudioProfiles.pushBack(audioProfile);
    }
    else
        request.audioProfiles.pushBack(audioProfile);
    const Fraction aspect = settings.pixelAspectRatioOverrideForItem(item);
    request.pixelAspectRatioOverrideNumerator = static_cast<int>(aspect.numerator);
    request.pixelAspectRatioOverrideDenominator = static_cast<int>(aspect.denominator);
    const int deinterlace = settings.deinterlaceMode(item);
    // A mode outside 0 to 3 leaves the request's own default in place, as an unlisted subtitle
    // colour does above.
    if (deinterlace >= 0 && deinterlace <= 3)
        request.deinterlaceMode = deinterlace;
    if (settings.surroundMode(item) == 1 && !(device && device->deviceType() == Device::GOOGLE_CAST))
        request.surroundMode = 2;

    const TranscodingService::Response response = TranscodingService::instance().initLiveTranscoding(request, mediaInfo);
    // Returns before the old source is dropped, so a failed restart does not close the session
    // already in use.
    if (!response.error.empty())
    {
        reportError("Could not start playback: " + response.error);
        return;
    }

    const Poco::Net::SocketAddress address = _server->boundAddress();
    // Length counted from the initial time: a duration of 5400 with an initial time of 600 gives
    // 4800. An initial time at or past the end gives 0.
    const double duration =
        mediaInfo->initialTime() < mediaInfo->duration() ? mediaInfo->duration() - mediaInfo->initialTime() : 0;
    float start = 0;
    if (!startFromBeginning)
    {
        start = static_cast<float>(LastPositionManager::instance()->lastPositionForItem(item->itemIdentifier()));
        // With a duration of 4800 the limit is 4770: a stored 4780 starts over, while 4700 is
        // resumed. For a file of 20 seconds the limit is -10, so any position from 0 up starts at
        // the beginning.
        if (start > duration - RESUME_END_MARGIN)
            start = 0;
    }
    TAVR_INFO("Starting playback from %f", static_cast<double>(start));

    // Closes the previous session if this was its last reference, now that the new one exists and
    // before the receiver is told to play it.
    _playbackSource = nullptr;
    // Makes onPlaybackStateChanged ignore a late stop report from the previous playback until the
    // new one has actually played.
    _hasPlayed = false;

    const String base = "http://" + address.host().toString() + ":" + Poco::NumberFormatter::format(address.port());
    PlaybackControl::MediaDescription description;
    description.title = Poco::Path(item->path()).getBaseName();
    description.url = base + response.masterPlaylistPath;
    if (!response.simpleURLPattern.empty())
        description.progressiveUrl = base + response.simpleURLPattern;
    if (!response.simpleAlternativeURLPattern.empty())
        description.progressiveSubtitleUrl = base + response.simpleAlternativeURLPattern;
    description.duration = duration;

    const Future<void> played = _control->play(description, start);
    // A strong reference on purpose: until the outcome is known no PlaybackSource owns the new
    // session, so the closure must run to the end and either close it or hand it over.
    Ptr self = this->self();
    MainLoop::wait(played, [self, item, played, response]() mutable {
        // The user may have moved on to another item while the receiver was answering; this
        // session then has no further use and is closed instead of replacing the newer source.
        if (item != self->_currentItem || played.cancelled())
        {
            TranscodingService::instance().closeLiveTranscoding(response.sessionId);
            return;
        }
        if (played.failed())
        {
            self->reportError(played.error());
            TranscodingService::instance().closeLiveTranscoding(response.sessionId);
            return;
        }
        self->_playbackSource = new PlaybackSource(item, response.sessionId);
        self->_playbackSource->scheduleSessionActiveCheck(SESSION_CHECK_DELAY_MS);
    });
}

void PlayQueue::reportError(const String& text)
{
    const PlaybackControl::Error error(text);
    tellDelegates([this, &error](Delegate& d) { d.onError(self(), error); });
}

void PlayQueue::reportInactiveTranscodingSession()
{
    const String name = _device ? _device->displayName() : String("device");
    reportError("Pelloro has started playback on " + name +
                ", but it did not get any request for video data. \n\n"
                "It is possible that a software firewall is preventing Pelloro from responding to requests from " +
                name + ".");
}

// --- Stop, seek and feedback

void PlayQueue::stopPlayback()
{
    // Moved out of the member first, so that the queue shows no playback while the receiver is
    // still answering. Without a source the stop is sent all the same.
    PlaybackSource::Ptr source = _playbackSource;
    _playbackSource = nullptr;
    if (source && !_control->isConnected())
        return; // the session closes with the last reference, here

    // Two holds: until the receiver answered the stop, and at least the stop hold's length.
    std::shared_ptr<PlaybackSource::Ptr> untilAnswered = std::make_shared<PlaybackSource::Ptr>(source);
    // untilAnswered is a shared slot because closures are copied: emptying it once releases the
    // source for all copies, while a Ptr captured by value would live on in each.
    const WeakPtr<PlayQueue> weak(this);
    prepareControl([weak, untilAnswered]() {
        Ptr queue = weak.get();
        if (!queue)
            return;
        const Future<void> stopped = queue->_control->stop();
        MainLoop::wait(stopped, [weak, untilAnswered]() {
            *untilAnswered = PlaybackSource::Ptr();
            Ptr queue = weak.get();
            if (queue)
                queue->tellDelegates([&queue](Delegate& d) { d.onPlaybackInfoChanged(queue); });
        });
    });

    std::shared_ptr<PlaybackSource::Ptr> minimum = std::make_shared<PlaybackSource::Ptr>(source);
    // Gives up the local reference, so that the two slots alone decide when the session closes:
    // whichever is emptied last ends it.
    source = nullptr;
    try
    {
        Foundation::RunLoop::defaultRunLoop().performAfterDelay(
            Foundation::Callback<void>([minimum]() { *minimum = PlaybackSource::Ptr(); }), STOP_HOLD_MS);
    }
    catch (const Poco::IllegalStateException& exc)
    {
        // No engine run loop: the receiver's answer alone holds the session.
        TAVR_WARNING("Stop hold not scheduled: %s", exc.displayText().c_str());
    }
}

void PlayQueue::stop()
{
    stopPlayback();
}

void PlayQueue::play()
{
    // Sent straight to the control, without prepareControl: changing the rate makes sense only for
    // a playback already connected. The rate 1 plays and 0 pauses.
    _control->setPlaybackRate(1.0f);
}

void PlayQueue::pause()
{
    _control->setPlaybackRate(0.0f);
}

void PlayQueue::setPlaybackPosition(float seconds)
{
    const WeakPtr<PlayQueue> weak(this);
    prepareControl([weak, seconds]() {
        Ptr queue = weak.get();
        if (!queue)
            return;
        // Stored before the seek is sent, so that a restart resumes at the new position even if
        // the receiver has not reported it yet.
        if (queue->_currentItem)
            LastPositionManager::instance()->setLastPositionForItem(queue->_currentItem->itemIdentifier(), seconds);
        queue->_control->setPlaybackPosition(seconds);
    });
}

void PlayQueue::setCurrentItem(PlayQueueItem::Ptr item, bool startFromBeginning)
{
    // The three members are set before startPlayback, which reads the first two. If the item is
    // still being analysed, _playbackRequested is what lets onMediaInfoChanged start it later.
    _currentItem = item;
    _startFromBeginning = startFromBeginning;
    _playbackRequested = true;
    tellDelegates([this](Delegate& d) { d.onCurrentItemChanged(self()); });
    if (item)
        startPlayback(false);
    else
        stopPlayback();
    saveState();
}

void PlayQueue::moveToNextItem()
{
    if (!_currentItem)
    {
        TAVR_WARNING("MoveToNext item called without current item");
        return;
    }
    // With four items and index 2 current, the search tries 3, then 0 and 1, passing over items
    // whose analysis failed. A current item missing from the list gives -1, so the first loop
    // covers the whole list.
    const int current = indexOfItem(_currentItem);
    PlayQueueItem::Ptr next;
    for (int i = current + 1; i < itemCount() && !next; ++i)
        if (!itemAtIndex(i)->analysisFailed())
            next = itemAtIndex(i);
    // Wraps around, but never to the current item itself.
    for (int i = 0; i < current && !next; ++i)
        if (!itemAtIndex(i)->analysisFailed())
            next = itemAtIndex(i);
    // When no other item is playable, next is empty and setCurrentItem stops playback. A queue
    // with a single item thus ends after it instead of repeating.
    setCurrentItem(next, _startFromBeginning);
}

void PlayQueue::updateTextStyle()
{
    PlaybackSettings& settings = PlaybackSettings::instance();
    // Red and green stay at full strength; colour setting 1 takes the blue away and gives yellow,
    // any other gives white.
    const float blue = _currentItem && settings.subtitleColor(_currentItem) == 1 ? 0.0f : 1.0f;
    double size = 100;
    const MediaInfo::Ptr mediaInfo = _currentItem ? _currentItem->mediaInfo() : MediaInfo::Ptr();
    const MediaInfo::Stream::Ptr video = mediaInfo ? mediaInfo->videoStream() : MediaInfo::Stream::Ptr();
    if (video && _control->videoHeightAffectsTextSize())
    {
        // The picture as the receiver shows it: upright.
        const VideoOrientation orientation = VideoOrientation::ofStream(video);
        double width = numberProperty(*video, MediaInfo::PROP_WIDTH);
        double height = numberProperty(*video, MediaInfo::PROP_HEIGHT);
        orientation.turnSize(width, height);
        double aspect = height > 0 ? width / height : 0;
        const Fraction override = settings.pixelAspectRatioOverrideForItem(_currentItem);
        Fraction pixel = video->property(MediaInfo::PROP_PIXEL_ASPECT_RATIO, Value::emptyValue()).fraction();
        orientation.turnPixelAspectRatio(pixel);
        // An override for the item replaces the stream's own pixel ratio, and a zero denominator
        // means that there is none.
        if (override.denominator != 0)
            aspect = aspect * static_cast<double>(override.numerator) / static_cast<double>(override.denominator);
        else if (pixel.denominator != 0)
            aspect = aspect * static_cast<double>(pixel.numerator) / static_cast<double>(pixel.denominator);
        // Pictures wider than 16:9 get larger text in proportion: 1920 by 800 with square pixels
        // has aspect 2.4, which divided by 1.78 gives 1.35 and a size of 135. A 4:3 picture gives
        // 0.75 and stays at 100, as does an unknown height with its aspect of 0.
        aspect /= 16.0 / 9.0;
        if (aspect >= 1)
            size = 100 * aspect;
    }
    size *= settings.subtitleScaleAdjustment(_currentItem);
    _control->setTextStyle(1.0f, 1.0f, blue, static_cast<float>(size));
}

void PlayQueue::onPlaybackStateChanged(PlaybackControl&)
{
    const PlaybackState state = _control->playbackState();
    if (state == PLAYBACK_STATE_PLAYING)
    {
        updateTextStyle();
        // From now on a stop report means that this playback has ended, and it drops the source.
        // One that arrives before the first playing state leaves the source alone.
        _hasPlayed = true;
    }
    else if (state == PLAYBACK_STATE_STOPPED && _hasPlayed)
        _playbackSource = nullptr;
    updateLoading();
    tellDelegates([this](Delegate& d) { d.onPlaybackInfoChanged(self()); });
}

void PlayQueue::onPlaybackPositionChanged(PlaybackControl&)
{
    const PlaybackState state = _control->playbackState();
    // The source must belong to the current item. While playback switches from one item to the
    // next, a late report about the old one would otherwise be stored as the new one's resume
    // position.
    if (_currentItem && _playbackSource && _playbackSource->item() == _currentItem &&
        (state == PLAYBACK_STATE_PLAYING || state == PLAYBACK_STATE_PAUSED))
    {
        const std::pair<float, float> position = _control->playbackPosition();
        if (position.second > 0)
            LastPositionManager::instance()->setLastPositionForItem(_currentItem->itemIdentifier(), position.first);
    }
    tellDelegates([this](Delegate& d) { d.onPlaybackInfoChanged(self()); });
}

void PlayQueue::onItemPlayedToEnd(PlaybackControl&)
{
    // Finishes by stopping when moveToNextItem finds nothing else to play.
    moveToNextItem();
}

void PlayQueue::onErrorReceived(PlaybackControl&, const PlaybackControl::Error& error)
{
    // Passes the error on and leaves the source as it is; a stop report or a new start is what
    // ends the session.
    tellDelegates([this, &error](Delegate& d) { d.onError(self(), error); });
}

} // namespace Pelloro
} // namespace Vantrell
