// The live streaming service's session manager. So far it only names the object that sets up
// one live session (InitLiveTranscoding, in its own header) and the tag its sessions log with.
#pragma once

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// The name of the logging tag of live sessions and their set-ups.
extern const char* const LOGGING_TAG; // "live"

class TranscodingManagerImpl
{
public:
    class InitLiveTranscoding;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
