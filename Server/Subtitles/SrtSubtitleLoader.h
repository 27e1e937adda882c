// The SubRip loader: ".srt" files as one track of attributed-text cues.
// A stateless static object of the loader registry; any thread.
#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class SrtSubtitleLoader : public SubtitleLoader
{
public:
    Foundation::Pick<ReferenceList> analyzeFile(const Poco::Path& path) const override;
    bool canHandle(const SubtitleReference& reference) const override;
    Foundation::AutoPtr<SubtitleData> loadSubtitle(const SubtitleReference& reference,
                                                   const Foundation::String& encoding) const override;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
