// SSA/ASS: the script's header up to "[Events]", then a Format line naming the columns and
// one Dialogue line per cue. The events stay text, in the layout of ASS tracks in Matroska.
#include "Server/Subtitles/ASSParser.h"
#include "Server/Subtitles/SubtitleParsers.h"

#include "Server/Subtitles/TextLines.h"

#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <cmath>
#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {
namespace ass {

// Not in UTF-8 mode: a line with bytes that are not UTF-8 still gives its time.
const Poco::RegularExpression& timePattern()
{
    static const Poco::RegularExpression pattern("(\\d+):(\\d+):(\\d+).(\\d+)", 0, true);
    return pattern;
}

// Nanoseconds of an "H:MM:SS.ff" time, or none when the text holds no time or one past the
// 64-bit range.
Poco::UInt64 parseTime(const Foundation::String& text)
{
    Poco::RegularExpression::MatchVec matches;
    if (timePattern().match(text.str(), 0, matches) == 0)
        return GST_CLOCK_TIME_NONE;
    Poco::Int64 parts[4];
    for (std::size_t i = 0; i < 4; ++i)
    {
        parts[i] = Foundation::String(text.str().substr(matches[i + 1].offset, matches[i + 1].length)).toInt(0);
        // Digits that overflow the reader wrap around to a negative number.
        if (parts[i] < 0)
            return GST_CLOCK_TIME_NONE;
    }
    Poco::Int64 whole;
    if (__builtin_mul_overflow(parts[0] * 3600 + parts[1] * 60 + parts[2], Poco::Int64(1000000000), &whole))
        return GST_CLOCK_TIME_NONE;
    const double digits = static_cast<double>(matches[4].length);
    const double time = static_cast<double>(whole) + static_cast<double>(parts[3]) * 1000000000.0 / std::pow(10.0, digits);
    // The largest double below 2^64 converts; anything at or above it would not.
    if (!(time < 18446744073709551616.0))
        return GST_CLOCK_TIME_NONE;
    return static_cast<Poco::UInt64>(time);
}

// The value of the named column in one event line, or defaultValue.
Foundation::String getSegment(const Foundation::Vector<Foundation::String>& columns,
                              const Foundation::Vector<Foundation::String>& values, const Foundation::String& name,
                              const Foundation::String& defaultValue)
{
    for (std::size_t i = 0; i < columns.size(); ++i)
    {
        if (columns[i] == name)
            return i < values.size() ? values[i] : defaultValue;
    }
    return defaultValue;
}

bool startsWith(const Foundation::String& text, const char* prefix)
{
    return text.str().compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace ass

Foundation::AutoPtr<SubtitleData> parseASS(const Foundation::String& text)
{
    TextLines lines(text);
    Foundation::String line;
    bool atEnd = false;

    Foundation::String header;
    while (lines.next(line, atEnd))
    {
        if (line.trim().toLowerCaseASCII() == "[events]")
            break;
        header += line;
        header += "\n";
    }
    GstBuffer* headerBuffer = gst_buffer_new_allocate(nullptr, header.size(), nullptr);
    gst_buffer_fill(headerBuffer, 0, header.data(), header.size());
    Foundation::AutoPtr<SubtitleData> data(new SubtitleData("application/x-ass", headerBuffer, SubtitleData::Nanoseconds));

    Foundation::Vector<Foundation::String> columns;
    bool haveColumns = false;
    while (!haveColumns && lines.next(line, atEnd))
    {
        const Foundation::String lower = line.trim().toLowerCaseASCII();
        if (ass::startsWith(lower, "format:"))
        {
            columns = lower.substr(7).split(',', -1, Foundation::String::SPLIT_TRIM);
            haveColumns = true;
        }
    }
    if (!haveColumns)
        return data;

    unsigned readOrder = 0;
    while (lines.next(line, atEnd))
    {
        const Foundation::String trimmed = line.trim();
        if (!ass::startsWith(trimmed.toLowerCaseASCII(), "dialogue:"))
            continue;
        const Foundation::Vector<Foundation::String> values =
            trimmed.substr(9).split(',', static_cast<int>(columns.size()), 0);

        const Poco::UInt64 start = ass::parseTime(ass::getSegment(columns, values, "start", ""));
        if (start == GST_CLOCK_TIME_NONE)
            continue;
        const Poco::UInt64 end = ass::parseTime(ass::getSegment(columns, values, "end", ""));

        Foundation::String event = Foundation::String::number(readOrder++);
        for (const char* column : {"layer", "style", "name", "marginl", "marginr", "marginv", "effect", "text"})
        {
            event += ",";
            event += ass::getSegment(columns, values, column, "");
        }

        GstBuffer* cue = gst_buffer_new_allocate(nullptr, event.size(), nullptr);
        gst_buffer_fill(cue, 0, event.data(), event.size());
        GST_BUFFER_PTS(cue) = start;
        GST_BUFFER_DURATION(cue) = (end != GST_CLOCK_TIME_NONE && end > start) ? end - start : GST_CLOCK_TIME_NONE;
        data->cues()->push_back(cue);
    }
    return data;
}

namespace {

// The override codes that have a SubRip tag, each block exactly as written.
const char* const TAG_BLOCKS[][2] = {
    {"{\\i1}", "<i>"},    {"{\\i0}", "</i>"},   {"{\\b800}", "<b>"},  {"{\\b700}", "<b>"},
    {"{\\b600}", "<b>"},  {"{\\b500}", "<b>"},  {"{\\b400}", "</b>"}, {"{\\b300}", "</b>"},
    {"{\\b200}", "</b>"}, {"{\\b100}", "</b>"}, {"{\\b0}", "</b>"},   {"{\\u1}", "<u>"},
    {"{\\u0}", "</u>"},   {"{\\s1}", "<s>"},    {"{\\s0}", "</s>"},
};

// Removes every "{…}" block: each opening brace up to the first closing brace after it.
void removeOverrideBlocks(std::string& text)
{
    std::string::size_type open = text.find('{');
    while (open != std::string::npos)
    {
        const std::string::size_type close = text.find('}', open + 1);
        if (close == std::string::npos)
            return;
        text.erase(open, close - open + 1);
        open = text.find('{', open);
    }
}

} // namespace

AttributedText ASSParser::parseEntry(const Foundation::String& block) const
{
    const Foundation::Vector<Foundation::String> fields = block.split(',', 9, 0);
    if (fields.size() < 9)
        return AttributedText();
    std::string text = fields[8].str();
    if (text.find("\\p1") != std::string::npos)
        return AttributedText();

    Poco::replaceInPlace(text, std::string("\\n"), std::string("\n"));
    Poco::replaceInPlace(text, std::string("\\N"), std::string("\n"));
    Poco::replaceInPlace(text, std::string("\\h"), std::string("\xC2\xA0"));
    for (const auto& tag : TAG_BLOCKS)
        Poco::replaceInPlace(text, std::string(tag[0]), std::string(tag[1]));
    removeOverrideBlocks(text);
    return parseSRTFormatting(text);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
