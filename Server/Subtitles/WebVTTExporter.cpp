/*
 * Turns runs of attributed text into cue markup. Each run is compared with the one before it, the
 * difference becomes opening and closing tags, and the run's escaped text follows them. Only
 * weight, style and underline produce tags; a change in other attributes writes nothing.
 */
#include "Server/Subtitles/WebVTTExporter.h"

#include "Server/Subtitles/TextAttributesDelta.h"

#include <Poco/String.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

using Foundation::String;

namespace {

const char* const NO_BREAK_SPACE = "\xC2\xA0";
const char* const LEFT_TO_RIGHT_MARK = "\xE2\x80\x8E";
const char* const RIGHT_TO_LEFT_MARK = "\xE2\x80\x8F";

} // namespace

String WebVTTExporter::encodeAttributes(const TextAttributes& added, const TextAttributes& removed) const
{
    String tags;
    if (added.isSet(TextAttributes::FONT_WEIGHT))
        tags += "<b>";
    if (removed.isSet(TextAttributes::FONT_WEIGHT))
        tags += "</b>";
    // A style that changes to 0 is still set, so the delta reports it as added; going from 2 to 0
    // must therefore write the closing tag here.
    if (added.isSet(TextAttributes::FONT_STYLE))
        tags += added.fontStyle != 0 ? "<i>" : "</i>";
    if (removed.isSet(TextAttributes::FONT_STYLE))
        tags += "</i>";
    if (added.isSet(TextAttributes::UNDERLINE))
        tags += added.underline != 0 ? "<u>" : "</u>";
    if (removed.isSet(TextAttributes::UNDERLINE))
        tags += "</u>";
    return tags;
}

String WebVTTExporter::processRunText(const String& text) const
{
    if (text.empty())
        return String();
    std::string result;
    std::string::size_type start = 0;
    bool first = true;
    while (true)
    {
        const std::string::size_type end = text.str().find('\n', start);
        std::string line = text.str().substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Filled in before the escapes, whose last step turns it into its entity. A trailing line
        // feed also yields an empty last line.
        if (line.empty())
            line = NO_BREAK_SPACE;
        // The ampersand goes first: done later, it would escape the ampersands of the entities
        // written for the other characters.
        Poco::replaceInPlace(line, std::string("&"), std::string("&amp;"));
        Poco::replaceInPlace(line, std::string("<"), std::string("&lt;"));
        Poco::replaceInPlace(line, std::string(">"), std::string("&gt;"));
        Poco::replaceInPlace(line, std::string(LEFT_TO_RIGHT_MARK), std::string("&lrm;"));
        Poco::replaceInPlace(line, std::string(RIGHT_TO_LEFT_MARK), std::string("&rlm;"));
        Poco::replaceInPlace(line, std::string(NO_BREAK_SPACE), std::string("&nbsp;"));
        if (!first)
            result += '\n';
        first = false;
        result += "&lrm;";
        result += line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return String(std::move(result));
}

String WebVTTExporter::attributedTextToString(const AttributedText& text) const
{
    String result("\n");
    TextAttributes previous;
    for (const AttributedText::Run& run : text)
    {
        // The first run is compared with an empty set, so every attribute set in it counts as
        // added.
        const TextAttributesDelta delta(previous, run.attributes);
        previous = run.attributes;
        result += encodeAttributes(delta.added, delta.removed);
        result += processRunText(run.text);
    }
    if (result == "\n")
        return String();
    return result;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
