#include "Server/Transcoding/SegmentBoundaries.h"

#include <algorithm>
#include <utility>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

const Poco::UInt64 SegmentBoundaries::KEY_FRAME_ALLOWANCE;

SegmentBoundaries::SegmentBoundaries(Poco::UInt64 segmentLength) : _segmentLength(segmentLength)
{
}

SegmentBoundaries::SegmentBoundaries(std::shared_ptr<const std::vector<Poco::UInt64>> starts,
                                     Poco::UInt64 segmentLength, Poco::UInt64 end)
    : _segmentLength(segmentLength), _starts(starts && !starts->empty() ? std::move(starts) : nullptr)
{
    _end = _starts ? std::max(end, _starts->back()) : 0;
}

std::vector<Poco::UInt64> SegmentBoundaries::startsAtKeyFrames(const std::vector<Poco::Int64>& keyFrameTimes,
                                                               Poco::Int64 offset, Poco::UInt64 segmentLength,
                                                               Poco::UInt64 duration, Poco::UInt64 shortest)
{
    std::vector<Poco::UInt64> starts{0};
    if (segmentLength == 0)
        return starts;
    Poco::UInt64 lastKeyFrame = 0;
    Poco::UInt64 longestGroup = 0;
    for (Poco::Int64 time : keyFrameTimes)
    {
        const Poco::Int64 moved = time + offset;
        if (moved <= 0)
            continue;
        const Poco::UInt64 at = Poco::UInt64(moved);
        // The tail after the last start must hold at least a frame.
        if (at >= duration || duration - at < shortest)
            return starts;
        longestGroup = std::max(longestGroup, at - lastKeyFrame);
        lastKeyFrame = at;
        if (at + KEY_FRAME_ALLOWANCE >= starts.back() + segmentLength)
            starts.push_back(at);
    }
    // Key frames that stop a whole segment longer than the longest picture group before them:
    // the pictures have ended (sound that runs on, a file cut short). What follows goes on in
    // segments of the nominal length, as on the grid, rather than as one long segment.
    if (longestGroup == 0 || duration - lastKeyFrame <= longestGroup + segmentLength)
        return starts;
    for (Poco::UInt64 next = std::max(starts.back() + segmentLength, lastKeyFrame + longestGroup);
         next < duration && duration - next >= shortest; next += segmentLength)
        starts.push_back(next);
    return starts;
}

Poco::UInt64 SegmentBoundaries::start(Poco::Int64 index) const
{
    if (index <= 0)
        return 0;
    if (!_starts)
        return Poco::UInt64(index) * _segmentLength;
    const Poco::UInt64 count = _starts->size();
    if (Poco::UInt64(index) < count)
        return (*_starts)[std::size_t(index)];
    return _end + (Poco::UInt64(index) - count) * _segmentLength;
}

Poco::Int64 SegmentBoundaries::segmentAt(Poco::UInt64 t) const
{
    if (!_starts)
        return _segmentLength > 0 ? Poco::Int64(t / _segmentLength) : 0;
    const Poco::Int64 count = Poco::Int64(_starts->size());
    if (t >= _end && _segmentLength > 0)
        return count + Poco::Int64((t - _end) / _segmentLength);
    return Poco::Int64(std::upper_bound(_starts->begin(), _starts->end(), t) - _starts->begin()) - 1;
}

Poco::Int64 SegmentBoundaries::segmentOfKeyUnit(Poco::UInt64 t) const
{
    return segmentAt(_starts ? t + KEY_FRAME_ALLOWANCE : t);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
