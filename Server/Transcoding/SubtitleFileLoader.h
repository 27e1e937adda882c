// How the live topology builders load a subtitle file into cues: through the subtitle
// loaders, unless a test installs a loader of its own. A file that does not parse is
// warned about and left out, so that the session plays without it. Any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <functional>
#include <string>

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

    // An empty loader puts the subtitle loaders back.
    static void setLoader(Loader loader);

private:
    // Warns that the file is left out; no data.
    static Foundation::AutoPtr<Subtitles::SubtitleData> unreadable(const Subtitles::SubtitleReference& reference,
                                                                   const std::string& reason);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
