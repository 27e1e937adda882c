/*
 * Connects ASS and SSA files to the loader interface, with one MIME type linking the references
 * made for a path to the check that later accepts them for parsing.
 */
#include "Server/Subtitles/ASSSubtitleLoader.h"

#include "Server/Subtitles/SubtitleParsers.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// The same type that parseASS gives the data it returns.
const char* const MIME_TYPE = "application/x-ass";

} // namespace

Foundation::Pick<SubtitleLoader::ReferenceList> ASSSubtitleLoader::analyzeFile(const Poco::Path& path) const
{
    return fileReferences(path, {"ass", "ssa"}, MIME_TYPE);
}

bool ASSSubtitleLoader::canHandle(const SubtitleReference& reference) const
{
    return isFileOfType(reference, MIME_TYPE);
}

Foundation::AutoPtr<SubtitleData> ASSSubtitleLoader::loadSubtitle(const SubtitleReference& reference,
                                                                  const Foundation::String& encoding) const
{
    return sanitized(parseASS(subtitleText(reference, encoding)));
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
