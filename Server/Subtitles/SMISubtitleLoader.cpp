/*
 * Finds the language tracks in a SAMI file and turns one of them into timed cues. Both jobs run
 * the same SMILoader parse: libxml2's HTML parser calls back for tags and text, a SYNC opens a cue
 * time, the paragraphs in it gather styled runs, and the next SYNC or the SYNC end closes the cue.
 * analyzeFile uses the classes met and the languages that the style sheet gives them, and stores
 * the class in the reference. loadSubtitle must select that class before parsing, because
 * paragraphs are filtered as they arrive.
 */
#include "Server/Subtitles/SMISubtitleLoader.h"

#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/StyleSheet.h"
#include "Server/Subtitles/TextAttributesStack.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

const char* const MIME_TYPE = "application/x-smi";

Foundation::String removeAll(Foundation::String text, const char* what)
{
    const std::string needle(what);
    std::string& bytes = text.str();
    for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at))
        bytes.erase(at, needle.size());
    return text;
}

// The milliseconds of a SYNC start, -1 unless the whole text is a decimal number: "x" or
// "12ms" must not open a cue at some other time.
int syncStartOf(const Foundation::String& value)
{
    const std::string text = value.trim().str();
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            ++digits;
        else if (!(i == 0 && (c == '-' || c == '+')) && c != ',')
            return -1;
    }
    // A lone sign or comma has no digit and gives -1. A value such as "-5" passes the character
    // check, but startElement refuses it, as it wants 0 or more.
    return digits ? value.toInt(-1) : -1;
}

} // namespace

// The state of one parse of one SAMI file.
class SMILoader
{
public:
    struct LanguageEntry
    {
        Foundation::String className; // lower case
        Foundation::String languageCode;
        Foundation::String languageName;
    };

    // readStyles: whether the STYLE element is read for the classes' languages.
    explicit SMILoader(bool readStyles) : _readStyles(readStyles) {}
    ~SMILoader();

    void parse(const Foundation::String& path, const Foundation::String& charset);

    // One entry per class of the P elements, in ascending byte order.
    Foundation::Pick<Foundation::List<LanguageEntry>> getLanguages() const;

    // The cues in document order, each with one reference that the caller takes over.
    Foundation::List<GstBuffer*> takeBuffers()
    {
        // The swap empties the member, so the destructor does not unref cues that now belong to
        // the caller. Cues nobody takes, as in analyzeFile, are released there.
        Foundation::List<GstBuffer*> buffers;
        buffers.swap(_buffers);
        return buffers;
    }

    void selectClass(const Foundation::String& className) { _selectedClass = className; }

private:
    void startElement(const Foundation::String& name, const Foundation::Map<Foundation::String, Foundation::String>& attributes);
    void endElement(const Foundation::String& name);
    void characters(const Foundation::String& text);
    void finishRun();
    void finishParagraph();
    void finishSync();
    void parseStylesheet(const StyleSheet& sheet);
    void pushAttributes(const TextAttributes& attributes);
    void popAttribute(int mask);
    static Foundation::String getStringValue(StyleSheet::Property property);

    static void _startElement(void* userData, const xmlChar* name, const xmlChar** attributes);
    static void _endElement(void* userData, const xmlChar* name);
    static void _characters(void* userData, const xmlChar* bytes, int length);
    static htmlSAXHandler makeSaxHandler();

    SMILoader(const SMILoader&) = delete;
    SMILoader& operator=(const SMILoader&) = delete;

    bool _readStyles;
    bool _inStyle = false;
    Foundation::String _selectedClass; // empty: every paragraph
    // Decided anew at each P: true when a SYNC is open and the class fits. Text and style tags are
    // taken in only while it is true.
    bool _collecting = false;
    AttributedText _cueText;
    // Text since the last change of style, with the attributes it is shown in; finishRun moves it
    // to _cueText.
    AttributedText::Run _currentRun;
    TextAttributesStack _attributesStack;
    Poco::Int64 _syncStart = -1; // nanoseconds; -1: no SYNC open
    Foundation::List<GstBuffer*> _buffers;
    Foundation::Map<Foundation::String, LanguageEntry> _languageEntries;
    Foundation::Set<Foundation::String> _classes;
};

SMILoader::~SMILoader()
{
    for (GstBuffer* buffer : _buffers)
        gst_buffer_unref(buffer);
}

htmlSAXHandler SMILoader::makeSaxHandler()
{
    // The callbacks not named here stay null. Without a cdataBlock callback, libxml2 hands the
    // content of STYLE to the characters callback as well.
    htmlSAXHandler handler = {};
    handler.startElement = &SMILoader::_startElement;
    handler.endElement = &SMILoader::_endElement;
    handler.characters = &SMILoader::_characters;
    return handler;
}

void SMILoader::parse(const Foundation::String& path, const Foundation::String& charset)
{
    static htmlSAXHandler saxHandler = makeSaxHandler();

    const Foundation::String text = SMISubtitleLoader::readText(path, charset, -1, -1);
    htmlParserCtxtPtr context = htmlCreatePushParserCtxt(&saxHandler, this, "", 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!context)
        return;
    // The text is UTF-8 already: a charset meta in the document must not switch the decoding.
    htmlCtxtUseOptions(context, HTML_PARSE_IGNORE_ENC);
    // The whole text goes in as one chunk, and the final 1 marks it as the last, so the callbacks
    // have all run before the context is freed.
    htmlParseChunk(context, text.c_str(), static_cast<int>(text.size()), 1);
    htmlFreeParserCtxt(context);
    // libxml2 keeps its last error per thread; one from this file must not be taken for the error
    // of later work on the thread.
    xmlResetLastError();
}

void SMILoader::_startElement(void* userData, const xmlChar* name, const xmlChar** attributes)
{
    // libxml2 passes names and values in turn, ended by a null name, and a null array for a tag
    // without attributes. Lower-case keys let "class" and "start" be found however the file spells
    // them.
    Foundation::Map<Foundation::String, Foundation::String> map;
    // Every attribute, also those after one written without a value (which has none here).
    for (int i = 0; attributes && attributes[i]; i += 2)
    {
        const Foundation::String key = Foundation::String(reinterpret_cast<const char*>(attributes[i])).toLowerCase();
        const xmlChar* value = attributes[i + 1];
        (*map)[key] = value ? Foundation::String(reinterpret_cast<const char*>(value)) : Foundation::String();
    }
    static_cast<SMILoader*>(userData)->startElement(
        Foundation::String(reinterpret_cast<const char*>(name)).toLowerCase(), map);
}

void SMILoader::_endElement(void* userData, const xmlChar* name)
{
    static_cast<SMILoader*>(userData)->endElement(reinterpret_cast<const char*>(name));
}

void SMILoader::_characters(void* userData, const xmlChar* bytes, int length)
{
    static_cast<SMILoader*>(userData)->characters(
        Foundation::String(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

void SMILoader::startElement(const Foundation::String& name,
                             const Foundation::Map<Foundation::String, Foundation::String>& attributes)
{
    if (name == "style" && _readStyles)
        _inStyle = true;

    if (name == "p")
    {
        Foundation::String paragraphClass;
        auto found = attributes->find("class");
        if (found != attributes->end() && !found->second.empty())
        {
            paragraphClass = found->second.toLowerCase();
            _classes->insert(paragraphClass);
        }
        // A paragraph outside a timed SYNC has no time to be shown at, so it is skipped. The same
        // happens to paragraphs after a SYNC whose start was refused.
        if (_syncStart == -1)
            _collecting = false;
        else
        {
            // Once a class is selected, a P without one does not match, since its paragraphClass
            // is empty.
            _collecting = _selectedClass.empty() || paragraphClass == _selectedClass;
            if (_collecting && (!_currentRun.text.empty() || !_cueText.empty()))
            {
                // A further wanted paragraph in the same SYNC starts a new line of the same cue:
                // "A" and "B" become "A", a line feed, "B".
                _currentRun.text += "\n";
                finishParagraph();
            }
        }
    }

    if (name == "sync")
    {
        // Closes the previous cue while _syncStart still holds its time, and leaves it at -1 in
        // case the new start is refused.
        finishSync();
        auto found = attributes->find("start");
        if (found != attributes->end())
        {
            const int start = syncStartOf(found->second);
            // Milliseconds become nanoseconds: 1500 gives 1500000000. The cast comes before the
            // product, which would overflow a 32-bit int from 2148 ms on.
            if (start >= 0)
                _syncStart = static_cast<Poco::Int64>(start) * 1000000;
        }
    }

    if (!_collecting)
        return;
    TextAttributes attributesOfTag;
    if (name == "b")
        attributesOfTag.setFontWeight(700);
    else if (name == "i")
        attributesOfTag.setFontStyle(2);
    else if (name == "u")
        attributesOfTag.setUnderline(1);
    else if (name == "s")
        attributesOfTag.setStrikeThrough(true);
    else
    {
        if (name == "br")
            _currentRun.text += "\n";
        return;
    }
    pushAttributes(attributesOfTag);
}

void SMILoader::pushAttributes(const TextAttributes& attributes)
{
    // The text so far keeps its old style, so its run is closed first. finishRun may replace
    // _currentRun, hence the new attributes are set after it.
    finishRun();
    _attributesStack.pushAttributes(attributes);
    _currentRun.attributes = _attributesStack.cummulativeAttributes();
}

void SMILoader::endElement(const Foundation::String& name)
{
    const Foundation::String lower = name.toLowerCase();
    if (lower == "style")
        _inStyle = false;
    if (name == "sync")
        finishSync();
    if (!_collecting)
        return;
    if (name == "p")
    {
        finishParagraph();
        _collecting = false;
    }
    else if (name == "b")
        popAttribute(TextAttributes::FONT_WEIGHT);
    else if (name == "i")
        popAttribute(TextAttributes::FONT_STYLE);
    else if (name == "u")
        popAttribute(TextAttributes::UNDERLINE);
    else if (name == "s")
        popAttribute(TextAttributes::STRIKE_THROUGH);
}

void SMILoader::popAttribute(int mask)
{
    // Removal goes by kind of attribute, not by place in the stack, so end tags need not mirror
    // the order of the start tags.
    _attributesStack.removeAttributes(mask);
    finishRun();
    _currentRun.attributes = _attributesStack.cummulativeAttributes();
}

void SMILoader::characters(const Foundation::String& text)
{
    if (_inStyle)
    {
        // HTML comment marks around the rules, and a generator's note, are not style rules and are
        // cut out before the sheet is parsed.
        Foundation::String sheetText = removeAll(text, "<!--");
        sheetText = removeAll(sheetText, "-->");
        sheetText = removeAll(sheetText, "Generated by KMPlayer");
        StyleSheet sheet;
        sheet.parse(sheetText);
        parseStylesheet(sheet);
    }
    if (_collecting)
    {
        std::string bytes;
        bytes.reserve(text.size());
        for (char c : text.str())
        {
            // Line ends in the source are not line breaks of the cue; those come from BR and from
            // a further paragraph. The result is appended, as the parser may deliver one text in
            // several calls.
            if (c == '\n' || c == '\r')
                continue;
            bytes += c == '\t' ? ' ' : c;
        }
        _currentRun.text += bytes;
    }
}

void SMILoader::finishRun()
{
    // An empty run is left as it is, attributes included, so that a style just set still applies
    // to the text that follows.
    if (_currentRun.text.empty())
        return;
    _cueText.append(_currentRun);
    _currentRun = AttributedText::Run();
}

void SMILoader::finishParagraph()
{
    finishRun();
    // Drops the styles of tags that had no end tag in this paragraph.
    _attributesStack = TextAttributesStack();
}

void SMILoader::finishSync()
{
    static const char nbsp[] = "\xC2\xA0";

    // A SYNC end and the next SYNC start both lead here; the second call finds -1 and makes no
    // second cue.
    if (_syncStart == -1)
        return;
    finishParagraph();
    GstBuffer* cue = nullptr;
    // A lone run of nothing but blanks still makes a cue, an empty buffer, so the moment at which
    // the screen goes blank is kept. A SYNC that gathered no text makes none. The test strips a
    // separate string, so cues with real text keep their no-break spaces.
    if (_cueText.size() == 1)
    {
        Foundation::String text = _cueText.begin()->text.trim();
        text = removeAll(text, nbsp);
        // The form with the semicolon goes first; the other way round a ";" would stay behind and
        // the text would not count as empty.
        text = removeAll(text, "&nbsp;");
        text = removeAll(text, "&nbsp");
        if (text.empty())
            cue = gst_buffer_new();
    }
    if (!cue && !_cueText.empty())
        cue = attributedTextToBuffer(_cueText);
    if (cue)
    {
        GST_BUFFER_PTS(cue) = static_cast<GstClockTime>(_syncStart);
        _buffers->push_back(cue);
    }
    _syncStart = -1;
    _cueText = AttributedText();
}

void SMILoader::parseStylesheet(const StyleSheet& sheet)
{
    for (const StyleSheet::RuleSet& ruleSet : sheet.ruleSets)
    {
        // The class of the last selector that names one.
        Foundation::String className;
        for (const StyleSheet::Selector& selector : ruleSet.selectors)
        {
            for (const StyleSheet::SelectorSegment& segment : selector.segments)
            {
                if (!segment.classes.empty())
                {
                    // The first segment with a class settles this selector, but the break leaves
                    // only the inner loop, so a later selector may replace it: ".a, .b" is filed
                    // under "b".
                    className = segment.classes[0];
                    break;
                }
            }
        }
        if (className.empty())
            continue;

        LanguageEntry entry;
        entry.className = className.toLowerCase();
        for (const StyleSheet::Property& property : ruleSet.properties)
        {
            const Foundation::String propertyName = property.name.toLowerCase();
            if (propertyName == "name")
                entry.languageName = getStringValue(property);
            else if (propertyName == "lang")
                entry.languageCode = getStringValue(property);

            // Done after each property, so the name and the language may come in either order.
            // "en-US" is cut to "en"; a known code clears the name, while an unknown one becomes
            // the name if there is none and is then cleared. An entry thus never holds both.
            const Foundation::String::size_type dash = entry.languageCode.find('-');
            if (dash != Foundation::String::npos)
                entry.languageCode = entry.languageCode.substr(0, dash);
            if (Language::forCode(entry.languageCode).isUnknown())
            {
                if (entry.languageName.empty())
                    entry.languageName = entry.languageCode;
                entry.languageCode.clear();
            }
            else
                entry.languageName.clear();
        }
        (*_languageEntries)[entry.className] = entry;
    }
}

Foundation::String SMILoader::getStringValue(StyleSheet::Property property)
{
    if (property.values.empty() || property.values[0].type != StyleSheet::Value::TypeString)
        return Foundation::String();
    return property.values[0].text;
}

Foundation::Pick<Foundation::List<SMILoader::LanguageEntry>> SMILoader::getLanguages() const
{
    Foundation::List<LanguageEntry> entries;
    for (const Foundation::String& className : _classes)
    {
        auto found = _languageEntries->find(className);
        // A class without a rule in the sheet is named by itself in capitals, "encc" as "ENCC". A
        // class that only the sheet mentions is not listed.
        if (found != _languageEntries->end())
            entries->push_back(found->second);
        else
            entries->push_back(LanguageEntry{className, Foundation::String(), className.toUpperCase()});
    }
    return Foundation::Pick<Foundation::List<LanguageEntry>>(entries);
}

Foundation::Pick<SubtitleLoader::ReferenceList> SMISubtitleLoader::analyzeFile(const Poco::Path& path) const
{
    ReferenceList references;
    if (!hasExtension(path, {"smi", "sami"}))
        return Foundation::Pick<ReferenceList>(references);

    const Foundation::String pathText = path.toString(Poco::Path::PATH_NATIVE);
    SMILoader loader(true);
    loader.parse(pathText, Foundation::String());
    Foundation::List<SMILoader::LanguageEntry> entries = loader.getLanguages();
    // When no P names a class, one blank entry stands for the whole file. Its reference gets no
    // "class" property, so loadSubtitle selects nothing and paragraphs are not filtered by class.
    if (entries.empty())
        entries->push_back(SMILoader::LanguageEntry());
    for (const SMILoader::LanguageEntry& entry : entries)
    {
        SubtitleReference reference = fileReference(path, MIME_TYPE);
        reference.setLanguageCode(entry.languageCode);
        reference.setLanguageName(entry.languageName);
        if (!entry.className.empty())
            (*reference.loaderProperties())["class"] = entry.className;
        references->push_back(reference);
    }
    return Foundation::Pick<ReferenceList>(references);
}

bool SMISubtitleLoader::canHandle(const SubtitleReference& reference) const
{
    return isFileOfType(reference, MIME_TYPE);
}

Foundation::AutoPtr<SubtitleData> SMISubtitleLoader::loadSubtitle(const SubtitleReference& reference,
                                                                  const Foundation::String& encoding) const
{
    SMILoader loader(false);
    auto found = reference.loaderProperties()->find("class");
    if (found != reference.loaderProperties()->end())
        loader.selectClass(found->second);
    loader.parse(reference.path(), encoding);

    Foundation::AutoPtr<SubtitleData> data(
        new SubtitleData("application/x-attributed-text", nullptr, SubtitleData::Nanoseconds));
    for (GstBuffer* buffer : loader.takeBuffers())
        data->cues()->push_back(buffer);
    return sanitized(data);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
