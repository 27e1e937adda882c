// The media information cache over its SQLite file: keys, validity, round trips of every value
// kind, and the edge cases of stored records. The sqlite3 shell reads the schema.
#include "Server/Core/MediaInfoStore.h"
#include "Server/Foundation/AutoPtr.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::MediaInfoStore;
using Model::Value;

namespace {

// Gives each test a fresh store over a database file in its own temporary directory, so rows from
// one test cannot reach another.
class MediaInfoStoreTest : public ::testing::Test
{
protected:
    MediaInfoStoreTest() : store(new MediaInfoStore(dir.file("MediaInfo.db"))) {}

    // Two calls with the same arguments give equal keys, and a different name changes nothing
    // else. The tests can therefore vary one part of a key at a time.
    static MediaInfoStore::Key key(const char* name, Poco::UInt64 size = 1000)
    {
        // Poco timestamps count microseconds, so this is 1,400,000,000 seconds after the epoch.
        // The fixed value keeps the keys independent of the clock.
        return MediaInfoStore::Key(MediaInfoStore::Key::CATEGORY_FILESYSTEM, "/media/films/", name,
                                   Poco::Timestamp(1400000000000000LL), size);
    }

    // A record with every value kind, two streams and an error.
    static MediaInfo::Ptr sample()
    {
        MediaInfo::Ptr info(new MediaInfo());
        info->resourceHash = "abc123";
        info->setProperty(MediaInfo::PROP_NAME, Value("The Film"));
        info->setProperty(MediaInfo::PROP_GENRE, Value("Drama"));
        info->setProperty(MediaInfo::PROP_DURATION, Value(61.5));
        info->setProperty(MediaInfo::PROP_ENCRYPTED, Value(false));
        // The last six digits, 123456, are a fraction of a second. A store that rounded to seconds
        // or milliseconds would fail the reload test.
        info->setProperty(MediaInfo::PROP_TIMESTAMP, Value(Poco::Timestamp(1398938400123456LL)));
        // Six bytes, among them one above 0x7F and a CR LF pair, which a store that treated the
        // buffer as text could change.
        const std::string bytes = "\x89PNG\r\n";
        info->setProperty(MediaInfo::PROP_ARTWORK, Value(Foundation::Buffer(bytes.begin(), bytes.end()), "image/png"));
        info->setProperty(MediaInfo::PROP_COMMENT, Value());
        MediaInfo::Stream::Ptr video(new MediaInfo::Stream(MediaInfo::Stream::Video, "video_0"));
        video->setProperty(MediaInfo::PROP_WIDTH, Value(1280));
        video->setProperty(MediaInfo::PROP_FRAMERATE, Value(Model::Fraction(25, 1)));
        video->setProperty(MediaInfo::PROP_H264_PROFILE, Value("high"));
        info->addStream(video);
        MediaInfo::Stream::Ptr audio(new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio_0"));
        audio->setProperty(MediaInfo::PROP_CHANNELS, Value(6));
        info->addStream(audio);
        info->errors->insert("Could not read the index.");
        return info;
    }

    // Must stay above store: members are built in order of declaration and destroyed in reverse.
    // The store's constructor needs the directory, and the store is released before the directory
    // goes.
    PelloroTest::TempDir dir;
    AutoPtr<MediaInfoStore> store;
};

TEST_F(MediaInfoStoreTest, SchemaIsTheSevenStatementsAtVersion13)
{
    // A new store holds nothing. The call also makes sure the store has been used once before the
    // shell reads the file.
    EXPECT_FALSE(store->hasMediaInfo(key("a.mkv")));
    const std::string file = dir.file("MediaInfo.db");
    const std::string schema = PelloroTest::runCommand("sqlite3 " + PelloroTest::shellQuote(file) + " .schema").output;
    // These five statements are compared as whole texts, but by substring search, so their order
    // in the dump does not matter.
    for (const char* statement :
         {"CREATE TABLE media_info (id integer primary key autoincrement not null, type integer, category text, "
          "directory text, name text, size integer, last_modified int, resource_hash string)",
          "CREATE UNIQUE INDEX media_info_idx1 on media_info (category, directory, name)",
          "CREATE INDEX media_info_idx2 on media_info (category, directory)",
          "CREATE INDEX media_info_idx3 on media_info (resource_hash)", "CREATE INDEX property_idx1 on property (media_info_id)"})
        EXPECT_NE(std::string::npos, schema.find(statement)) << statement;
    // For the two remaining tables just the start of the statement is fixed. With the five above
    // that makes the seven of the test's name.
    EXPECT_NE(std::string::npos, schema.find("CREATE TABLE property (media_info_id integer"));
    EXPECT_NE(std::string::npos, schema.find("CREATE TABLE media_info_index (media_info_id integer"));
    // The shell ends its output with a newline, so the expected text has one too.
    EXPECT_EQ("13\n", PelloroTest::runCommand("sqlite3 " + PelloroTest::shellQuote(file) +
                                              " 'select version from schema_version'")
                          .output);
}

TEST_F(MediaInfoStoreTest, RecordReloadsEqualValueByValue)
{
    // Kept in a variable because the reloaded record is compared with this very object below.
    const MediaInfo::Ptr original = sample();
    store->storeMediaInfo(key("a.mkv"), original);
    ASSERT_TRUE(store->hasMediaInfo(key("a.mkv")));
    const MediaInfoStore::Record record = store->loadMediaInfo(key("a.mkv"));
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_TRUE(record.mediaInfo);
    const MediaInfo& loaded = *record.mediaInfo;
    // The store must build a new record and not hand back the object it was given, otherwise the
    // comparisons below would prove nothing.
    EXPECT_NE(original.get(), record.mediaInfo.get());
    EXPECT_EQ("abc123", loaded.resourceHash.str());
    EXPECT_EQ(0, loaded.mediaInfoType);
    EXPECT_TRUE(loaded.properties() == original->properties());
    EXPECT_TRUE(loaded.errors == original->errors);
    ASSERT_EQ(2u, loaded.streams.size());
    // The order of the streams counts as well. "video_0" was added before "audio_0", so a reload
    // sorted by name would fail.
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(original->streams[i]->name, loaded.streams[i]->name);
        EXPECT_EQ(original->streams[i]->type, loaded.streams[i]->type);
        EXPECT_TRUE(original->streams[i]->properties() == loaded.streams[i]->properties());
    }
}

TEST_F(MediaInfoStoreTest, RemovingAnEntryTakesItsRowsAlong)
{
    store->storeMediaInfo(key("a.mkv"), sample());
    store->storeMediaInfo(key("b.mkv"), sample());
    store->removeMediaInfo(key("a.mkv"));
    // Removing a key without an entry must neither fail nor touch other entries.
    store->removeMediaInfo(key("never-stored.mkv"));
    EXPECT_FALSE(store->hasMediaInfo(key("a.mkv")));
    EXPECT_TRUE(store->hasMediaInfo(key("b.mkv")));
    const std::string file = PelloroTest::shellQuote(dir.file("MediaInfo.db"));
    // Read as: one record left, one index row left, and no property row whose record is gone. The
    // last number would be above 0 if removal left the properties of a.mkv behind.
    EXPECT_EQ("1|1|0\n", PelloroTest::runCommand("sqlite3 " + file +
                                                 " 'select (select count(*) from media_info), (select count(*) from "
                                                 "media_info_index), (select count(*) from property where "
                                                 "media_info_id not in (select id from media_info))'")
                             .output);
}

// The steps share one store and build on each other. The hash lookup depends on a.mkv having been
// replaced, and the selection by type counts the entries stored up to then, so moving a step
// changes later results.
TEST_F(MediaInfoStoreTest, EdgeCases)
{
    // Validity: one microsecond or one byte different is another file.
    store->storeMediaInfo(key("a.mkv"), sample());
    MediaInfoStore::Key newer = key("a.mkv");
    // Adds a single microsecond, the smallest step of the timestamp.
    newer.lastModified += 1;
    EXPECT_FALSE(store->hasMediaInfo(newer));
    EXPECT_FALSE(store->loadMediaInfo(newer).mediaInfo);
    EXPECT_FALSE(store->hasMediaInfo(key("a.mkv", 1001)));

    // Directory with and without the final "/".
    const MediaInfoStore::Key bare(MediaInfoStore::Key::CATEGORY_FILESYSTEM, "/media/films", "a.mkv",
                                   Poco::Timestamp(1400000000000000LL), 1000);
    // The key's constructor adds the missing "/", so both spellings of a directory lead to the
    // same row.
    EXPECT_EQ("/media/films/", bare.directory.str());
    EXPECT_TRUE(store->hasMediaInfo(bare));
    // Here the directory is given as plain text without the final "/", and it must still match the
    // stored "/media/films/".
    Foundation::Pick<MediaInfoStore::Key::List> keys = store->loadKeysForDirectory("FS", "/media/films");
    MediaInfoStore::Key::List list(keys);
    ASSERT_EQ(1u, list->size());
    EXPECT_EQ("a.mkv", list->front().name.str());

    // Storing twice keeps only the second record; a transient one is not stored.
    MediaInfo::Ptr second(new MediaInfo());
    second->setProperty(MediaInfo::PROP_NAME, Value("Second"));
    store->storeMediaInfo(key("a.mkv"), second);
    MediaInfo::Ptr transient(new MediaInfo());
    // Storing this record must leave the entry under the same key as it is, neither replaced nor
    // removed.
    transient->transient = true;
    store->storeMediaInfo(key("a.mkv"), transient);
    MediaInfoStore::Record record = store->loadMediaInfo(key("a.mkv"));
    ASSERT_TRUE(record.mediaInfo);
    // The one property is the name "Second". More would mean that rows of the first record were
    // kept, and none would mean that the transient record had replaced it.
    EXPECT_EQ(1u, record.mediaInfo->properties()->size());
    EXPECT_TRUE(record.mediaInfo->streams.empty());
    const std::string file = PelloroTest::shellQuote(dir.file("MediaInfo.db"));
    // The same result seen in the tables: one record, one index row and one property row, so
    // nothing of the first version stays behind unseen.
    EXPECT_EQ("1|1|1\n", PelloroTest::runCommand("sqlite3 " + file +
                                                 " 'select (select count(*) from media_info), (select count(*) from "
                                                 "media_info_index), (select count(*) from property)'")
                             .output);

    // Subtitle references are skipped; numeric IDRFramePresent on a stream becomes a bool;
    // same-named streams merge; an empty stream name lands on the file; empty errors vanish.
    MediaInfo::Ptr odd(new MediaInfo());
    MediaInfo::Stream::Ptr first(new MediaInfo::Stream(MediaInfo::Stream::Video, "dup"));
    // Set as a number on the stream and again on the record further down, because the two are read
    // back differently.
    first->setProperty(MediaInfo::PROP_H264_IDR_FRAME_PRESENT, Value(1));
    // The two streams named "dup" carry different properties, so the checks can tell that the
    // merged stream holds both sets.
    first->setProperty(MediaInfo::PROP_WIDTH, Value(640));
    odd->addStream(first);
    MediaInfo::Stream::Ptr twin(new MediaInfo::Stream(MediaInfo::Stream::Audio, "dup"));
    twin->setProperty(MediaInfo::PROP_CHANNELS, Value(2));
    odd->addStream(twin);
    MediaInfo::Stream::Ptr nameless(new MediaInfo::Stream(MediaInfo::Stream::Audio, ""));
    nameless->setProperty(MediaInfo::PROP_SAMPLE_RATE, Value(48000));
    odd->addStream(nameless);
    odd->addStream(MediaInfo::Stream::Ptr(new MediaInfo::Stream(MediaInfo::Stream::SubtitleReference, "subref0")));
    odd->setProperty(MediaInfo::PROP_H264_IDR_FRAME_PRESENT, Value(1));
    odd->errors->insert("");
    store->storeMediaInfo(key("odd.mkv"), odd);
    record = store->loadMediaInfo(key("odd.mkv"));
    ASSERT_TRUE(record.mediaInfo);
    // Four streams went in. The two named "dup" count as one, the nameless one went to the file
    // and the subtitle reference was skipped, which leaves one.
    ASSERT_EQ(1u, record.mediaInfo->streams.size());
    const MediaInfo::Stream& merged = *record.mediaInfo->streams[0];
    // Of the two merged types, Video and Audio, the one added later wins.
    EXPECT_EQ(MediaInfo::Stream::Audio, merged.type);
    EXPECT_EQ(Value::eTypeBool, merged.property(MediaInfo::PROP_H264_IDR_FRAME_PRESENT, Value()).type());
    EXPECT_EQ(640, merged.property(MediaInfo::PROP_WIDTH, Value()).intValue());
    EXPECT_EQ(2, merged.property(MediaInfo::PROP_CHANNELS, Value()).intValue());
    // On the file itself the number stays a number; the change to a bool applies to streams.
    EXPECT_EQ(Value::eTypeNumber, record.mediaInfo->property(MediaInfo::PROP_H264_IDR_FRAME_PRESENT, Value()).type());
    EXPECT_EQ(48000, record.mediaInfo->property(MediaInfo::PROP_SAMPLE_RATE, Value()).intValue());
    // The type of the nameless stream is stored under this name, and with no stream to belong to
    // it ends up as an ordinary property of the file.
    EXPECT_TRUE(record.mediaInfo->hasProperty("__stream_type__"));
    EXPECT_TRUE(record.mediaInfo->errors.empty());

    // By content hash, under the key it is stored with.
    MediaInfoStore::Record byHash = store->loadMediaInfo(String("abc123"));
    // Nothing has this hash now: a.mkv had it at first, but its second record has no hash, and
    // neither has odd.mkv.
    EXPECT_FALSE(byHash.mediaInfo);
    store->storeMediaInfo(key("b.mkv"), sample());
    byHash = store->loadMediaInfo(String("abc123"));
    ASSERT_TRUE(byHash.mediaInfo);
    EXPECT_EQ("b.mkv", byHash.key.name.str());

    // Selection by type and index values.
    Foundation::Map<String, String> none;
    // An empty map sets no condition on index values, so the type alone selects: a.mkv, odd.mkv
    // and b.mkv.
    MediaInfoStore::Record::List all(store->loadMediaInfo(0, none));
    EXPECT_EQ(3u, all->size());
    Foundation::Map<String, String> drama;
    // Index values are normalised forms, so the search value is taken from the model and not typed
    // in as "Drama". Of the stored records just b.mkv has a genre.
    drama[MediaInfo::PROP_IDX_GENRE] = sample()->indexedProperty(MediaInfo::PROP_IDX_GENRE);
    MediaInfoStore::Record::List dramas(store->loadMediaInfo(0, drama));
    ASSERT_EQ(1u, dramas->size());
    EXPECT_EQ("b.mkv", dramas->front().key.name.str());
    Foundation::Map<String, String> unknown;
    // An index name the store does not know gives an empty list; it is neither ignored, which
    // would return everything, nor an error.
    unknown["IDX_Colour"] = "red";
    EXPECT_TRUE(MediaInfoStore::Record::List(store->loadMediaInfo(0, unknown))->empty());

    store->clearMediaInfoStore();
    EXPECT_FALSE(store->hasMediaInfo(key("b.mkv")));
}

} // namespace

// The key frames ride on the video stream as one buffer; a file indexed without usable key
// frames keeps a marker that an empty buffer (stored as no value at all) would lose.
TEST_F(MediaInfoStoreTest, KeyFrameTimesAndTheirAbsenceSurviveTheStore)
{
    // The last two values do not fit into 32 bits, and the leading 0 checks that a zero time is
    // kept like the others.
    const std::vector<Poco::Int64> times = {0, 2002000000, 10010000000LL, 7200000000000LL};
    struct Case
    {
        const char* name;
        std::vector<Poco::Int64> stored;
        bool indexed;
    };
    // The last two cases both end with an empty list. They differ in whether setKeyFrameTimes was
    // called at all, and that difference has to survive the store.
    for (const Case& c : {Case{"indexed.mkv", times, true}, Case{"none-found.mkv", {}, true},
                          Case{"never-indexed.mkv", {}, false}})
    {
        SCOPED_TRACE(c.name);
        MediaInfo::Ptr info = sample();
        if (c.indexed)
            info->setKeyFrameTimes(c.stored);
        store->storeMediaInfo(key(c.name), info);
        MediaInfo::Ptr loaded = store->loadMediaInfo(key(c.name)).mediaInfo;
        ASSERT_TRUE(loaded);
        // For the empty lists this is the check that separates "looked and found none" from "not
        // indexed yet"; the comparison of the times below cannot.
        EXPECT_EQ(c.indexed, loaded->hasKeyFrameTimes());
        EXPECT_EQ(c.stored, loaded->keyFrameTimes());
    }
}
