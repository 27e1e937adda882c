// A video branch that copies its H.264 source unchanged; reports the source's average rate and
// announces the source's own profile and level. Read-only once built.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoPassthroughProfile : public SimpleProfile
{
public:
    // "avc1.4d001f": announced when the analysis tells neither the profile nor the level.
    static const char* const CODEC;
    // Reported when the source's average is unknown.
    static constexpr int DEFAULT_BITRATE = 204800;

    // The stream must be present.
    static Foundation::AutoPtr<VideoPassthroughProfile>
    forStream(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

private:
    explicit VideoPassthroughProfile(int bitrate);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
