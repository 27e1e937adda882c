// The names under which a host publishes items for the direct item stream: a request may ask
// for "mappedId" instead of an item identifier and credentials. Process-wide; any thread.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Core/ItemMappings.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ItemMap
{
public:
    struct MapEntry
    {
        Model::ItemId itemId;
        Foundation::String userName; // on whose behalf the item was mapped
    };

    static ItemMap& instance();
    static void releaseInstance();

    // Publishes itemId under name for userName (replacing an earlier entry of that name).
    void addItem(const Foundation::String& name, const Model::ItemId& itemId, const Foundation::String& userName,
                 const ItemMappings::Mapping& mapping);
    void removeItem(const Foundation::String& name);

    // Marks the mapping active, then returns its item id and user; an empty id and user when
    // the name is not mapped.
    Model::ItemId getItemId(const Foundation::String& name, Foundation::String& userName);

    ItemMappings& mappings() { return _mappings; }

private:
    friend class Foundation::SingletonHolder<ItemMap>;

    ItemMap();
    ~ItemMap();
    ItemMap(const ItemMap&) = delete;
    ItemMap& operator=(const ItemMap&) = delete;

    Poco::FastMutex _mutex; // guards _entries
    Foundation::Map<Foundation::String, MapEntry> _entries;
    ItemMappings _mappings;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
