// The per-client adjustments of one live transcoder, copied by value: the transcoding states
// set them from the client's User-Agent, the decoder, muxer segments and encoder set-up read
// them whenever they are built. Not synchronised: changed and read under the pipeline's
// TranscodingMutex.
#pragma once

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

struct TranscodingQuirks
{
    // Progressive outputs are timed in stream time instead of running time.
    bool useStreamTime = false;
    // The client is Apple's media framework: the hardware H.264 encoder gets its workaround
    // for empty access units before key frames.
    bool videoToolboxWorkaround = false;
    // Live seeks land on the exact position instead of the previous key unit.
    bool accurateSeek = false;
    // Every live seek also sets the decoder's minimal stream time.
    bool minimalStreamTime = false;
    // The regular state holds back segments of playlists that must wait for others.
    bool pauseSegments = false;
    // The x264 settings may use B-frames.
    bool allowBFrames = true;

    // The names the pipeline stages use for the same flags.
    bool& appleMediaClient() { return videoToolboxWorkaround; }
    bool appleMediaClient() const { return videoToolboxWorkaround; }
    bool& seekAccurately() { return accurateSeek; }
    bool seekAccurately() const { return accurateSeek; }
    bool& setMinimalStreamTime() { return minimalStreamTime; }
    bool setMinimalStreamTime() const { return minimalStreamTime; }
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
