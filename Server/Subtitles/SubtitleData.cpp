/*
 * Keeps a list of cue buffers in start order and repairs their times. sanitize() sorts the list,
 * works out durations from the distance to the next cue and releases the cues it drops;
 * convertToTime() scales frame counts to nanoseconds. Both change the buffers in place.
 */
#include "Server/Subtitles/SubtitleData.h"

#include <algorithm>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

SubtitleData::SubtitleData(const Foundation::String& mimeType, GstBuffer* header, TimestampUnit timestampUnit)
    : _mimeType(mimeType)
    , _header(header)
    , _timestampUnit(timestampUnit)
{
}

SubtitleData::~SubtitleData()
{
    if (_header)
        gst_buffer_unref(_header);
    for (GstBuffer* cue : _cues)
    {
        if (cue)
            gst_buffer_unref(cue);
    }
    _cues->clear();
}

namespace {

const GstClockTime ONE_SECOND = 1000000000;
const GstClockTime LAST_CUE_DURATION = 5000000000;

} // namespace

bool SubtitleData::bufferCompare(GstBuffer* a, GstBuffer* b)
{
    const GstClockTime startA = GST_BUFFER_PTS(a);
    const GstClockTime startB = GST_BUFFER_PTS(b);
    // A cue without a start is never less than another, not even one like it, which keeps the
    // strict ordering std::sort relies on.
    if (startA == GST_CLOCK_TIME_NONE)
        return false;
    if (startB == GST_CLOCK_TIME_NONE)
        return true;
    return startA < startB;
}

void SubtitleData::sanitize()
{
    std::vector<GstBuffer*> sorted(_cues.begin(), _cues.end());
    std::sort(sorted.begin(), sorted.end(), bufferCompare);
    _cues->assign(sorted.begin(), sorted.end());

    if (_cues.empty())
        return;

    for (auto cue = _cues.begin(), next = std::next(cue); next != _cues.end(); cue = next++)
    {
        GstBuffer* c = *cue;
        GstBuffer* n = *next;
        // A short cue is held for a second, or up to the next cue when that starts sooner.
        if (_timestampUnit == Nanoseconds && GST_BUFFER_DURATION(c) < ONE_SECOND)
        {
            const GstClockTime gap = GST_BUFFER_PTS(n) - GST_BUFFER_PTS(c);
            GST_BUFFER_DURATION(c) = gap > ONE_SECOND ? ONE_SECOND : gap;
        }
        // A cue at 1000 followed by one at 3000 gets 1999. If both start at 1000, the earlier one
        // stays without a duration and the last loop drops it.
        if (GST_BUFFER_DURATION(c) == GST_CLOCK_TIME_NONE && GST_BUFFER_PTS(c) != GST_CLOCK_TIME_NONE &&
            GST_BUFFER_PTS(n) != GST_CLOCK_TIME_NONE && GST_BUFFER_PTS(n) > GST_BUFFER_PTS(c))
        {
            GST_BUFFER_DURATION(c) = GST_BUFFER_PTS(n) - GST_BUFFER_PTS(c) - 1;
        }
    }

    GstBuffer* last = _cues->back();
    if (GST_BUFFER_DURATION(last) == GST_CLOCK_TIME_NONE)
        GST_BUFFER_DURATION(last) = LAST_CUE_DURATION;

    for (auto cue = _cues.begin(); cue != _cues.end();)
    {
        // Empty cues go only now, after they have served as the end of the cue before them.
        if (gst_buffer_get_size(*cue) == 0 || GST_BUFFER_DURATION(*cue) == GST_CLOCK_TIME_NONE)
        {
            gst_buffer_unref(*cue);
            cue = _cues->erase(cue);
        }
        else
        {
            ++cue;
        }
    }
}

void SubtitleData::convertToTime(Poco::Int64 numerator, Poco::Int64 denominator)
{
    if (_timestampUnit == Nanoseconds || numerator == 0)
        return;
    // At 25/1 a frame lasts 40000000 ns, so frame 50 becomes 2000000000; at 24000/1001 the
    // division gives 41708333.
    const Poco::Int64 frameLength = (denominator * 1000000000) / numerator;
    for (GstBuffer* cue : _cues)
    {
        // GST_CLOCK_TIME_NONE is left as it is, since multiplied it would turn into an
        // ordinary-looking time.
        if (GST_BUFFER_PTS_IS_VALID(cue))
            GST_BUFFER_PTS(cue) = GST_BUFFER_PTS(cue) * frameLength;
        if (GST_BUFFER_DURATION_IS_VALID(cue))
            GST_BUFFER_DURATION(cue) = GST_BUFFER_DURATION(cue) * frameLength;
    }
    _timestampUnit = Nanoseconds;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
