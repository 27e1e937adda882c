/*
 * Finds the loader for a subtitle reference and holds the helpers that the formats share. load
 * walks the registered loaders in order and returns the first data that one of them gives. Among
 * the protected helpers, fileReferences stamps a MIME type on a reference and isFileOfType tests
 * for that same type; subtitleText turns the file into text and sanitized finishes the parsed
 * data. The only shared state is the registry, which getAllLoaders fills and copies under its
 * mutex.
 */
#include "Server/Subtitles/SubtitleLoader.h"

#include "Server/Subtitles/ASSSubtitleLoader.h"
#include "Server/Subtitles/CharsetDetector.h"
#include "Server/Subtitles/MicroDVDSubtitleLoader.h"
#include "Server/Subtitles/SMISubtitleLoader.h"
#include "Server/Subtitles/SrtSubtitleLoader.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// The UTF-8 form of U+FEFF. It is three bytes long, which the comparison and the cut in readText
// rely on.
const char* const BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The name under which this C library's converter knows an encoding that the settings offer
// under another one: it has no Mac Thai, whose letters are those of TIS-620.
Foundation::String converterName(const Foundation::String& encoding)
{
    // The comparison ignores ASCII case, so "MacThai" matches too; any other name passes through
    // as it is.
    if (encoding.toUpperCaseASCII() == "MACTHAI")
        return "TIS-620";
    return encoding;
}

} // namespace

Foundation::List<SubtitleLoader*> SubtitleLoader::_loaders;
Poco::Mutex SubtitleLoader::_loadersMutex;

Foundation::List<SubtitleLoader*> SubtitleLoader::getAllLoaders()
{
    // Held from the emptiness test until the list is copied for the caller, so two first calls at
    // once cannot both register and double the entries.
    Poco::Mutex::ScopedLock lock(_loadersMutex);
    if (_loaders.empty())
        registerDefaultLoaders();
    return _loaders;
}

void SubtitleLoader::registerDefaultLoaders()
{
    // Function-local statics are built on the first call and live until the program ends, so the
    // registry can keep plain pointers to them.
    static SrtSubtitleLoader srt;
    static MicroDVDSubtitleLoader microDVD;
    static ASSSubtitleLoader ass;
    static SMISubtitleLoader smi;
    // The order of these calls is the order in which load tries the formats.
    _loaders->push_back(&srt);
    _loaders->push_back(&microDVD);
    _loaders->push_back(&ass);
    _loaders->push_back(&smi);
}

Foundation::AutoPtr<SubtitleData> SubtitleLoader::load(const SubtitleReference& reference,
                                                       const Foundation::String& encoding)
{
    // The list is a copy, so the registry mutex is already free while files are read and parsed.
    for (SubtitleLoader* loader : getAllLoaders())
    {
        if (!loader->canHandle(reference))
            continue;
        // Null data does not end the search: the next loader that accepts the reference gets its
        // turn. An exception does end it.
        Foundation::AutoPtr<SubtitleData> data = loader->loadSubtitle(reference, encoding);
        if (data)
            return data;
    }
    return Foundation::AutoPtr<SubtitleData>();
}

bool SubtitleLoader::hasExtension(const Poco::Path& path, std::initializer_list<const char*> extensions)
{
    // Only the path's side is lower-cased, and Poco gives the extension without its dot:
    // "Film.SRT" is compared as "srt", so the wanted extensions must be written that way.
    const Foundation::String extension = Foundation::String(path.getExtension()).toLowerCase();
    for (const char* wanted : extensions)
        if (extension == wanted)
            return true;
    return false;
}

SubtitleReference SubtitleLoader::fileReference(const Poco::Path& path, const Foundation::String& mimeType)
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType(mimeType);
    reference.setPath(path.toString(Poco::Path::PATH_NATIVE));
    return reference;
}

Foundation::Pick<SubtitleLoader::ReferenceList> SubtitleLoader::fileReferences(
    const Poco::Path& path, std::initializer_list<const char*> extensions, const Foundation::String& mimeType)
{
    // The extension alone decides; the file is not opened here.
    ReferenceList references;
    if (hasExtension(path, extensions))
        references->push_back(fileReference(path, mimeType));
    return Foundation::Pick<ReferenceList>(references);
}

bool SubtitleLoader::isFileOfType(const SubtitleReference& reference, const Foundation::String& mimeType)
{
    return reference.type() == SubtitleReference::ExternalFile && reference.mimeType() == mimeType;
}

Foundation::String SubtitleLoader::readText(const Foundation::String& path, const Foundation::String& encoding,
                                            Poco::Int32 detectLimit, Poco::Int32 readLimit)
{
    // A given encoding skips detection altogether. Either name then goes through converterName, so
    // a detected name is mapped just like a given one.
    const Foundation::String name =
        encoding.empty() ? CharsetDetector::detectFileCharset(path.c_str(), detectLimit) : encoding;
    Foundation::String text = Foundation::String::fromFile(
        path, converterName(name),
        readLimit == -1 ? Foundation::String::npos : static_cast<Foundation::String::size_type>(readLimit));
    // UTF-16 and UTF-32 keep their byte-order mark as a character: it would hide the first
    // line (an ASS header's "[Script Info]") from the parsers.
    if (text.str().compare(0, 3, BYTE_ORDER_MARK) == 0)
        text = text.substr(3);
    return text;
}

Foundation::String SubtitleLoader::subtitleText(const SubtitleReference& reference, const Foundation::String& encoding)
{
    return readText(reference.path(), encoding, -1, READ_LIMIT);
}

Foundation::AutoPtr<SubtitleData> SubtitleLoader::sanitized(Foundation::AutoPtr<SubtitleData> data)
{
    // The data must not be null, as it is used without a test. It is changed in place and the same
    // object is handed back.
    data->sanitize();
    return data;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
