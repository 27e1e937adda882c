/*
 * Keeps one process-wide list of loaders behind a mutex and answers lookups from copies of it.
 * Registration and removal change the list under the lock; a lookup by identifier copies the list,
 * then asks the loaders in turn without the lock. The setting and result keys are defined here as
 * well.
 */
#include "Server/Core/ItemLoader.h"

#include <mutex>

namespace Vantrell {
namespace Halvern {

namespace {

const Foundation::String ERROR_MESSAGE("ErrorMessage");
const Foundation::String CHILDREN_TAG("ChildrenTag");
const Foundation::String CHILDREN_NOT_MODIFIED("ChildrenNotModified");
const Foundation::String ITEM_DETAILS_LOAD_POLICY("ItemDetailsLoadPolicy");
const Foundation::String LOAD_CHILDREN("LoadChildren");
const Foundation::String CHILDREN_DETAILS_LOAD_POLICY("ChildrenDetailsLoadPolicy");
const Foundation::String MAX_IMAGE_WIDTH("MaxImageWidth");
const Foundation::String IMAGE_COMPRESSION_QUALITY("ImageCompressionQuality");

typedef Foundation::List<ItemLoader::Ptr> LoaderList;

std::mutex& registryMutex()
{
    static std::mutex mutex; // guards registry()
    return mutex;
}

LoaderList& registry()
{
    // Built on first use, so a loader may be registered from another file's static initialiser;
    // the caller must hold registryMutex().
    static LoaderList list;
    return list;
}

} // namespace

const Foundation::String& ItemLoader::PROP_ERROR_MESSAGE = ERROR_MESSAGE;
const Foundation::String& ItemLoader::PROP_CHILDREN_TAG = CHILDREN_TAG;
const Foundation::String& ItemLoader::PROP_CHILDREN_NOT_MODIFIED = CHILDREN_NOT_MODIFIED;
const Foundation::String& ItemLoader::PROP_ITEM_DETAILS_LOAD_POLICY = ITEM_DETAILS_LOAD_POLICY;
const Foundation::String& ItemLoader::PROP_LOAD_CHILDREN = LOAD_CHILDREN;
const Foundation::String& ItemLoader::PROP_CHILDREN_DETAILS_LOAD_POLICY = CHILDREN_DETAILS_LOAD_POLICY;
const Foundation::String& ItemLoader::PROP_MAX_IMAGE_WIDTH = MAX_IMAGE_WIDTH;
const Foundation::String& ItemLoader::PROP_IMAGE_COMPRESSION_QUALITY = IMAGE_COMPRESSION_QUALITY;

bool ItemLoader::LoadSettings::hasFlag(const Foundation::String& key) const
{
    // A missing key reads as the empty value; testing the type first means boolean() is asked only
    // of a bool.
    const Model::Value& value = properties.get(key, Model::Value::emptyValue());
    return value.type() == Model::Value::eTypeBool && value.boolean();
}

void ItemLoader::registerLoader(const Ptr& loader)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    if (loader && !registry().contains(loader))
        registry()->push_back(loader);
}

void ItemLoader::unregisterLoader(const Ptr& loader)
{
    // Copies handed out earlier by loaders() still hold the loader, so calls on it can go on after
    // this returns.
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()->remove(loader);
}

Foundation::List<ItemLoader::Ptr> ItemLoader::loaders()
{
    // A copy, so that loaders are asked without the registry's lock.
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry();
}

ItemLoader::Ptr ItemLoader::loaderForId(const Model::ItemId& itemId)
{
    for (const Ptr& loader : loaders())
    {
        // The lock is free here, so canHandle may itself use the registry. The loop's copy keeps
        // each loader alive even if it is unregistered meanwhile.
        if (loader->canHandle(itemId))
            return loader;
    }
    return Ptr();
}

Foundation::String ItemLoader::pathForId(const Model::ItemId& itemId)
{
    const Ptr loader = loaderForId(itemId);
    return loader ? loader->itemPath(itemId) : Foundation::String();
}

bool ItemLoader::checkAccess(const Model::ItemId&, const Foundation::String&) const
{
    return true;
}

} // namespace Halvern
} // namespace Vantrell
