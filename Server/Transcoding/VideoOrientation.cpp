/*
 * Converts a picture orientation between stream properties, tag text and GStreamer's flip method.
 * The constructor normalises the angle, and ofStream() and fromTag() pass what they read through
 * it, so storeIn(), tag() and method() can rely on 0, 90, 180 or 270. A text made by tag() is read
 * back by fromTag() as an equal value.
 */
#include "Server/Transcoding/VideoOrientation.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Model::MediaInfo;

namespace {

const char* const ROTATE = "rotate-";
const char* const FLIP_ROTATE = "flip-rotate-";

} // namespace

// The remainder keeps its sign in C++, hence the added turn: -90 stays -90, becomes 270 and ends
// as 270, while 450 gives 90, then 450, then 90.
VideoOrientation::VideoOrientation(int degrees, bool mirrored)
    : _rotation(((degrees % 360) + 360) % 360)
    , _mirrored(mirrored)
{
    if (_rotation % 90 != 0)
        _rotation = 0;
}

VideoOrientation VideoOrientation::ofStream(const Foundation::AutoPtr<MediaInfo::Stream>& stream)
{
    if (!stream)
        return VideoOrientation();
    const Model::Value& rotation = stream->property(MediaInfo::PROP_ROTATION, Model::Value::emptyValue());
    const Model::Value& mirrored = stream->property(MediaInfo::PROP_MIRRORED, Model::Value::emptyValue());
    // A property of another type counts as not recorded: no turn, no mirror.
    return VideoOrientation(rotation.type() == Model::Value::eTypeNumber ? rotation.intValue() : 0,
                            mirrored.type() == Model::Value::eTypeBool && mirrored.boolean());
}

bool VideoOrientation::fromTag(const Foundation::String& text, VideoOrientation& orientation)
{
    for (int degrees = 0; degrees < 360; degrees += 90)
    {
        const std::string number = std::to_string(degrees);
        if (text == ROTATE + number)
        {
            orientation = VideoOrientation(degrees, false);
            return true;
        }
        if (text == FLIP_ROTATE + number)
        {
            orientation = VideoOrientation(degrees, true);
            return true;
        }
    }
    return false;
}

void VideoOrientation::storeIn(Model::PropertyContainer& stream) const
{
    stream.setProperty(MediaInfo::PROP_ROTATION, Model::Value(_rotation));
    // Removal clears a mirror stored earlier, which ofStream() would otherwise still report.
    if (_mirrored)
        stream.setProperty(MediaInfo::PROP_MIRRORED, Model::Value(true));
    else
        stream.removeProperty(MediaInfo::PROP_MIRRORED);
}

Foundation::String VideoOrientation::tag() const
{
    return (_mirrored ? FLIP_ROTATE : ROTATE) + std::to_string(_rotation);
}

GstVideoOrientationMethod VideoOrientation::method() const
{
    // GStreamer's reading of the tag: the mirror comes first, so a mirrored quarter turn is a
    // flip across a diagonal.
    switch (_rotation)
    {
    // Mirrored, the top left corner moves to the top right and then to the bottom right, while the
    // top right ends where it began: a flip across that diagonal.
    case 90:
        return _mirrored ? GST_VIDEO_ORIENTATION_UR_LL : GST_VIDEO_ORIENTATION_90R;
    case 180:
        return _mirrored ? GST_VIDEO_ORIENTATION_VERT : GST_VIDEO_ORIENTATION_180;
    case 270:
        return _mirrored ? GST_VIDEO_ORIENTATION_UL_LR : GST_VIDEO_ORIENTATION_90L;
    // Only 0 arrives here, since the constructor admits just the four angles.
    default:
        return _mirrored ? GST_VIDEO_ORIENTATION_HORIZ : GST_VIDEO_ORIENTATION_IDENTITY;
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
