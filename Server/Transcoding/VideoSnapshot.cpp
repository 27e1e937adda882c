/*
 * Hands out the GStreamer implementation behind the abstract snapshot interface, already held by a
 * counted pointer, so that callers do not depend on the concrete class.
 */
#include "Server/Transcoding/VideoSnapshot.h"

#include "Server/Transcoding/GstVideoSnapshot.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

Foundation::AutoPtr<VideoSnapshot> VideoSnapshot::create(Delegate* delegate, const Foundation::String& path,
                                                         bool accurate, bool fixAspectRatio, Image::Format format)
{
    return Foundation::AutoPtr<VideoSnapshot>(new GstVideoSnapshot(delegate, path, accurate, fixAspectRatio, format));
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
