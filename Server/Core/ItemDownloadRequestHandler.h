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
        Foundation::String client; // the user name of the asking request
        Model::ItemId itemId;

        bool operator==(const ItemRecord& other) const { return client == other.client && itemId == other.itemId; }
    };

    static bool itemHasBeenDownloaded(const Foundation::String& client, const Model::ItemId& itemId);

private:
    static Foundation::List<ItemRecord> _itemRecords;
    static Poco::FastMutex _itemRecordsMutex; // guards _itemRecords
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
