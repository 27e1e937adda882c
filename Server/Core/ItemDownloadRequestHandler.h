// The record of which clients have downloaded which items, asked by the item loaders' JSON
// methods. Static; any thread.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ItemDownloadRequestHandler
{
    TAVR_DECLARE_LOGGING("core.itemDownloadRequestHandler")

public:
    struct ItemRecord
    {
        Foundation::String clientId; // the client that fetched the item
        Model::ItemId itemId;

        bool operator==(const ItemRecord& other) const { return clientId == other.clientId && itemId == other.itemId; }
    };

    static bool itemHasBeenDownloaded(const Foundation::String& clientId, const Model::ItemId& itemId);

private:
    static Foundation::List<ItemRecord> _itemRecords;
    static Poco::Mutex _itemRecordsMutex; // recursive; guards _itemRecords
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
