// The cache of analysed media information: one SQLite file holding each MediaInfo as a row for
// the file, one row per property of the file and of each stream, and a row of index values.
// Entries are found by location (valid while size and modification time are unchanged) or by
// content hash. A process-wide singleton; any thread, one operation at a time (the base's
// connection lock).
#pragma once

#include "Server/Core/DatabaseAccess.h"
#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Nullable.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class MediaInfoStore : public Data::DatabaseAccess
{
    TAVR_DECLARE_LOGGING("core.mediaInfoStore")

public:
    struct Key
    {
        typedef Foundation::List<Key> List;
        static const Foundation::String CATEGORY_FILESYSTEM;

        // Empty texts, size 0, the current time.
        Key();
        explicit Key(const Foundation::FileInfo& info);
        // The directory is normalised to end with "/".
        Key(const Foundation::String& category, const Foundation::String& directory, const Foundation::String& name,
            const Poco::Timestamp& lastModified, Poco::UInt64 size);
        void set(const Foundation::FileInfo& info);

        Foundation::String category;
        Foundation::String directory;
        Foundation::String name;
        Poco::Timestamp lastModified;
        Poco::UInt64 size;
    };

    struct Record
    {
        typedef Foundation::List<Record> List;
        Record() {}
        Record(const Key& key, const MediaInfo::Ptr& mediaInfo) : key(key), mediaInfo(mediaInfo) {}
        Key key;
        // Empty when nothing usable is stored.
        MediaInfo::Ptr mediaInfo;
    };

    static MediaInfoStore& instance();
    static void releaseInstance();

    // "Data/MediaInfo.db" in the Application Support folder.
    MediaInfoStore();
    // For tests: another file.
    explicit MediaInfoStore(const Foundation::String& filePath);

    // Replaces the entry at the key's location; a transient record is not stored.
    void storeMediaInfo(const Key& key, const MediaInfo::Ptr& mediaInfo);
    // Deletes the entry at the key's location, if any.
    void removeMediaInfo(const Key& key);
    bool hasMediaInfo(const Key& key);
    Record loadMediaInfo(const Key& key);
    Record loadMediaInfo(const Foundation::String& resourceHash);
    Foundation::Pick<Key::List> loadKeysForDirectory(const Foundation::String& category,
                                                     const Foundation::String& directory);
    Foundation::Pick<Record::List> loadMediaInfo(MediaInfo::Type type,
                                                 const Foundation::Map<Foundation::String, Foundation::String>& criteria);
    void clearMediaInfoStore();

protected:
    ~MediaInfoStore() override = default;
    void initSchema() override;

private:
    void writePropertyContainer(Poco::Int64 id, const Foundation::Nullable<Foundation::String>& streamName,
                                const PropertyContainer& container);
    MediaInfo::Ptr loadEntry(Poco::Int64 id, MediaInfo::Type type, const Foundation::String& resourceHash);
    void logException(const SQLite::Exception& e);
    // Inside an open connection; its rows of properties and index values go with it.
    void deleteEntry(const Key& key);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
