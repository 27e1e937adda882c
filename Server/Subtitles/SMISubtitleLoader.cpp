#include "Server/Subtitles/SMISubtitleLoader.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

Foundation::Pick<SubtitleLoader::ReferenceList> SMISubtitleLoader::analyzeFile(const Poco::Path&) const
{
    ReferenceList references;
    return Foundation::Pick<ReferenceList>(references);
}

bool SMISubtitleLoader::canHandle(const SubtitleReference&) const
{
    return false;
}

Foundation::AutoPtr<SubtitleData> SMISubtitleLoader::loadSubtitle(const SubtitleReference&,
                                                                  const Foundation::String&) const
{
    return Foundation::AutoPtr<SubtitleData>();
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
