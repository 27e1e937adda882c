// A video branch that decodes and re-encodes its source to H.264, at a constant bit rate or at
// one of the variable-quality presets ("variable-low" … "variable-1080p-hq") whose rate
// follows the picture size. Made from an init request's profile name; read-only once built.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"
#include "Server/Transcoding/VideoOrientation.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoTranscodingProfile : public SimpleProfile
{
    TAVR_DECLARE_LOGGING("transcoding.profile")

public:
    // "avc1.42001f": announced when the source's picture size is unknown. Otherwise the codec
    // text names what the encoder is set to write: High profile at the level it is told.
    static const char* const CODEC;
    // The rate of a name that is neither a preset nor a number.
    static constexpr int DEFAULT_BITRATE = 1024000;

    // A preset name, or a number of kbit/s; anything else gives the default with a warning.
    // The stream is read for presets and negative numbers and must then be present.
    static Foundation::AutoPtr<VideoTranscodingProfile>
    forNameAndStream(const Foundation::String& name, const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

    // The expected average of a preset (-1 to -8) for the stream's picture size, in bits per
    // second; 0 for any other value. The stream must be present.
    static int guessAverageBitrateForVariableBitrate(int preset,
                                                     const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

    // The pipeline's name for the encoder target.
    int nominalBitrate() const { return targetBitrate; }

    // The encoder setting: bits per second when positive, a preset when -1 to -8.
    int targetBitrate;
    // The H.264 level announced for the output (31 for 3.1); 0 when unknown. The encoder writes
    // at least this level.
    int h264Level;
    // How the source's pictures are turned upright before they are scaled; the planned size is
    // the upright one.
    VideoOrientation orientation;

private:
    VideoTranscodingProfile(int targetBitrate, int bitrate);

    // Plans the output of a live segmented transcode of the stream: picture size, level and
    // codec text.
    static void planOutput(Foundation::AutoPtr<VideoTranscodingProfile> profile,
                           const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
