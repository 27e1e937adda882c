/*
 * Builds the two subtitle profiles, which differ only in codec name and share the other
 * SimpleProfile arguments. The constructor is private, so callers choose between the two
 * factories.
 */
#include "Server/Transcoding/SubtitlePassthroughProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

SubtitlePassthroughProfile::SubtitlePassthroughProfile(const Foundation::String& codec)
    : SimpleProfile(codec, 0, true)
{
}

Foundation::AutoPtr<SubtitlePassthroughProfile> SubtitlePassthroughProfile::forLiveTranscoding()
{
    return new SubtitlePassthroughProfile("vtt");
}

Foundation::AutoPtr<SubtitlePassthroughProfile> SubtitlePassthroughProfile::forOfflineTranscoding()
{
    return new SubtitlePassthroughProfile("utf8");
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
