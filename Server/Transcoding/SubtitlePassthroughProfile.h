// A subtitle branch that passes its text cues through: as WebVTT to a live session, as UTF-8
// text to an MP4 conversion. Read-only once built.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SubtitlePassthroughProfile : public SimpleProfile
{
public:
    // Codec "vtt".
    static Foundation::AutoPtr<SubtitlePassthroughProfile> forLiveTranscoding();
    // Codec "utf8".
    static Foundation::AutoPtr<SubtitlePassthroughProfile> forOfflineTranscoding();

private:
    explicit SubtitlePassthroughProfile(const Foundation::String& codec);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
