// The MicroDVD loader: ".sub" files that hold MicroDVD lines, as one track of attributed-text
// cues in frames (image-based ".sub" files are left alone).
// A stateless static object of the loader registry; any thread.
#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class MicroDVDSubtitleLoader : public SubtitleLoader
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
