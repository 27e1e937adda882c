/*
 * Turns the text of a cue into styled runs. Plain text becomes one unstyled run; markup is walked
 * with the XML reader, whose events drive a MarkupRuns object: start tags push attributes, end
 * tags pop them, and text is gathered until the next recognised tag cuts a run. Relative font
 * sizes depend on the attributes already in force, so the stack's combined attributes are handed
 * to the functions that read a tag. A parse error discards the runs built so far, and the SubRip
 * tag reader takes over.
 */
#include "Server/Subtitles/PangoMarkup.h"

#include "Server/Foundation/XMLReader.h"
#include "Server/Subtitles/SubtitleParsers.h"
#include "Server/Subtitles/TextAttributesStack.h"

#include <Poco/String.h>

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

using Foundation::String;
using Foundation::XMLReader;

namespace {

// Element names are matched exactly: Pango's tags are lower case.
const char* const validTags[] = {"span", "b", "big", "i", "s", "sub", "sup", "small", "tt", "u"};

bool isValidTag(const String& name)
{
    for (const char* tag : validTags)
    {
        if (name.str() == tag)
            return true;
    }
    return false;
}

// A number other than 0 is an absolute size. Anything else is a relative step: "smaller" and
// "larger" count from the enclosing step, or from 0 if none is set, and other words go through
// fontSizeFromString.
void parseFontSize(TextAttributes& attributes, const TextAttributes& enclosing, const String& size)
{
    const int absolute = size.toInt(0);
    if (absolute != 0)
    {
        attributes.setFontSizeAbsolute(absolute);
        return;
    }
    const String word = size.toLowerCase();
    const int base = enclosing.isSet(TextAttributes::FONT_SIZE_RELATIVE) ? enclosing.fontSizeRelative : 0;
    if (word.str() == "smaller")
    {
        // The step stops at -3: an enclosing -2 still gives -3, but at -3 nothing is set. "larger"
        // mirrors this up to 3.
        if (base >= -2)
            attributes.setFontSizeRelative(base - 1);
    }
    else if (word.str() == "larger")
    {
        if (base <= 2)
            attributes.setFontSizeRelative(base + 1);
    }
    else
        attributes.setFontSizeRelative(TextAttributes::fontSizeFromString(word));
}

void parseColor(TextAttributes& attributes, const XMLReader& reader, const char* name, TextAttributes::Attribute which)
{
    // An absent or unparsable colour returns before any setter, so a colour set from an earlier
    // synonym stays in place.
    if (!reader.hasAttribute(name))
        return;
    Color color;
    if (!color.parse(reader.getAttribute(name)))
        return;
    switch (which)
    {
    case TextAttributes::FOREGROUND_COLOR:
        attributes.setForegroundColor(color);
        break;
    case TextAttributes::BACKGROUND_COLOR:
        attributes.setBackgroundColor(color);
        break;
    case TextAttributes::UNDERLINE_COLOR:
        attributes.setUnderlineColor(color);
        break;
    case TextAttributes::STRIKE_THROUGH_COLOR:
        attributes.setStrikeThroughColor(color);
        break;
    default:
        break;
    }
}

// The attributes of a span, read in a fixed order so that the later of two synonyms wins.
TextAttributes spanAttributes(const XMLReader& reader, const TextAttributes& enclosing)
{
    TextAttributes span;
    // Calls apply for each listed name that the tag carries, in list order: with both "font_size"
    // and "size" present, the call for "size" comes last.
    auto each = [&reader](std::initializer_list<const char*> names, auto&& apply) {
        for (const char* name : names)
        {
            if (reader.hasAttribute(name))
                apply(reader.getAttribute(name));
        }
    };
    each({"font", "font_desc"}, [&](const String& v) { span.setFontDescription(v); });
    each({"font_family", "face"}, [&](const String& v) { span.setFontFamily(v); });
    each({"font_size", "size"}, [&](const String& v) { parseFontSize(span, enclosing, v); });
    each({"font_style", "style"}, [&](const String& v) { span.setFontStyle(TextAttributes::fontStyleFromString(v)); });
    each({"font_weight", "weight"},
         [&](const String& v) { span.setFontWeight(TextAttributes::fontWeightFromString(v)); });
    each({"font_variant", "variant"},
         [&](const String& v) { span.setFontVariant(TextAttributes::fontVariantFromString(v)); });
    each({"font_stretch", "stretch"},
         [&](const String& v) { span.setFontStretch(TextAttributes::fontStretchFromString(v)); });
    for (const char* name : {"foreground", "fgcolor", "color"})
        parseColor(span, reader, name, TextAttributes::FOREGROUND_COLOR);
    for (const char* name : {"background", "bgcolor"})
        parseColor(span, reader, name, TextAttributes::BACKGROUND_COLOR);
    each({"underline"}, [&](const String& v) { span.setUnderline(TextAttributes::underlineFromString(v)); });
    parseColor(span, reader, "underline_color", TextAttributes::UNDERLINE_COLOR);
    each({"rise"}, [&](const String& v) { span.setRise(v.toInt(0)); });
    each({"strikethrough"}, [&](const String& v) { span.setStrikeThrough(v.toBool()); });
    // Pango has no attribute of its own for this colour; a colour given as the strike-through
    // value is taken.
    parseColor(span, reader, "strikethrough", TextAttributes::STRIKE_THROUGH_COLOR);
    each({"fallback"}, [&](const String& v) { span.setFallback(v.toBool()); });
    each({"lang"}, [&](const String& v) { span.setLanguage(v); });
    each({"letter_spacing"}, [&](const String& v) { span.setLetterSpacing(v.toInt(0)); });
    each({"gravity"}, [&](const String& v) { span.setGravity(TextAttributes::gravityFromString(v)); });
    each({"gravity_hint"}, [&](const String& v) { span.setGravityHint(TextAttributes::gravityHintFromString(v)); });
    return span;
}

// Builds just what this tag adds; the enclosing attributes serve only to work out relative sizes.
// A small tag inside another reads -1 there and gives -2.
TextAttributes attributesForCurrentTag(const XMLReader& reader, const TextAttributes& enclosing)
{
    const String name = reader.nodeName().toLowerCase();
    TextAttributes result;
    if (name.str() == "b")
        result.setFontWeight(700);
    else if (name.str() == "big")
        parseFontSize(result, enclosing, "larger");
    else if (name.str() == "i")
        result.setFontStyle(2);
    else if (name.str() == "s")
        result.setStrikeThrough(true);
    else if (name.str() == "sub")
    {
        parseFontSize(result, enclosing, "smaller");
        result.setRise(-5000);
    }
    else if (name.str() == "sup")
    {
        parseFontSize(result, enclosing, "smaller");
        result.setRise(5000);
    }
    else if (name.str() == "small")
        parseFontSize(result, enclosing, "smaller");
    else if (name.str() == "tt")
        result.setFontFamily("Monospace");
    else if (name.str() == "u")
        result.setUnderline(1);
    else if (name.str() == "span")
        result.applyTextAttributes(spanAttributes(reader, enclosing));
    return result;
}

// The markup reader's state for one text.
class MarkupRuns
{
public:
    void flush()
    {
        // The gathered text belongs to _attributes, the set in force when it began, so it is
        // appended before the stack's new state is taken over. That is why open and close change
        // the stack first and flush afterwards. With "a", then "c" inside a b tag, the push cuts
        // "a" unstyled and the pop cuts "c" in bold.
        if (!_text.empty())
            _result.append(_attributes, _text);
        _attributes = _stack.cummulativeAttributes();
        _text.clear();
    }

    void open(const XMLReader& reader)
    {
        _stack.pushAttributes(attributesForCurrentTag(reader, _stack.cummulativeAttributes()));
        flush();
    }

    void close()
    {
        _stack.popAttributes();
        flush();
    }

    void text(const String& value) { _text += value; }

    const AttributedText& result() const { return _result; }

private:
    AttributedText _result;
    TextAttributesStack _stack;
    TextAttributes _attributes;
    String _text;
};

} // namespace

AttributedText plainToAttributedText(const String& text)
{
    // Nothing is parsed here, so a "<" stays in the text as it is.
    AttributedText result;
    result.append(TextAttributes(), text);
    return result;
}

AttributedText pangoParkupToAttributedText(const String& markup)
{
    // XML wants a single root element, while cue text may have bare text or several tags at the
    // top. The name "root" is not in validTags, so the wrapper opens no run.
    std::string document = "<root>" + markup.str() + "</root>";
    Poco::replaceInPlace(document, std::string("\r\n"), std::string("\n"));

    // Entities other than XML's own are not substituted: such markup is not well-formed and
    // takes the SubRip road below, as it would with substitution.
    XMLReader reader = XMLReader::readerForText(document, String(), XML_PARSE_NOENT);
    MarkupRuns runs;
    while (reader.read(false))
    {
        switch (reader.nodeType())
        {
        case XML_READER_TYPE_ELEMENT:
            // The reader reports no end for an empty element, so pushing one would leave its
            // attributes on the stack for the text that follows.
            if (isValidTag(reader.nodeName()) && !reader.isEmptyElement())
                runs.open(reader);
            break;
        case XML_READER_TYPE_END_ELEMENT:
            if (isValidTag(reader.nodeName()))
                runs.close();
            break;
        case XML_READER_TYPE_TEXT:
            runs.text(reader.nodeValue());
            break;
        default:
            break;
        }
    }
    // Text after the last tag has had no tag to cut it into a run.
    runs.flush();
    // Checked after the loop, because an error late in the text comes when runs are already built.
    // The fallback gets the markup as passed in, without the root wrapper.
    if (reader.holder().hasError())
        return parseSRTFormatting(markup);
    return runs.result();
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
