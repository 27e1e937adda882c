/*
 * Backs both abstract interfaces, TranscodingService and TranscodingManager, with one
 * TranscodingManagerImpl, so whichever instance() a caller uses, it reaches the same object.
 */
#include "Server/Transcoding/TranscodingService.h"

#include "Server/Transcoding/TranscodingManagerImpl.h"

#include <Poco/SingletonHolder.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

const Foundation::String TranscodingService::InitRequest::PROFILE_PASSTHROUGH = "passthrough";
const Foundation::String TranscodingService::InitRequest::PROFILE_CELLULAR = "32";

namespace {

TranscodingManagerImpl& theManager()
{
    // The holder makes the manager under its own lock on the first get() and deletes it when
    // static objects are destroyed.
    static Poco::SingletonHolder<TranscodingManagerImpl> holder;
    return *holder.get();
}

} // namespace

TranscodingService::~TranscodingService() = default;

TranscodingService& TranscodingService::instance()
{
    return theManager();
}

TranscodingManager::~TranscodingManager() = default;

TranscodingManager& TranscodingManager::instance()
{
    return theManager();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
