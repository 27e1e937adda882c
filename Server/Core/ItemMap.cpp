/*
 * Resolves published names to an item id and a user, held in one table, and tracks beside it
 * whether a client has asked for each name. Adding or removing a name changes the entries under
 * the lock and the mappings once it is released, while a lookup touches both with the lock held.
 */
#include "Server/Core/ItemMap.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

Foundation::SingletonHolder<ItemMap> holder;

} // namespace

ItemMap& ItemMap::instance()
{
    return *holder.get();
}

void ItemMap::releaseInstance()
{
    holder.freeInstance();
}

ItemMap::ItemMap()
{
}

ItemMap::~ItemMap()
{
}

void ItemMap::addItem(const Foundation::String& name, const Model::ItemId& itemId, const Foundation::String& userName,
                      const ItemMappings::Mapping& mapping)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        MapEntry entry;
        entry.itemId = itemId;
        entry.userName = userName;
        _entries[name] = entry;
    }
    // The entry is stored first, so the name can already be resolved by the time the mapping is
    // published.
    _mappings.addMapping(name, mapping);
}

void ItemMap::removeItem(const Foundation::String& name)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _entries.get().erase(name);
    }
    _mappings.removeMapping(name);
}

Model::ItemId ItemMap::getItemId(const Foundation::String& name, Foundation::String& userName)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _mappings.setActive(name, true);
    const auto it = _entries->find(name);
    if (it == _entries.end())
    {
        userName = Foundation::String();
        return Model::ItemId();
    }
    userName = it->second.userName;
    return it->second.itemId;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
