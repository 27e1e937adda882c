// Where the numbered segments of a live topology begin, in nanoseconds of the topology's media:
// on the fixed grid of the segment duration (an encoder puts a key frame at each), or at the
// source's own key frames where the video is passed through. A value copied into the pad probes
// and muxer stages that cut a pipeline's output; copies share one list. Any thread.
#pragma once

#include <Poco/Types.h>

#include <memory>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentBoundaries
{
public:
    // A key frame this little before a boundary is the boundary's: one timeline, rounded in two
    // places (a container's millisecond clock, a time base's conversion), far less than a frame.
    static const Poco::UInt64 KEY_FRAME_ALLOWANCE = 2000000;

    // No segments.
    SegmentBoundaries() = default;
    // The grid: segment i begins at i times segmentLength.
    explicit SegmentBoundaries(Poco::UInt64 segmentLength);
    // Segments that begin at these times (ascending, the first at 0), the last one ending at end;
    // past it, the grid of segmentLength goes on as if more media came.
    SegmentBoundaries(std::shared_ptr<const std::vector<Poco::UInt64>> starts, Poco::UInt64 segmentLength,
                      Poco::UInt64 end);

    // The starts of segments cut at whole picture groups: the first at 0, each next at the first
    // key frame at or after the one before plus segmentLength, none closer to the end (duration)
    // than shortest, so that a short tail joins the segment before. Where the key frames stop
    // a whole segment longer than the longest picture group, the pictures have ended: the segments after go
    // on at segmentLength. The key-frame times are moved by offset first, onto the timeline the
    // session's pipeline gives its media.
    static std::vector<Poco::UInt64> startsAtKeyFrames(const std::vector<Poco::Int64>& keyFrameTimes,
                                                       Poco::Int64 offset, Poco::UInt64 segmentLength,
                                                       Poco::UInt64 duration, Poco::UInt64 shortest);

    bool empty() const { return !_starts && _segmentLength == 0; }
    bool atKeyFrames() const { return bool(_starts); }

    // Where segment index begins (and the one before ends).
    Poco::UInt64 start(Poco::Int64 index) const;
    // The segment whose time holds t, not bounded above: the caller knows how many segments the
    // media has. 0 without segments.
    Poco::Int64 segmentAt(Poco::UInt64 t) const;
    // The segment a key unit stamped t begins or belongs to: as segmentAt, except that a key unit
    // up to KEY_FRAME_ALLOWANCE before a listed key frame counts as that key frame.
    Poco::Int64 segmentOfKeyUnit(Poco::UInt64 t) const;

private:
    Poco::UInt64 _segmentLength = 0;
    std::shared_ptr<const std::vector<Poco::UInt64>> _starts;
    Poco::UInt64 _end = 0; // of the listed segments
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
