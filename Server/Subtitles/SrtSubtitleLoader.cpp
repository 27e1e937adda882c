#include "Server/Subtitles/SrtSubtitleLoader.h"

#include "Server/Subtitles/SubtitleParsers.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

const char* const MIME_TYPE = "application/x-srt";

} // namespace

Foundation::Pick<SubtitleLoader::ReferenceList> SrtSubtitleLoader::analyzeFile(const Poco::Path& path) const
{
    ReferenceList references;
    if (hasExtension(path, {"srt"}))
        references->push_back(fileReference(path, MIME_TYPE));
    return Foundation::Pick<ReferenceList>(references);
}

bool SrtSubtitleLoader::canHandle(const SubtitleReference& reference) const
{
    return isFileOfType(reference, MIME_TYPE);
}

Foundation::AutoPtr<SubtitleData> SrtSubtitleLoader::loadSubtitle(const SubtitleReference& reference,
                                                                  const Foundation::String& encoding) const
{
    Foundation::AutoPtr<SubtitleData> data = parseSRT(readText(reference.path(), encoding, -1, READ_LIMIT));
    data->sanitize();
    return data;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
