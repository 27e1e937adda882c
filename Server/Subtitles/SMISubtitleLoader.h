// The registry's place for SAMI files (".smi", ".sami"). It recognises no file yet: reading
// SAMI needs the style-sheet parser, which this library does not have yet.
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
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
