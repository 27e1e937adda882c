// The SSA/ASS loader: ".ass" and ".ssa" files as one track of ASS events with the script
// header.
// A stateless static object of the loader registry; any thread.
#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class ASSSubtitleLoader : public SubtitleLoader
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
