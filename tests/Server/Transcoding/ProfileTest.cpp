/*
 * Checks what the transcoding and passthrough profiles announce for a stream: codec string, bit
 * rate, picture size and logged warnings. Two helpers build media streams that carry just the
 * properties a case needs, and the tests pass such a stream, a profile name or both to a factory
 * and compare the result with a table row. The stream is completed before the factory is called,
 * because the profile is derived from what it finds there. Warnings are read from a log capture
 * that is opened before the profile is made. The last tests cover the rate override and a null
 * stream.
 */
#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/TranscodingService.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoOrientation.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Logging::Message;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;
using namespace Vantrell::Halvern::Transcoding;

namespace {

// A width or height of 0 leaves its property off the stream instead of storing a zero, so
// videoStream(0, 0) stands for a source whose picture size is unknown.
MediaInfo::Stream::Ptr videoStream(int width, int height)
{
    MediaInfo::Stream::Ptr stream = new MediaInfo::Stream(MediaInfo::Stream::Video, "video0");
    if (width)
        stream->setProperty("Width", Value(width));
    if (height)
        stream->setProperty("Height", Value(height));
    return stream;
}

// The stream is typed Audio even where a case gives it a video MIME type, so the passthrough tests
// that use it for video rely on its properties alone. A 0 leaves the version or the average off,
// while a negative average is still stored, which keeps a missing rate and an invalid one apart.
MediaInfo::Stream::Ptr sourceStream(const char* mimeType, int mpegVersion, int averageBitrate)
{
    MediaInfo::Stream::Ptr stream = new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio0");
    stream->setProperty("MimeType", Value(mimeType));
    if (mpegVersion)
        stream->setProperty("MpegVersion", Value(mpegVersion));
    if (averageBitrate)
        stream->setProperty("AverageBitrate", Value(averageBitrate));
    return stream;
}

// The warnings of the profile category since the capture began.
std::vector<std::string> profileWarnings(const PelloroTest::LogCapture& capture)
{
    std::vector<std::string> texts;
    for (const PelloroTest::CapturedMessage& captured : capture.messages("transcoding.profile"))
    {
        // Non-fatal, so a message of another priority fails the calling test while its text is
        // still collected for the comparison.
        EXPECT_EQ(captured.message.priority(), Message::PRIORITY_WARNING);
        texts.push_back(captured.message.text().str());
    }
    return texts;
}

} // namespace

// Each name must yield a target and a rate to report, and the two differ for presets: variable-low
// has target -1 but reports 450000 at 1280 x 720 and 245000 at 640 x 360. Names match
// case-sensitively, so Variable-Low is unknown.
TEST(ProfileNames, VideoNamesGiveCodecTargetAndReportedRate)
{
    struct Case
    {
        const char* name;
        int width;
        int height;
        // For a preset this is a negative selector from -1 to -8, not a rate. For a number other
        // than 0 it is the name times 1000: 2500 gives 2500000 and -3 gives -3000.
        int target;
        int bitrate;
        bool warns;
    };
    // 9999999 times 1000 is more than an int holds, so target and rate must stop at INT_MAX. A 720
    // x 576 picture has 414720 pixels, above the 243200 of the small group and below the 921600 of
    // 1280 x 720, hence a rate between 1000000 and 10000000. Without a size, variable-1080p-hq
    // takes the low rate.
    const Case cases[] = {
        // Large pictures (1280 x 720 and above) get each preset's high rate.
        {"variable-low", 1280, 720, -1, 450000, false},
        {"variable-med", 1280, 720, -2, 630000, false},
        {"variable-high-sd", 1280, 720, -3, 970000, false},
        {"variable-high-hd", 1280, 720, -4, 1700000, false},
        {"variable-576p", 1280, 720, -5, 10000000, false},
        {"variable-720p", 1280, 720, -6, 10000000, false},
        {"variable-1080p", 1920, 1080, -7, 10000000, false},
        {"variable-1080p-hq", 1920, 1080, -8, 10000000, false},
        // Small pictures (243200 pixels and below) get the low rate.
        {"variable-low", 640, 360, -1, 245000, false},
        {"variable-med", 640, 360, -2, 400000, false},
        {"variable-high-sd", 640, 360, -3, 600000, false},
        {"variable-high-hd", 640, 360, -4, 660000, false},
        {"variable-720p", 640, 360, -6, 1000000, false},
        {"variable-1080p-hq", 0, 0, -8, 1000000, false},
        // In between, the rate follows the picture size.
        {"variable-576p", 720, 576, -5, 3941463, false},
        {"variable-1080p", 720, 576, -7, 3941463, false},
        // Numbers are kbit/s at a constant rate.
        {"2500", 1280, 720, 2500000, 2500000, false},
        {"32", 1280, 720, 32000, 32000, false},
        {"448", 0, 0, 448000, 448000, false},
        {"9999999", 0, 0, INT_MAX, INT_MAX, false},
        // A negative number is passed on like a preset and guesses nothing.
        {"-3", 1280, 720, -3000, 0, false},
        // Anything else falls back to 1024 kbit/s.
        {"abc", 1280, 720, 1024000, 1024000, true},
        {"0", 1280, 720, 1024000, 1024000, true},
        {"", 1280, 720, 1024000, 1024000, true},
        {"Variable-Low", 1280, 720, 1024000, 1024000, true},
        {"passthrough", 1280, 720, 1024000, 1024000, true},
    };
    for (const Case& c : cases)
    {
        // One capture per case, opened before the profile is made: a warning logged on the way is
        // heard, and none from an earlier name is counted.
        PelloroTest::LogCapture capture;
        AutoPtr<VideoTranscodingProfile> profile =
            VideoTranscodingProfile::forNameAndStream(c.name, videoStream(c.width, c.height));
        const std::string what = std::string(c.name) + " at " + std::to_string(c.width) + "x" + std::to_string(c.height);
        // Without a picture size the fixed text; with one, High profile (levels: see below).
        if (c.width == 0)
            EXPECT_EQ(profile->codec().str(), "avc1.42001f") << what;
        else
            EXPECT_EQ(profile->codec().str().substr(0, 9), "avc1.6400") << what;
        EXPECT_EQ(profile->targetBitrate, c.target) << what;
        EXPECT_EQ(profile->nominalBitrate(), c.target) << what;
        EXPECT_EQ(profile->reportAverageBitrate(), c.bitrate) << what;
        EXPECT_EQ(profile->reportedBitrate(), c.bitrate) << what;
        // -1 marks the override as not set. reportedBitrate() then gives the average rate, which
        // is why the two checks above expect the same number.
        EXPECT_EQ(profile->bitrateOverride, -1) << what;
        EXPECT_FALSE(profile->passthrough()) << what;
        // The whole list is compared, so a known name must log nothing and an unknown one exactly
        // one warning that quotes the name as given.
        const std::vector<std::string> expected =
            c.warns ? std::vector<std::string>{"Unknown video profile '" + std::string(c.name) +
                                               "', using default (1024kbit/s)"}
                    : std::vector<std::string>{};
        EXPECT_EQ(profileWarnings(capture), expected) << what;
    }
}

// What a transcoded variant announces is what the encoder is set to write: x264 at the speeds
// set writes High profile; the level is the lowest whose limits (H.264 table A-1, rates and
// buffers a quarter higher for High) hold the scaled picture, the frame rate, four reference
// frames and the encoder's peak rate and buffer.
TEST(ProfileNames, TranscodedVideoAnnouncesTheLevelAndSizeTheEncoderWrites)
{
    // The codec text ends in ten times the level as two hex digits: 1f is 31 for level 3.1, 28 is
    // 40 for 4.0, 2a is 42 for 4.2 and 0c is 12 for 1.2.
    struct Case
    {
        const char* name;
        int width, height;
        double fps; // 0: not analysed
        const char* codec;
        // Size after turning and scaling; 0 x 0 means that pictureSize() must return false.
        int outWidth, outHeight;
        int rotation = 0; // of the stored pictures, clockwise
    };
    // Macroblocks are 16 x 16 pixels and partial ones count whole: 1920 x 1080 is 120 x 68 = 8160,
    // and 384 x 216 is 24 x 14 = 336, of which four reference frames take 1344.
    const Case cases[] = {
        // 3600 macroblocks at 25 fps, 10217 kbit/s peak: 3.1.
        {"variable-720p", 1280, 720, 25, "avc1.64001f", 1280, 720},
        // 8160 macroblocks at 30 fps fill 4.0; at 60 fps they need 4.2.
        {"variable-1080p", 1920, 1080, 30, "avc1.640028", 1920, 1080},
        {"variable-1080p", 1920, 1080, 60, "avc1.64002a", 1920, 1080},
        // Scaled to 542 x 304 (646 macroblocks), but the 10000 kbit/s peak needs 3.0.
        {"variable-low", 1280, 720, 0, "avc1.64001e", 542, 304},
        // The cellular variant: 384 x 216 at 2 fps and 28 kbit/s; four frames of 336
        // macroblocks overflow 1.1's buffer of 900.
        {"32", 1280, 720, 25, "avc1.64000c", 384, 216},
        // A small source is not scaled up: 20 x 12 macroblocks at 25 fps, 5000 kbit/s: 2.1.
        {"variable-720p", 320, 180, 25, "avc1.640015", 320, 180},
        // Without a picture size nothing is known: the fixed text.
        {"variable-720p", 0, 0, 25, "avc1.42001f", 0, 0},
        // Turned pictures are planned upright: a quarter turn of 720p is 720 x 1280, which the
        // 720p bound shrinks to 406 x 720 (1170 macroblocks, 5000 kbit/s: 3.0); a quarter turn
        // of 1080p30 within the 1080p bound is 608 x 1080 (2584 macroblocks), 3.1 where the
        // stored size needs 4.0. Half a turn keeps the size.
        {"variable-720p", 1280, 720, 25, "avc1.64001e", 406, 720, 90},
        {"variable-720p", 1280, 720, 25, "avc1.64001e", 406, 720, 270},
        {"variable-1080p", 1920, 1080, 30, "avc1.64001f", 608, 1080, 90},
        {"variable-720p", 1280, 720, 25, "avc1.64001f", 1280, 720, 180},
    };
    for (const Case& c : cases)
    {
        MediaInfo::Stream::Ptr stream = videoStream(c.width, c.height);
        // The rate is built as thousandths over 1000, so 25 becomes 25000/1000. A case with fps 0
        // gets no Framerate property at all.
        if (c.fps > 0)
            stream->setProperty("Framerate",
                                Value(Vantrell::Halvern::Model::Fraction(int(c.fps * 1000), 1000)));
        // Must come before the profile is made, since the output size is planned from the
        // orientation found on the stream. With a rotation of 90, 1280 x 720 is planned as 720 x
        // 1280 and comes out as 406 x 720.
        VideoOrientation(c.rotation, false).storeIn(*stream);
        AutoPtr<VideoTranscodingProfile> profile = VideoTranscodingProfile::forNameAndStream(c.name, stream);
        const std::string what = std::string(c.name) + " at " + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + "@" + std::to_string(c.fps) + " turned " +
                                 std::to_string(c.rotation);
        EXPECT_EQ(profile->orientation, VideoOrientation(c.rotation, false)) << what;
        EXPECT_EQ(profile->codec().str(), c.codec) << what;
        // Both start at 0 because the row without a size compares them too: they must still read 0
        // after pictureSize() has returned false.
        int width = 0, height = 0;
        EXPECT_EQ(profile->pictureSize(width, height), c.outWidth > 0) << what;
        EXPECT_EQ(width, c.outWidth) << what;
        EXPECT_EQ(height, c.outHeight) << what;
    }
}

// A passed-through stream announces its own profile and level: from the decoder configuration
// in its caps, else from the analysed names, else the fixed text.
TEST(PassthroughProfiles, VideoAnnouncesTheStreamsOwnProfileLevelAndSize)
{
    PelloroTest::ensureGstInit(); // caps are read with GStreamer
    struct Case
    {
        const char* what;
        const char* caps;
        const char* profile;
        const char* level;
        const char* codec;
    };
    // The codec_data of the first row has 640028 after its leading 01, and the same digits follow
    // avc1. In the second row 4d401f from the caps wins over the names high and 4. A level name
    // becomes ten times its value in hex, 4.1 giving 29, but 1b is written as 09. One unreadable
    // name drops the pair, so high with level x gives the fixed text, not a half-built string.
    const Case cases[] = {
        {"High 4.0 configuration", "video/x-h264, stream-format=(string)avc, codec_data=(buffer)01640028ffe1000467640028",
         "", "", "avc1.640028"},
        {"Main 3.1 with constraint flags", "video/x-h264, codec_data=(buffer)014d401fffe10004674d401f", "high", "4",
         "avc1.4d401f"},
        {"caps without configuration, names in them", "video/x-h264, profile=(string)high, level=(string)4.1", "", "",
         "avc1.640029"},
        {"analysed names", "", "main", "3.1", "avc1.4d001f"},
        {"constrained baseline", "", "constrained-baseline", "3", "avc1.42401e"},
        {"high at 1b", "", "high", "1b", "avc1.640009"},
        {"not H.264 and no names", "video/mpeg, mpegversion=(int)4", "", "", "avc1.4d001f"},
        {"unknown profile name", "", "high-4:4:4-intra", "5.1", "avc1.4d001f"},
        {"unreadable level", "", "high", "x", "avc1.4d001f"},
    };
    for (const Case& c : cases)
    {
        MediaInfo::Stream::Ptr stream = videoStream(1920, 1080);
        // An empty column leaves its property off the stream, so the row tests the next source in
        // line and not a property that is present but blank.
        if (*c.caps)
            stream->setProperty("Caps", Value(c.caps));
        if (*c.profile)
            stream->setProperty("Profile", Value(c.profile));
        if (*c.level)
            stream->setProperty("Level", Value(c.level));
        AutoPtr<VideoPassthroughProfile> profile = VideoPassthroughProfile::forStream(stream);
        EXPECT_EQ(profile->codec().str(), c.codec) << c.what;
        // The size must be reported even in the rows whose codec falls back to the fixed text, so
        // the two answers do not depend on each other.
        int width = 0, height = 0;
        EXPECT_TRUE(profile->pictureSize(width, height)) << c.what;
        EXPECT_EQ(width, 1920) << c.what;
        EXPECT_EQ(height, 1080) << c.what;
    }
}

// The exact name ac-3 selects AC-3 at 640000, and a positive number selects AAC at that many
// kbit/s. AC-3 in capitals is unknown and falls back to AAC at 128000 with a warning, whereas the
// name 128 reaches the same codec and rate silently.
TEST(ProfileNames, AudioNamesGiveAacAtTheirRateOrAc3)
{
    struct Case
    {
        const char* name;
        const char* codec;
        int bitrate;
        bool warns;
    };
    // 0 is refused as a rate and warns, while 9999999 is accepted and held at INT_MAX.
    const Case cases[] = {
        {"ac-3", "ac-3", 640000, false},         {"128", "mp4a.40.2", 128000, false},
        {"64", "mp4a.40.2", 64000, false},       {"32", "mp4a.40.2", 32000, false},
        {"256", "mp4a.40.2", 256000, false},     {"AC-3", "mp4a.40.2", 128000, true},
        {"abc", "mp4a.40.2", 128000, true},      {"0", "mp4a.40.2", 128000, true},
        {"passthrough", "mp4a.40.2", 128000, true}, {"9999999", "mp4a.40.2", INT_MAX, false},
    };
    for (const Case& c : cases)
    {
        PelloroTest::LogCapture capture;
        AutoPtr<AudioTranscodingProfile> profile = AudioTranscodingProfile::forName(c.name);
        EXPECT_EQ(profile->codec().str(), c.codec) << c.name;
        EXPECT_EQ(profile->reportAverageBitrate(), c.bitrate) << c.name;
        EXPECT_EQ(profile->bitrateOverride, -1) << c.name;
        EXPECT_FALSE(profile->passthrough()) << c.name;
        const std::vector<std::string> expected =
            c.warns ? std::vector<std::string>{"Unknown audio profile '" + std::string(c.name) +
                                               "', using default (128kbit/s)"}
                    : std::vector<std::string>{};
        EXPECT_EQ(profileWarnings(capture), expected) << c.name;
    }
}

// The constants are plain profile names, so the cellular one must parse as a constant rate: 32
// times 1000 is 32000. The name passthrough is unknown to the factories that take names, as the
// tables above show, so a caller has to choose a passthrough class itself.
TEST(ProfileNames, RequestConstantsNameThePassthroughAndCellularProfiles)
{
    EXPECT_EQ(TranscodingService::InitRequest::PROFILE_PASSTHROUGH.str(), "passthrough");
    EXPECT_EQ(TranscodingService::InitRequest::PROFILE_CELLULAR.str(), "32");
    EXPECT_EQ(VideoTranscodingProfile::forNameAndStream(TranscodingService::InitRequest::PROFILE_CELLULAR,
                                                        videoStream(0, 0))
                  ->reportAverageBitrate(),
              32000);
}

TEST(PassthroughProfiles, CodecsAndRatesFollowTheSourceStream)
{
    struct Case
    {
        const char* what;
        // Held by the base type, so one loop can check every concrete class through Profile.
        AutoPtr<Profile> profile;
        const char* codec;
        int bitrate;
        bool passthrough;
    };
    // A missing and a negative average are treated alike: 204800 for video, 128000 for audio. The
    // video rows built from a stream expect avc1.4d001f because those streams carry neither caps
    // nor profile and level names. MPEG audio is told apart by its version: 1 gives mp4a.40.34, 4
    // or none gives mp4a.40.2.
    const Case cases[] = {
        {"video with an average", VideoPassthroughProfile::forStream(sourceStream("video/x-h264", 0, 300000)),
         "avc1.4d001f", 300000, true},
        {"video without an average", VideoPassthroughProfile::forStream(videoStream(1280, 720)), "avc1.4d001f",
         204800, true},
        {"video with a negative average", VideoPassthroughProfile::forStream(sourceStream("video/x-h264", 0, -5)),
         "avc1.4d001f", 204800, true},
        {"MPEG-1 audio", AudioPassthroughProfile::forStream(sourceStream("audio/mpeg", 1, 0)), "mp4a.40.34", 128000,
         true},
        {"MPEG-4 audio", AudioPassthroughProfile::forStream(sourceStream("audio/mpeg", 4, 160000)), "mp4a.40.2",
         160000, true},
        {"MPEG audio without version", AudioPassthroughProfile::forStream(sourceStream("audio/mpeg", 0, 0)),
         "mp4a.40.2", 128000, true},
        {"AC-3 audio", AudioPassthroughProfile::forStream(sourceStream("audio/x-ac3", 0, 448000)), "ac-3", 448000,
         true},
        {"other audio", AudioPassthroughProfile::forStream(sourceStream("audio/x-opus", 0, 96000)), "", 96000, true},
        {"audio with a negative average", AudioPassthroughProfile::forStream(sourceStream("audio/x-ac3", 0, -7)),
         "ac-3", 128000, true},
        {"live subtitles", SubtitlePassthroughProfile::forLiveTranscoding(), "vtt", 0, true},
        {"offline subtitles", SubtitlePassthroughProfile::forOfflineTranscoding(), "utf8", 0, true},
        {"I-frames", new VideoIFrameProfile, "avc1.4d001f", 1000000, false},
        {"I-frame passthrough", new VideoIFramePassthroughProfile, "avc1.4d001f", 1000000, true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.profile->codec().str(), c.codec) << c.what;
        EXPECT_EQ(c.profile->reportAverageBitrate(), c.bitrate) << c.what;
        EXPECT_EQ(c.profile->passthrough(), c.passthrough) << c.what;
        EXPECT_EQ(c.profile->bitrateOverride, -1) << c.what;
        // With no override in place the reported rate equals the average one, which is 0 for
        // subtitles.
        EXPECT_EQ(c.profile->reportedBitrate(), c.bitrate) << c.what;
    }
}

TEST(PassthroughProfiles, AnOverrideReplacesTheReportedRateOnly)
{
    AutoPtr<VideoTranscodingProfile> profile = VideoTranscodingProfile::forNameAndStream("2000", videoStream(0, 0));
    // Set on the finished profile, so reportedBitrate() has to look at the field when it is called
    // and cannot rely on a value fixed at construction. The average and the target stay at 2000 x
    // 1000 = 2000000.
    profile->bitrateOverride = 448000;
    EXPECT_EQ(profile->reportedBitrate(), 448000);
    EXPECT_EQ(profile->reportAverageBitrate(), 2000000);
    EXPECT_EQ(profile->targetBitrate, 2000000);
}

// A factory that needs stream data must refuse a null stream with Poco's NullPointerException.
// Presets need the stream because their rate depends on the picture size.
TEST(PassthroughProfiles, ProfilesThatReadTheStreamNeedOne)
{
    const MediaInfo::Stream::Ptr none;
    EXPECT_THROW(VideoPassthroughProfile::forStream(none), Poco::NullPointerException);
    EXPECT_THROW(AudioPassthroughProfile::forStream(none), Poco::NullPointerException);
    EXPECT_THROW(VideoTranscodingProfile::forNameAndStream("variable-low", none), Poco::NullPointerException);
    // A negative number takes the path of a preset and so needs a stream as well, although it
    // parses as a number.
    EXPECT_THROW(VideoTranscodingProfile::forNameAndStream("-5", none), Poco::NullPointerException);
    // A constant rate or an unknown name reads no stream.
    EXPECT_EQ(VideoTranscodingProfile::forNameAndStream("2500", none)->reportAverageBitrate(), 2500000);
    // The fallback is a fixed 1024 x 1000, so an unknown name gives a usable profile here and does
    // not throw.
    EXPECT_EQ(VideoTranscodingProfile::forNameAndStream("x", none)->reportAverageBitrate(), 1024000);
}
