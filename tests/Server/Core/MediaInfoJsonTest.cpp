/*
 * Checks how a media record turns into JSON and back. The first two tests share one sample record.
 * One writes its JSON to a file and has a Python script print it, so the layout is judged by an
 * independent parser. The other hands the JSON straight to the deserializer, with and without a
 * side table for binary buffers, and compares the result with the source. The last test covers a
 * null record, an empty one and JSON built by hand.
 */
#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/JsonWriter.h"
#include "Server/Core/MediaInfo.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::JsonWriter;
using Vantrell::Halvern::Model::Fraction;
using Vantrell::Halvern::Model::JsonDeserializer;
using Vantrell::Halvern::Model::JsonSerializer;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;

namespace {

typedef MediaInfo::Stream Stream;

// A film as the analyser describes it: video, two audio streams and a subtitle reference.
MediaInfo::Ptr sampleRecord()
{
    MediaInfo::Ptr record = new MediaInfo;
    record->setProperty("Duration", Value(5423.25));
    record->setProperty("Name", Value("The Long Film 2"));
    record->setProperty("Year", Value(2011));
    record->setProperty("MimeType", Value("video/x-matroska"));
    record->setProperty("Seekable", Value(true));
    // Inserted in reverse on purpose of the checks below: the Python output expects "First
    // warning." before "Second warning.", so the order comes from the set and not from insertion.
    record->errors.insert("Second warning.");
    record->errors.insert("First warning.");
    record->resourceHash = "0123456789ABCDEF";

    Stream::Ptr video = new Stream(Stream::Video, "video0");
    video->setProperty("Width", Value(1920));
    video->setProperty("Height", Value(1080));
    // Neither a plain number nor text: in the JSON it becomes an object with "__type__", "num" and
    // "den", and the round trip must give an equal Fraction back.
    video->setProperty("Framerate", Value(Fraction(24000, 1001)));
    video->setProperty("Caps", Value("video/x-h264, stream-format=(string)avc"));
    record->addStream(video);
    Stream::Ptr audio = new Stream(Stream::Audio, "audio0");
    audio->setProperty("Channels", Value(6));
    audio->setProperty("LanguageCode", Value("de"));
    record->addStream(audio);
    // This stream has no properties, which the Python test expects as a null "properties" member
    // and not as an empty object.
    record->addStream(new Stream(Stream::Audio, "audio1"));
    Stream::Ptr reference = new Stream(Stream::SubtitleReference, "subref0");
    // The text is itself JSON, with quotes and a newline. It has to stay one escaped string and
    // must not turn into a nested object.
    reference->setProperty("SubtitleReference", Value("{\"type\":0}\n"));
    record->addStream(reference);
    return record;
}

} // namespace

TEST(MediaInfoJson, PythonReadsTheStreamsAndPropertiesOfARecord)
{
    if (!PelloroTest::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    MediaInfo::Ptr record = sampleRecord();
    Json::Value json;
    JsonSerializer().serializeMediaInfo(record, json, nullptr);

    PelloroTest::TempDir dir;
    const std::string path = dir.file("record.json");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(path) << JsonWriter::styled(json).str();

    // sort_keys fixes the order of the stream properties, so the output can be compared as one
    // text. repr shows the type as well: '2011' with quotes proves that IDX_Year is a string
    // although Year is a number.
    const std::string script =
        "import json,sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "print(len(d['streams']))\n"
        "for s in d['streams']: print(s['name'], s['type'], json.dumps(s['properties'], sort_keys=True))\n"
        "p = d['properties']\n"
        "print(p['Duration'], p['Name'], p['Year'], p['Seekable'], p['MimeType'])\n"
        "print(p['IDX_Name'], repr(p['IDX_Year']), repr(p['IDX_Genre']))\n"
        "print(sorted(k for k in p if k.startswith('IDX_')))\n"
        "print(d['errors'], d['mediaInfoType'], d['resourceHash'])\n";
    std::ofstream(dir.file("read.py")) << script;
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("python3 " + PelloroTest::shellQuote(dir.file("read.py")) + " " +
                                PelloroTest::shellQuote(path));
    // The output means nothing if the script failed, for example on a missing member, so the test
    // stops here.
    ASSERT_EQ(result.exitCode, 0);
    // Stream types appear as numbers: 1 for video, 2 for audio, 4 for a subtitle reference. The
    // index form of "The Long Film 2" is "long film 000002": the article is gone, the letters are
    // lower case and the number is padded to six digits. A record without a genre still has
    // IDX_Genre, as an empty string.
    const std::string expected =
        "4\n"
        "video0 1 {\"Caps\": \"video/x-h264, stream-format=(string)avc\", \"Framerate\": "
        "{\"__type__\": \"fraction\", \"den\": 1001, \"num\": 24000}, \"Height\": 1080, \"Width\": 1920}\n"
        "audio0 2 {\"Channels\": 6, \"LanguageCode\": \"de\"}\n"
        "audio1 2 null\n"
        "subref0 4 {\"SubtitleReference\": \"{\\\"type\\\":0}\\n\"}\n"
        "5423.25 The Long Film 2 2011 True video/x-matroska\n"
        "long film 000002 '2011' ''\n"
        "['IDX_Album', 'IDX_AlbumArtist', 'IDX_Artist', 'IDX_Genre', 'IDX_Name', 'IDX_ShowName', "
        "'IDX_ShowSeason', 'IDX_Year']\n"
        "['First warning.', 'Second warning.'] 0 0123456789ABCDEF\n";
    EXPECT_EQ(result.output, expected);
}

TEST(MediaInfoJson, ReadingBackGivesTheSameRecordWithoutIndexValues)
{
    MediaInfo::Ptr record = sampleRecord();
    // Differs from the default 0, so a type lost on the way would show.
    record->mediaInfoType = 3;
    const std::string png = "\x89PNG";
    // Goes on "audio1", which otherwise has no properties. The first byte is above 0x7F, so the
    // data is not plain ASCII text.
    record->streams[2]->setProperty("Artwork", Value(Buffer(png.begin(), png.end()), "image/png"));

    for (bool withTable : {false, true})
    {
        // Declared inside the loop so that both rounds start with an empty table; the size check
        // below depends on that.
        JsonSerializer::BufferTable table;
        Json::Value json;
        JsonSerializer().serializeMediaInfo(record, json, withTable ? &table : nullptr);
        // With a table the one artwork buffer is placed there; without one the JSON has to carry
        // the bytes itself.
        EXPECT_EQ(table.size(), withTable ? 1u : 0u);

        // The table filled by the serializer goes back in together with the JSON it belongs to.
        MediaInfo::Ptr read = JsonDeserializer().deserializeMediaInfo(json, withTable ? &table : nullptr);
        ASSERT_FALSE(read.isNull());
        EXPECT_EQ(read->toString(), record->toString());
        EXPECT_EQ(read->errors, record->errors);
        EXPECT_EQ(read->mediaInfoType, 3);
        EXPECT_EQ(read->resourceHash.str(), "0123456789ABCDEF");
        // The serializer writes index values into "properties", but they are derived from other
        // properties, so reading must not turn them into stored ones.
        EXPECT_FALSE(read->hasProperty("IDX_Name"));
        ASSERT_EQ(read->streams.size(), 4u);
        // The streams must point to the newly read record, not to the one they were copied from.
        EXPECT_EQ(read->streams[0]->owner.get(), read);
        EXPECT_EQ(read->streams[3]->type, Stream::SubtitleReference);
        EXPECT_EQ(read->streams[2]->property("Artwork", Value()), record->streams[2]->property("Artwork", Value()));
        EXPECT_EQ(read->streams[0]->property("Framerate", Value()).fraction(), Fraction(24000, 1001));
    }
}

TEST(MediaInfoJson, EmptyAndMissingRecordsHaveTheirOwnForms)
{
    Json::Value json;
    // A null record and a null JSON value stand for each other in both directions.
    JsonSerializer().serializeMediaInfo(MediaInfo::Ptr(), json, nullptr);
    EXPECT_TRUE(json.isNull());
    EXPECT_TRUE(JsonDeserializer().deserializeMediaInfo(Json::Value(), nullptr).isNull());

    JsonSerializer().serializeMediaInfo(new MediaInfo, json, nullptr);
    // This check has to come before json["streams"], because operator[] on a non-const Json::Value
    // creates a missing member and would make it pass regardless.
    EXPECT_TRUE(json.isMember("streams"));
    EXPECT_TRUE(json["streams"].isNull());
    EXPECT_FALSE(json.isMember("errors"));
    ASSERT_TRUE(json["properties"].isObject());
    // The record has no properties of its own, so these eight are the index values, present even
    // when empty.
    EXPECT_EQ(json["properties"].size(), 8u);
    EXPECT_EQ(json["properties"]["IDX_ShowSeason"].asString(), "");
    EXPECT_EQ(json["mediaInfoType"].asInt(), 0);
    EXPECT_EQ(json["resourceHash"].asString(), "");

    MediaInfo::Ptr read = JsonDeserializer().deserializeMediaInfo(json, nullptr);
    ASSERT_FALSE(read.isNull());
    EXPECT_TRUE(read->streams.empty());
    EXPECT_TRUE(read->errors.empty());
    // The eight index members were in the JSON just read, so an empty map shows that they were
    // dropped.
    EXPECT_TRUE(read->properties().empty());

    // Index members written by anyone are dropped; other members stay; a stream of a kind
    // this program does not know keeps its number.
    Json::Value foreign;
    // The hand-built JSON has no "errors", "mediaInfoType" or "resourceHash"; reading has to cope
    // without them.
    foreign["properties"]["IDX_Genre"] = "rock";
    foreign["properties"]["Genre"] = "Rock";
    foreign["streams"][0]["name"] = "data0";
    foreign["streams"][0]["type"] = 9;
    read = JsonDeserializer().deserializeMediaInfo(foreign, nullptr);
    EXPECT_FALSE(read->hasProperty("IDX_Genre"));
    EXPECT_EQ(read->property("Genre", Value()).string().str(), "Rock");
    // The value is worked out from the Genre property "Rock", since the IDX_Genre member was not
    // kept.
    EXPECT_EQ(read->indexedProperty("IDX_Genre").str(), "rock");
    ASSERT_EQ(read->streams.size(), 1u);
    EXPECT_EQ(static_cast<int>(read->streams[0]->type), 9);
    // A type number without a known name gives an empty type text, hence nothing after "Type: ".
    EXPECT_EQ(read->toString().str(), "Streams:\n    Name: data0, Type: \nProperties: Genre: Rock");

    Json::Value wrong;
    // Text where a number belongs is an error for the caller to handle, unlike an unknown number,
    // which is kept.
    wrong["streams"][0]["type"] = "video";
    EXPECT_THROW(JsonDeserializer().deserializeMediaInfo(wrong, nullptr), Json::Exception);
}
