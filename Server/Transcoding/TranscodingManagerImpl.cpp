/*
 * Maps session ids to live transcoding sessions and passes each request on to the session it
 * names. Most calls take a counted reference through getSession(), which locks _mutex just for the
 * lookup, and then work on the session unlocked, so a slow session does not hold up the others. A
 * session can therefore be closed while a call still uses it; it lives until the last reference
 * goes. Closing removes the id from both _sessions and _liveSessions under the lock. An unknown id
 * is not an error: it gets an empty, false or default answer.
 */
#include "Server/Transcoding/TranscodingManagerImpl.h"

#include "Server/Transcoding/InitLiveTranscoding.h"
#include "Server/Transcoding/MediaInfoService.h"

#include <Poco/Exception.h>
#include <Poco/ScopedLock.h>
#include <Poco/Thread.h>

#include <cmath>
#include <limits>
#include <set>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::RefCountedObject;
using Foundation::String;

namespace {

// Keyed answers for a session the manager does not know.
const int UNKNOWN_SESSION_SEGMENT_LENGTH = 10;
// How long a prepared segment is waited for.
const int PREPARE_READ_TIMEOUT_MS = 10000;
// Lets the closed pipelines wind down before the engine goes on stopping.
const long CLOSE_ALL_GRACE_MS = 100;

} // namespace

TranscodingManagerImpl::TranscodingManagerImpl()
    : _sessionCounter(0)
    , _mediaInfoSource([](const Foundation::FileInfo& file, bool analyse, bool retry) {
        // The service is looked up on each call, so constructing the manager does not touch it.
        return Model::MediaInfoService::instance().getMediaInfo(file, analyse, retry);
    })
    , _transcoderFactory(TranscodingSession::defaultTranscoderFactory())
{
}

TranscodingManagerImpl::~TranscodingManagerImpl() = default;

TranscodingService::Response TranscodingManagerImpl::initLiveTranscoding(const InitRequest& request,
                                                                       const AutoPtr<Model::MediaInfo>& mediaInfo)
{
    // The helper lives for this one call and gets the manager itself to work on.
    InitLiveTranscoding setUp(Logging::Tag(LOGGING_TAG, 0));
    return setUp.initLiveTranscoding(*this, request, mediaInfo);
}

TranscodingManagerImpl::SessionPtr TranscodingManagerImpl::getSession(const String& sessionId)
{
    // The returned reference is counted before the lock goes, so the session stays valid even if
    // another thread closes it right after.
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    auto found = _sessions->find(sessionId);
    return found == _sessions->end() ? SessionPtr() : found->second;
}

String TranscodingManagerImpl::closeLiveTranscoding(const String& sessionId)
{
    SessionPtr session;
    String message;
    {
        Poco::ScopedLock<Poco::Mutex> lock(_mutex);
        auto found = _sessions->find(sessionId);
        if (found == _sessions->end())
            return String();
        session = found->second;
        if (session->closingEnabled())
        {
            TAVR_INFO("Closing transcoding session %s", sessionId.c_str());
            _sessions->erase(found);
            _liveSessions.removeSession(sessionId);
        }
        else
        {
            TAVR_INFO("Session %s had disabled closing", sessionId.c_str());
        }
        // Read while the session is still held, and also when it stays open because closing is
        // disabled. An empty result can thus mean an unknown session as well as one without an
        // error.
        message = session->errorMessage();
    }
    // The last hold may go here, outside the lock: the session's states shut down then.
    session = SessionPtr();
    return message;
}

void TranscodingManagerImpl::removeByClientId(const String& clientId, const StringList& keepSessionIds)
{
    // Declared outside the loop so that it outlives every lock: the removed sessions are let go at
    // the end of the method, when _mutex is free and their shutdown blocks nobody.
    Foundation::Vector<SessionPtr> removed;
    for (;;)
    {
        // Each round takes the lock anew, removes one session and starts again from the beginning,
        // as erasing ends the use of the iterator and the map may have changed between rounds. The
        // loop ends when a whole pass finds no match.
        Poco::ScopedLock<Poco::Mutex> lock(_mutex);
        auto found = _sessions->begin();
        for (; found != _sessions->end(); ++found)
        {
            const SessionPtr& session = found->second;
            if (session->request.clientId == clientId && session->closingEnabled() &&
                !keepSessionIds.contains(found->first))
                break;
        }
        if (found == _sessions->end())
            break;
        TAVR_DEBUG("Previous session for client '%s' already existed - closing.", clientId.c_str());
        removed.pushBack(found->second);
        // The key belongs to the map entry, so it has to be used before the erase.
        _liveSessions.removeSession(found->first);
        _sessions->erase(found);
    }
}

// Has the segments around a position made ahead of a client's request and blocks until they are
// there or time out. It gives up quietly when the session, its first main playlist, or that
// playlist's state or topology is absent. The manager's lock is not held during the waits.
void TranscodingManagerImpl::prepareSegment(const String& sessionId, double position)
{
    SessionPtr session = getSession(sessionId);
    if (!session)
        return;
    const TopologyList topologies = session->getTopologies();
    if (topologies.empty() || !topologies[0] || topologies[0]->mainPlaylistDescriptions.empty())
        return;
    const AutoPtr<LiveTopology::MainPlaylist>& firstPlaylist = topologies[0]->mainPlaylistDescriptions[0]->playlist;
    if (!firstPlaylist)
        return;
    const String firstName = firstPlaylist->playlistName();
    // The state of the first main playlist is asked for every segment below, also for those of the
    // other playlists in the topology.
    AutoPtr<TranscodingState> state = session->getStateForPlaylist(firstName);
    if (!state)
        return;
    AutoPtr<LiveTopology> topology = session->getTopologyForPlaylist(firstName);
    if (!topology)
        return;

    for (const std::pair<int, String>& wanted : segmentsToPrepare(*topology, position))
    {
        AutoPtr<Segment> prepared = state->getSegment(wanted.second, wanted.first, String(), true);
        if (!prepared)
            continue;
        // The bytes and the result are dropped; the read serves only to wait for data. Each
        // segment has its own 10 s limit, so four segments can take up to 40 s.
        Segment::GetDataResult result = Segment::MoreDataToCome;
        prepared->getDataFromOffset(0, result, PREPARE_READ_TIMEOUT_MS);
    }
}

// Pairs the segment at the position, and the one before it, with each playlist name. With
// playlists "a" and "b" and a position in segment 2, the result is (1, a), (1, b), (2, a), (2, b);
// in segment 0 it is just (0, a), (0, b).
std::vector<std::pair<int, String>> TranscodingManagerImpl::segmentsToPrepare(const LiveTopology& topology,
                                                                             double position)
{
    // A set, so that a playlist listed both as a main playlist and in a group is prepared once. It
    // also puts the names in sorted order.
    std::set<String> names;
    for (const AutoPtr<LiveTopology::MainPlaylistDescription>& description : topology.mainPlaylistDescriptions)
    {
        if (description && description->playlist)
            names.insert(description->playlist->playlistName());
    }
    for (const AutoPtr<LiveTopology::Group>& group : topology.groups)
    {
        for (const AutoPtr<LiveTopology::Playlist>& playlist : group->playlists)
        {
            if (playlist)
                names.insert(playlist->playlistName());
        }
    }

    // A position before the start, or a topology without a segment length, prepares the first;
    // one past the end, the last.
    const int segment = topology.segmentIndexAt(position);
    std::vector<int> indexes;
    // The earlier segment goes first, so the caller waits for the segments in playing order.
    // Segment 0 has none before it.
    if (segment > 0)
        indexes.push_back(segment - 1);
    indexes.push_back(segment);

    std::vector<std::pair<int, String>> result;
    for (int index : indexes)
    {
        for (const String& name : names)
            result.emplace_back(index, name);
    }
    return result;
}

bool TranscodingManagerImpl::hasError(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    return session && session->error();
}

AutoPtr<EncryptionState> TranscodingManagerImpl::getEncryptionState(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    return session ? session->encryptionState : AutoPtr<EncryptionState>();
}

bool TranscodingManagerImpl::supportsEncryption(const String& sessionId, const String& playlistName)
{
    SessionPtr session = getSession(sessionId);
    return session && session->supportsEncryption(playlistName);
}

TranscodingService::TopologyList TranscodingManagerImpl::getTopologies(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    return session ? session->getTopologies() : TopologyList();
}

AutoPtr<LiveTopology> TranscodingManagerImpl::getTopology(const String& sessionId, const String& playlistName)
{
    SessionPtr session = getSession(sessionId);
    return session ? session->getTopologyForPlaylist(playlistName) : AutoPtr<LiveTopology>();
}

AutoPtr<Segment> TranscodingManagerImpl::getSegment(const String& sessionId, const String& playlistName, int index,
                                                   const String& userAgent)
{
    SessionPtr session = getSession(sessionId);
    if (!session)
        return AutoPtr<Segment>();
    AutoPtr<Segment> segment;
    AutoPtr<TranscodingState> state = session->getStateForPlaylist(playlistName);
    if (state)
        segment = state->getSegment(playlistName, index, userAgent, false);
    // Reached for every known session, even when no state or segment was found: the request alone
    // marks the session as active.
    _liveSessions.setActive(sessionId, true);
    return segment;
}

void TranscodingManagerImpl::segmentHasBeenSentToClient(const String& sessionId, const AutoPtr<Segment>& segment)
{
    if (!segment)
        return;
    SessionPtr session = getSession(sessionId);
    if (!session)
        return;
    // The segment carries its own playlist name, which leads back to the state responsible for
    // that playlist.
    AutoPtr<TranscodingState> state = session->getStateForPlaylist(segment->playlist);
    if (state)
        state->segmentHasBeenSentToClient(segment);
}

// An unknown session gets 10, but a known session without a topology for the playlist throws, so
// callers must be ready for both. The cast cuts off any fraction of the duration instead of
// rounding it.
int TranscodingManagerImpl::getSegmentLength(const String& sessionId, const String& playlistName)
{
    SessionPtr session = getSession(sessionId);
    if (!session)
        return UNKNOWN_SESSION_SEGMENT_LENGTH;
    AutoPtr<LiveTopology> topology = session->getTopologyForPlaylist(playlistName);
    if (!topology)
        throw Poco::NullPointerException("No topology holds playlist " + playlistName.str());
    return static_cast<int>(topology->segmentDuration);
}

AutoPtr<Model::MediaInfo> TranscodingManagerImpl::getMediaInfo(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    return session ? session->mediaInfo : AutoPtr<Model::MediaInfo>();
}

TranscodingService::InitRequest TranscodingManagerImpl::getInitRequest(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    // Returned by value: changing the result does not change the session's request.
    return session ? session->request : InitRequest();
}

double TranscodingManagerImpl::getClientVersion(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    return session ? session->request.clientVersion : 0.0;
}

// From here on closeLiveTranscoding() and removeByClientId() leave the session in place;
// closeAllSessions() still removes it. False means that there is no such session.
bool TranscodingManagerImpl::keepSessionOpen(String sessionId)
{
    SessionPtr session = getSession(sessionId);
    if (!session)
        return false;
    session->disableClosing();
    return true;
}

bool TranscodingManagerImpl::sessionIsActive(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    return session && session->hasAnyState();
}

void TranscodingManagerImpl::preventSleep(const String& sessionId)
{
    SessionPtr session = getSession(sessionId);
    if (session)
        session->preventSleep();
}

// Does not ask closingEnabled(), so sessions that were to be kept open go as well.
void TranscodingManagerImpl::closeAllSessions()
{
    {
        Poco::ScopedLock<Poco::Mutex> lock(_mutex);
        for (const auto& entry : _sessions.get())
            _liveSessions.removeSession(entry.first);
        _sessions->clear();
    }
    // Slept outside the lock, so that other threads can use the manager during the grace time.
    Poco::Thread::sleep(CLOSE_ALL_GRACE_MS);
}

AutoPtr<RefCountedObject> TranscodingManagerImpl::getTranscodingMetadata(const String& sessionId, const String& key,
                                                                        const AutoPtr<RefCountedObject>& defaultValue)
{
    // getSession() locks the same mutex again, which works because Poco::Mutex is recursive. The
    // outer lock keeps the session from being closed between the lookup and the read.
    Poco::ScopedLock<Poco::Mutex> lock(_mutex);
    SessionPtr session = getSession(sessionId);
    // defaultValue is for a known session only; an unknown one gives an empty pointer, whatever
    // default was passed.
    return session ? session->getMetadata(key, defaultValue) : AutoPtr<RefCountedObject>();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
