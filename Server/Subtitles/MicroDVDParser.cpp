// MicroDVD: one cue a line, "{start}{end}text" in frame numbers, "|" between text lines.
#include "Server/Subtitles/SubtitleParsers.h"

#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/TextLines.h"

#include <Poco/RegularExpression.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {
namespace microdvd {

const Poco::RegularExpression& pattern()
{
    static const Poco::RegularExpression expression("\\{(\\d+)\\}\\s*\\{(\\d*)\\}\\s*(.*)",
                                                    Poco::RegularExpression::RE_UTF8, true);
    return expression;
}

// Every code in braces that the tag replacements left: colours, fonts, positions.
const Poco::RegularExpression& codes()
{
    static const Poco::RegularExpression expression("\\{[^\\}]*\\}", Poco::RegularExpression::RE_UTF8, true);
    return expression;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Foundation::String capture(const Foundation::String& line, const Poco::RegularExpression::Match& match)
{
    if (match.offset == std::string::npos)
        return Foundation::String();
    return Foundation::String(line.str().substr(match.offset, match.length));
}

// The cue of one line; null when the line is not a cue.
GstBuffer* parseLine(const Foundation::String& line)
{
    Poco::RegularExpression::MatchVec matches;
    if (pattern().match(line.str(), 0, matches) == 0)
        return nullptr;
    const Poco::UInt32 start = capture(line, matches[1]).toUnsignedInt(0);
    const Poco::Int32 end = capture(line, matches[2]).toInt(-1);
    std::string text = capture(line, matches[3]).str();

    replaceAll(text, "|", "\n");
    replaceAll(text, "{y:i}", "<i>");
    replaceAll(text, "{y:u}", "<u>");
    replaceAll(text, "{y:b}", "<b>");
    replaceAll(text, "{Y:i}", "<i>");
    replaceAll(text, "{Y:u}", "<u>");
    replaceAll(text, "{Y:b}", "<b>");
    codes().subst(text, "", Poco::RegularExpression::RE_GLOBAL);

    GstBuffer* cue = attributedTextToBuffer(parseSRTFormatting(text));
    GST_BUFFER_PTS(cue) = start;
    // Compared as 64-bit numbers: the start is unsigned, the end signed.
    GST_BUFFER_DURATION(cue) =
        (end != -1 && Poco::Int64(end) > Poco::Int64(start)) ? GstClockTime(Poco::Int64(end) - Poco::Int64(start)) : 0;
    return cue;
}

} // namespace microdvd

Foundation::AutoPtr<SubtitleData> parseMicroDVD(Foundation::String text, Poco::Int32 limit)
{
    Foundation::AutoPtr<SubtitleData> data(
        new SubtitleData("application/x-attributed-text", nullptr, SubtitleData::Frames));
    TextLines lines(text);
    Foundation::String line;
    bool atEnd = false;
    try
    {
        while (lines.next(line, atEnd))
        {
            GstBuffer* cue = microdvd::parseLine(line);
            if (!cue)
                continue;
            if (limit != -1 && Poco::Int64(data->cues().size()) >= limit)
            {
                gst_buffer_unref(cue);
                break;
            }
            data->cues()->push_back(cue);
        }
    }
    catch (const Poco::RegularExpressionException&)
    {
        // A line that is not UTF-8 ends the file; the cues before it stay.
    }
    return data;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
