/*
 * Caches analysed media records in SQLite: one media_info row per file, its properties as typed
 * rows in a second table, and eight sort keys in a third. storeMediaInfo replaces a file's whole
 * entry in one transaction; the load methods find media_info rows by file, content hash or sort
 * keys and let loadEntry rebuild the record from the property rows. Category, directory and name
 * identify an entry, while size and modification time tell whether it still fits the file.
 * deleteEntry, writePropertyContainer and loadEntry open no connection themselves and rely on the
 * caller's. SQLite errors are caught in the calling methods and go through logException.
 */
#include "Server/Core/MediaInfoStore.h"

#include "Server/Core/PathManager.h"
#include "Server/Core/PropertyContainerAdapter.h"
#include "Server/Foundation/DebugBreak.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include <Poco/Path.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

Foundation::SingletonHolder<MediaInfoStore> singleton;

// Reserved keys that share the property table with real properties: a row for each stored stream's
// type and a row for each error text. loadEntry picks them out again, so no real property may use
// these names, and changing them would turn rows already stored into ordinary properties.
const String STREAM_TYPE = "__stream_type__";
const String PARSING_ERROR = "__parsing_error__";

// Gives a directory one spelling with a trailing separator, so that plain text comparison in SQL
// works: "/media/films" and "/media/films/" both become "/media/films/".
String directoryForm(const String& directory)
{
    Poco::Path path;
    path.parseDirectory(directory.str());
    return String(path.toString());
}

// The statement must stand on a row that has the media_info columns. The size was stored as a
// signed 64-bit number, and the cast back restores the unsigned value.
MediaInfoStore::Key keyFromSelect(SQLite::Statement& select)
{
    return MediaInfoStore::Key(select.getColumn("category").getText(String()),
                               select.getColumn("directory").getText(String()),
                               select.getColumn("name").getText(String()),
                               select.getColumn("last_modified").getTimestamp(Poco::Timestamp()),
                               Poco::UInt64(select.getColumn("size").getLongLong(0)));
}

// The order is shared by three places: these names, INDEX_CLAUSES, and the column list of the
// media_info_index insert in storeMediaInfo. Entry 3, for example, is IDX_Artist, the artist
// clause, and placeholder 5 of the insert (3 + 2). Reordering one alone would file values under
// the wrong column.
const char* const INDEX_NAMES[8] = {"IDX_Name", "IDX_ShowName", "IDX_ShowSeason", "IDX_Artist",
                                    "IDX_Album", "IDX_AlbumArtist", "IDX_Genre", "IDX_Year"};
// Each clause starts with "and" because it is appended to a where condition that already exists,
// and each carries exactly one placeholder.
const char* const INDEX_CLAUSES[8] = {
    " and media_info_index.name=?",   " and media_info_index.show_name=?", " and media_info_index.show_season=?",
    " and media_info_index.artist=?", " and media_info_index.album=?",     " and media_info_index.album_artist=?",
    " and media_info_index.genre=?",  " and media_info_index.year=?"};

} // namespace

const String MediaInfoStore::Key::CATEGORY_FILESYSTEM = "FS";

MediaInfoStore::Key::Key()
    : size(0)
{
}

MediaInfoStore::Key::Key(const Foundation::FileInfo& info)
    : size(0)
{
    set(info);
}

// The directory is normalised here, so a key built from loose parts or read back from a row equals
// one built by set() for the same file.
MediaInfoStore::Key::Key(const String& category, const String& directory, const String& name,
                         const Poco::Timestamp& lastModified, Poco::UInt64 size)
    : category(category), directory(directoryForm(directory)), name(name), lastModified(lastModified), size(size)
{
}

void MediaInfoStore::Key::set(const Foundation::FileInfo& info)
{
    category = CATEGORY_FILESYSTEM;
    // The parent keeps its trailing separator, which matches directoryForm: "/media/films/a.mkv"
    // gives "/media/films/" here and "a.mkv" is expected in info.name.
    directory = String(Poco::Path(info.path.str()).parent().toString());
    name = info.name;
    lastModified = info.modificationTime;
    size = info.size;
}

MediaInfoStore& MediaInfoStore::instance()
{
    return *singleton.get();
}

void MediaInfoStore::releaseInstance()
{
    singleton.freeInstance();
}

MediaInfoStore::MediaInfoStore()
    : MediaInfoStore(PathManager::instance().getPath(PathManager::ApplicationSupportPath, "Data/MediaInfo.db", true))
{
}

MediaInfoStore::MediaInfoStore(const String& filePath)
    : DatabaseAccess(13, filePath)
{
}

// property and media_info_index rows hang on media_info through "on delete cascade", so deleting
// the parent row is meant to take them along. SQLite applies this only on connections where
// foreign key enforcement is switched on.
void MediaInfoStore::initSchema()
{
    SQLite::Database& db = database();
    db.execute("create table media_info (id integer primary key autoincrement not null, type integer, category text, "
               "directory text, name text, size integer, last_modified int, resource_hash string)");
    // Allows one entry per file. Size and time are left out on purpose of identity: a changed file
    // replaces its old entry and does not get a second one.
    db.execute("create unique index media_info_idx1 on media_info (category, directory, name)");
    db.execute("create index media_info_idx2 on media_info (category, directory)");
    db.execute("create index media_info_idx3 on media_info (resource_hash)");
    // A value uses the column of its type and leaves the others NULL; the type itself is not
    // stored, and loadEntry infers it from the column that is filled. A NULL stream_name marks a
    // property of the whole file.
    db.execute("create table property (media_info_id integer, stream_name text, key text, value_number real, "
               "value_string text, value_boolean integer, value_buffer blob, value_buffer_mime_type text, "
               "value_fraction_num integer, value_fraction_den integer, value_date_time int, foreign key "
               "(media_info_id) references media_info(id) on delete cascade)");
    db.execute("create index property_idx1 on property (media_info_id)");
    db.execute("create table media_info_index (media_info_id integer, name text, show_name text, show_season text, "
               "artist text, album text, album_artist text, genre text, year text, foreign key (media_info_id) "
               "references media_info(id) on delete cascade)");
}

// Called from catch blocks, where the connection and transaction objects of the try block are
// already destroyed. If handleException returns, the calling method goes on to its empty or
// partial result.
void MediaInfoStore::logException(const SQLite::Exception& e)
{
    TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
    handleException(e);
}

// Writes one row per property, all under the same stream name, or NULL for the file itself. It
// neither opens a connection nor commits; storeMediaInfo does both around it, so a failure here
// leaves the commit unreached.
void MediaInfoStore::writePropertyContainer(Poco::Int64 id, const Foundation::Nullable<String>& streamName,
                                            const PropertyContainer& container)
{
    for (const String& name : container.propertyNames())
    {
        const Value& value = container.property(name, Value::emptyValue());
        SQLite::Statement insert(database(),
                                 "insert into property(media_info_id, stream_name, key, value_number, value_string, "
                                 "value_boolean, value_buffer, value_buffer_mime_type, value_fraction_num, "
                                 "value_fraction_den, value_date_time) values (?,?,?,?,?,?,?,?,?,?,?)");
        insert.bind(1, static_cast<long long>(id));
        insert.bind(2, streamName);
        insert.bind(3, name);
        // Placeholders 4 to 11 are the value columns. All start as NULL and the switch then
        // overwrites the one or two that belong to the type; a second column left filled would
        // make loadEntry pick the wrong type.
        for (int column = 4; column <= 11; ++column)
            insert.bindNull(column);
        switch (value.type())
        {
        case Value::eTypeString:
            insert.bind(5, value.string());
            break;
        case Value::eTypeNumber:
            insert.bind(4, value.number());
            break;
        case Value::eTypeBool:
            insert.bind(6, value.boolean() ? 1 : 0);
            break;
        // Two columns, as the MIME type belongs to the buffer. loadEntry looks at it only after
        // finding value_buffer filled.
        case Value::eTypeBuffer:
            insert.bind(7, value.buffer().data(), true);
            insert.bind(8, value.mimeType());
            break;
        case Value::eTypeFraction:
            insert.bind(9, static_cast<long long>(value.fraction().numerator));
            insert.bind(10, static_cast<long long>(value.fraction().denominator));
            break;
        case Value::eTypeTimestamp:
            insert.bind(11, value.timestamp());
            break;
        // Other types leave every value column NULL, so the key is kept and comes back with a
        // default-constructed Value.
        default:
            break;
        }
        insert.execute();
    }
}

// Replaces the entry of the key with this record. A null record throws before the try block, so
// that exception reaches the caller. A transient record returns at once and leaves an entry
// already stored for the key untouched.
void MediaInfoStore::storeMediaInfo(const Key& key, const MediaInfo::Ptr& mediaInfo)
{
    if (!mediaInfo)
        throw Poco::NullPointerException("mediaInfo");
    if (mediaInfo->transient)
        return;
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        // Must come before the insert, because the unique index would reject a second row for the
        // same file. Both are in one transaction, so the old entry is not given up separately from
        // the new one being written.
        deleteEntry(key);
        SQLite::Statement insert(database(), "insert into media_info(type, category, directory, name, size, "
                                             "last_modified, resource_hash) values (?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, int(mediaInfo->mediaInfoType))
            .bind(2, key.category)
            .bind(3, key.directory)
            .bind(4, key.name)
            .bind(5, static_cast<long long>(key.size))
            .bind(6, key.lastModified)
            .bind(7, mediaInfo->resourceHash);
        insert.execute();
        // Has to be read before any further insert: the property rows written next would change
        // the last row id, and all of them need the id of the media_info row.
        const Poco::Int64 id = database().getLastInsertRowId();
        writePropertyContainer(id, Foundation::Nullable<String>(), *mediaInfo);
        bool skipped = false;
        for (const MediaInfo::Stream::Ptr& stream : mediaInfo->streams)
        {
            // Subtitle references are not cached; loadEntry likewise drops any it finds in stored
            // rows.
            if (stream->type == MediaInfo::Stream::SubtitleReference)
            {
                skipped = true;
                continue;
            }
            writePropertyContainer(id, stream->name, *stream);
            PropertyContainer::PropertyMap typeMap;
            // The type is a field and not a property, so it travels as an extra row under the
            // stream's name. An Audio stream writes 2 here. This row also lets a stream without
            // any properties survive the round trip.
            typeMap[STREAM_TYPE] = Value(int(stream->type));
            writePropertyContainer(id, stream->name, PropertyContainerAdapter(&typeMap));
        }
        if (skipped)
        {
            TAVR_WARNING("Storing MediaInfo that has subtitle references. While harmless this should not happen.");
            Foundation::debugBreak();
        }
        // Each error gets its own row under the same key, which the table permits because it has
        // no unique constraint on keys. loadEntry gathers them into the set again.
        for (const String& error : mediaInfo->errors)
        {
            PropertyContainer::PropertyMap errorMap;
            errorMap[PARSING_ERROR] = Value(error);
            writePropertyContainer(id, Foundation::Nullable<String>(), PropertyContainerAdapter(&errorMap));
        }
        // The sort keys are computed now and stored as they are. If the rule in indexedProperty
        // changes, existing entries keep their old keys until they are stored again.
        SQLite::Statement index(database(), "insert into media_info_index(media_info_id, name, show_name, show_season, "
                                            "artist, album, album_artist, genre, year) values (?,?,?,?,?,?,?,?,?)");
        index.bind(1, static_cast<long long>(id));
        // Placeholder 1 is the id, so the eight keys go to placeholders 2 to 9.
        for (int i = 0; i < 8; ++i)
            index.bind(i + 2, mediaInfo->indexedProperty(String(INDEX_NAMES[i])));
        index.execute();
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        logException(e);
    }
}

// Needs no explicit transaction, since SQLite runs a single delete statement atomically. A key
// without an entry changes nothing.
void MediaInfoStore::removeMediaInfo(const Key& key)
{
    try
    {
        ScopedConnection connection(this);
        deleteEntry(key);
    }
    catch (const SQLite::Exception& e)
    {
        logException(e);
    }
}

// Matches identity only and ignores size and time, so an outdated entry is removed as well. The
// caller must hold an open connection and handle the exceptions.
void MediaInfoStore::deleteEntry(const Key& key)
{
    SQLite::Statement remove(database(), "delete from media_info where category=? and directory=? and name=?");
    remove.bind(1, key.category).bind(2, key.directory).bind(3, key.name);
    remove.execute();
}

// True only if the entry still fits the file. An entry stored with size 1000 answers false once
// the key says 1200, or once the modification time differs at all, be it older or newer. The
// outdated entry itself stays in the table.
bool MediaInfoStore::hasMediaInfo(const Key& key)
{
    try
    {
        ScopedConnection connection(this);
        SQLite::Statement select(database(), "select * from media_info where category=? and directory=? and name=?");
        select.bind(1, key.category).bind(2, key.directory).bind(3, key.name);
        if (!select.executeStep())
            return false;
        const long long id = select.getColumn("id").getLongLong(0);
        const long long size = select.getColumn("size").getLongLong(0);
        const Poco::Timestamp modified = select.getColumn("last_modified").getTimestamp(Poco::Timestamp());
        return id != 0 && Poco::UInt64(size) == key.size && modified == key.lastModified;
    }
    catch (const SQLite::Exception& e)
    {
        logException(e);
    }
    return false;
}

// Makes the same freshness test as hasMediaInfo, but in the same query that fetches the row, so no
// separate hasMediaInfo call is needed first. An absent entry, an outdated one and a database
// error all give a default Record.
MediaInfoStore::Record MediaInfoStore::loadMediaInfo(const Key& key)
{
    try
    {
        ScopedConnection connection(this);
        SQLite::Statement select(database(), "select * from media_info where category=? and directory=? and name=?");
        select.bind(1, key.category).bind(2, key.directory).bind(3, key.name);
        if (!select.executeStep())
            return Record();
        const long long id = select.getColumn("id").getLongLong(0);
        const long long size = select.getColumn("size").getLongLong(0);
        const Poco::Timestamp modified = select.getColumn("last_modified").getTimestamp(Poco::Timestamp());
        const String hash = select.getColumn("resource_hash").getText(String());
        const int type = select.getColumn("type").getInt(0);
        if (id != 0 && Poco::UInt64(size) == key.size && modified == key.lastModified)
            return Record(key, loadEntry(id, type, hash));
    }
    catch (const SQLite::Exception& e)
    {
        logException(e);
    }
    return Record();
}

// Finds a record by content, wherever its file was stored. The hash index is not unique, so with
// several matches the first row returned is used. Size and time are not compared; the returned key
// carries the stored ones for callers that need to check.
MediaInfoStore::Record MediaInfoStore::loadMediaInfo(const String& resourceHash)
{
    try
    {
        ScopedConnection connection(this);
        SQLite::Statement select(database(), "select * from media_info where resource_hash=?");
        select.bind(1, resourceHash);
        if (!select.executeStep())
            return Record();
        const long long id = select.getColumn("id").getLongLong(0);
        const String hash = select.getColumn("resource_hash").getText(String());
        const int type = select.getColumn("type").getInt(0);
        const Key key = keyFromSelect(select);
        return Record(key, loadEntry(id, type, hash));
    }
    catch (const SQLite::Exception& e)
    {
        logException(e);
    }
    return Record();
}

// Lists entries directly in this directory; the comparison is for equality, so subdirectories are
// not included. Outdated entries are listed too, with the size and time they were stored with.
// After an error the list holds the keys read so far.
Foundation::Pick<MediaInfoStore::Key::List> MediaInfoStore::loadKeysForDirectory(const String& category,
                                                                                 const String& directory)
{
    Key::List keys;
    try
    {
        ScopedConnection connection(this);
        SQLite::Statement select(database(), "select * from media_info where category=? and directory=?");
        select.bind(1, category).bind(2, directoryForm(directory));
        while (select.executeStep())
            keys->push_back(keyFromSelect(select));
    }
    catch (const SQLite::Exception& e)
    {
        logException(e);
    }
    return Foundation::Pick<Key::List>(keys);
}

// Returns the records of one type that match all criteria. The criteria keys must be names from
// INDEX_NAMES, as only those add a placeholder for their value. The values must already have the
// form indexedProperty produces, since they are compared as given. Freshness is not checked.
Foundation::Pick<MediaInfoStore::Record::List> MediaInfoStore::loadMediaInfo(
    MediaInfo::Type type, const Foundation::Map<String, String>& criteria)
{
    Record::List records;
    try
    {
        ScopedConnection connection(this);
        String sql("select media_info.* from media_info_index, media_info where media_info_index.media_info_id = "
                   "media_info.id and media_info.type=? ");
        // Only fixed clause texts are joined into the SQL; the criteria values are bound below.
        for (const auto& criterion : criteria.get())
            for (int i = 0; i < 8; ++i)
                if (criterion.first == INDEX_NAMES[i])
                    sql += INDEX_CLAUSES[i];
        SQLite::Statement select(database(), sql);
        int index = 1;
        select.bind(index++, int(type));
        // Walks the same map in the same order as the loop that added the clauses, which is what
        // pairs each value with its placeholder. With two criteria the type takes 1 and the values
        // take 2 and 3.
        for (const auto& criterion : criteria.get())
            select.bind(index++, criterion.second);
        while (select.executeStep())
        {
            const long long id = select.getColumn("id").getLongLong(0);
            const String hash = select.getColumn("resource_hash").getText(String());
            const int rowType = select.getColumn("type").getInt(0);
            // loadEntry runs a statement of its own, so the outer one keeps its row and
            // keyFromSelect can still read from it afterwards.
            MediaInfo::Ptr info = loadEntry(id, rowType, hash);
            if (info)
                records->push_back(Record(keyFromSelect(select), info));
        }
    }
    catch (const SQLite::Exception& e)
    {
        logException(e);
    }
    return Foundation::Pick<Record::List>(records);
}

// Rebuilds a record from its property rows. Streams have no table of their own: the first row that
// names one creates it, and later rows with that name add to it. Needs the caller's open
// connection; an id without property rows gives a record with only type and hash set.
MediaInfo::Ptr MediaInfoStore::loadEntry(Poco::Int64 id, MediaInfo::Type type, const String& resourceHash)
{
    MediaInfo::Ptr info(new MediaInfo());
    info->mediaInfoType = type;
    info->resourceHash = resourceHash;
    SQLite::Statement select(database(), "select * from property where media_info_id=?");
    select.bind(1, static_cast<long long>(id));
    while (select.executeStep())
    {
        Value value;
        // The first filled column decides the type of the value, mirroring the single type that
        // writePropertyContainer fills. A row with all of them NULL keeps the default Value.
        if (!select.getColumn("value_number").isNull())
            value = Value(select.getColumn("value_number").getDouble(0));
        else if (!select.getColumn("value_string").isNull())
            value = Value(select.getColumn("value_string").getText(String()));
        else if (!select.getColumn("value_boolean").isNull())
            value = Value(select.getColumn("value_boolean").getInt(0) != 0);
        else if (!select.getColumn("value_buffer").isNull())
        {
            SQLite::Blob blob;
            select.getColumn("value_buffer").getBlob(blob);
            value = Value(Foundation::Buffer(blob.get().begin(), blob.get().end()),
                          select.getColumn("value_buffer_mime_type").getText(String()));
        }
        else if (!select.getColumn("value_fraction_num").isNull())
            value = Value(Fraction(select.getColumn("value_fraction_num").getLongLong(0),
                                   select.getColumn("value_fraction_den").getLongLong(0)));
        else if (!select.getColumn("value_date_time").isNull())
            value = Value(select.getColumn("value_date_time").getTimestamp(Poco::Timestamp()));
        const String streamName = select.getColumn("stream_name").getText(String());
        const String key = select.getColumn("key").getText(String());
        if (!streamName.empty())
        {
            MediaInfo::Stream::Ptr stream = info->streamWithName(streamName);
            if (!stream)
            {
                // Unknown holds only until the row with the stream's type arrives, which
                // storeMediaInfo writes after the stream's properties.
                stream = MediaInfo::Stream::Ptr(new MediaInfo::Stream(MediaInfo::Stream::Unknown, streamName));
                info->addStream(stream);
            }
            if (key == STREAM_TYPE)
                stream->type = MediaInfo::Stream::Type(value.intValue());
            else
            {
                // A stored row may hold this flag as a number. It is turned into a boolean so that
                // readers meet one type: 0 becomes false, any other integer true.
                if (key == MediaInfo::PROP_H264_IDR_FRAME_PRESENT && value.type() == Value::eTypeNumber)
                    value = Value(value.intValue() != 0);
                stream->setProperty(key, value);
            }
        }
        else if (key == PARSING_ERROR)
        {
            if (!value.string().empty())
                info->errors->insert(value.string());
        }
        else
            info->setProperty(key, value);
    }
    // Done after the loop because a stream's type is known only once its type row has been read.
    // streamsOfType returns a list of its own, so removing from the record does not disturb the
    // iteration.
    for (const MediaInfo::Stream::Ptr& stream : info->streamsOfType(MediaInfo::Stream::SubtitleReference))
        info->removeStream(stream);
    return info;
}

// Drops the database as a whole through the base class and not row by row, so entries of every
// category go. Unlike the other operations, it catches no SQLite exceptions here.
void MediaInfoStore::clearMediaInfoStore()
{
    deleteDatabase();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
