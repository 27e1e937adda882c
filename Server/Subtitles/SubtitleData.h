// One subtitle track in memory: the MIME type of its cues, an optional format header, the
// timed cue buffers and the unit of their times. Made by the subtitle parsers, shared by
// reference counting with the topology and the subtitle source element. Owns one reference
// on the header and on every cue. Not synchronised: filled by one parser, then only read.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class SubtitleData : public Foundation::RefCountedObject
{
public:
    // The unit of every cue's PTS and duration; stored as a number.
    enum TimestampUnit
    {
        Frames = 0,
        Nanoseconds = 1
    };

    // Adopts the caller's reference on header (which may be null).
    SubtitleData(const Foundation::String& mimeType, GstBuffer* header, TimestampUnit timestampUnit);
    ~SubtitleData() override;

    const Foundation::String& mimeType() const { return _mimeType; }
    GstBuffer* header() const { return _header; }
    // Parsers append each cue with the reference they created it with.
    Foundation::List<GstBuffer*>& cues() { return _cues; }
    const Foundation::List<GstBuffer*>& cues() const { return _cues; }
    TimestampUnit timestampUnit() const { return _timestampUnit; }

    // Orders the cues by start, fills in missing and short durations, and drops cues that
    // are empty or still have no duration. Loaders call it once, after parsing.
    void sanitize();

    // Turns frame numbers into nanoseconds at numerator/denominator frames per second, once;
    // nanosecond data is left alone. The frame length is truncated to whole nanoseconds.
    // Called by the subtitle source before its first cue goes out.
    void convertToTime(Poco::Int64 numerator, Poco::Int64 denominator);

protected:
    Foundation::String _mimeType;
    GstBuffer* _header;
    Foundation::List<GstBuffer*> _cues;
    TimestampUnit _timestampUnit;

private:
    // Start order; a cue without a start sorts after every timed cue.
    static bool bufferCompare(GstBuffer* a, GstBuffer* b);

    SubtitleData(const SubtitleData&) = delete;
    SubtitleData& operator=(const SubtitleData&) = delete;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
