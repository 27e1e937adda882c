// The history of every conversion the conversion service has started, one row per output file
// in "Data/ConversionHistory.db": what was asked, and the output's content hash once the job
// has finished. Lets the service reuse an unchanged earlier output and tell which item a
// converted file was made from. Process-wide; every operation holds the store's lock, so any
// thread may call it. It never calls back into the service.
#pragma once

#include "Server/Core/ConversionService.h"
#include "Server/Core/DatabaseAccess.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace SQLite {
class Statement;
}
namespace Halvern {
namespace Model {

class ConversionHistory : public Data::DatabaseAccess
{
    TAVR_DECLARE_LOGGING("conversion.history")

public:
    static const int SCHEMA_VERSION = 11;

    // One row as read back.
    struct Item
    {
        ConversionService::InitRequest request; // externalSubtitlesEncoding is never stored
        ItemId targetItemId;
        Foundation::String targetItemResourceHash; // empty while the job has not finished
    };

    // Created on first call; lives until the process ends. Opens nothing yet.
    static ConversionHistory* instance();

    // For tests: a store on another file.
    explicit ConversionHistory(const Foundation::String& filePath);

    // Writes the row of targetItemId, replacing an earlier one; an empty hash is stored as NULL.
    void storeItem(const ItemId& targetItemId, const ConversionService::InitRequest& request,
                   const Foundation::String& targetResourceHash);

    // The rows whose source hash is resourceHash.
    Foundation::Pick<Foundation::List<Item>> loadItems(const Foundation::String& resourceHash);

    // The source of each id that has a row; ids without one are absent.
    Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>>
    loadOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds);

protected:
    ~ConversionHistory() override = default;

    void initSchema() override;
    void migrateSchema(int fromVersion, int toVersion) override;

private:
    ConversionHistory();

    static Item itemFromStatement(SQLite::Statement& statement);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
