/*
 * Tests the media record and its streams in memory, with no file or database involved. Most tests
 * run a table of cases: each row is turned into a record with a few properties, and the derived
 * result is compared with the expected one. Covered that way are the display order and text form,
 * average bitrates, error messages for missing codecs, and index values. The last group checks the
 * structure itself: defaults, value kinds, stream ownership and deep copies. Streams refer back to
 * their record, and several results depend on that link.
 */
#include "Server/Core/Compare.h"
#include "Server/Core/FileUtil.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/MediaInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Vantrell::Foundation::Set;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::FileUtil;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::Compare;
using Vantrell::Halvern::Model::keyPriorityPrefix;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;

namespace {

typedef MediaInfo::Stream Stream;

// Returns the stream after adding it, so a test can go on setting properties. The record holds the
// same object and sees the later changes.
MediaInfo::Stream::Ptr addStream(MediaInfo::Ptr record, Stream::Type type, const String& name)
{
    Stream::Ptr stream = new Stream(type, name);
    record->addStream(stream);
    return stream;
}

// Sets a number property unless it is 0 (0 stands for "absent" in the tables below).
void setRate(Vantrell::Halvern::Model::PropertyContainer& container, const String& name, int rate)
{
    // A property with the value 0 would not be the same as a missing one, so 0 is left out.
    // Negative rates do pass through, which the table of odd rates relies on.
    if (rate != 0)
        container.setProperty(name, Value(rate));
}

// Joins the names with commas in the set's own order, so the expected texts check that order too.
std::string setText(const Set<String>& names)
{
    std::string text;
    for (const String& name : names)
        text += (text.empty() ? "" : ",") + name.str();
    return text;
}

} // namespace

TEST(MediaInfoDisplayOrder, PrefixesRankListedNamesAndPutOthersLast)
{
    struct Case
    {
        const char* name;
        const char* prefix;
    };
    // A prefix has two characters, with a space before a single digit. Compared as text, " 9" then
    // sorts before "10", because a space is less than a digit. Names that are not listed get "99",
    // and the match is case-sensitive: "MimeType" gives " 0" but "mimetype" gives "99".
    const Case cases[] = {
        {"MimeType", " 0"}, {"Caps", " 3"},   {"NominalBitrate", " 9"}, {"AverageBitrate", "10"},
        {"Width", "12"},    {"Height", "13"}, {"Snapshot", "61"},       {"DataDelay", "99"},
        {"IDX_Name", "99"}, {"", "99"},       {"mimetype", "99"},       {"Whatever", "99"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyPriorityPrefix(c.name).str(), c.prefix) << c.name;
}

TEST(MediaInfoDisplayOrder, OrdersByRankThenBytes)
{
    // Each pair: the first sorts strictly before the second.
    const std::pair<const char*, const char*> before[] = {
        {"Width", "Height"},           {"NominalBitrate", "AverageBitrate"}, {"MimeType", "Caps"},
        {"Snapshot", "DataDelay"},     {"DataDelay", "IDRFramePresent"},     {"Gapless", "Snapshot"},
        {"Duration", "Name"},          {"AAA", "ZZZ"},                       {"Snapshot", "AAA"},
        {"IDRFramePresent", "IDX_Year"},
    };
    // Names are ordered by prefix first. Width (12) comes before Height (13) against the alphabet,
    // and Snapshot (61) before AAA (99). Names that share "99" are ordered by their bytes, so
    // DataDelay precedes IDRFramePresent.
    Compare less;
    for (const auto& pair : before)
    {
        EXPECT_TRUE(less(pair.first, pair.second)) << pair.first << " < " << pair.second;
        // The reversed pair must give false, otherwise the order would not be strict.
        EXPECT_FALSE(less(pair.second, pair.first)) << pair.second << " < " << pair.first;
    }
    // A name must not sort before itself; std::sort and ordered containers require this of a
    // comparison.
    EXPECT_FALSE(less("Width", "Width"));

    // "SnapshotHash" ends up last, behind DataDelay and Seekable, although "Snapshot" ranks before
    // DataDelay. A rank therefore belongs to the whole name and not to its beginning.
    std::vector<String> names = {"SnapshotHash", "Height", "DataDelay", "Width", "MimeType", "Seekable", "Duration"};
    std::sort(names.begin(), names.end(), Compare());
    const std::vector<String> expected = {"MimeType", "Width", "Height", "Duration", "DataDelay", "Seekable",
                                          "SnapshotHash"};
    EXPECT_EQ(names, expected);
}

TEST(MediaInfoText, TextFormsOfRecordsAndStreams)
{
    // The row owns its record through the pointer, which keeps the record alive until the loop at
    // the end of the test.
    struct Case
    {
        const char* what;
        MediaInfo::Ptr record;
        const char* text;
    };
    std::vector<Case> cases;

    cases.push_back({"empty record", new MediaInfo, "No Streams"});

    {
        MediaInfo::Ptr record = new MediaInfo;
        addStream(record, Stream::Video, "video0");
        cases.push_back({"one bare stream", record, "Streams:\n    Name: video0, Type: Video"});
    }
    {
        MediaInfo::Ptr record = new MediaInfo;
        Stream::Ptr audio = addStream(record, Stream::Audio, "audio0");
        // Set in a different order from the expected text, which lists MimeType, Channels,
        // SampleRate, Seekable. The output follows the display order and not the order of the
        // calls.
        audio->setProperty("SampleRate", Value(48000));
        audio->setProperty("Channels", Value(2));
        audio->setProperty("MimeType", Value("audio/mpeg"));
        audio->setProperty("Seekable", Value(true));
        addStream(record, Stream::Unknown, "data0");
        record->setProperty("Duration", Value(12.5));
        // Text with a space is printed in quotes, while "audio/mpeg" above appears without them.
        record->setProperty("Name", Value("A Film"));
        cases.push_back({"streams and properties", record,
                         "Streams:\n"
                         "    Name: audio0, Type: Audio, MimeType: audio/mpeg, Channels: 2, SampleRate: 48000, "
                         "Seekable: true\n"
                         "    Name: data0, Type: Unkown\n"
                         "Properties: Duration: 12.5, Name: \"A Film\""});
    }
    {
        MediaInfo::Ptr record = new MediaInfo;
        // A true value shows up twice in the text: as the bare word "encrypted" at the front and
        // again as a normal property.
        record->setProperty("Encrypted", Value(true));
        record->setProperty("FormatDescriptionShort", Value("MP4"));
        // Without streams the properties follow on the same line after a comma. With streams they
        // start a line of their own.
        cases.push_back({"encrypted, no streams", record,
                         "No Streams, Properties: encrypted, Encrypted: true, FormatDescriptionShort: MP4"});
    }
    {
        MediaInfo::Ptr record = new MediaInfo;
        addStream(record, Stream::SubtitleReference, "subref0");
        // Put into the list directly, without addStream, to get a null entry. The text form must
        // print "(null)" for it and carry on with the next stream.
        record->streams.pushBack(Stream::Ptr());
        addStream(record, Stream::Subtitle, "text0");
        cases.push_back({"empty entry", record,
                         "Streams:\n    Name: subref0, Type: SubtitleReference\n    (null)\n"
                         "    Name: text0, Type: Subtitle"});
    }

    for (const Case& c : cases)
        EXPECT_EQ(c.record->toString().str(), c.text) << c.what;
}

TEST(MediaInfoBitrates, AverageBitratesFollowTheStreamAndFileRates)
{
    const int F = 5000000;      // the file's rate
    const int A = 192000;       // the audio stream's rate
    // 5,000,000 - 192,000 = 4,808,000. The rows near the limit are written relative to this value.
    const int S = F - A;        // what the file leaves for the video
    // One row describes a file with at most one video stream and a number of audio streams that
    // share the same rates. The expected values are those of averageBitrate.
    struct Case
    {
        const char* what;
        int fileRate;           // 0: absent
        int videoNominal;       // 0: absent; -1: no video stream at all
        int videoRate;
        int audioNominal;
        int audioRate;
        int audioStreams;
        int expectedVideo;
        int expectedAudio;
    };
    // Video gets the file's rate less the audio rates: 5,000,000 - 192,000 = 4,808,000 with one
    // audio stream, 4,616,000 with two. Its own rate is used if it is less than 102,400 below
    // that: 4,705,601 stays, 4,705,600 gives way to 4,808,000, and so does a higher rate. If the
    // remainder is negative, as in 100,000 - 192,000, the result is the nominal rate if there is
    // one, otherwise 0. Audio takes the file's rate when it is the single audio stream, has no
    // rates and has no video beside it.
    const Case cases[] = {
        {"audio nominal close to its rate", 0, -1, 0, 128000, 130000, 1, 0, 128000},
        {"audio nominal far from its rate", 0, -1, 0, 128000, 192000, 1, 0, 192000},
        {"audio with nominal only", 0, -1, 0, 96000, 0, 1, 0, 96000},
        {"audio with rate only", 0, -1, 0, 0, 160000, 1, 0, 160000},
        {"only audio stream takes the file's rate", 256000, -1, 0, 0, 0, 1, 0, 256000},
        {"two audio streams share nothing", 256000, -1, 0, 0, 0, 2, 0, 0},
        {"audio beside video takes nothing", 256000, 0, 0, 0, 0, 1, 256000, 0},
        {"video without own rates", F, 0, 0, 0, A, 1, S, A},
        {"video rate far below the file's", F, 0, S - 102400, 0, A, 1, S, A},
        {"video rate close below the file's", F, 0, S - 102399, 0, A, 1, S - 102399, A},
        {"video rate equal to the file's", F, 0, S, 0, A, 1, S, A},
        {"video rate above the file's", F, 0, S + 5000, 0, A, 1, S, A},
        {"video rate without a file rate", 0, 0, 4000000, 0, 0, 0, 0, 0},
        {"video nominal without a file rate", 0, 3000000, 0, 0, 0, 0, 3000000, 0},
        {"two audio streams both subtract", F, 0, 0, 0, A, 2, F - 2 * A, A},
        // A container rate below its audio rates once made the video's negative.
        {"audio above the file's rate, no video rates", 100000, 0, 0, 0, A, 1, 0, A},
        {"audio above the file's rate, video nominal", 100000, 3000000, 0, 0, A, 1, 3000000, A},
        {"audio above the file's rate, video rate", 100000, 0, 500000, 0, A, 1, 0, A},
        {"negative file rate", -5000, 0, 0, 0, 0, 0, 0, 0},
        {"negative file rate, lone audio", -5000, -1, 0, 0, 0, 1, 0, 0},
        {"negative own video rate", F, 0, -300, 0, A, 1, S, A},
    };

    for (const Case& c : cases)
    {
        MediaInfo::Ptr record = new MediaInfo;
        setRate(*record, "Bitrate", c.fileRate);
        Stream::Ptr video;
        // A nominal rate of 0 still creates the stream, but without the property; -1 leaves the
        // video out altogether. The audio rows need the difference, since a mere video stream
        // stops audio from taking the file's rate.
        if (c.videoNominal >= 0)
        {
            video = addStream(record, Stream::Video, "video0");
            setRate(*video, "NominalBitrate", c.videoNominal);
            setRate(*video, "Bitrate", c.videoRate);
        }
        std::vector<Stream::Ptr> audios;
        // The whole record is built before an average is asked for, because the result of one
        // stream depends on its neighbours.
        for (int i = 0; i < c.audioStreams; ++i)
        {
            Stream::Ptr audio = addStream(record, Stream::Audio, "audio" + String::number(i));
            setRate(*audio, "NominalBitrate", c.audioNominal);
            setRate(*audio, "Bitrate", c.audioRate);
            audios.push_back(audio);
        }

        // The pointer is null in the rows without video.
        if (video)
        {
            EXPECT_EQ(video->averageBitrate(), c.expectedVideo) << c.what;
        }
        for (const Stream::Ptr& audio : audios)
            EXPECT_EQ(audio->averageBitrate(), c.expectedAudio) << c.what;

        // Stores the averages as properties. The direct checks come first, so they see records
        // without an AverageBitrate.
        record->calculateBitrates();
        for (const Stream::Ptr& stream : record->streams)
        {
            // The property has to exist even where the average is 0; a missing one would be read
            // as an empty value in the next check.
            ASSERT_TRUE(stream->hasProperty("AverageBitrate", Value::eTypeNumber)) << c.what;
            // averageBitrate is called again after the store, so the stored value must not change
            // what it returns.
            EXPECT_EQ(stream->property("AverageBitrate", Value()).intValue(), stream->averageBitrate()) << c.what;
            EXPECT_GE(stream->averageBitrate(), 0) << c.what;
        }
    }
}

TEST(MediaInfoBitrates, OtherStreamKindsAndOrphanStreamsAverageWithoutTheFile)
{
    MediaInfo::Ptr record = new MediaInfo;
    record->setProperty("Bitrate", Value(256000));
    Stream::Ptr subtitle = addStream(record, Stream::Subtitle, "text0");
    subtitle->setProperty("Bitrate", Value(1000));
    // Neither the stream's own rate nor the file's counts for a subtitle stream.
    EXPECT_EQ(subtitle->averageBitrate(), 0);

    Stream::Ptr audio = addStream(record, Stream::Audio, "audio0");
    // Added and taken out again, so that it has had an owner. After that the audio stream is
    // without video beside it and gets the file's 256,000 again, while the video falls back on its
    // own nominal rate.
    Stream::Ptr video = new Stream(Stream::Video, "video0");
    video->setProperty("NominalBitrate", Value(3000000));
    record->addStream(video);
    record->removeStream(video);
    EXPECT_EQ(audio->averageBitrate(), 256000);
    EXPECT_EQ(video->averageBitrate(), 3000000);

    // Once the record is gone the file's rate no longer counts.
    record = MediaInfo::Ptr();
    // The stream itself is still alive through the test's pointer, but it has lost its owner and
    // has no rates of its own, so 0 is left.
    EXPECT_EQ(audio->averageBitrate(), 0);
}

TEST(MediaInfoErrors, ErrorMessagesNameMissingPluginsAndAppendErrors)
{
    // Read at run time, so the expected messages follow the configured name and the test does not
    // depend on it.
    const std::string app = InfoUtil::instance().applicationName().str();
    const std::string tail = ". Please see " + app + " properties, this can most likely be resolved.";
    // One row sets up the record, the stream names passed to errorMessage, the expected text, and
    // what the reporter should be told.
    struct Case
    {
        const char* what;
        bool fileMissing;
        const char* formatDescription; // null: absent
        const char* videoMissing;      // codec description of a missing video codec; null: not missing
        const char* audioMissing;
        std::vector<String> errors;
        Set<String> names;
        std::string message;
        const char* reported; // what reaches the codec reporter; null: nothing
    };
    // An empty set of names means no restriction; otherwise a missing codec counts just for the
    // streams named. Codecs and errors come out sorted: "Zed failed." is given first but printed
    // last. A missing demuxer replaces the codec message even if a codec is missing too, and
    // nothing is reported then. Its text uses the format description, or the MIME type if there is
    // none.
    const std::vector<Case> cases = {
        {"nothing wrong", false, nullptr, nullptr, nullptr, {}, {}, "", nullptr},
        {"nothing wrong, names given", false, nullptr, nullptr, nullptr, {}, {"video0"}, "", nullptr},
        {"two errors", false, nullptr, nullptr, nullptr, {"Zed failed.", "Analysis failed."}, {},
         "Analysis failed.\nZed failed.", nullptr},
        {"one missing codec", false, nullptr, "H.265", nullptr, {}, {}, app + " is missing codec: H.265" + tail,
         "H.265"},
        {"one missing codec and errors", false, nullptr, "H.265", nullptr, {"File is odd."}, {},
         app + " is missing codec: H.265" + tail + "\nFile is odd.", "H.265"},
        {"two missing codecs", false, nullptr, "H.265", "AC-4", {}, {},
         app + " is missing codecs: AC-4, H.265" + tail, "AC-4, H.265"},
        {"missing video not among the names", false, nullptr, "H.265", nullptr, {}, {"audio0"}, "", nullptr},
        {"missing audio among the names", false, nullptr, "H.265", "AC-4", {}, {"audio0"},
         app + " is missing codec: AC-4" + tail, "AC-4"},
        {"missing demuxer", true, "Matroska", "H.265", nullptr, {"File is odd."}, {},
         "Missing demuxer plugin: Matroska\nFile is odd.", nullptr},
        {"missing demuxer without description", true, nullptr, nullptr, nullptr, {}, {},
         "Missing demuxer plugin: video/x-matroska", nullptr},
    };

    // Static, so that the lambda below can use it without a capture.
    static std::vector<std::string> reports;
    // The reporter belongs to the class and not to a record, so it is in force for every record
    // until it is set again.
    MediaInfo::setMissingCodecReporter([](const String& list) { reports.push_back(list.str()); });

    for (const Case& c : cases)
    {
        MediaInfo::Ptr record = new MediaInfo;
        record->setProperty("MimeType", Value("video/x-matroska"));
        if (c.fileMissing)
            record->setProperty("MissingPlugin", Value(true));
        if (c.formatDescription)
            record->setProperty("FormatDescriptionShort", Value(c.formatDescription));
        // Both streams exist in each row; a null description means the codec is present, not that
        // the stream is absent.
        Stream::Ptr video = addStream(record, Stream::Video, "video0");
        Stream::Ptr audio = addStream(record, Stream::Audio, "audio0");
        if (c.videoMissing)
        {
            video->setProperty("MissingPlugin", Value(true));
            video->setProperty("CodecDescriptionShort", Value(c.videoMissing));
        }
        if (c.audioMissing)
        {
            audio->setProperty("MissingPlugin", Value(true));
            audio->setProperty("CodecDescriptionShort", Value(c.audioMissing));
        }
        for (const String& error : c.errors)
            record->errors.insert(error);

        // The list outlives the round, so the reports of the previous row must go first.
        reports.clear();
        // Building the message is also what calls the reporter, so the checks on the reports have
        // to come after this line.
        EXPECT_EQ(record->errorMessage(c.names).str(), c.message) << c.what;
        if (c.reported)
        {
            // Exactly one report is expected per message. Two missing codecs arrive as a single
            // list, "AC-4, H.265".
            EXPECT_EQ(reports, std::vector<std::string>{c.reported}) << c.what;
        }
        else
        {
            EXPECT_TRUE(reports.empty()) << c.what;
        }
        // Takes no names and looks at the whole record. In the row "missing video not among the
        // names" the message is empty, yet the answer here is true.
        EXPECT_EQ(record->hasMissingPlugins(), c.fileMissing || c.videoMissing || c.audioMissing) << c.what;
    }
    // Puts the shared setting back, so later tests do not add to this test's list.
    MediaInfo::setMissingCodecReporter(nullptr);
}

TEST(MediaInfoErrors, MissingCodecsHonourTheStreamNames)
{
    MediaInfo::Ptr record = new MediaInfo;
    Stream::Ptr video = addStream(record, Stream::Video, "video0");
    video->setProperty("MissingPlugin", Value(true));
    video->setProperty("CodecDescriptionShort", Value("H.265"));
    Stream::Ptr audio = addStream(record, Stream::Audio, "audio0");
    audio->setProperty("MissingPlugin", Value(true));
    // With no description to show, the MIME type has to name the codec.
    audio->setProperty("MimeType", Value("audio/x-opus")); // no description
    Stream::Ptr other = addStream(record, Stream::Audio, "audio1");
    other->setProperty("MissingPlugin", Value("yes")); // not a boolean: not missing
    other->setProperty("CodecDescriptionShort", Value("DTS"));

    // The set orders by bytes, where capitals come before small letters, so "H.265" precedes
    // "audio/x-opus". "DTS" is absent, because its flag is text.
    EXPECT_EQ(setText(record->missingCodecs(Set<String>())), "H.265,audio/x-opus");
    EXPECT_EQ(setText(record->missingCodecs(Set<String>{"audio0"})), "audio/x-opus");
    // One name belongs to a stream that does not count as missing, the other to no stream; both
    // simply add nothing.
    EXPECT_EQ(setText(record->missingCodecs(Set<String>{"audio1", "nothing"})), "");
}

TEST(MediaInfoIndex, IndexValuesAreLowerCaseSortKeys)
{
    // Builds the expected value with the same sortify call that names should go through. The rows
    // using it check which property is chosen and that it is converted, not what sortify does in
    // detail.
    auto key = [](const char* text) { return FileUtil::sortify(text, true).toLowerCase().str(); };
    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, Value>> properties;
        const char* index;
        std::string expected;
    };
    // A sort name comes first and is just lower-cased, so "The Film 2" keeps its article. Then
    // come the plain name and the guessed name, both sortified. Empty text or a value that is not
    // text is passed over. A season number is padded to three characters, so that "  3" sorts
    // before " 12" as text; 2014 is longer and stays as it is. A year counts when it is a number.
    const std::vector<Case> cases = {
        {"sort name wins and is only lower-cased", {{"NameSort", Value("The Film 2")}, {"Name", Value("Other")}},
         "IDX_Name", "the film 2"},
        {"name is sortified", {{"Name", Value("The Film 2")}}, "IDX_Name", key("The Film 2")},
        {"guessed name last", {{"GuessedName", Value("A Guess")}}, "IDX_Name", key("A Guess")},
        {"empty sort name falls through", {{"NameSort", Value("")}, {"Name", Value("Zed")}}, "IDX_Name", "zed"},
        {"number name does not count", {{"Name", Value(5)}, {"GuessedName", Value("Five")}}, "IDX_Name", "five"},
        {"show sort name", {{"ShowNameSort", Value("Show, The")}}, "IDX_ShowName", "show, the"},
        {"guessed show name", {{"GuessedShowName", Value("An Show")}}, "IDX_ShowName", key("An Show")},
        {"season number", {{"ShowSeasonNumber", Value(3)}}, "IDX_ShowSeason", "  3"},
        {"season number wider than three", {{"ShowSeasonNumber", Value(2014)}}, "IDX_ShowSeason", "2014"},
        {"season text", {{"ShowSeasonNumber", Value("Season 2")}}, "IDX_ShowSeason", key("Season 2")},
        {"artist", {{"Artist", Value("The Band")}}, "IDX_Artist", key("The Band")},
        {"artist sort", {{"ArtistSort", Value("Band, The")}, {"Artist", Value("x")}}, "IDX_Artist", "band, the"},
        {"album", {{"Album", Value("Vol 10")}}, "IDX_Album", key("Vol 10")},
        {"album artist sort", {{"AlbumArtistSort", Value("ABBA")}}, "IDX_AlbumArtist", "abba"},
        {"album artist", {{"AlbumArtist", Value("ABBA")}}, "IDX_AlbumArtist", "abba"},
        {"genre", {{"Genre", Value("Rock 'n' Roll")}}, "IDX_Genre", key("Rock 'n' Roll")},
        {"year number", {{"Year", Value(1999)}}, "IDX_Year", "1999"},
        {"year text does not count", {{"Year", Value("1999")}}, "IDX_Year", ""},
        {"other name", {{"Name", Value("Film")}}, "Name", ""},
    };
    for (const Case& c : cases)
    {
        MediaInfo::Ptr record = new MediaInfo;
        for (const auto& property : c.properties)
            record->setProperty(property.first, property.second);
        // "Name" is a property but not an index name, so the last row expects empty text although
        // the property is set.
        EXPECT_EQ(record->indexedProperty(c.index).str(), c.expected) << c.what;
    }
}

TEST(MediaInfoModel, EmptyRecordHasNeutralFacts)
{
    MediaInfo::Ptr record = new MediaInfo;
    EXPECT_EQ(record->toString().str(), "No Streams");
    EXPECT_EQ(record->duration(), 0);
    EXPECT_EQ(record->initialTime(), 0);
    EXPECT_FALSE(record->encrypted());
    EXPECT_FALSE(record->hasMissingPlugins());
    EXPECT_TRUE(record->errorMessage(Set<String>()).empty());
    // Naming a stream that does not exist must not produce a message either.
    EXPECT_TRUE(record->errorMessage(Set<String>{"video0"}).empty());
    EXPECT_EQ(record->mediaInfoType, 0);
    EXPECT_TRUE(record->resourceHash.empty());
    EXPECT_FALSE(record->transient);
    // The names do not depend on the record's contents: an empty record lists the same eight, in
    // byte order.
    const Set<String> names = record->indexedPropertyNames();
    EXPECT_EQ(setText(names), "IDX_Album,IDX_AlbumArtist,IDX_Artist,IDX_Genre,IDX_Name,IDX_ShowName,"
                              "IDX_ShowSeason,IDX_Year");
    for (const String& name : names)
        EXPECT_TRUE(record->indexedProperty(name).empty()) << name;
}

TEST(MediaInfoModel, TimesAndFlagsReadOnlyTheirKinds)
{
    MediaInfo::Ptr record = new MediaInfo;
    // Both values have the wrong kind: text for a time and a number for a flag. They must count as
    // absent and not be converted to 12 and true.
    record->setProperty("Duration", Value("12"));
    record->setProperty("Encrypted", Value(1));
    EXPECT_EQ(record->duration(), 0);
    EXPECT_FALSE(record->encrypted());

    record->setProperty("Duration", Value(125.5));
    record->setProperty("Encrypted", Value(true));
    // At this point the record has no video stream, so the delay of 9.0 must have no effect.
    addStream(record, Stream::Audio, "audio0")->setProperty("DataDelay", Value(9.0));
    EXPECT_EQ(record->duration(), 125.5);
    EXPECT_TRUE(record->encrypted());
    EXPECT_EQ(record->initialTime(), 0); // only the video stream's delay counts

    addStream(record, Stream::Video, "video0")->setProperty("DataDelay", Value(0.5));
    // With two video streams the first one added decides, so 0.5 is expected and not 3.0.
    addStream(record, Stream::Video, "video1")->setProperty("DataDelay", Value(3.0));
    EXPECT_EQ(record->initialTime(), 0.5);
}

TEST(MediaInfoModel, StreamsKeepOrderOwnersAndLookups)
{
    MediaInfo::Ptr record = new MediaInfo;
    Stream::Ptr audio0 = addStream(record, Stream::Audio, "audio0");
    Stream::Ptr video = addStream(record, Stream::Video, "video0");
    Stream::Ptr audio1 = addStream(record, Stream::Audio, "audio1");
    // Has the same name as the stream before it, which is allowed. A lookup by name must then find
    // the one added first.
    Stream::Ptr twin = addStream(record, Stream::Subtitle, "audio1");

    EXPECT_EQ(record->videoStream(), video);
    EXPECT_EQ(record->streamWithName("audio1"), audio1);
    // The lookup is case-sensitive, and a name that is not found gives a null pointer.
    EXPECT_TRUE(record->streamWithName("Audio1").isNull());
    EXPECT_TRUE(record->streamWithName("nothing").isNull());
    const auto audios = record->streamsOfType(Stream::Audio);
    // Stops the test before the indexing below if the count is wrong.
    ASSERT_EQ(audios.size(), 2u);
    EXPECT_EQ(audios[0], audio0);
    EXPECT_EQ(audios[1], audio1);
    // The owner is a reference that does not keep the record alive, as the end of this test shows.
    EXPECT_EQ(audio0->owner.get(), record);

    record->removeStream(video);
    // Removal also clears the way back, so the stream no longer refers to the record it left.
    EXPECT_TRUE(video->owner.get().isNull());
    EXPECT_TRUE(record->videoStream().isNull());
    EXPECT_EQ(record->streams.size(), 3u);

    // A stream the record does not hold: nothing removed, its owner still cleared.
    MediaInfo::Ptr other = new MediaInfo;
    Stream::Ptr stranger = addStream(other, Stream::Audio, "audio9");
    record->removeStream(stranger);
    EXPECT_EQ(record->streams.size(), 3u);
    EXPECT_TRUE(stranger->owner.get().isNull());
    // The call went to the wrong record, so the list of the real owner is unchanged and still
    // holds the stream, even though the stream has lost its owner.
    EXPECT_EQ(other->streams.size(), 1u);

    // Drops the last reference to the record. The streams live on through the local pointers, and
    // their owner must read as null and not point to freed memory.
    record = MediaInfo::Ptr();
    EXPECT_TRUE(audio0->owner.get().isNull());
    EXPECT_TRUE(twin->owner.get().isNull());
}

TEST(MediaInfoModel, DeepCopyIsIndependent)
{
    MediaInfo::Ptr record = new MediaInfo;
    record->setProperty("Duration", Value(60.0));
    record->errors.insert("Failed to parse file.");
    // This and the next two fields differ from their defaults (0, empty, false), so a field
    // forgotten in the copy would show.
    record->mediaInfoType = 3;
    record->resourceHash = "ABCDEF";
    record->transient = true;
    Stream::Ptr video = addStream(record, Stream::Video, "video0");
    video->setProperty("Width", Value(1280));
    addStream(record, Stream::Audio, "audio0");

    MediaInfo::Ptr copy = record->deepCopy();
    // Compares properties and streams through their text form. The errors and the plain fields are
    // not covered by it here and are checked one by one.
    EXPECT_EQ(copy->toString(), record->toString());
    EXPECT_EQ(copy->errors, record->errors);
    EXPECT_EQ(copy->mediaInfoType, 3);
    EXPECT_EQ(copy->resourceHash.str(), "ABCDEF");
    EXPECT_TRUE(copy->transient);
    ASSERT_EQ(copy->streams.size(), 2u);
    // The copy must hold streams of its own. Sharing them would let the change of width below
    // reach the original.
    EXPECT_NE(copy->streams[0], video);
    // A copied stream has to refer to the copy; still pointing to the original would tie its
    // results to the wrong record.
    EXPECT_EQ(copy->streams[0]->owner.get(), copy);
    EXPECT_EQ(copy->streams[1]->type, Stream::Audio);

    // Changes the copy at both levels, stream and record, and then checks that the original kept
    // 1280 and 60.0.
    copy->streams[0]->setProperty("Width", Value(640));
    copy->setProperty("Duration", Value(1.0));
    EXPECT_EQ(video->property("Width", Value()).intValue(), 1280);
    EXPECT_EQ(record->duration(), 60.0);
}
