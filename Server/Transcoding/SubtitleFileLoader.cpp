#include "Server/Transcoding/SubtitleFileLoader.h"

#include <mutex>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

std::mutex loaderMutex; // guards installed
SubtitleFileLoader::Loader installed;

} // namespace

Foundation::AutoPtr<Subtitles::SubtitleData> SubtitleFileLoader::load(const Subtitles::SubtitleReference& reference,
                                                                      const Foundation::String& encoding)
{
    Loader loader;
    {
        std::lock_guard<std::mutex> lock(loaderMutex);
        loader = installed;
    }
    if (!loader)
    {
        TAVR_STATIC_WARNING("No subtitle loader is installed; subtitle file %s is not shown", reference.path().c_str());
        return Foundation::AutoPtr<Subtitles::SubtitleData>();
    }
    return loader(reference, encoding);
}

void SubtitleFileLoader::setLoader(Loader loader)
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    installed = std::move(loader);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
