/*
 * Offers a ".sub" file as a subtitle track when the start of its text yields a MicroDVD cue, and
 * parses the whole text into cues once that track is loaded. The MIME type written into the
 * reference at analysis is what canHandle checks later.
 */
#include "Server/Subtitles/MicroDVDSubtitleLoader.h"

#include "Server/Subtitles/SubtitleParsers.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

const char* const MIME_TYPE = "application/x-micro-dvd-sub";
// How much of a ".sub" file is looked at to tell MicroDVD text from other kinds.
const Poco::Int32 SNIFF_LIMIT = 65536;
// The parser stops at this many cues; analyzeFile needs just one to accept the file.
const Poco::Int32 SNIFF_CUES = 3;

} // namespace

Foundation::Pick<SubtitleLoader::ReferenceList> MicroDVDSubtitleLoader::analyzeFile(const Poco::Path& path) const
{
    ReferenceList references;
    if (hasExtension(path, {"sub"}))
    {
        const Foundation::String native = path.toString(Poco::Path::PATH_NATIVE);
        Foundation::AutoPtr<SubtitleData> sample =
            parseMicroDVD(readText(native, Foundation::String(), SNIFF_LIMIT, SNIFF_LIMIT), SNIFF_CUES);
        if (!sample->cues().empty())
            references->push_back(fileReference(path, MIME_TYPE));
    }
    return Foundation::Pick<ReferenceList>(references);
}

bool MicroDVDSubtitleLoader::canHandle(const SubtitleReference& reference) const
{
    return isFileOfType(reference, MIME_TYPE);
}

Foundation::AutoPtr<SubtitleData> MicroDVDSubtitleLoader::loadSubtitle(const SubtitleReference& reference,
                                                                       const Foundation::String& encoding) const
{
    // A limit of -1 puts no bound on the number of cues.
    return sanitized(parseMicroDVD(subtitleText(reference, encoding), -1));
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
