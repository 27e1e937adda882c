// The conversion history store over its SQLite file: the schema as the sqlite3 program reads
// it, migration of older files written with the sqlite3 program, and what rows read back as.
#include "Server/MediaLibrary/ConversionHistory.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::List;
using Vantrell::Foundation::Map;
using Vantrell::Foundation::Set;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::ConversionHistory;
using Vantrell::Halvern::Model::ConversionService;
using Vantrell::Halvern::Model::ItemId;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Compared whole with what sqlite3 prints for .schema, so spacing, the missing blanks after some
// commas and the final line break all count. The colour column is declared "string" here, while a
// migrated file has it as "text".
const char* const CREATE_STATEMENT =
    "CREATE TABLE conversion_request (target_item_id text primary key not null, item_id text,resource_hash "
    "text,client_id text,user_id text,device_name text,client_address text,keep_video integer,keep_audio "
    "integer,video_stream_name text,audio_stream_name text,subtitle_reference text,audio_gain real,audio_offset "
    "real,subtitle_offset real,subtitle_scale_adjustment real,subtitle_color string,"
    "pixel_aspect_ratio_override_numerator integer,pixel_aspect_ratio_override_denominator integer,video_profile "
    "text,audio_profile text,force_deinterlacing integer,allow_soft_subtitles integer,target_item_resource_hash "
    "text);\n"
    "CREATE INDEX conversion_request_idx1 on conversion_request (resource_hash);\n";

// Reads the file from a process of its own, so a row written through an open history shows up here
// only once it is committed. Failures are not checked: they appear as output that does not match.
std::string sqliteCli(const std::string& path, const std::string& command)
{
    return runCommand("sqlite3 " + shellQuote(path) + " " + shellQuote(command)).output;
}

// Equal names give equal ids, which the tests use to find rows again. Sources and outputs get the
// same share, since the store is given ids and no files.
ItemId fileItem(const std::string& name)
{
    ItemId id("FileSystemLoader");
    id.setProperty("RelativePath", String(name));
    id.setProperty("Share", String("ConvertedFilesShare"));
    return id;
}

// Most fields are set away from empty and zero so that a column lost on the way shows up. The
// fractions 1.5, -0.25 and 1.25 are exact in binary, so they survive the REAL columns and compare
// equal.
ConversionService::InitRequest sampleRequest()
{
    ConversionService::InitRequest request;
    request.itemId = fileItem("Movie.mkv");
    request.resourceHash = "abc";
    request.clientId = "client-1";
    request.userId = "owner";
    request.deviceName = "Phone";
    request.clientAddress = "192.0.2.4";
    request.keepVideo = true;
    request.audioStreamName = "audio_0";
    request.videoStreamName = "video_0";
    Vantrell::Halvern::Subtitles::SubtitleReference reference;
    reference.setType(1);
    reference.setStreamName("subtitle_0");
    request.subtitleReference = reference.serialize();
    request.audioGain = 1.5;
    request.audioOffset = -0.25;
    request.subtitleOffset = 2.0;
    request.subtitleScaleAdjustment = 1.25f;
    request.subtitleColor = "#ffff00";
    request.pixelAspectRatioOverrideNumerator = 4;
    request.pixelAspectRatioOverrideDenominator = 3;
    request.videoProfile = "-3";
    request.audioProfile = "192";
    request.forceDeinterlacing = true;
    request.allowSoftSubtitles = true;
    return request;
}

class ConversionHistoryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        try
        {
            // Runs once for the suite. Another suite in the same program may have started the
            // default run loop before, which ends in the exception caught below.
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::Exception&)
        {
            // Already running.
        }
    }

    void SetUp() override
    {
        if (!PelloroTest::haveTool("sqlite3"))
            GTEST_SKIP() << "sqlite3 is not installed";
    }

    AutoPtr<ConversionHistory> open() { return new ConversionHistory(path); }

    // folder must stay declared before path: members are initialised in declaration order, and
    // path is made from folder.
    PelloroTest::TempDir folder;
    const std::string path = folder.file("ConversionHistory.db");
};

} // namespace

TEST_F(ConversionHistoryTest, NewFileHoldsTheTableIndexAndVersionAsCreated)
{
    AutoPtr<ConversionHistory> history = open();
    // A query without matches uses the file but adds no row; closing comes before sqlite3 looks at
    // it.
    history->loadItems("nothing");
    history->close();
    EXPECT_EQ(sqliteCli(path, ".schema conversion_request"), CREATE_STATEMENT);
    EXPECT_EQ(sqliteCli(path, "select version from schema_version"), "11\n");
}

TEST_F(ConversionHistoryTest, StoredRowsReadBackWithoutTheEncodingAndTheLastWriteWins)
{
    AutoPtr<ConversionHistory> history = open();
    ConversionService::InitRequest request = sampleRequest();
    // The table has no column for this field, so it is the one value expected to be lost.
    request.externalSubtitlesEncoding = "windows-1252";
    history->storeItem(fileItem("Movie.mp4"), request, "");
    // The same output again: one row, holding the second call's values.
    request.clientId = "client-2";
    // target_item_id is the primary key, so storing the same output again must replace its row
    // instead of failing or adding a second.
    history->storeItem(fileItem("Movie.mp4"), request, "feed");
    history->storeItem(fileItem("Other.mp4"), request, "");

    EXPECT_EQ(sqliteCli(path, "select count(*) from conversion_request where target_item_id = '" +
                                fileItem("Movie.mp4").serialize().str() + "'"),
              "1\n");
    // quote() prints text in quotes and NULL bare: an empty hash must be stored as NULL, not as
    // ''. The sorting puts Movie.mp4 first.
    EXPECT_EQ(sqliteCli(path, "select quote(target_item_resource_hash) from conversion_request order by "
                            "target_item_id"),
              "'feed'\nNULL\n");

    const List<ConversionHistory::Item> items = history->loadItems("abc");
    ASSERT_EQ(items.size(), 2u);
    // Both rows share the hash abc and no order between them is assumed, so the row is picked by
    // its id.
    const ConversionHistory::Item& item = items.get().front().targetItemId == fileItem("Movie.mp4")
                                              ? items.get().front()
                                              : items.get().back();
    EXPECT_EQ(item.targetItemResourceHash, "feed");
    // ConversionServiceTest expects requests that differ in client, user, device and address to
    // count as the same one, so these fields are compared singly as well as through == below.
    EXPECT_EQ(item.request.clientId, "client-2");
    EXPECT_EQ(item.request.userId, "owner");
    EXPECT_EQ(item.request.deviceName, "Phone");
    EXPECT_EQ(item.request.clientAddress, "192.0.2.4");
    EXPECT_EQ(item.request.externalSubtitlesEncoding, "");
    // Everything but the encoding survived; a request naming an encoding is another request.
    ConversionService::InitRequest expected = request;
    expected.externalSubtitlesEncoding = "";
    EXPECT_TRUE(item.request == expected);
    EXPECT_FALSE(item.request == request);
    EXPECT_TRUE(List<ConversionHistory::Item>(history->loadItems("other")).empty());
}

TEST_F(ConversionHistoryTest, OriginalItemInfoListsOnlyKnownOutputs)
{
    AutoPtr<ConversionHistory> history = open();
    ConversionService::InitRequest request = sampleRequest();
    history->storeItem(fileItem("Movie.mp4"), request, "");
    // An output whose source is unknown still has a row, so it is listed with an empty item id;
    // Unknown.mp4 has no row and is left out. Three ids go in, two entries come out.
    request.itemId = ItemId();
    history->storeItem(fileItem("Orphan.mp4"), request, "");

    Set<ItemId> ids;
    ids->insert(fileItem("Movie.mp4"));
    ids->insert(fileItem("Orphan.mp4"));
    ids->insert(fileItem("Unknown.mp4"));
    const Map<ItemId, ConversionService::OriginalItemInfo> infos = history->loadOriginalItemInfo(ids);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_TRUE(infos.get().at(fileItem("Movie.mp4")).itemId == fileItem("Movie.mkv"));
    EXPECT_EQ(infos.get().at(fileItem("Movie.mp4")).resourceHash, "abc");
    EXPECT_TRUE(infos.get().at(fileItem("Orphan.mp4")).itemId.isEmpty());
    const Map<ItemId, ConversionService::OriginalItemInfo> none = history->loadOriginalItemInfo(Set<ItemId>());
    EXPECT_TRUE(none.empty());
}

// A version 8 file keeps its row and gains the missing columns; versions 7 and 12, one older and
// one newer, both end as an empty table of version 11.
TEST_F(ConversionHistoryTest, VersionEightGainsTheSixColumnsAndOtherVersionsStartEmpty)
{
    // Lacks audio_offset, subtitle_offset, subtitle_scale_adjustment, subtitle_color and the two
    // pixel aspect ratio columns.
    const std::string version8Table =
        "create table conversion_request (target_item_id text primary key not null, item_id text,resource_hash "
        "text,client_id text,user_id text,device_name text,client_address text,keep_video integer,keep_audio "
        "integer,video_stream_name text,audio_stream_name text,subtitle_reference text,audio_gain real,"
        "video_profile text,audio_profile text,force_deinterlacing integer,allow_soft_subtitles integer,"
        "target_item_resource_hash text);"
        "create index conversion_request_idx1 on conversion_request (resource_hash);"
        "create table schema_version (version integer);";
    const std::string row = "insert into conversion_request (target_item_id, item_id, resource_hash, keep_video) "
                            "values ('t', 'i', 'old', 1);";
    struct Case
    {
        int version;
        bool kept;
    };
    for (const Case& c : {Case{8, true}, Case{7, false}, Case{12, false}})
    {
        SCOPED_TRACE(c.version);
        // The path is the same for all three rounds, so the file of the round before has to go. In
        // the first round there is none, and the failed remove is ignored.
        std::remove(path.c_str());
        sqliteCli(path, version8Table + row + "insert into schema_version values (" + std::to_string(c.version) + ");");

        AutoPtr<ConversionHistory> history = open();
        const List<ConversionHistory::Item> items = history->loadItems("old");
        history->close();
        EXPECT_EQ(sqliteCli(path, "select version from schema_version"), "11\n");
        if (!c.kept)
        {
            EXPECT_TRUE(items.empty());
            // Matching the full statement shows that the table was made anew, since deleting the
            // rows would leave the old definition without the six columns.
            EXPECT_EQ(sqliteCli(path, ".schema conversion_request"), CREATE_STATEMENT);
            continue;
        }
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items.get().front().request.keepVideo);
        // The row was inserted before these columns existed, so it shows their defaults. sqlite3
        // prints real values as 0.0 and integers as 0, which checks the column types too.
        EXPECT_EQ(sqliteCli(path, "select audio_offset, subtitle_offset, pixel_aspect_ratio_override_numerator, "
                                "pixel_aspect_ratio_override_denominator, subtitle_scale_adjustment, subtitle_color "
                                "from conversion_request"),
                  "0.0|0.0|0|0|1.0|#ffffff\n");
        EXPECT_EQ(items.get().front().request.subtitleScaleAdjustment, 1.0f);
        EXPECT_EQ(items.get().front().request.subtitleColor, "#ffffff");
        // The added colour column is text, as the migration adds it.
        EXPECT_NE(sqliteCli(path, ".schema conversion_request").find("subtitle_color text default '#ffffff'"),
                  std::string::npos);
    }
}
