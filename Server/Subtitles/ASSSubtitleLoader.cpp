#include "Server/Subtitles/ASSSubtitleLoader.h"

#include "Server/Subtitles/SubtitleParsers.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

const char* const MIME_TYPE = "application/x-ass";

} // namespace

Foundation::Pick<SubtitleLoader::ReferenceList> ASSSubtitleLoader::analyzeFile(const Poco::Path& path) const
{
    ReferenceList references;
    if (hasExtension(path, {"ass", "ssa"}))
        references->push_back(fileReference(path, MIME_TYPE));
    return Foundation::Pick<ReferenceList>(references);
}

bool ASSSubtitleLoader::canHandle(const SubtitleReference& reference) const
{
    return isFileOfType(reference, MIME_TYPE);
}

Foundation::AutoPtr<SubtitleData> ASSSubtitleLoader::loadSubtitle(const SubtitleReference& reference,
                                                                  const Foundation::String& encoding) const
{
    Foundation::AutoPtr<SubtitleData> data = parseASS(readText(reference.path(), encoding, -1, READ_LIMIT));
    data->sanitize();
    return data;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
