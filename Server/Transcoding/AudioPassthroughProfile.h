// An audio branch that copies its source unchanged; announces the codec the source's MIME
// type implies (AC-3, MP3 or AAC; empty for anything else). Read-only once built.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class AudioPassthroughProfile : public SimpleProfile
{
public:
    // Reported when the source's average is unknown.
    static constexpr int DEFAULT_BITRATE = 128000;

    // The stream must be present.
    static Foundation::AutoPtr<AudioPassthroughProfile>
    forStream(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);

private:
    AudioPassthroughProfile(const Foundation::String& codec, int bitrate);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
