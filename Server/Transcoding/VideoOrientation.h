// How a video stream's stored pictures are turned for display, as its container says (an MP4 or
// MOV display matrix, which GStreamer's demuxers report as the tag "image-orientation"): mirrored
// horizontally or not, then turned clockwise by a quarter-turn multiple. The analysis keeps it in
// the stream properties "Rotation" and "Mirrored"; passthrough, sizing, the transcoding branches
// and the previews read it back through this class. A plain value.
#pragma once

#include "Server/Core/Fraction.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/PropertyContainer.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

#include <gst/video/video.h>

#include <utility>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoOrientation
{
public:
    // Upright: nothing to turn.
    VideoOrientation() = default;
    // Degrees are taken modulo 360 (negative ones counter-clockwise); any other angle than a
    // quarter-turn multiple counts as 0.
    VideoOrientation(int degrees, bool mirrored);

    // What the stream's analysis recorded; upright for an empty stream and for a record made
    // before analyses recorded it.
    static VideoOrientation ofStream(const Foundation::AutoPtr<Model::MediaInfo::Stream>& stream);
    // The orientation an "image-orientation" text names ("rotate-90", "flip-rotate-270", ...);
    // false, leaving orientation alone, for any other text.
    static bool fromTag(const Foundation::String& text, VideoOrientation& orientation);

    // Writes "Rotation" and, for a mirrored one, "Mirrored" true; removes "Mirrored" otherwise.
    void storeIn(Model::PropertyContainer& stream) const;

    // Clockwise degrees after the mirror: 0, 90, 180 or 270.
    int rotation() const { return _rotation; }
    bool mirrored() const { return _mirrored; }
    // Shown as stored: the pictures may pass unchanged.
    bool upright() const { return _rotation == 0 && !_mirrored; }
    // A quarter turn: width and height trade places, and so do the terms of the pixel aspect ratio.
    bool swapsSides() const { return _rotation == 90 || _rotation == 270; }
    // A stored picture size as shown.
    template <typename Number>
    void turnSize(Number& width, Number& height) const
    {
        if (swapsSides())
            std::swap(width, height);
    }
    // A stored pixel aspect ratio as shown.
    void turnPixelAspectRatio(Model::Fraction& ratio) const { turnSize(ratio.numerator, ratio.denominator); }
    // The tag text that names it.
    Foundation::String tag() const;
    // The "video-direction" of "videoflip" that shows the stored pictures upright.
    GstVideoOrientationMethod method() const;

    bool operator==(const VideoOrientation& other) const
    {
        return _rotation == other._rotation && _mirrored == other._mirrored;
    }
    bool operator!=(const VideoOrientation& other) const { return !(*this == other); }

private:
    int _rotation = 0;
    bool _mirrored = false;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
