// How the live topology builders load a subtitle file into cues. The subtitle library plugs
// its loader in at start-up (tests plug in their own); until one is installed, nothing loads
// and each attempt logs one warning. Any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <functional>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SubtitleFileLoader
{
    TAVR_DECLARE_LOGGING("transcoding.manager")

public:
    // The cues of the reference's file read with the given text encoding; empty when the file
    // cannot be found, read or parsed.
    typedef std::function<Foundation::AutoPtr<Subtitles::SubtitleData>(const Subtitles::SubtitleReference& reference,
                                                                       const Foundation::String& encoding)>
        Loader;

    static Foundation::AutoPtr<Subtitles::SubtitleData> load(const Subtitles::SubtitleReference& reference,
                                                             const Foundation::String& encoding);

    // An empty loader puts the default back.
    static void setLoader(Loader loader);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
