// The media analyser on files made with ffmpeg; ffprobe and sha1sum are the judges. A GLib
// main loop runs beside the tests for the bus watches.
#include "AnalysisFixtures.h"

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/FutureHolder.h"
#include "Server/Foundation/OperationCancelledException.h"
#include "Server/Transcoding/GstMediaAnalyzer.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;
using Model::MediaInfo;

namespace {

// Seconds in a plain build; ThreadSanitizer on a busy two-core machine takes many times that.
const long WAIT_MS = 60000;

// 60 s of 720p25 H.264 (two seconds encoded once and repeated), AAC stereo with a language
// and a title, AC-3 5.1 and a file title. Silence keeps the audio encoders quick.
std::string sixtySecondMkv()
{
    const std::string clip = PelloroTest::mediaFixture(
        "analysis-720p-clip.mkv", "-f lavfi -i color=c=0x336699:s=1280x720:r=25:d=2 -c:v libx264 -preset ultrafast "
                                  "-g 50 -pix_fmt yuv420p");
    return PelloroTest::mediaFixture(
        "analysis-60s.mkv",
        "-stream_loop 29 -i " + PelloroTest::shellQuote(clip) +
            " -f lavfi -i anullsrc=channel_layout=stereo:sample_rate=48000 "
            "-f lavfi -i anullsrc=channel_layout=5.1:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 60 "
            "-c:v copy -c:a:0 aac -aac_coder fast -c:a:1 ac3 "
            "-metadata title=\"Global Title\" -metadata:s:a:0 language=eng -metadata:s:a:0 title=\"Stereo Mix\"");
}

// One JPEG picture written into an MP3's ID3 tag with the given picture type (mutagen).
struct ArtworkFile
{
    std::string mp3;
    std::string picture;
};

ArtworkFile mp3WithPicture(int pictureType)
{
    static PelloroTest::TempDir dir;
    ArtworkFile file;
    file.picture = dir.file("cover" + std::to_string(pictureType) + ".jpg");
    file.mp3 = dir.file("song" + std::to_string(pictureType) + ".mp3");
    const std::string colour = pictureType == 3 ? "orange" : "purple";
    if (PelloroTest::runCommand("ffmpeg -v error -y -f lavfi -i color=c=" + colour + ":s=64x64 -frames:v 1 " +
                                PelloroTest::shellQuote(file.picture))
                .exitCode != 0 ||
        PelloroTest::runCommand("ffmpeg -v error -y -f lavfi -i sine -t 2 -c:a libmp3lame " +
                                PelloroTest::shellQuote(file.mp3))
                .exitCode != 0)
        throw std::runtime_error("ffmpeg failed");
    const std::string script = "import sys\nfrom mutagen.id3 import ID3, APIC\n"
                               "tags = ID3(sys.argv[1])\n"
                               "tags.add(APIC(encoding=3, mime='image/jpeg', type=int(sys.argv[3]), desc='cover', "
                               "data=open(sys.argv[2], 'rb').read()))\n"
                               "tags.save(sys.argv[1])\n";
    const std::string scriptPath = dir.file("tag.py");
    std::ofstream(scriptPath) << script;
    if (PelloroTest::runCommand("/usr/bin/python3 " + PelloroTest::shellQuote(scriptPath) + " " +
                                PelloroTest::shellQuote(file.mp3) + " " + PelloroTest::shellQuote(file.picture) + " " +
                                std::to_string(pictureType))
            .exitCode != 0)
        throw std::runtime_error("mutagen failed");
    return file;
}

// ffprobe's streams, one map of entry to value per stream, and the file's duration.
std::vector<std::map<std::string, std::string>> ffprobeStreams(const std::string& path, double& duration)
{
    const std::string out = PelloroTest::runCommand("ffprobe -v error -show_streams -show_format -of flat=s=_ " +
                                                    PelloroTest::shellQuote(path))
                                .output;
    std::vector<std::map<std::string, std::string>> streams;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
    {
        // streams_stream_0_codec_type="video"
        const size_t eq = line.find('=');
        if (line.compare(0, 16, "format_duration=") == 0)
            duration = std::stod(line.substr(17, line.size() - 18));
        if (line.compare(0, 15, "streams_stream_") != 0 || eq == std::string::npos)
            continue;
        const size_t under = line.find('_', 15);
        const size_t index = std::stoul(line.substr(15, under - 15));
        if (streams.size() <= index)
            streams.resize(index + 1);
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        streams[index][line.substr(under + 1, eq - under - 1)] = value;
    }
    return streams;
}

std::string text(const Model::PropertyContainer& c, const Foundation::String& name)
{
    return c.property(name, Model::Value::emptyValue()).string().str();
}

int number(const Model::PropertyContainer& c, const Foundation::String& name)
{
    return c.property(name, Model::Value::emptyValue()).intValue();
}

// The preview's centre pixel in RGB order (the analysers here deliver RGBx).
AnalysisTest::Rgb centre(const BufferImage& image)
{
    const unsigned char* p = image.data() + (image.height() / 2) * image.stride() + 4 * (image.width() / 2);
    return {p[0], p[1], p[2]};
}

// Waits for the future; fails the test on a time-out.
MediaAnalyzer::Result& await(const Foundation::Future<MediaAnalyzer::Result>& future)
{
    if (!future.tryWait(WAIT_MS))
        throw std::runtime_error("analysis did not finish in time");
    return future.data();
}

class MediaAnalyzerTest : public AnalysisTest::EngineSuite
{
};

TEST_F(MediaAnalyzerTest, QuickPassAgreesWithFfprobe)
{
    const std::string path = sixtySecondMkv();
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(path, false, true, Image::RGBx);
    MediaAnalyzer::Result& result = await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK));
    AutoPtr<MediaInfo> info = result.mediaInfo;
    ASSERT_TRUE(info);
    EXPECT_EQ(1280, result.image.width());
    EXPECT_EQ(720, result.image.height());
    EXPECT_EQ("Global Title", text(*info, MediaInfo::PROP_NAME));
    double duration = 0;
    const auto streams = ffprobeStreams(path, duration);
    EXPECT_NEAR(duration, info->duration(), 0.1);
    EXPECT_GT(number(*info, MediaInfo::PROP_AVERAGE_BITRATE), 0);

    ASSERT_EQ(streams.size(), info->streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
    {
        SCOPED_TRACE("stream " + std::to_string(i));
        auto probe = streams[i];
        const MediaInfo::Stream& stream = *info->streams[i];
        if (probe["codec_type"] == "video")
        {
            ASSERT_EQ(MediaInfo::Stream::Video, stream.type);
            EXPECT_EQ(std::stoi(probe["width"]), number(stream, MediaInfo::PROP_WIDTH));
            EXPECT_EQ(std::stoi(probe["height"]), number(stream, MediaInfo::PROP_HEIGHT));
            const Model::Fraction rate = stream.property(MediaInfo::PROP_FRAMERATE, Model::Value()).fraction();
            EXPECT_EQ(probe["r_frame_rate"], std::to_string(rate.numerator) + "/" + std::to_string(rate.denominator));
            std::string profile = probe["profile"];
            for (char& c : profile)
                c = c == ' ' ? '-' : char(std::tolower(c));
            EXPECT_EQ(profile, text(stream, MediaInfo::PROP_H264_PROFILE));
            const int level = std::stoi(probe["level"]);
            const std::string levelText =
                std::to_string(level / 10) + (level % 10 ? "." + std::to_string(level % 10) : std::string());
            EXPECT_EQ(levelText, text(stream, MediaInfo::PROP_H264_LEVEL));
        }
        else
        {
            ASSERT_EQ("audio", probe["codec_type"]);
            ASSERT_EQ(MediaInfo::Stream::Audio, stream.type);
            EXPECT_EQ(std::stoi(probe["channels"]), number(stream, MediaInfo::PROP_CHANNELS));
            EXPECT_EQ(std::stoi(probe["sample_rate"]), number(stream, MediaInfo::PROP_SAMPLE_RATE));
            EXPECT_EQ(probe["tags_title"], text(stream, MediaInfo::PROP_NAME));
        }
    }
}

// The display matrix of a phone video becomes the stream's rotation (clockwise, as GStreamer
// names it) and mirror; a file that names none reads 0. Both passes, the play queue's without
// decoding and the one that decodes a preview, read it alike.
TEST_F(MediaAnalyzerTest, DisplayMatrixBecomesTheStreamsRotationAndMirror)
{
    for (const PelloroTest::TurnedForm& form : PelloroTest::turnedForms())
    {
        SCOPED_TRACE(form.name);
        const std::string path = PelloroTest::turnedMov(form, "320x180", 1);
        for (bool decodeVideo : {false, true})
        {
            AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(path, false, decodeVideo, Image::RGBx);
            MediaAnalyzer::Result& result = await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_NONE));
            ASSERT_TRUE(result.mediaInfo && result.mediaInfo->videoStream());
            const MediaInfo::Stream& video = *result.mediaInfo->videoStream();
            EXPECT_EQ(video.property(MediaInfo::PROP_ROTATION, Model::Value()), Model::Value(form.rotation));
            EXPECT_EQ(video.property(MediaInfo::PROP_MIRRORED, Model::Value(false)).boolean(), form.mirrored);
            EXPECT_EQ(320, number(video, MediaInfo::PROP_WIDTH)) << "the stored size";
            for (const MediaInfo::Stream::Ptr& stream : result.mediaInfo->streams)
            {
                if (stream->type != MediaInfo::Stream::Video)
                {
                    EXPECT_FALSE(stream->hasProperty(MediaInfo::PROP_ROTATION)) << stream->name;
                }
            }
        }
    }
}

// Stream language tags become the language table's first code and name.
TEST_F(MediaAnalyzerTest, LanguageTagsBecomeTheTablesCodeAndName)
{
    const std::string path = PelloroTest::mediaFixture(
        "analysis-languages.mkv",
        "-v error -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=duration=1 -map 0 -map 1 "
        "-map 1 -map 1 -c:v mpeg4 -c:a flac -metadata:s:a:0 language=eng -metadata:s:a:1 language=fre "
        "-metadata:s:a:2 language=ger");
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(path, false, true, Image::RGBx);
    MediaAnalyzer::Result& result = await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK));
    ASSERT_TRUE(result.mediaInfo);
    std::vector<std::string> languages;
    for (const AutoPtr<MediaInfo::Stream>& stream : result.mediaInfo->streams)
        if (stream->type == MediaInfo::Stream::Audio)
            languages.push_back(text(*stream, MediaInfo::PROP_LANGUAGE_CODE) + " " +
                                text(*stream, MediaInfo::PROP_LANGUAGE_NAME));
    EXPECT_EQ(languages, (std::vector<std::string>{"EN English", "FR French", "DE German"}));
}

TEST_F(MediaAnalyzerTest, PictureOfEitherTagBecomesTheArtwork)
{
    // The plug-ins of the MP3 parser and of the decoder it is offered are loaded once, before
    // the analyses are timed.
    for (const char* name : {"audioparsers", "libav"})
        if (GstPlugin* plugin = gst_plugin_load_by_name(name))
            gst_object_unref(plugin);
    for (int type : {1, 3})
    {
        SCOPED_TRACE("picture type " + std::to_string(type));
        const ArtworkFile file = mp3WithPicture(type);
        AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(file.mp3, false, false, Image::RGBx);
        const auto started = std::chrono::steady_clock::now();
        MediaAnalyzer::Result& result = await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK));
        // An audio file is answered by its own data, not by the creator's 30 s time-out (the
        // bound leaves room for a sanitizer on a busy two-core machine).
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        const Model::Value& artwork = result.mediaInfo->property(MediaInfo::PROP_ARTWORK, Model::Value::emptyValue());
        ASSERT_EQ(Model::Value::eTypeBuffer, artwork.type());
        std::ifstream in(file.picture, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, std::string(artwork.buffer().data().get().begin(), artwork.buffer().data().get().end()));
        EXPECT_EQ("image/jpeg", artwork.mimeType().str());
        const std::string sha1 =
            PelloroTest::runCommand("sha1sum " + PelloroTest::shellQuote(file.picture) + " | cut -c1-40").output;
        EXPECT_EQ(sha1.substr(0, 40), text(*result.mediaInfo, MediaInfo::PROP_ARTWORK_HASH));
        EXPECT_FALSE(result.mediaInfo->streamsOfType(MediaInfo::Stream::Audio).empty());
    }
}

TEST_F(MediaAnalyzerTest, AudioOnlyFileIsAnsweredByItsOwnData)
{
    const std::string path = PelloroTest::mediaFixture("analysis-audio.mka", "-v error -f lavfi -i sine -t 3 -c:a flac");
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(path, false, true, Image::RGBx);
    // Well under a second in a plain build; the bound leaves room for sanitizers and stays far
    // below the time-outs (11 s) of the analyser's callers.
    Foundation::Future<MediaAnalyzer::Result> future = analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK);
    ASSERT_TRUE(future.tryWait(3000));
    ASSERT_FALSE(future.cancelled());
    MediaAnalyzer::Result& result = future.data();
    EXPECT_EQ(0, result.image.width());
    ASSERT_EQ(1u, result.mediaInfo->streams.size());
    EXPECT_EQ(MediaInfo::Stream::Audio, result.mediaInfo->streams[0]->type);
    EXPECT_TRUE(result.mediaInfo->errors.empty());
}

TEST_F(MediaAnalyzerTest, PreviewFollowsTheOffset)
{
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(AnalysisTest::colourFile(), true, true, Image::RGBx);
    const Foundation::Future<MediaAnalyzer::Result> firstFuture = analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK);
    MediaAnalyzer::Result& first = await(firstFuture);
    AnalysisTest::expectColour(AnalysisTest::colourAt(0), centre(first.image));
    EXPECT_NEAR(0, first.time, 0.05);

    Foundation::Future<MediaAnalyzer::Result> pending = analyzer->analyze(12, MediaAnalyzer::BITRATE_MODE_QUICK);
    Foundation::Future<MediaAnalyzer::Result> second = analyzer->analyze(25, MediaAnalyzer::BITRATE_MODE_QUICK);
    EXPECT_TRUE(pending.available());
    EXPECT_TRUE(pending.cancelled());
    MediaAnalyzer::Result& result = await(second);
    AnalysisTest::expectColour(AnalysisTest::colourAt(2), centre(result.image));
    EXPECT_TRUE(result.mediaInfo == first.mediaInfo);
    EXPECT_TRUE(result.mediaInfo->property(MediaInfo::PROP_SEEKABLE, Model::Value()).boolean());
}

TEST_F(MediaAnalyzerTest, OffsetInTheLastMinuteStartsHalfway)
{
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(AnalysisTest::colourFile(), true, true, Image::RGBx);
    MediaAnalyzer::Result& result = await(analyzer->analyze(80, MediaAnalyzer::BITRATE_MODE_NONE));
    EXPECT_NEAR(45, result.time, 0.1);
    AnalysisTest::expectColour(AnalysisTest::colourAt(4), centre(result.image));
}

TEST_F(MediaAnalyzerTest, PreviewHasSquarePixels)
{
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(AnalysisTest::anamorphicFile(), false, true, Image::BGRx);
    MediaAnalyzer::Result& result = await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_NONE));
    EXPECT_EQ(720, result.image.width());
    EXPECT_EQ(540, result.image.height());
    EXPECT_EQ(Image::BGRx, result.image.format());
    const Model::Fraction par =
        result.mediaInfo->videoStream()->property(MediaInfo::PROP_PIXEL_ASPECT_RATIO, Model::Value()).fraction();
    EXPECT_EQ(16, par.numerator);
    EXPECT_EQ(15, par.denominator);
}

// Takes decoders out of autoplugging (rank NONE) for the life of the object.
class UnavailableDecoders
{
public:
    explicit UnavailableDecoders(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            if (GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name))
            {
                _saved.emplace_back(feature, gst_plugin_feature_get_rank(feature));
                gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
            }
    }
    ~UnavailableDecoders()
    {
        for (auto& entry : _saved)
        {
            gst_plugin_feature_set_rank(entry.first, entry.second);
            gst_object_unref(entry.first);
        }
    }
    bool any() const { return !_saved.empty(); }

private:
    std::vector<std::pair<GstPluginFeature*, guint>> _saved;
};

// The texts of a set, for a failure message.
std::string joined(const Foundation::Set<Foundation::String>& texts)
{
    std::string out;
    for (const Foundation::String& text : texts.get())
        out += "[" + text.str() + "] ";
    return out;
}

TEST_F(MediaAnalyzerTest, MissingVideoDecoderMarksTheStream)
{
    Foundation::Future<MediaAnalyzer::Result> future(new Foundation::FutureHolder<MediaAnalyzer::Result>());
    bool done = false;
    {
        UnavailableDecoders unavailable({"avdec_h264", "openh264dec"});
        AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(AnalysisTest::moovAtEndMp4(), false, true, Image::RGBx);
        future = analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK);
        done = future.tryWait(WAIT_MS);
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(future.hasData());
    AutoPtr<MediaInfo> info = future.data().mediaInfo;
    ASSERT_TRUE(info->videoStream());
    EXPECT_TRUE(info->videoStream()->property(MediaInfo::PROP_MISSING_PLUGIN, Model::Value()).boolean());
    const std::string message = info->errorMessage(Foundation::Set<Foundation::String>()).str();
    EXPECT_NE(std::string::npos, message.find(" is missing codec: ")) << message;
    EXPECT_NE(std::string::npos, message.find("this can most likely be resolved.")) << message;
}

// A file whose only picture and sound streams lack a decoder: nothing can deliver a frame or a
// preroll, so the missing plug-ins are the answer, at once rather than at a caller's time-out.
TEST_F(MediaAnalyzerTest, FileWithoutAnyDecodableStreamIsAnsweredAtOnceWithItsMissingPlugin)
{
#if defined(__SANITIZE_THREAD__)
    // The streaming thread that reports the missing decoder stops in decodebin for good and
    // takes no lock of ours afterwards; only GStreamer's task join (GLib's locks) orders it
    // before the Decoder's destruction, which ThreadSanitizer cannot see.
    GTEST_SKIP() << "ThreadSanitizer cannot see the GLib join that orders the decoder's teardown";
#endif
    static PelloroTest::TempDir dir;
    const std::string videoOnly = dir.file("mpeg4.mkv");
    const std::string withSubtitle = dir.file("mpeg4-srt.mkv");
    std::ofstream(dir.file("s.srt")) << "1\n00:00:00,000 --> 00:00:00,500\nHi\n";
    ASSERT_EQ(0, PelloroTest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
                                         "-c:v mpeg4 " + PelloroTest::shellQuote(videoOnly) + " && ffmpeg -v error -y -i " +
                                         PelloroTest::shellQuote(videoOnly) + " -i " +
                                         PelloroTest::shellQuote(dir.file("s.srt")) +
                                         " -map 0 -map 1 -c:v copy -c:s srt " + PelloroTest::shellQuote(withSubtitle))
                     .exitCode);
    struct Case
    {
        const char* name;
        std::string path;
        bool decodeVideo;
        MediaAnalyzer::BitrateMode mode;
    };
    const Case cases[] = {
        {"video only, preview wanted", videoOnly, true, MediaAnalyzer::BITRATE_MODE_QUICK},
        {"video only, precise", videoOnly, true, MediaAnalyzer::BITRATE_MODE_PRECISE},
        {"video only, no decoding, paused", videoOnly, false, MediaAnalyzer::BITRATE_MODE_NONE},
        {"video and subtitle", withSubtitle, true, MediaAnalyzer::BITRATE_MODE_QUICK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Foundation::Future<MediaAnalyzer::Result> future(new Foundation::FutureHolder<MediaAnalyzer::Result>());
        bool done = false;
        {
            UnavailableDecoders unavailable({"avdec_mpeg4"});
            ASSERT_TRUE(unavailable.any());
            AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(c.path, false, c.decodeVideo, Image::RGBx);
            future = analyzer->analyze(0, c.mode);
            // Well under a second in a plain build; the bound leaves room for sanitizers on a
            // busy two-core machine and stays below the creator's 30 s wait.
            done = future.tryWait(20000);
            if (!done)
                analyzer->cancel();
        }
        ASSERT_TRUE(done);
        ASSERT_FALSE(future.cancelled());
        ASSERT_TRUE(future.hasData());
        const MediaAnalyzer::Result& result = future.data();
        EXPECT_EQ(0, result.image.width());
        AutoPtr<MediaInfo> info = result.mediaInfo;
        ASSERT_TRUE(info->videoStream()) << info->toString().str();
        EXPECT_TRUE(info->videoStream()->property(MediaInfo::PROP_MISSING_PLUGIN, Model::Value()).boolean());
        EXPECT_EQ("video/mpeg", text(*info->videoStream(), MediaInfo::PROP_MIME_TYPE));
        EXPECT_EQ(160, number(*info->videoStream(), MediaInfo::PROP_WIDTH));
        EXPECT_TRUE(info->errors.empty()) << joined(info->errors) << info->toString().str();
        EXPECT_FALSE(info->missingCodecs(Foundation::Set<Foundation::String>()).empty());
    }

    // With the decoder back, the same analyser code decodes the preview.
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(videoOnly, false, true, Image::RGBx);
    MediaAnalyzer::Result& result = await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK));
    EXPECT_EQ(160, result.image.width());
    EXPECT_FALSE(result.mediaInfo->hasMissingPlugins());
}

TEST_F(MediaAnalyzerTest, TruncatedMp4RecordsAParsingError)
{
    static PelloroTest::TempDir dir;
    const std::string path = dir.file("cut.mp4");
    ASSERT_EQ(0, PelloroTest::runCommand("head -c 200000 " + PelloroTest::shellQuote(AnalysisTest::moovAtEndMp4()) +
                                         " > " + PelloroTest::shellQuote(path))
                     .exitCode);
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(path, false, true, Image::RGBx);
    Foundation::Future<MediaAnalyzer::Result> future = analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK);
    ASSERT_TRUE(future.tryWait(WAIT_MS));
    ASSERT_TRUE(future.hasData());
    EXPECT_FALSE(future.data().mediaInfo->errors.empty());
    EXPECT_EQ(0, future.data().image.width());
    EXPECT_EQ(0, future.data().time);
}

TEST_F(MediaAnalyzerTest, NoneModeWithoutDecodingAnswersFromThePreroll)
{
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(AnalysisTest::moovAtEndMp4(), false, false, Image::RGBx);
    MediaAnalyzer::Result& result = await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_NONE));
    EXPECT_EQ(0, result.image.width());
    EXPECT_EQ(Image::BGRx, result.image.format());
    EXPECT_NEAR(0, result.time, 0.1);
    ASSERT_TRUE(result.mediaInfo->videoStream());
    EXPECT_EQ(640, number(*result.mediaInfo->videoStream(), MediaInfo::PROP_WIDTH));
    EXPECT_EQ("video/quicktime", text(*result.mediaInfo, MediaInfo::PROP_MIME_TYPE));
    EXPECT_EQ(2u, result.mediaInfo->streams.size());
}

struct DeleteWatch
{
    std::atomic<bool> deleted{false};

    template <class T>
    void watch(T& object)
    {
        object.deleteEvent().registerCallback(
            Foundation::Callback<void, Foundation::TypeList<void*, Foundation::NullType>>([this](void*) { deleted = true; }));
    }

    bool waitDeleted()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!deleted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return deleted;
    }
};

TEST_F(MediaAnalyzerTest, CancelEndsAPendingAnalysis)
{
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(AnalysisTest::colourFile(), false, true, Image::RGBx);
    DeleteWatch watch;
    watch.watch(*analyzer);
    Foundation::Future<MediaAnalyzer::Result> future = analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_PRECISE);
    analyzer->cancel();
    ASSERT_TRUE(future.tryWait(WAIT_MS));
    // The cancelled pipeline stops on a worker; the process must not end before it has: a
    // plug-in that decodebin loads while the process exits runs GObject's set-up a second time.
    analyzer = AutoPtr<MediaAnalyzer>();
    EXPECT_TRUE(watch.waitDeleted());
}

TEST(MediaAnalyzerNames, MimeTypesAndParsingErrors)
{
    EXPECT_EQ("audio/x-ac3", mimeTypeFromCapsName("audio/x-private1-ac3").str());
    EXPECT_EQ("video/x-h264", mimeTypeFromCapsName("video/x-h264").str());
    Foundation::Set<Foundation::String> errors;
    errors->insert("GStreamer encountered a general stream error.");
    checkParsingError(errors);
    EXPECT_EQ(1u, errors->size());
    errors->insert("This file is invalid and cannot be played.");
    checkParsingError(errors);
    ASSERT_EQ(1u, errors->size());
    EXPECT_EQ("This file is invalid and cannot be played.", errors->begin()->str());
}

// --- Deletion

// A play-queue item whose last reference goes in the result's continuation cancels its
// analyser from inside the notification, on the thread that delivered the result.
TEST_F(MediaAnalyzerTest, ContinuationMayCancelTheAnalyzerThatNotifiesIt)
{
    static PelloroTest::TempDir dir;
    const std::string notVideo = dir.file("not-a-video.mkv");
    std::ofstream(notVideo) << "not a video\n";
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(notVideo, false, true, Image::RGBx);
    MediaAnalyzer* notifier = analyzer.get();
    std::atomic<bool> returned(false);
    analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK).wait([notifier, &returned]() {
        notifier->cancel();
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!returned && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(returned) << "cancel() from the continuation did not return";
}

TEST_F(MediaAnalyzerTest, DroppedAnalyzerIsDeletedWithAndWithoutTheMainLoop)
{
    for (bool loopRunning : {true, false})
    {
        SCOPED_TRACE(loopRunning ? "loop running" : "loop stopped");
        DeleteWatch watch;
        {
            AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(AnalysisTest::colourFile(), false, true, Image::RGBx);
            watch.watch(*analyzer);
            await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK));
            if (!loopRunning)
                loop.stop();
        }
        EXPECT_TRUE(watch.waitDeleted());
        loop.start();
    }
}

} // namespace

// Key-unit seeks of Matroska files, the analyser's thumbnail pass as the media information
// creator runs it: the preview is the third picture from the key frame at or before the target
// and looks as ffmpeg decodes that time.
TEST_F(MediaAnalyzerTest, KeyUnitSeekOfMatroskaLandsOnTheKeyFrameBeforeAndDecodes)
{
    for (const AnalysisTest::KeyFrameFile& file : AnalysisTest::keyFrameFiles())
    {
        SCOPED_TRACE(file.name);
        AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(file.path, false, true, Image::RGBx);
        await(analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK));
        for (double target : {10.0, 16.5})
        {
            SCOPED_TRACE(target);
            const MediaAnalyzer::Result& result = await(analyzer->analyze(target, MediaAnalyzer::BITRATE_MODE_QUICK));
            EXPECT_NEAR(AnalysisTest::keyFrameAtOrBefore(file.path, target) + 2 * AnalysisTest::FRAME_SECONDS,
                        result.time, 0.01);
            EXPECT_LT(AnalysisTest::differenceFromFfmpeg(result.image, file.path, result.time), 3.0);
        }
    }
}

// Broken files end the analysis with the first error the pipeline reports, at once and with the
// same text every time: an MP4 cut before its index (the demuxer's error is one decodebin holds
// back) and garbage (the type finder's error, followed by the source's own).
TEST_F(MediaAnalyzerTest, BrokenFilesAreAnsweredWithTheirFirstErrorEveryTime)
{
    static PelloroTest::TempDir dir;
    const std::string indexless = dir.file("indexless.mp4");
    ASSERT_EQ(0, PelloroTest::runCommand("head -c 30000 " + PelloroTest::shellQuote(AnalysisTest::moovAtEndMp4()) +
                                         " > " + PelloroTest::shellQuote(indexless))
                     .exitCode);
    const std::string garbage = dir.file("garbage.mp4");
    {
        std::ofstream out(garbage, std::ios::binary);
        unsigned state = 12345;
        for (int i = 0; i < 65536; ++i)
        {
            state = state * 1103515245u + 12345u;
            out.put(char((state >> 16) & 0xFF));
        }
    }
    // Finding no type for garbage loads every plug-in that has a type finder: paid once, untimed.
    AutoPtr<MediaAnalyzer> warmUp = MediaAnalyzer::create(garbage, false, true, Image::RGBx);
    warmUp->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK).tryWait(WAIT_MS);
    struct Case
    {
        std::string path;
        std::string error;
    };
    for (const Case& c : {Case{indexless, "This file contains no playable streams."},
                          Case{garbage, "Could not determine type of stream."}})
    {
        for (int i = 0; i < 10; ++i)
        {
            SCOPED_TRACE(c.path + " #" + std::to_string(i));
            AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(c.path, false, true, Image::RGBx);
            const auto start = std::chrono::steady_clock::now();
            Foundation::Future<MediaAnalyzer::Result> future = analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_QUICK);
            ASSERT_TRUE(future.tryWait(WAIT_MS));
            // At once, not at the creator's 30 s time-out.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
            ASSERT_TRUE(future.hasData());
            EXPECT_EQ(Foundation::Set<Foundation::String>({Foundation::String(c.error)}),
                      future.data().mediaInfo->errors);
        }
    }
}
