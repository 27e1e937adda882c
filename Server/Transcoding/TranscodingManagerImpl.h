// The live streaming service itself: the map of live sessions by id, the counter that numbers
// them and the published list of live sessions. It has no thread or timer of its own and runs
// on its callers' threads; a recursive mutex guards the map and the counter and is never held
// while a reader waits for segment data. Sessions are set up by InitLiveTranscoding (own header).
#pragma once

#include "Server/Core/LiveTranscodingSessions.h"
#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/Map.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingSession.h"

#include <Poco/Mutex.h>

#include <functional>
#include <utility>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// The name of the logging tag of live sessions and their set-ups.
extern const char* const LOGGING_TAG; // "live"

class TranscodingManagerImpl : public TranscodingManager
{
    TAVR_DECLARE_LOGGING("transcoding.manager")

public:
    class InitLiveTranscoding;

    typedef Foundation::BasicStringList<Foundation::String> StringList;
    typedef Foundation::AutoPtr<TranscodingSession> SessionPtr;

    // Where set-up gets a file's media information: (file, analyse, retry failed), as
    // Model::MediaInfoService::getMediaInfo answers.
    typedef std::function<Model::MediaInfo::Ptr(const Foundation::FileInfo&, bool, bool)> MediaInfoSource;

    // Uses the media information service and the live GStreamer transcoder.
    TranscodingManagerImpl();
    // Releases the sessions left.
    ~TranscodingManagerImpl() override;

    Response initLiveTranscoding(const InitRequest& request,
                                 const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo) override;
    Foundation::String closeLiveTranscoding(const Foundation::String& sessionId) override;
    void prepareSegment(const Foundation::String& sessionId, double position) override;
    bool hasError(const Foundation::String& sessionId) override;
    Foundation::AutoPtr<EncryptionState> getEncryptionState(const Foundation::String& sessionId) override;
    bool supportsEncryption(const Foundation::String& sessionId, const Foundation::String& playlistName) override;
    TopologyList getTopologies(const Foundation::String& sessionId) override;
    Foundation::AutoPtr<LiveTopology> getTopology(const Foundation::String& sessionId,
                                                  const Foundation::String& playlistName) override;
    Foundation::AutoPtr<Segment> getSegment(const Foundation::String& sessionId, const Foundation::String& playlistName,
                                            int index, const Foundation::String& userAgent) override;
    void segmentHasBeenSentToClient(const Foundation::String& sessionId,
                                    const Foundation::AutoPtr<Segment>& segment) override;
    int getSegmentLength(const Foundation::String& sessionId, const Foundation::String& playlistName) override;
    Foundation::AutoPtr<Model::MediaInfo> getMediaInfo(const Foundation::String& sessionId) override;
    InitRequest getInitRequest(const Foundation::String& sessionId) override;
    double getClientVersion(const Foundation::String& sessionId) override;
    bool keepSessionOpen(Foundation::String sessionId) override;
    bool sessionIsActive(const Foundation::String& sessionId) override;
    void preventSleep(const Foundation::String& sessionId) override;
    void closeAllSessions() override;
    Foundation::AutoPtr<Foundation::RefCountedObject>
    getTranscodingMetadata(const Foundation::String& sessionId, const Foundation::String& key,
                           const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultValue) override;

    // The session under the id, or empty; the manager's lock is released on return.
    SessionPtr getSession(const Foundation::String& sessionId);
    // Closes, until none is left, the sessions of exactly this client id whose closing is
    // enabled and whose id is not to be kept. They die after the last pass, outside the lock.
    void removeByClientId(const Foundation::String& clientId, const StringList& keepSessionIds);

    // What prepareSegment asks for, in order: (index, playlist name) for the segment of the
    // position and the one before it, over every main and group playlist of the topology.
    static std::vector<std::pair<int, Foundation::String>> segmentsToPrepare(const LiveTopology& topology,
                                                                             double position);

    // The published list of live sessions.
    Network::LiveTranscodingSessions& liveSessions() { return _liveSessions; }

    // Seams for tests; set before the first set-up.
    void setMediaInfoSource(const MediaInfoSource& source) { _mediaInfoSource = source; }
    void setTranscoderFactory(const TranscodingSession::TranscoderFactory& factory) { _transcoderFactory = factory; }

private:
    TranscodingManagerImpl(const TranscodingManagerImpl&) = delete;
    TranscodingManagerImpl& operator=(const TranscodingManagerImpl&) = delete;

    Foundation::Map<Foundation::String, SessionPtr> _sessions; // guarded by _mutex
    Poco::Mutex _mutex; // guards _sessions and _sessionCounter; recursive (getTranscodingMetadata)
    Poco::Int32 _sessionCounter; // guarded by _mutex; the number of the next session id
    Network::LiveTranscodingSessions _liveSessions; // has its own lock
    MediaInfoSource _mediaInfoSource;
    TranscodingSession::TranscoderFactory _transcoderFactory;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
