/*
 * Keeps the transcoding states of one live session, from the first request for a playlist to
 * shut-down. A playlist name leads to the first entry whose topology holds it; getStateForEntry()
 * then returns that entry's state or makes a transcoder through the factory and wraps it in the
 * state class that fits the topology's type. States are made under the session's mutex but read
 * through an atomic pointer without it. error(), errorMessage() and hasAnyState() look at existing
 * states, while supportsEncryption() may make one. On destruction the states are shut down first,
 * and the entries give up their references afterwards.
 */
#include "Server/Transcoding/TranscodingSession.h"

#include "Server/Core/SleepPreventer.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/IFrameTranscodingState.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/SimpleTranscodingState.h"

#include <Poco/Exception.h>
#include <Poco/ScopedLock.h>

#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::RefCountedObject;
using Foundation::String;

namespace {

// What a regular state keeps: segments behind and ahead of the receiver.
const int REGULAR_SEGMENTS_BEHIND = 15;
const int REGULAR_SEGMENTS_AHEAD = 5;

// Cuts toward zero, so delays of either sign lose their fraction of a nanosecond the same way:
// -0.25 becomes -250000000.
std::int64_t nanoseconds(double seconds)
{
    return static_cast<std::int64_t>(std::trunc(seconds * 1e9));
}

// Entries live on the heap because they hold an atomic and cannot be copied; their addresses stay
// the same while the vector grows.
std::vector<std::unique_ptr<TranscodingSession::StateEntry>>
makeEntries(const TranscodingSession::TopologyList& topologies)
{
    std::vector<std::unique_ptr<TranscodingSession::StateEntry>> entries;
    for (const AutoPtr<LiveTopology>& topology : topologies)
        entries.emplace_back(new TranscodingSession::StateEntry(topology));
    return entries;
}

// The name the I-frame state tags its segments with.
String iFramePlaylistName(const LiveTopology& topology)
{
    // Only the first description counts; without a playlist there, the name comes from the first
    // muxer.
    if (!topology.iFramePlaylistDescriptions.empty() && topology.iFramePlaylistDescriptions[0]->playlist)
        return topology.iFramePlaylistDescriptions[0]->playlist->playlistName();
    for (const AutoPtr<Topology::Muxer>& muxer : topology.muxers)
    {
        const LiveTopology::LiveMuxer* liveMuxer = dynamic_cast<const LiveTopology::LiveMuxer*>(muxer.get());
        if (liveMuxer && !liveMuxer->playlists.empty())
            return liveMuxer->playlists[0]->playlistName();
        // Ends the search after the first muxer, even when that one is not live or has no
        // playlists; the result is then an empty name.
        break;
    }
    return String();
}

} // namespace

TranscodingSession::StateEntry::~StateEntry()
{
    // Gives back the reference getStateForEntry() took for the entry. Another holder may still
    // keep the state alive after this.
    TranscodingState* state = _state.exchange(nullptr, std::memory_order_acq_rel);
    if (state)
        state->release();
}

AutoPtr<TranscodingState> TranscodingSession::StateEntry::state() const
{
    TranscodingState* state = _state.load(std::memory_order_acquire);
    // The entry's own reference keeps the state alive while the session lives.
    if (!state || !state->retain())
        return AutoPtr<TranscodingState>();
    // Takes over the reference retained above, so the caller's pointer stays valid even if the
    // session dies meanwhile.
    return AutoPtr<TranscodingState>(state);
}

TranscodingSession::TranscodingSession(const Logging::Tag& sessionTag, const String& id, const InitRequest& initRequest,
                                       const TopologyList& topologies, const AutoPtr<Model::MediaInfo>& info,
                                       bool encrypted, const TranscoderFactory& transcoderFactory)
    : tag(sessionTag)
    , request(initRequest)
    , mediaInfo(info)
    , sessionId(id)
    , encryptionState(encrypted ? new EncryptionState : nullptr)
    , _transcoderFactory(transcoderFactory)
    , _closingEnabled(true)
    , _sleepPrevented(false)
    , _stateEntries(makeEntries(topologies))
{
}

TranscodingSession::~TranscodingSession()
{
    // Dropping the references would not be enough to stop the transcoders: a request thread may
    // still hold a state, and a state's deletion is handed to an executor. The shut-down is
    // therefore explicit, and entries that were never used are skipped.
    for (const std::unique_ptr<StateEntry>& entry : _stateEntries)
    {
        AutoPtr<TranscodingState> state = entry->state();
        if (!state)
            continue;
        try
        {
            state->shutDown();
        }
        catch (const Poco::Exception& e)
        {
            // An exception must not leave the destructor, and one failed shut-down must not keep
            // the remaining states running.
            TAVR_ERROR("Failed to shut a transcoding state down: %s", e.displayText().c_str());
        }
    }
    // Balances the single increase made by preventSleep(); the flag tells whether there was one.
    if (_sleepPrevented)
        Core::SleepPreventer::instance().decreaseUsageCounter();
}

TranscodingSession::TopologyList TranscodingSession::getTopologies() const
{
    TopologyList topologies;
    for (const std::unique_ptr<StateEntry>& entry : _stateEntries)
        topologies.pushBack(entry->topology);
    return topologies;
}

// Needs no lock, since the list is fixed at construction. The returned pointer belongs to the
// session and must not outlive it.
TranscodingSession::StateEntry* TranscodingSession::entryForPlaylist(const String& playlistName) const
{
    for (const std::unique_ptr<StateEntry>& entry : _stateEntries)
    {
        if (entry->topology && entry->topology->findPlaylist(playlistName))
            return entry.get();
    }
    return nullptr;
}

AutoPtr<LiveTopology> TranscodingSession::getTopologyForPlaylist(const String& playlistName) const
{
    StateEntry* entry = entryForPlaylist(playlistName);
    return entry ? entry->topology : AutoPtr<LiveTopology>();
}

AutoPtr<TranscodingState> TranscodingSession::getStateForPlaylist(const String& playlistName)
{
    StateEntry* entry = entryForPlaylist(playlistName);
    return entry ? getStateForEntry(*entry) : AutoPtr<TranscodingState>();
}

Poco::Int64 TranscodingSession::startOffset(double initialTime)
{
    // An initial time of 1.5 s gives -1400000000, which moves the first picture to 0.1 s; 0.1 s or
    // less gives 0 and leaves the times alone.
    return initialTime > 0.1 ? -nanoseconds(initialTime - 0.1) : 0;
}

TranscodingOptions TranscodingSession::transcodingOptions() const
{
    TranscodingOptions options;
    // Without media information the initial time counts as 0, so nothing is shifted.
    options.timeOffset = startOffset(mediaInfo ? mediaInfo->initialTime() : 0.0);
    options.audioDelay = nanoseconds(request.audioDelay);
    options.audioGain = request.audioGain;
    options.subtitleDelay = nanoseconds(request.subtitleDelay);
    options.pixelAspectRatio.numerator = request.pixelAspectRatioOverrideNumerator;
    options.pixelAspectRatio.denominator = request.pixelAspectRatioOverrideDenominator;
    options.subtitleScale = request.subtitleScaleAdjustment;
    options.subtitleColor = request.subtitleColor;
    // Modes outside 0 to 3 turn deinterlacing off: 7 becomes 0.
    options.deinterlaceMode =
        request.deinterlaceMode >= 0 && request.deinterlaceMode <= 3 ? request.deinterlaceMode : 0;
    return options;
}

AutoPtr<TranscodingState> TranscodingSession::getStateForEntry(StateEntry& entry)
{
    // Held until the state is published, so two threads asking at once get the same state: the
    // second waits, then finds it in the check below. If anything throws on the way, the entry
    // stays empty and the next request tries again.
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    AutoPtr<TranscodingState> state = entry.state();
    if (state)
        return state;

    const AutoPtr<LiveTopology>& topology = entry.topology;
    if (!topology)
        throw Poco::NullPointerException("Session entry without topology");
    // The I-frame tag keeps the session's id, so its log lines can still be matched to the
    // session.
    const Logging::Tag transcoderTag =
        topology->iFramePlaylistDescriptions.empty() ? tag : Logging::Tag("iframe", tag.id);
    const bool iFrame = topology->type == LiveTopology::IFrame;

    // Calling an empty std::function would raise std::bad_function_call, which is not a Poco
    // exception.
    if (!_transcoderFactory)
        throw Poco::IllegalStateException("No transcoder factory");
    AutoPtr<Transcoder> transcoder =
        _transcoderFactory(transcoderTag, request.clientId, topology, request.path, transcodingOptions(), iFrame);
    if (!transcoder)
        throw Poco::NullPointerException("No transcoder was made");

    switch (topology->type)
    {
    case LiveTopology::Simple:
        state = new SimpleTranscodingState(transcoderTag, transcoder, topology);
        break;
    case LiveTopology::IFrame:
        state = new IFrameTranscodingState(transcoderTag, transcoder, topology->segmentDuration,
                                           iFramePlaylistName(*topology));
        break;
    case LiveTopology::Regular:
        state = new RegularTranscodingState(transcoderTag, transcoder, topology, REGULAR_SEGMENTS_BEHIND,
                                            REGULAR_SEGMENTS_AHEAD);
        break;
    default:
        throw Poco::IllegalStateException("Invalid topology type");
    }

    // This reference is the entry's own and is taken before the pointer is published, so a reader
    // never meets a pointer the entry does not hold. The release store pairs with the acquire
    // loads in state() and hasState(), which makes the finished object visible to them.
    state->retain();
    entry._state.store(state.get(), std::memory_order_release);
    return state;
}

bool TranscodingSession::error() const
{
    for (const std::unique_ptr<StateEntry>& entry : _stateEntries)
    {
        // A topology without a state cannot have failed and is passed over; asking for errors
        // starts no transcoder.
        AutoPtr<TranscodingState> state = entry->state();
        if (state && state->error())
            return true;
    }
    return false;
}

String TranscodingSession::errorMessage() const
{
    for (const std::unique_ptr<StateEntry>& entry : _stateEntries)
    {
        AutoPtr<TranscodingState> state = entry->state();
        if (!state)
            continue;
        // Topology order decides: if the second and third states both have a message, the second
        // one's is returned.
        const String message = state->errorMessage();
        if (!message.empty())
            return message;
    }
    return String();
}

bool TranscodingSession::supportsEncryption(const String& playlistName)
{
    AutoPtr<TranscodingState> state = getStateForPlaylist(playlistName);
    return state && state->supportsEncryption();
}

bool TranscodingSession::hasAnyState() const
{
    for (const std::unique_ptr<StateEntry>& entry : _stateEntries)
    {
        // Only tests the pointer, so no reference is taken.
        if (entry->hasState())
            return true;
    }
    return false;
}

void TranscodingSession::preventSleep()
{
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    if (_sleepPrevented)
        return;
    // Counted before the flag is set: should this throw, the destructor will not give back a hold
    // that was never taken.
    Core::SleepPreventer::instance().increaseUsageCounter();
    _sleepPrevented = true;
}

AutoPtr<RefCountedObject> TranscodingSession::getMetadata(const String& key, const AutoPtr<RefCountedObject>& defaultValue)
{
    auto found = _metadata->find(key);
    // The stored object wins over later defaults: if one caller stores A under a key, a second
    // caller offering B also gets A.
    if (found == _metadata->end())
        found = _metadata->emplace(key, defaultValue).first;
    return found->second;
}

bool TranscodingSession::closingEnabled() const
{
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    return _closingEnabled;
}

void TranscodingSession::disableClosing()
{
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    _closingEnabled = false;
}

TranscodingSession::TranscoderFactory TranscodingSession::defaultTranscoderFactory()
{
    // Captures nothing, so the factory can be copied freely and may outlive the session it was
    // made for.
    return [](const Logging::Tag& transcoderTag, const String& clientId, const AutoPtr<LiveTopology>& topology,
              const String& path, const TranscodingOptions& options, bool iFrameMode) -> AutoPtr<Transcoder> {
        AutoPtr<GstLiveTranscoder> transcoder(new GstLiveTranscoder(transcoderTag, clientId, topology, path, options));
        // Before the first positioning: no hardware decoders, key frames only.
        transcoder->iFrameOnly = iFrameMode;
        return transcoder;
    };
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
