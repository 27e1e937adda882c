// SubRip: numbered cues of a time line and text lines, separated by blank lines.
#include "Server/Subtitles/SubtitleParsers.h"

#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/TextLines.h"

#include <Poco/RegularExpression.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {
namespace srt {

// The pattern is not anchored, so bytes before the first digits do not matter, and the closing
// ".*" takes whatever follows the end time. Captures 1 to 4 are the start and 5 to 8 the end,
// which is why parseSRT() passes 1 and 5 as first.
const Poco::RegularExpression& time()
{
    static const Poco::RegularExpression pattern(
        "(\\d+):(\\d+):(\\d+)[\\.,](\\d+)\\s*-->\\s*(\\d+):(\\d+):(\\d+)[\\.,](\\d+).*",
        Poco::RegularExpression::RE_UTF8, true);
    return pattern;
}

// Nanoseconds of the four captures from first on (hours, minutes, seconds, milliseconds),
// or -1 for a time past the 64-bit range.
Poco::Int64 parseNumber(const Foundation::String& line, const Poco::RegularExpression::MatchVec& matches,
                        std::size_t first)
{
    Poco::Int64 parts[4];
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Poco::RegularExpression::Match& match = matches[first + i];
        parts[i] = Foundation::String(line.str().substr(match.offset, match.length)).toInt(0);
        // Digits that overflow the reader wrap around to a negative number.
        if (parts[i] < 0)
            return -1;
    }
    const Poco::Int64 seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    Poco::Int64 nanoseconds;
    // "00:01:02,500" gives 62 seconds, then 62000000000 + 500000000 = 62500000000. Past 9223372036
    // seconds the product no longer fits in 64 bits.
    if (__builtin_mul_overflow(seconds, Poco::Int64(1000000000), &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, parts[3] * 1000000, &nanoseconds))
        return -1;
    return nanoseconds;
}

} // namespace srt

Foundation::AutoPtr<SubtitleData> parseSRT(const Foundation::String& text)
{
    Foundation::AutoPtr<SubtitleData> data(
        new SubtitleData("application/x-attributed-text", nullptr, SubtitleData::Nanoseconds));
    TextLines lines(text);
    Foundation::String line;
    bool atEnd = false;
    // A time line that is the very last line has no text after it and is not looked at. Cue
    // numbers do not match the pattern and are passed over.
    while (lines.next(line, atEnd) && !atEnd)
    {
        Poco::RegularExpression::MatchVec matches;
        if (srt::time().match(line.str(), 0, matches) == 0)
            continue;
        const Poco::Int64 start = srt::parseNumber(line, matches, 1);
        const Poco::Int64 end = srt::parseNumber(line, matches, 5);
        // An end of -1 needs no test of its own, since it is below any accepted start. The order
        // also keeps the unsigned duration below from wrapping around.
        if (start < 0 || end <= start)
            continue;

        Foundation::String cueText;
        Foundation::String textLine;
        bool textAtEnd = false;
        while (lines.next(textLine, textAtEnd))
        {
            const Foundation::String trimmed = textLine.trim();
            if (!trimmed.empty())
            {
                if (!cueText.empty())
                    cueText += "\n";
                cueText += trimmed;
            }
            // Only a blank line or the end of the text closes a cue, so a time line directly under
            // text becomes part of that text.
            if (trimmed.empty() || textAtEnd)
                break;
        }

        const AttributedText runs = parseSRTFormatting(cueText);
        if (runs.empty())
            continue;
        GstBuffer* cue = attributedTextToBuffer(runs);
        GST_BUFFER_PTS(cue) = static_cast<GstClockTime>(start);
        GST_BUFFER_DURATION(cue) = static_cast<GstClockTime>(end - start);
        data->cues()->push_back(cue);
    }
    return data;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
