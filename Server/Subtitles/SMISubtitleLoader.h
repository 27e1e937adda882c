// The SAMI loader (".smi", ".sami"): one track per class of the file's P elements, its
// language taken from the file's style sheet; a track loads as attributed-text cues.
// A stateless static object of the loader registry; any thread.
#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class SMISubtitleLoader : public SubtitleLoader
{
public:
    Foundation::Pick<ReferenceList> analyzeFile(const Poco::Path& path) const override;
    bool canHandle(const SubtitleReference& reference) const override;
    Foundation::AutoPtr<SubtitleData> loadSubtitle(const SubtitleReference& reference,
                                                   const Foundation::String& encoding) const override;

private:
    friend class SMILoader; // reads its files like the other loaders
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
