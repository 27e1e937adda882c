#include "Server/Transcoding/TranscodingPreferencesHolder.h"

#include "Server/Core/PathManager.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

const char* const TranscodingPreferencesHolder::FILE_NAME = "Transcoding.prefs";

namespace {

Foundation::SingletonHolder<TranscodingPreferencesHolder> holder;

} // namespace

TranscodingPreferencesHolder::TranscodingPreferencesHolder(const Foundation::String& path)
    : preferences(path)
{
}

// The folder is made at once: on a first run it does not exist yet, and the first save would
// fail without it.
TranscodingPreferencesHolder::TranscodingPreferencesHolder()
    : preferences(PathManager::instance().getPath(PathManager::ApplicationSupportPath, FILE_NAME, true))
{
}

TranscodingPreferencesHolder& TranscodingPreferencesHolder::instance()
{
    return *holder.get();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
