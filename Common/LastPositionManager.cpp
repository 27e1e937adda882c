/*
 * Keeps the one store in a function-local static and returns it as the interface, so callers need
 * no database headers.
 */
#include "Common/LastPositionManager.h"

#include "Common/LastPositionManagerImpl.h"
#include "Server/Foundation/SingletonHolder.h"

namespace Vantrell {
namespace Pelloro {

LastPositionManager* LastPositionManager::instance()
{
    static Foundation::SingletonHolder<LastPositionManagerImpl> holder;
    return holder.get();
}

} // namespace Pelloro
} // namespace Vantrell
