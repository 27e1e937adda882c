/*
 * Turns a subtitle reference into cues through one entry point, load(). It uses the installed
 * loader if there is one, else the subtitle loaders, whose exceptions become a warning and an
 * empty pointer. The installed loader is shared by all threads under loaderMutex.
 */
#include "Server/Transcoding/SubtitleFileLoader.h"

#include "Server/Subtitles/SubtitleLoader.h"

#include <Poco/Exception.h>

#include <mutex>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

std::mutex loaderMutex; // guards installed
SubtitleFileLoader::Loader installed;

} // namespace

Foundation::AutoPtr<Subtitles::SubtitleData> SubtitleFileLoader::unreadable(const Subtitles::SubtitleReference& reference,
                                                                            const std::string& reason)
{
    TAVR_STATIC_WARNING("Subtitle file %s could not be read (%s); it is not shown", reference.path().c_str(),
                        reason.c_str());
    return Foundation::AutoPtr<Subtitles::SubtitleData>();
}

Foundation::AutoPtr<Subtitles::SubtitleData> SubtitleFileLoader::load(const Subtitles::SubtitleReference& reference,
                                                                      const Foundation::String& encoding)
{
    Loader loader;
    {
        // Copied under the lock but called after it, so a slow loader holds up no other thread and
        // setLoader() can replace it meanwhile.
        std::lock_guard<std::mutex> lock(loaderMutex);
        loader = installed;
    }
    // Called outside the try block: what an installed loader throws reaches the caller.
    if (loader)
        return loader(reference, encoding);
    try
    {
        return Subtitles::SubtitleLoader::load(reference, encoding);
    }
    catch (const Poco::Exception& error)
    {
        // A parser met text that is not UTF-8: an encoding the user chose that does not fit.
        return unreadable(reference, error.displayText());
    }
    catch (const std::exception& error)
    {
        // Poco::Exception derives from std::exception, so its handler has to come first; otherwise
        // this one would take its errors and lose the fuller displayText().
        return unreadable(reference, error.what());
    }
}

void SubtitleFileLoader::setLoader(Loader loader)
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    installed = std::move(loader);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
