/*
 * Stores conversion requests in an SQLite table keyed by the output's item id and reads them back
 * by source hash or by output id. storeItem replaces the row of an output; the two load methods
 * collect rows into containers. Each of the three opens a ScopedConnection before it touches the
 * database, logs SQLite errors and passes them to handleException. The schema text, the insert
 * statement, the row reader and the migration steps describe the same columns and have to change
 * together.
 */
#include "Server/MediaLibrary/ConversionHistory.h"

#include "Server/Core/PathManager.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

// The primary key allows one row for an output, which is why storeItem deletes before it inserts.
// A new column must be added here, in INSERT_ROW with its placeholder and bind, in
// itemFromStatement and as a step in migrateSchema, with SCHEMA_VERSION raised.
const char* const CREATE_TABLE =
    "create table conversion_request (target_item_id text primary key not null, item_id text,resource_hash "
    "text,client_id text,user_id text,device_name text,client_address text,keep_video integer,keep_audio "
    "integer,video_stream_name text,audio_stream_name text,subtitle_reference text,audio_gain real,audio_offset "
    "real,subtitle_offset real,subtitle_scale_adjustment real,subtitle_color string,pixel_aspect_ratio_override_"
    "numerator integer,pixel_aspect_ratio_override_denominator integer,video_profile text,audio_profile "
    "text,force_deinterlacing integer,allow_soft_subtitles integer,target_item_resource_hash text)";

// Serves the lookup by source hash in loadItems, which would otherwise scan the whole table.
const char* const CREATE_INDEX = "create index conversion_request_idx1 on conversion_request (resource_hash)";

// The columns are named because their order in the table varies: "alter table" appends new columns
// at the end, so a migrated table is laid out differently from a fresh one. The 24 names, the 24
// placeholders and the bind order in storeItem must agree.
const char* const INSERT_ROW =
    "insert into conversion_request (target_item_id, item_id, resource_hash, client_id, user_id, device_name, "
    "client_address, keep_video, keep_audio, video_stream_name, audio_stream_name, subtitle_reference, "
    "audio_gain, audio_offset, subtitle_offset, subtitle_scale_adjustment, subtitle_color, "
    "pixel_aspect_ratio_override_numerator, pixel_aspect_ratio_override_denominator, video_profile, "
    "audio_profile, force_deinterlacing, allow_soft_subtitles, target_item_resource_hash) values "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

String text(SQLite::Statement& statement, const char* column)
{
    // The empty string is the value to use for a column without text, so a hash stored as NULL
    // reads back as empty.
    return statement.getColumn(column).getText(String());
}

} // namespace

ConversionHistory* ConversionHistory::instance()
{
    // Thread-safe first use; kept for the whole run.
    static Foundation::AutoPtr<ConversionHistory> history(new ConversionHistory());
    return history.get();
}

ConversionHistory::ConversionHistory()
    : ConversionHistory(
          PathManager::instance().getPath(PathManager::ApplicationSupportPath, "Data/ConversionHistory.db", true))
{
}

ConversionHistory::ConversionHistory(const String& filePath)
    : DatabaseAccess(SCHEMA_VERSION, filePath)
{
}

void ConversionHistory::initSchema()
{
    database().execute(CREATE_TABLE);
    database().execute(CREATE_INDEX);
}

void ConversionHistory::migrateSchema(int fromVersion, int /*toVersion*/)
{
    // The cases fall through on purpose, so a database passes through every later step: version 8
    // runs all three, version 10 only the last. The defaults give existing rows values that mean
    // no change, such as offset 0 and scale 1.
    switch (fromVersion)
    {
    case 8:
        database().execute("alter table conversion_request add column audio_offset real default 0");
        database().execute("alter table conversion_request add column subtitle_offset real default 0");
        updateSchemaVersion();
        // fall through
    case 9:
        database().execute("alter table conversion_request add column pixel_aspect_ratio_override_numerator integer "
                           "default 0");
        database().execute("alter table conversion_request add column pixel_aspect_ratio_override_denominator "
                           "integer default 0");
        updateSchemaVersion();
        // fall through
    case 10:
        database().execute("alter table conversion_request add column subtitle_scale_adjustment real default 1");
        database().execute("alter table conversion_request add column subtitle_color text default '#ffffff'");
        updateSchemaVersion();
        break;
    // There are no steps for other versions. The tables are dropped and built anew, which loses
    // the stored rows; earlier outputs are then not found for reuse, though the files themselves
    // are not touched here.
    default:
        dropSchema();
        doInitSchema();
        break;
    }
}

void ConversionHistory::storeItem(const ItemId& targetItemId, const ConversionService::InitRequest& request,
                                  const String& targetResourceHash)
{
    try
    {
        ScopedConnection connection(this);
        // The delete and the insert share one transaction, so no reader of the database sees the
        // output without its row in between.
        SQLite::ScopedTransaction transaction(database());
        const String target = targetItemId.serialize();
        // A conversion is stored twice, at its start without a hash and after its success with
        // one. The second call must remove the first row or the primary key would refuse the
        // insert.
        SQLite::Statement remove(database(), "delete from conversion_request where target_item_id = ?");
        remove.bindNext(target).execute();

        SQLite::Statement insert(database(), INSERT_ROW);
        insert.bindNext(target)
            .bindNext(request.itemId.serialize())
            .bindNext(request.resourceHash)
            .bindNext(request.clientId)
            .bindNext(request.userId)
            .bindNext(request.deviceName)
            .bindNext(request.clientAddress)
            .bindNext(request.keepVideo ? 1 : 0)
            .bindNext(request.keepAudio ? 1 : 0)
            .bindNext(request.videoStreamName)
            .bindNext(request.audioStreamName)
            .bindNext(request.subtitleReference)
            .bindNext(request.audioGain)
            .bindNext(request.audioOffset)
            .bindNext(request.subtitleOffset)
            .bindNext(static_cast<double>(request.subtitleScaleAdjustment))
            .bindNext(request.subtitleColor)
            .bindNext(static_cast<int>(request.pixelAspectRatioOverrideNumerator))
            .bindNext(static_cast<int>(request.pixelAspectRatioOverrideDenominator))
            .bindNext(request.videoProfile)
            .bindNext(request.audioProfile)
            .bindNext(request.forceDeinterlacing ? 1 : 0)
            .bindNext(request.allowSoftSubtitles ? 1 : 0);
        // Parameter 24 is the hash, after the 23 bound in sequence above. NULL marks an output
        // that has not been finished, and checkConversionHistory in the service passes over such
        // rows.
        if (targetResourceHash.empty())
            insert.bindNull(24);
        else
            insert.bind(24, targetResourceHash);
        insert.execute();
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
}

// Expects a statement that stands on a row of "select *". The columns are read by name, since
// their positions differ between fresh and migrated tables. Flags were stored as 1 or 0, and
// anything but 0 reads as true.
ConversionHistory::Item ConversionHistory::itemFromStatement(SQLite::Statement& statement)
{
    Item item;
    ConversionService::InitRequest& request = item.request;
    item.targetItemId = ItemId::deserialize(text(statement, "target_item_id"));
    request.itemId = ItemId::deserialize(text(statement, "item_id"));
    request.resourceHash = text(statement, "resource_hash");
    request.clientId = text(statement, "client_id");
    request.userId = text(statement, "user_id");
    request.deviceName = text(statement, "device_name");
    request.clientAddress = text(statement, "client_address");
    request.keepVideo = statement.getColumn("keep_video").getInt(0) != 0;
    request.keepAudio = statement.getColumn("keep_audio").getInt(0) != 0;
    request.videoStreamName = text(statement, "video_stream_name");
    request.audioStreamName = text(statement, "audio_stream_name");
    request.subtitleReference = text(statement, "subtitle_reference");
    request.audioGain = statement.getColumn("audio_gain").getDouble(0);
    request.audioOffset = statement.getColumn("audio_offset").getDouble(0);
    request.subtitleOffset = statement.getColumn("subtitle_offset").getDouble(0);
    request.subtitleScaleAdjustment = statement.getColumn("subtitle_scale_adjustment").getFloat(0);
    request.subtitleColor = text(statement, "subtitle_color");
    request.pixelAspectRatioOverrideNumerator = statement.getColumn("pixel_aspect_ratio_override_numerator").getInt(0);
    request.pixelAspectRatioOverrideDenominator =
        statement.getColumn("pixel_aspect_ratio_override_denominator").getInt(0);
    request.videoProfile = text(statement, "video_profile");
    request.audioProfile = text(statement, "audio_profile");
    request.forceDeinterlacing = statement.getColumn("force_deinterlacing").getInt(0) != 0;
    request.allowSoftSubtitles = statement.getColumn("allow_soft_subtitles").getInt(0) != 0;
    item.targetItemResourceHash = text(statement, "target_item_resource_hash");
    return item;
}

Foundation::Pick<Foundation::List<ConversionHistory::Item>> ConversionHistory::loadItems(const String& resourceHash)
{
    Foundation::List<Item> items;
    try
    {
        ScopedConnection connection(this);
        SQLite::Statement select(database(), "select * from conversion_request where resource_hash = ?");
        select.bindNext(resourceHash);
        // Rows are added as they are read, so an error halfway leaves the earlier ones in the
        // list, to be returned if handleException returns.
        while (select.executeStep())
            items->push_back(itemFromStatement(select));
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
    return Foundation::Pick<Foundation::List<Item>>(items);
}

Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>>
ConversionHistory::loadOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds)
{
    Foundation::Map<ItemId, ConversionService::OriginalItemInfo> infos;
    // With no ids there is nothing to look up, so the connection is not opened.
    if (targetItemIds.empty())
        return Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>>(infos);
    try
    {
        ScopedConnection connection(this);
        SQLite::Statement select(database(),
                                 "select item_id, resource_hash from conversion_request where target_item_id = ?");
        for (const ItemId& id : targetItemIds)
        {
            // One prepared statement serves all ids. SQLite refuses new bindings on a statement
            // that has been stepped until it is reset, so the reset must come before the bind.
            select.reset();
            select.bind(1, id.serialize());
            if (!select.executeStep())
                continue;
            ConversionService::OriginalItemInfo info;
            const String itemId = select.getColumn(0).getText(String());
            // A row without a source id keeps the default ItemId and still delivers its hash.
            if (!itemId.empty())
                info.itemId = ItemId::deserialize(itemId);
            info.resourceHash = select.getColumn(1).getText(String());
            infos[id] = info;
        }
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
    return Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>>(infos);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
