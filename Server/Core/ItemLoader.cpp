#include "Server/Core/ItemLoader.h"

#include "Server/Foundation/Vector.h"

#include <mutex>

namespace Vantrell {
namespace Halvern {

using Foundation::AutoPtr;

namespace {

typedef Foundation::Vector<AutoPtr<ItemLoader>> LoaderList;

std::mutex& loadersMutex()
{
    static std::mutex mutex; // guards loaders()
    return mutex;
}

LoaderList& loaders()
{
    static LoaderList list;
    return list;
}

// A copy, so that loaders are asked without the registry's lock.
LoaderList snapshot()
{
    std::lock_guard<std::mutex> lock(loadersMutex());
    return loaders();
}

} // namespace

void ItemLoader::registerLoader(const AutoPtr<ItemLoader>& loader)
{
    std::lock_guard<std::mutex> lock(loadersMutex());
    if (loader && !loaders().contains(loader))
        loaders().pushBack(loader);
}

void ItemLoader::unregisterLoader(const AutoPtr<ItemLoader>& loader)
{
    std::lock_guard<std::mutex> lock(loadersMutex());
    loaders().erase(loader);
}

AutoPtr<ItemLoader> ItemLoader::loaderForId(const Model::ItemId& itemId)
{
    for (const AutoPtr<ItemLoader>& loader : snapshot())
    {
        if (loader->canHandle(itemId))
            return loader;
    }
    return AutoPtr<ItemLoader>();
}

Foundation::String ItemLoader::pathForId(const Model::ItemId& itemId)
{
    const AutoPtr<ItemLoader> loader = loaderForId(itemId);
    return loader ? loader->itemPath(itemId) : Foundation::String();
}

bool ItemLoader::checkAccess(const Model::ItemId&, const Foundation::String&) const
{
    return true;
}

} // namespace Halvern
} // namespace Vantrell
