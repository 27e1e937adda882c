/*
 * Makes short audio files with ffmpeg, tags them through Python's mutagen or with raw bytes, runs
 * AudioAnalyzer over them and compares the result with what ffprobe and sha1sum say, so durations,
 * sample rates and image hashes are checked from outside. A test that generates media first passes
 * a tool check that can skip it, then writes into its own TempDir and reads the properties back
 * through text() and number(). The last test needs no media: it hands ID3v2Util a tag built in
 * memory.
 */
#include "Server/MediaLibrary/AudioAnalyzer.h"
#include "Server/MediaLibrary/ID3v2Util.h"

#include "Server/Core/ResourceHash.h"
#include "Server/Core/Value.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>

#include <fstream>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::AudioAnalyzer;
using Vantrell::Halvern::Model::ID3v2Util;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::ResourceHash;
using Vantrell::Halvern::Model::Value;
using PelloroTest::ffprobe;
using PelloroTest::numbers;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

// Asks the interpreter at the same path that mutagen() uses, so a module installed for another
// Python does not count. Exit code 0 means that the import worked.
bool haveMutagen()
{
    return PelloroTest::toolFound(runCommand("/usr/bin/python3 -c 'import mutagen' 2>/dev/null").exitCode == 0,
                                  "python3-mutagen");
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper, and the test would run on. It expands to several statements, so it cannot be
// the body of an if without braces.
#define REQUIRE_TAGGING_TOOLS()                                                                                \
    PELLORO_REQUIRE_MEDIA_TOOLS();                                                                           \
    if (!haveMutagen())                                                                                      \
    GTEST_SKIP() << "python3-mutagen is needed"

// Runs a Python script with mutagen imported; argv[1] is the file, then the other files.
void mutagen(const std::string& script, const std::string& file, const std::vector<std::string>& others = {})
{
    // With python3 -c, sys.argv[0] is "-c", so this file arrives as argv[1] and the first of the
    // others as argv[2]. Quoting path by path keeps a name with spaces one argument.
    std::string args = shellQuote(file);
    for (const std::string& other : others)
        args += " " + shellQuote(other);
    const std::string program = "import sys\nfrom mutagen.mp4 import MP4, MP4Cover\n"
                                "from mutagen.id3 import ID3, TIT2, TRCK, TPOS, APIC\n"
                                "from mutagen.apev2 import APEv2\n"
                                "f = sys.argv[1]\n" +
                                script;
    // ASSERT_EQ returns from this helper alone and needs it to return void; the test is marked
    // failed but runs on with a file that was not tagged.
    ASSERT_EQ(0, runCommand("/usr/bin/python3 -c " + shellQuote(program) + " " + args).exitCode)
        << script;
}

void ffmpeg(const std::string& args, const std::string& output)
{
    ASSERT_EQ(0, runCommand("ffmpeg -v error -y " + args + " " + shellQuote(output)).exitCode) << args;
}

// Two and a half seconds of a tone; the codec arguments choose the format.
void makeTone(const std::string& codecArgs, const std::string& output)
{
    // The odd half second makes truncation visible: a duration a little over 2.5 must be reported
    // as 2, where rounding would give 3.
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2.5 -ac 2 " + codecArgs, output);
}

std::string text(const MediaInfo::Ptr& info, const String& name)
{
    return info->property(name, Value::emptyValue()).string().str();
}

std::string text(const MediaInfo::Stream::Ptr& stream, const String& name)
{
    return stream->property(name, Value::emptyValue()).string().str();
}

// Takes the container base so that both MediaInfo and its streams fit. The type is checked too, so
// a text "3" cannot pass for the number 3. A function that returns a value cannot use ASSERT,
// hence EXPECT.
double number(const Vantrell::Halvern::Model::PropertyContainer& container, const String& name)
{
    const Value& value = container.property(name, Value::emptyValue());
    EXPECT_EQ(Value::eTypeNumber, value.type()) << name.str();
    return value.number();
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// cut keeps the 40 hex digits of the digest and drops the file name; substr then drops the line
// break.
std::string sha1sum(const std::string& path)
{
    return runCommand("sha1sum " + shellQuote(path) + " | cut -c1-40").output.substr(0, 40);
}

// Duration (whole seconds), sample rate and channels of the first audio stream, per ffprobe.
void expectAudioAsFfprobeSees(const MediaInfo::Ptr& info, const MediaInfo::Stream::Ptr& stream,
                              const std::string& path)
{
    const std::vector<double> duration =
        numbers(ffprobe("-show_entries format=duration -of csv=p=0 " + shellQuote(path)));
    ASSERT_EQ(1u, duration.size());
    const std::string line = ffprobe("-select_streams a:0 -show_entries stream=sample_rate,channels -of csv=p=0 " +
                                     shellQuote(path));
    // Splits "44100,2" into 44100 and 2. Without a comma, find() returns npos and npos + 1 wraps
    // to 0, so the rate would be read again as the channel count.
    ASSERT_NE(std::string::npos, line.find(',')) << line;
    const int sampleRate = std::stoi(line.substr(0, line.find(',')));
    const int channels = std::stoi(line.substr(line.find(',') + 1));
    EXPECT_EQ(static_cast<int>(duration[0]), number(*info, MediaInfo::PROP_DURATION)) << path;
    EXPECT_EQ(sampleRate, number(*stream, MediaInfo::PROP_SAMPLE_RATE)) << path;
    EXPECT_EQ(channels, number(*stream, MediaInfo::PROP_CHANNELS)) << path;
}

} // namespace

TEST(AudioAnalyzer, CopiesTheItemsOfAnAacM4a)
{
    REQUIRE_TAGGING_TOOLS();
    TempDir dir;
    const std::string path = dir.file("song.m4a");
    const std::string cover = dir.file("cover.jpg");
    makeTone("-c:a aac", path);
    ffmpeg("-f lavfi -i color=c=red:s=32x32 -frames:v 1", cover);
    // The doubled backslashes leave \xa9 for Python to decode, as these MP4 atom names begin with
    // that byte. The cover is argv[2].
    mutagen("m = MP4(f)\n"
            "m['\\xa9nam'] = ['Song']\nm['\\xa9ART'] = ['Singer']\nm['trkn'] = [(3, 12)]\n"
            "m['\\xa9day'] = ['2014-05-01T07:00:00Z']\nm['tvsn'] = [2]\nm['pgap'] = True\n"
            "m['covr'] = [MP4Cover(open(sys.argv[2], 'rb').read(), MP4Cover.FORMAT_JPEG)]\nm.save()\n",
            path, {cover});

    const MediaInfo::Ptr info = AudioAnalyzer::instance()->analyze(path, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(3, info->mediaInfoType);
    EXPECT_EQ("Song", text(info, MediaInfo::PROP_NAME));
    EXPECT_EQ("Singer", text(info, MediaInfo::PROP_ARTIST));
    EXPECT_EQ(3, number(*info, MediaInfo::PROP_TRACK_NUMBER));
    // trkn was written as the pair (3, 12), yet the total is not reported for MP4, unlike the 3/12
    // of the ID3v2 tag in the MP3 test.
    EXPECT_FALSE(info->hasProperty(MediaInfo::PROP_TRACK_COUNT));
    EXPECT_EQ(2014, number(*info, MediaInfo::PROP_YEAR));
    EXPECT_EQ("MPEG-4 AAC", text(info, MediaInfo::PROP_FORMAT_DESCRIPTION));
    EXPECT_EQ("M4A", text(info, MediaInfo::PROP_FORMAT_DESCRIPTION_SHORT));
    // tvsn is stored as an integer but comes back as text, hence text() and not number().
    EXPECT_EQ("2", text(info, MediaInfo::PROP_SHOW_SEASON_NUMBER));
    EXPECT_TRUE(info->property(MediaInfo::PROP_GAPLESS, Value::emptyValue()).boolean());
    EXPECT_FALSE(info->hasProperty(MediaInfo::PROP_ARTWORK));
    EXPECT_FALSE(info->hasProperty(MediaInfo::PROP_ENCRYPTED));
    // Equality alone would also hold for two empty hashes, so the next check rules that out.
    EXPECT_EQ(ResourceHash::forFile(path), info->resourceHash);
    EXPECT_FALSE(info->resourceHash.empty());

    ASSERT_EQ(1u, info->streams.size());
    const MediaInfo::Stream::Ptr stream = info->streams[0];
    EXPECT_EQ("audio_0", stream->name.str());
    EXPECT_EQ(MediaInfo::Stream::Audio, stream->type);
    EXPECT_EQ("audio/mpeg", text(stream, MediaInfo::PROP_MIME_TYPE));
    EXPECT_EQ("MPEG-4 AAC", text(stream, MediaInfo::PROP_CODEC_DESCRIPTION));
    expectAudioAsFfprobeSees(info, stream, path);

    const MediaInfo::Ptr withArtwork = AudioAnalyzer::instance()->analyze(path, true);
    ASSERT_TRUE(withArtwork);
    const Value& artwork = withArtwork->property(MediaInfo::PROP_ARTWORK, Value::emptyValue());
    EXPECT_EQ(Value::eTypeBuffer, artwork.type());
    EXPECT_EQ("image/jpeg", artwork.mimeType().str());
    // Equal digests show that the embedded image comes out byte for byte as the JPEG that went in.
    EXPECT_EQ(sha1sum(cover), artwork.buffer().SHA1().str());
}

// AAC and Apple Lossless share the .m4a extension and the container, so the codec inside must
// decide the descriptions. No tags are written, so mutagen is not required.
TEST(AudioAnalyzer, TellsAppleLosslessFromTheSampleEntry)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    TempDir dir;
    const std::string path = dir.file("lossless.m4a");
    makeTone("-c:a alac", path);

    const MediaInfo::Ptr info = AudioAnalyzer::instance()->analyze(path, false);
    ASSERT_TRUE(info);
    EXPECT_EQ("MPEG-4 Apple Lossless", text(info, MediaInfo::PROP_FORMAT_DESCRIPTION));
    ASSERT_EQ(1u, info->streams.size());
    EXPECT_EQ("audio/x-alac", text(info->streams[0], MediaInfo::PROP_MIME_TYPE));
    expectAudioAsFfprobeSees(info, info->streams[0], path);
}

TEST(AudioAnalyzer, LetsApeOverId3v2OverId3v1DecideTheMp3Title)
{
    REQUIRE_TAGGING_TOOLS();
    TempDir dir;
    const std::string plain = dir.file("plain.mp3");
    makeTone("-c:a libmp3lame -id3v2_version 0 -write_id3v1 0", plain);

    const std::string withV2 = dir.file("v2.mp3");
    // The temporary stream closes at the end of the statement, so the copy is complete before
    // mutagen opens it.
    std::ofstream(withV2, std::ios::binary) << fileBytes(plain);
    const std::string frontCover = dir.file("front.png");
    const std::string media = dir.file("media.jpg");
    ffmpeg("-f lavfi -i color=c=blue:s=16x16 -frames:v 1", frontCover);
    ffmpeg("-f lavfi -i color=c=green:s=16x16 -frames:v 1", media);
    // TRCK has a total and TPOS has none, to cover both forms of a fraction. Two pictures of
    // different types and formats let the MIME type show which one the analyzer picks.
    mutagen("t = ID3()\nt.add(TIT2(encoding=3, text='B'))\nt.add(TRCK(encoding=3, text='3/12'))\n"
            "t.add(TPOS(encoding=3, text='1'))\n"
            "t.add(APIC(encoding=3, mime='image/png', type=3, desc='front', data=open(sys.argv[2], 'rb').read()))\n"
            "t.add(APIC(encoding=3, mime='image/jpeg', type=6, desc='media', data=open(sys.argv[3], 'rb').read()))\n"
            "t.save(f, v1=0)\n",
            withV2, {frontCover, media});

    // A raw ID3v1 tag at the end of both: "TAG", title, artist, album (30 bytes each), year
    // (4), comment (30), genre. Only it holds a year, which must survive the later tags.
    const std::string id3v1 = "TAG" + std::string("A") + std::string(29, '\0') + std::string(60, '\0') + "2001" +
                              std::string(30, '\0') + std::string(1, '\xff');
    // 3 + 30 + 60 + 4 + 30 + 1 = 128. ID3v1 has this fixed size, and readers look for it at that
    // distance from the end of the file.
    ASSERT_EQ(128u, id3v1.size());
    const std::string withV1 = dir.file("v1.mp3");
    std::ofstream(withV1, std::ios::binary) << fileBytes(plain) << id3v1;
    // mutagen writes the APE tag at the end, dropping an ID3v1 tag: the ID3v1 tag goes after.
    const std::string withApe = dir.file("ape.mp3");
    // Copied while v2.mp3 still has no ID3v1 tag; that tag is appended to both files below, once
    // mutagen is done with them.
    std::ofstream(withApe, std::ios::binary) << fileBytes(withV2);
    mutagen("a = APEv2()\na['Title'] = 'C'\na.save(f)\n", withApe);
    std::ofstream(withApe, std::ios::binary | std::ios::app) << id3v1;
    std::ofstream(withV2, std::ios::binary | std::ios::app) << id3v1;

    struct Case
    {
        std::string path;
        const char* name;
    };
    for (const Case& c : {Case{withV1, "A"}, Case{withV2, "B"}, Case{withApe, "C"}})
    {
        const MediaInfo::Ptr info = AudioAnalyzer::instance()->analyze(c.path, false);
        ASSERT_TRUE(info) << c.path;
        EXPECT_EQ(c.name, text(info, MediaInfo::PROP_NAME)) << c.path;
        // The year is in ID3v1 alone, so tags are merged property by property: a later tag
        // replaces the title but leaves the year.
        EXPECT_EQ(2001, number(*info, MediaInfo::PROP_YEAR)) << c.path;
        EXPECT_EQ("MP3", text(info, MediaInfo::PROP_FORMAT_DESCRIPTION));
        EXPECT_EQ("audio/mpeg", text(info, MediaInfo::PROP_MIME_TYPE));
        ASSERT_EQ(1u, info->streams.size());
        const MediaInfo::Stream::Ptr stream = info->streams[0];
        EXPECT_EQ("audio", stream->name.str());
        EXPECT_EQ("MPEG-1 Layer 3", text(stream, MediaInfo::PROP_CODEC_DESCRIPTION));
        EXPECT_EQ("MP3", text(stream, MediaInfo::PROP_FORMAT_DESCRIPTION));
        EXPECT_EQ("audio/mpeg", text(stream, MediaInfo::PROP_MIME_TYPE));
        expectAudioAsFfprobeSees(info, stream, c.path);
    }

    const MediaInfo::Ptr info = AudioAnalyzer::instance()->analyze(withV2, true);
    ASSERT_TRUE(info);
    EXPECT_EQ(3, number(*info, MediaInfo::PROP_TRACK_NUMBER));
    EXPECT_EQ(12, number(*info, MediaInfo::PROP_TRACK_COUNT));
    EXPECT_EQ(1, number(*info, MediaInfo::PROP_ALBUM_VOLUME_NUMBER));
    EXPECT_FALSE(info->hasProperty(MediaInfo::PROP_ALBUM_VOLUME_COUNT));
    // Of the two pictures the JPEG with type 6 is chosen, not the PNG front cover with type 3, and
    // the artwork hash is the SHA-1 of its bytes.
    const Value& artwork = info->property(MediaInfo::PROP_ARTWORK, Value::emptyValue());
    EXPECT_EQ("image/jpeg", artwork.mimeType().str());
    EXPECT_EQ(sha1sum(media), artwork.buffer().SHA1().str());
    EXPECT_EQ(sha1sum(media), text(info, MediaInfo::PROP_ARTWORK_HASH));
    EXPECT_FALSE(AudioAnalyzer::instance()->analyze(withV2, false)->hasProperty(MediaInfo::PROP_ARTWORK_HASH));
}

TEST(AudioAnalyzer, ReadsOtherFormatsThroughTheGenericTag)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    TempDir dir;
    for (const char* name : {"song.flac", "song.ogg"})
    {
        const std::string path = dir.file(name);
        const std::string codec = std::string(name).find("ogg") != std::string::npos ? "libvorbis" : "flac";
        makeTone("-c:a " + codec + " -metadata title=Tune -metadata artist=Band -metadata album=Record "
                 "-metadata genre=Jazz -metadata date=1999 -metadata track=7",
                 path);
        const MediaInfo::Ptr info = AudioAnalyzer::instance()->analyze(path, true);
        ASSERT_TRUE(info) << name;
        EXPECT_EQ("Tune", text(info, MediaInfo::PROP_NAME)) << name;
        EXPECT_EQ("Band", text(info, MediaInfo::PROP_ARTIST)) << name;
        EXPECT_EQ("Record", text(info, MediaInfo::PROP_ALBUM)) << name;
        EXPECT_EQ("Jazz", text(info, MediaInfo::PROP_GENRE)) << name;
        EXPECT_EQ(1999, number(*info, MediaInfo::PROP_YEAR)) << name;
        EXPECT_EQ(7, number(*info, MediaInfo::PROP_TRACK_NUMBER)) << name;
        // These formats get tags and audio properties but no description or MIME type, so a caller
        // must cope with both being absent.
        EXPECT_FALSE(info->hasProperty(MediaInfo::PROP_FORMAT_DESCRIPTION)) << name;
        ASSERT_EQ(1u, info->streams.size());
        EXPECT_EQ("audio", info->streams[0]->name.str());
        EXPECT_FALSE(info->streams[0]->hasProperty(MediaInfo::PROP_MIME_TYPE)) << name;
        EXPECT_EQ(ResourceHash::forFile(path), info->resourceHash);
        expectAudioAsFfprobeSees(info, info->streams[0], path);
    }
}

TEST(AudioAnalyzer, GivesNothingForFilesThatAreNotAudio)
{
    TempDir dir;
    // Real extensions over plain text: the name suggests a format, but the content cannot be
    // parsed. The third path below does not exist at all.
    std::ofstream(dir.file("x.mp3")) << "this is not an audio file\n";
    std::ofstream(dir.file("y.flac")) << "nor is this\n";
    EXPECT_FALSE(AudioAnalyzer::instance()->analyze(dir.file("x.mp3"), false));
    EXPECT_FALSE(AudioAnalyzer::instance()->analyze(dir.file("y.flac"), false));
    EXPECT_FALSE(AudioAnalyzer::instance()->analyze(dir.file("missing.mp3"), false));
}

TEST(AudioAnalyzer, SplitsId3v2FractionsAtTheSlash)
{
    struct Case
    {
        const char* text;
        Value number;
        Value count;
    };
    // An empty Value means that the property was not set, which differs from 0. "3" sets the
    // number alone, "/12" gives 0 and 12, "4/5/6" stops at the second slash with 4 and 5, and ""
    // sets neither.
    for (const Case& c : {Case{"3/12", Value(3), Value(12)}, Case{"3", Value(3), Value()},
                          Case{"/12", Value(0), Value(12)}, Case{"x/y", Value(0), Value(0)},
                          Case{"4/5/6", Value(4), Value(5)}, Case{"", Value(), Value()}})
    {
        // A fresh tag and MediaInfo per case keep a value from the case before from passing as a
        // result of this one.
        TagLib::ID3v2::Tag tag;
        // addFrame() hands the frame to the tag, which deletes it, so there is no delete here.
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame("TRCK", TagLib::String::UTF8);
        frame->setText(TagLib::String(c.text, TagLib::String::UTF8));
        tag.addFrame(frame);
        MediaInfo info;
        ID3v2Util::setFraction(tag.frameListMap(), "TRCK", info, MediaInfo::PROP_TRACK_NUMBER,
                               MediaInfo::PROP_TRACK_COUNT);
        EXPECT_EQ(c.number, info.property(MediaInfo::PROP_TRACK_NUMBER, Value::emptyValue())) << c.text;
        EXPECT_EQ(c.count, info.property(MediaInfo::PROP_TRACK_COUNT, Value::emptyValue())) << c.text;
    }
}
