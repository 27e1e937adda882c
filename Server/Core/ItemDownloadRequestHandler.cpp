#include "Server/Core/ItemDownloadRequestHandler.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Network {

Foundation::List<ItemDownloadRequestHandler::ItemRecord> ItemDownloadRequestHandler::_itemRecords;
Poco::FastMutex ItemDownloadRequestHandler::_itemRecordsMutex;

bool ItemDownloadRequestHandler::itemHasBeenDownloaded(const Foundation::String& client, const Model::ItemId& itemId)
{
    ItemRecord record;
    record.client = client;
    record.itemId = itemId;
    Poco::FastMutex::ScopedLock lock(_itemRecordsMutex);
    return std::find(_itemRecords.begin(), _itemRecords.end(), record) != _itemRecords.end();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
