/*
 * Answers whether a client has already fetched an item, by a linear search of one static list
 * under its mutex.
 */
#include "Server/Core/ItemDownloadRequestHandler.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Network {

Foundation::List<ItemDownloadRequestHandler::ItemRecord> ItemDownloadRequestHandler::_itemRecords;
Poco::Mutex ItemDownloadRequestHandler::_itemRecordsMutex;

bool ItemDownloadRequestHandler::itemHasBeenDownloaded(const Foundation::String& clientId, const Model::ItemId& itemId)
{
    // ItemId's comparison covers server and properties too, so an identifier differing in one
    // property does not match.
    ItemRecord record;
    record.clientId = clientId;
    record.itemId = itemId;
    Poco::Mutex::ScopedLock lock(_itemRecordsMutex);
    return std::find(_itemRecords.begin(), _itemRecords.end(), record) != _itemRecords.end();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
