/*
 * Ties the abstract analyser to its GStreamer implementation, so that callers need only the
 * interface and the concrete class is named in one place.
 */
#include "Server/Transcoding/MediaAnalyzer.h"

#include "Server/Transcoding/GstMediaAnalyzer.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// The parameters share the members' names: inside the parentheses the parameter is meant.
MediaAnalyzer::Result::Result(const BufferImage& image, double time,
                              const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo)
    : time(time), mediaInfo(mediaInfo), image(image)
{
}

Foundation::AutoPtr<MediaAnalyzer> MediaAnalyzer::create(const Foundation::String& path, bool accurateSeek,
                                                         bool decodeVideo, Image::Format format)
{
    return Foundation::AutoPtr<MediaAnalyzer>(new GstMediaAnalyzer(path, accurateSeek, decodeVideo, format));
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
