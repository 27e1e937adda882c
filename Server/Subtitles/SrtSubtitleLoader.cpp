/*
 * Finds ".srt" files, recognises references to them by MIME type, and loads one by reading its
 * text in the given encoding, parsing that into cues and passing the result through sanitized().
 */
#include "Server/Subtitles/SrtSubtitleLoader.h"

#include "Server/Subtitles/SubtitleParsers.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// Shared so that analyzeFile() and canHandle() cannot drift apart on the type.
const char* const MIME_TYPE = "application/x-srt";

} // namespace

Foundation::Pick<SubtitleLoader::ReferenceList> SrtSubtitleLoader::analyzeFile(const Poco::Path& path) const
{
    return fileReferences(path, {"srt"}, MIME_TYPE);
}

bool SrtSubtitleLoader::canHandle(const SubtitleReference& reference) const
{
    return isFileOfType(reference, MIME_TYPE);
}

Foundation::AutoPtr<SubtitleData> SrtSubtitleLoader::loadSubtitle(const SubtitleReference& reference,
                                                                  const Foundation::String& encoding) const
{
    return sanitized(parseSRT(subtitleText(reference, encoding)));
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
