// The live streaming service as its callers see it: a caller describes the live session it
// wants in an InitRequest and gets a Response back (both plain copyable values); every later
// operation is keyed by the session id. instance() is the process-wide TranscodingManagerImpl.
// Every operation may be called from any thread; an id without a session gets a default answer.
#pragma once

#include "Server/Core/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/BasicStringList.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Subtitles/SubtitleReference.h"

namespace Vantrell {
namespace Halvern {
namespace Model {
class MediaInfo;
}
namespace Transcoding {
class EncryptionState;
class LiveTopology;
class Segment;
} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingService
{
public:
    typedef Foundation::BasicStringList<Foundation::String> StringList;

    struct InitRequest
    {
        // Profile names the topology builders treat specially: pass the stream through, and
        // the cellular variant (32 kbit/s).
        static const Foundation::String PROFILE_PASSTHROUGH; // "passthrough"
        static const Foundation::String PROFILE_CELLULAR;    // "32"

        // The media file; also the path of the published session record.
        Foundation::String path;
        // Set-up closes this client's earlier sessions; its transcoders pause together.
        Foundation::String clientId;
        Foundation::String videoStreamName;
        Foundation::String audioStreamName;
        // Type Invalid: no subtitle.
        Subtitles::SubtitleReference subtitleReference;
        // Text encoding for loading a subtitle file.
        Foundation::String subtitleEncoding;
        // 0 none, 1 TV content (automatic), 2 TV content (forced), 3 movie (telecine).
        int deinterlaceMode = 0;
        // Ordered profile names: "passthrough", the "variable-…" presets or kbit/s numbers.
        StringList videoProfiles;
        // Audio outputs that go with the video variants.
        StringList alternativeAudioProfiles;
        // Audio outputs that become audio-only variants.
        StringList audioProfiles;
        // Sessions of the same client that set-up must not close.
        StringList keepSessionIds;
        // Text subtitles go to the receiver as WebVTT; false burns them into the video.
        bool textSubtitlesAsWebVTT = false;
        // Added five times to the audio branches' volume factor; 0 leaves it unchanged.
        double audioGain = 0.0;
        // Seconds.
        double audioDelay = 0.0;
        double subtitleDelay = 0.0;
        // Subtitle size factor; every caller sets it, 1 is the transcoder's own default.
        float subtitleScaleAdjustment = 1.0f;
        // "#" and six hexadecimal digits.
        Foundation::String subtitleColor;
        int pixelAspectRatioOverrideNumerator = 0;
        int pixelAspectRatioOverrideDenominator = 0;
        // 0 no surround output; non-zero allows AC-3 passthrough of a multichannel AC-3
        // source; 2 also allows AC-3 encoding.
        int surroundMode = 0;
        // Segments are encrypted with a session key.
        bool encrypted = false;
        // Carried with the request; the service never reads it.
        Foundation::Map<Foundation::String, Model::Value> properties;
        Foundation::String userName;
        Foundation::String deviceName;
        Foundation::String clientAddress;
        // The playlist writers adapt to it.
        double clientVersion = 0.0;
    };

    // On failure every field is empty or 0 except error.
    struct Response
    {
        // "session", a number, "-" and a UUID; empty on failure.
        Foundation::String sessionId;
        Foundation::String error;
        Foundation::String masterPlaylistPath;
        // Key path and Base64 key of an encrypted session; empty otherwise.
        Foundation::String keyPath;
        Foundation::String key;
        // Seconds, of the regular topology.
        double segmentDuration = 0.0;
        // URL patterns of the progressive topologies; empty when not built.
        Foundation::String simpleURLPattern;
        Foundation::String simpleAlternativeURLPattern;
        Foundation::String simpleAC3URLPattern;
        Foundation::String simpleAC3AlternativeURLPattern;
    };

    typedef Foundation::Vector<Foundation::AutoPtr<LiveTopology>> TopologyList;

    // The process-wide manager, made on first use.
    static TranscodingService& instance();

    // Checks the file, closes the client's earlier sessions and builds a new session; failures
    // come back in the response's error. mediaInfo may be empty: it is then looked up.
    virtual Response initLiveTranscoding(const InitRequest& request,
                                         const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo) = 0;
    // The session's error message; empty for an unknown id. A pinned session stays.
    virtual Foundation::String closeLiveTranscoding(const Foundation::String& sessionId) = 0;
    // Warms the regular topology up at the position (seconds); may wait tens of seconds.
    virtual void prepareSegment(const Foundation::String& sessionId, double position) = 0;

    virtual ~TranscodingService();

    virtual bool hasError(const Foundation::String& sessionId) = 0;
    virtual Foundation::AutoPtr<EncryptionState> getEncryptionState(const Foundation::String& sessionId) = 0;
    // Creates the playlist's transcoding state when needed.
    virtual bool supportsEncryption(const Foundation::String& sessionId, const Foundation::String& playlistName) = 0;
    virtual TopologyList getTopologies(const Foundation::String& sessionId) = 0;
    virtual Foundation::AutoPtr<LiveTopology> getTopology(const Foundation::String& sessionId,
                                                          const Foundation::String& playlistName) = 0;
    // Starts the topology's transcoder on first use; marks the session active.
    virtual Foundation::AutoPtr<Segment> getSegment(const Foundation::String& sessionId,
                                                    const Foundation::String& playlistName, int index,
                                                    const Foundation::String& userAgent) = 0;
    virtual void segmentHasBeenSentToClient(const Foundation::String& sessionId,
                                            const Foundation::AutoPtr<Segment>& segment) = 0;
    // Whole seconds of the playlist's segments; 10 for an unknown session. Raises
    // Poco::NullPointerException for a playlist the session does not hold.
    virtual int getSegmentLength(const Foundation::String& sessionId, const Foundation::String& playlistName) = 0;
    virtual Foundation::AutoPtr<Model::MediaInfo> getMediaInfo(const Foundation::String& sessionId) = 0;
    virtual InitRequest getInitRequest(const Foundation::String& sessionId) = 0;
    virtual double getClientVersion(const Foundation::String& sessionId) = 0;
    // Pins the session for good: only closeAllSessions removes it then.
    virtual bool keepSessionOpen(Foundation::String sessionId) = 0;
    // True once some request started one of the session's transcoders.
    virtual bool sessionIsActive(const Foundation::String& sessionId) = 0;
    // Keeps the machine awake while the session lives.
    virtual void preventSleep(const Foundation::String& sessionId) = 0;
    // Removes every session, pinned or not; returns no earlier than 100 ms later.
    virtual void closeAllSessions() = 0;
    // One shared object per session and key: the default is stored when the key is new.
    virtual Foundation::AutoPtr<Foundation::RefCountedObject>
    getTranscodingMetadata(const Foundation::String& sessionId, const Foundation::String& key,
                           const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultValue) = 0;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
