// Encoder settings of the video segment: picture limits and scaling, rate caps, bit rates,
// quantizers, the resolution table and the x264 and hardware property sets.
#include "Server/Core/MediaInfo.h"
#include "Server/Core/Value.h"
#include "Server/Transcoding/VideoSettings.h"
#include "support/GstTest.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;

namespace {

// The source is described as 1920 x 1080 whatever size a test feeds in. A positive nominalBitrate
// is in bits per second, and a negative one is a code for a named quality, such as -6 for variable
// 720p.
AutoPtr<VideoTranscodingProfile> profileWith(int nominalBitrate)
{
    MediaInfo::Stream::Ptr stream = new MediaInfo::Stream(MediaInfo::Stream::Video, "video0");
    stream->setProperty("Width", Value(1920));
    stream->setProperty("Height", Value(1080));
    AutoPtr<VideoTranscodingProfile> profile = VideoTranscodingProfile::forNameAndStream("2000", stream);
    profile->targetBitrate = nominalBitrate;
    profile->h264Level = 0; // the settings choose the level for the size they are given
    return profile;
}

// Bundles the input caps with the settings made from them. The unique_ptr member keeps the struct
// from being copied, so the caps are released once.
struct Settings
{
    Settings(int width, int height, int nominalBitrate, bool live, bool hardware = false, bool allowBFrames = true)
    {
        // GStreamer has to be initialised before the caps are made in the next line.
        PelloroTest::ensureGstInit();
        // The caps carry no frame rate, so key frame intervals in these settings come from the
        // fallback values.
        caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
        TranscodingQuirks quirks;
        quirks.allowBFrames = allowBFrames;
        settings.reset(new VideoSettings(caps, profileWith(nominalBitrate), live, false, hardware, quirks));
    }
    ~Settings() { gst_caps_unref(caps); }

    // Takes over the caps it is given and releases them, so a fresh result can be passed straight
    // in. A null pointer means that no conversion is wanted and reads as "none".
    std::string text(GstCaps* made) const
    {
        if (!made)
            return "none";
        gchar* s = gst_caps_to_string(made);
        std::string result = s;
        g_free(s);
        gst_caps_unref(made);
        return result;
    }

    // The same for a structure, which has one owner and is freed instead of unreferenced. The
    // structure must not be used after this call.
    std::string text(GstStructure* made) const
    {
        gchar* s = gst_structure_to_string(made);
        std::string result = s;
        g_free(s);
        gst_structure_free(made);
        return result;
    }

    GstCaps* caps;
    std::unique_ptr<VideoSettings> settings;
};

// Profile bit rates are in bits per second with 1000 to the kilobit, while the encoder properties
// checked below are in kbit/s.
const int KBIT = 1000;

} // namespace

TEST(VideoSettings, SizesScalingAndRatesFollowTheProfile)
{
    // The maximum sizes are the limits of the profile. The scaled size is what comes out for this
    // input, and scaleCaps reads "none" when the input already has that size.
    struct Case
    {
        const char* what;
        int width, height, nominal;
        bool live, hardware;
        int maxWidth, maxHeight, scaledWidth, scaledHeight;
        const char* scaleCaps;
    };
    // The picture is shrunk to fit both limits with its shape kept, then each side is rounded up
    // to the alignment. 1920 x 800 at 2/3 gives 533.3, so 534, and 1920 x 1080 at a width of 720
    // gives 405, so 406. Offline, 1280 x 538 fits the limits but still becomes 544, which is 34 x
    // 16. At 3000 kbit/s the hardware encoder may keep 1080p where software is held to 720p.
    const Case cases[] = {
        {"720p live 1080p", 1920, 1080, -6, true, false, 1280, 720, 1280, 720, "video/x-raw, width=(int)1280, height=(int)720"},
        {"720p live 1440x1080", 1440, 1080, -6, true, false, 1280, 720, 960, 720, "video/x-raw, width=(int)960, height=(int)720"},
        {"720p live 1920x800", 1920, 800, -6, true, false, 1280, 720, 1280, 534, "video/x-raw, width=(int)1280, height=(int)534"},
        {"720p live 720p", 1280, 720, -6, true, false, 1280, 720, 1280, 720, "none"},
        {"720p live 1366x768", 1366, 768, -6, true, false, 1280, 720, 1280, 720, "video/x-raw, width=(int)1280, height=(int)720"},
        {"720p offline 1366x768", 1366, 768, -6, false, false, 1280, 720, 1280, 720, "video/x-raw, width=(int)1280, height=(int)720"},
        {"720p offline 1280x538", 1280, 538, -6, false, false, 1280, 720, 1280, 544, "video/x-raw, width=(int)1280, height=(int)544"},
        {"720p live 1280x538", 1280, 538, -6, true, false, 1280, 720, 1280, 538, "none"},
        {"3000 kbit/s hardware", 1920, 1080, 3000 * KBIT, true, true, 1920, 1080, 1920, 1080, "none"},
        {"3000 kbit/s software", 1920, 1080, 3000 * KBIT, true, false, 1280, 720, 1280, 720, "video/x-raw, width=(int)1280, height=(int)720"},
        {"6000 kbit/s software", 1920, 1080, 6000 * KBIT, true, false, 1920, 1080, 1920, 1080, "none"},
        {"1000 kbit/s", 1920, 1080, 1000 * KBIT, true, true, 720, 576, 720, 406, "video/x-raw, width=(int)720, height=(int)406"},
        {"low", 1920, 1080, -1, true, false, 584, 304, 542, 304, "video/x-raw, width=(int)542, height=(int)304"},
        {"100 kbit/s", 640, 480, 100 * KBIT, true, false, 384, 288, 384, 288, "video/x-raw, width=(int)384, height=(int)288"},
    };
    for (const Case& c : cases)
    {
        Settings s(c.width, c.height, c.nominal, c.live, c.hardware);
        EXPECT_EQ(s.settings->maxWidth(), c.maxWidth) << c.what;
        EXPECT_EQ(s.settings->maxHeight(), c.maxHeight) << c.what;
        // Live output needs even sides, offline output sides that are multiples of 16.
        EXPECT_EQ(s.settings->alignment(), c.live ? 2 : 16) << c.what;
        EXPECT_EQ(s.settings->scaledWidth(), c.scaledWidth) << c.what;
        EXPECT_EQ(s.settings->scaledHeight(), c.scaledHeight) << c.what;
        EXPECT_EQ(s.text(s.settings->videoScaleCaps()), c.scaleCaps) << c.what;
    }

    // Low bit rates get fewer pictures per second, from 2 at 20 kbit/s to 20 at 200 kbit/s. At 300
    // kbit/s and for the variable quality the source rate is left alone.
    const std::pair<int, const char*> rates[] = {{-6, "none"},
                                                 {20 * KBIT, "video/x-raw, framerate=(fraction)2/1"},
                                                 {50 * KBIT, "video/x-raw, framerate=(fraction)8/1"},
                                                 {100 * KBIT, "video/x-raw, framerate=(fraction)15/1"},
                                                 {200 * KBIT, "video/x-raw, framerate=(fraction)20/1"},
                                                 {300 * KBIT, "none"}};
    for (const auto& rate : rates)
    {
        Settings s(640, 480, rate.first, true);
        // The source runs at 25 fps, above all the capped rates, so each cap takes effect.
        EXPECT_EQ(s.text(s.settings->videoRateCaps(25, 1)), rate.second) << rate.first;
    }
    Settings fifteen(640, 480, 100 * KBIT, true);
    EXPECT_EQ(fifteen.text(fifteen.settings->videoRateCaps(15, 1)), "none") << "already at the target rate";
}

TEST(VideoSettings, BitratesQuantizersAndTheResolutionTable)
{
    // The pairs sit on the edges of the steps, and the upper edge belongs to the step: 32000 gives
    // 28 and 32001 gives 110. Above 336000 the result is the nominal rate divided by 1000. Zero
    // falls into the lowest step.
    const std::pair<int, int> bitrates[] = {{0, 28},      {32000, 28},   {32001, 110},  {144000, 110}, {144001, 200},
                                            {208001, 320}, {336000, 320}, {336001, 336}, {3000000, 3000}};
    for (const auto& b : bitrates)
        EXPECT_EQ(VideoSettings::getBitrateForNominalBitrate(b.first), b.second) << b.first;

    // 3000 kbit/s in software: at most 1280 × 720, so the quantizer area tops at 1280 × 600.
    EXPECT_EQ(Settings(640, 360, 3000 * KBIT, true).settings->scaleQuantizer(12, 17), 17);
    // 1280 x 720 has 921600 pixels, more than the 768000 of 1280 x 600, so it is held at the low
    // end, 12.
    EXPECT_EQ(Settings(1280, 720, 3000 * KBIT, true).settings->scaleQuantizer(12, 17), 12);
    // 589824 pixels lie between the 230400 of 640 x 360 and the top of 768000, so the result lies
    // between 17 and 12. Larger pictures get the lower quantizer.
    EXPECT_EQ(Settings(1024, 576, 3000 * KBIT, true).settings->scaleQuantizer(12, 17), 13);

    using C = TranscodingConfiguration;
    struct Row
    {
        int width, height;
        C::Field field;
        int value;
    };
    // Some of these values come back in the next test: 16 and 10217 in the x264 settings for
    // variable 720p, 6435 in the hardware settings for the same quality. A change to the table has
    // to be made in both places. The sizes 3840 x 2160 and 1920 x 840 show that the lookup also
    // answers for sizes other than the common 16:9 ones.
    const Row rows[] = {{1280, 720, C::QuantizerX264, 16},     {1280, 720, C::BitrateX264, 10217},
                        {1280, 720, C::BitrateHardware, 6435}, {720, 576, C::BitrateHardware, 4500},
                        {320, 240, C::BitrateHardware, 3000},  {3840, 2160, C::BitrateX264HighQuality, 15000},
                        {1920, 840, C::QuantizerX264HighQuality, 17}};
    for (const Row& r : rows)
        EXPECT_EQ(C::fieldForResolution(r.width, r.height, r.field), r.value) << r.width << "x" << r.height;
}

TEST(VideoSettings, EncoderPropertySetsHaveTheirNamesTypesAndOrder)
{
    const String none;
    // The override is static and so holds for all settings in the process. It is set here so that
    // the expected strings do not depend on options from elsewhere, and withdrawn with a null
    // pointer further down.
    VideoSettings::setAdditionalX264OptionsForTesting(&none);
    struct Case
    {
        const char* what;
        int width, height, nominal;
        bool live, allowBFrames;
        const char* x264;
    };
    // The part common to all cases. It ends in front of the speed preset's value, so each expected
    // string below begins with that number.
    const char* head = "settings, threads=(uint)4, speed-preset=(uint)";
    // The whole text is compared, so names, types and order all count. With a bit rate the set has
    // bitrate as uint, a buffer capacity, then pass and quantizer. A variable quality has pass and
    // quantizer first and bitrate as int. The key frame interval is 60 live and 120 offline, and
    // the level follows the size: 3.0 at 640 x 480, 3.1 at 720p, 4.0 at 1080p. Refusing B-frames
    // sets bframes to 0, and an unknown code still gives a full set. The backslashes come from
    // GStreamer's text form, not from the option itself.
    const Case cases[] = {
        {"3000 kbit/s live", 1280, 720, 3000 * KBIT, true, true,
         "3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=3.1\", bitrate=(uint)3000, "
         "vbv-buf-capacity=(uint)2000, pass=(string)qual, quantizer=(uint)12;"},
        {"500 kbit/s offline without B-frames", 640, 480, 500 * KBIT, false, false,
         "3, key-int-max=(uint)120, ref=(uint)1, bframes=(int)0, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=3.0\", bitrate=(uint)500, "
         "vbv-buf-capacity=(uint)2000, pass=(string)qual, quantizer=(uint)12;"},
        {"700 kbit/s", 640, 480, 700 * KBIT, true, true,
         "3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)2, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=3.0\", bitrate=(uint)700, "
         "vbv-buf-capacity=(uint)2000, pass=(string)qual, quantizer=(uint)12;"},
        {"variable-1080p at 1080p", 1920, 1080, -7, true, true,
         "2, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=4.0\", pass=(string)qual, quantizer=(uint)19, "
         "bitrate=(int)11000;"},
        {"variable-1080p-hq at 1080p", 1920, 1080, -8, true, true,
         "3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=4.0\", pass=(string)qual, quantizer=(uint)17, "
         "bitrate=(int)15000;"},
        {"variable-720p without B-frames", 1280, 720, -6, true, false,
         "3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)0, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=3.1\", pass=(string)qual, quantizer=(uint)16, "
         "bitrate=(int)10217;"},
        {"variable-med", 640, 480, -2, true, true,
         "3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=3.0\", pass=(string)qual, quantizer=(uint)21, "
         "bitrate=(int)10000;"},
        {"unknown code", 640, 480, -9, true, true,
         "3, key-int-max=(uint)60, ref=(uint)1, bframes=(int)3, rc-lookahead=(int)10, cabac=(boolean)true, "
         "trellis=(boolean)false, option-string=(string)\"b-pyramid\\=normal:level\\=3.0\", pass=(string)qual, quantizer=(uint)23, "
         "bitrate=(int)10000;"},
    };
    for (const Case& c : cases)
    {
        Settings s(c.width, c.height, c.nominal, c.live, false, c.allowBFrames);
        EXPECT_EQ(s.text(s.settings->newX264Settings()), std::string(head) + c.x264) << c.what;
    }

    // Additional options go to the end of the option string after a colon, behind the level.
    const String extra = "aq-mode=2";
    VideoSettings::setAdditionalX264OptionsForTesting(&extra);
    Settings withOptions(640, 480, 500 * KBIT, true);
    GstStructure* x264 = withOptions.settings->newX264Settings();
    // The string belongs to the structure, so it is compared before the structure is freed. Read
    // this way it has no escaping.
    EXPECT_STREQ(gst_structure_get_string(x264, "option-string"), "b-pyramid=normal:level=3.0:aq-mode=2");
    gst_structure_free(x264);
    VideoSettings::setAdditionalX264OptionsForTesting(nullptr);

    // The level a playlist announced is never undercut.
    Settings announced(640, 480, 500 * KBIT, true);
    // Changed after construction, so the level is worked out when it is asked for. The size alone
    // would give 3.0, and the announced 41, level 4.1, wins.
    announced.settings->profile->h264Level = 41;
    EXPECT_EQ(announced.settings->h264Level(), 41);

    // Each text begins with the value of bitrate in kbit/s. A plain bit rate is passed on, and the
    // variable qualities get a rate of their own, such as 6435 for -6 at 1280 x 720.
    const std::pair<int, const char*> hardware[] = {
        {3000 * KBIT, "3000, frame-reording=(boolean)true, key-int-max=(uint)60, cabac=(boolean)true, real-time=(boolean)true;"},
        {-6, "6435, frame-reording=(boolean)true, key-int-max=(uint)60, cabac=(boolean)true, real-time=(boolean)true;"},
        {-8, "10500, frame-reording=(boolean)true, key-int-max=(uint)60, cabac=(boolean)true, real-time=(boolean)true;"},
        {-2, "2000, frame-reording=(boolean)true, key-int-max=(uint)60, cabac=(boolean)true, real-time=(boolean)true;"},
    };
    for (const auto& h : hardware)
    {
        // The high quality 1080p code is tested at its own size, the others at 1280 x 720.
        Settings s(h.first == -8 ? 1920 : 1280, h.first == -8 ? 1080 : 720, h.first, true, true);
        EXPECT_EQ(s.text(s.settings->newVideoToolboxSettings()), std::string("settings, bitrate=(uint)") + h.second)
            << h.first;
    }

    GstCaps* caps = gst_caps_from_string("video/x-raw,width=640,height=480");
    // Settings can be built without a profile. The exception comes from the first call that needs
    // one.
    VideoSettings noProfile(caps, AutoPtr<VideoTranscodingProfile>(), true, false, false, TranscodingQuirks());
    EXPECT_THROW(noProfile.maxWidth(), Poco::NullPointerException);
    EXPECT_THROW(noProfile.newX264Settings(), Poco::NullPointerException);
    gst_caps_unref(caps);
}

// A segmented live output gets a key frame interval of one segment, as the forced key frame at
// each segment start would otherwise come between two of the encoder's own.
TEST(VideoSettings, KeyFramesFollowTheSegmentDuration)
{
    PelloroTest::ensureGstInit();
    const String none;
    VideoSettings::setAdditionalX264OptionsForTesting(&none);
    struct Case
    {
        const char* what;
        double framesPerSecond;
        int nominal;
        bool live, progressive;
        double segmentDuration;
        int interval;
    };
    // Live segments get frame rate times duration, rounded: 25 x 3 = 75, and 23.976 x 3 = 71.9, so
    // 72. The rate after the profile's cap counts, so 100 kbit/s gives 15 x 3 = 45 from a 25 fps
    // source. Without a known rate, without segments or for progressive output it falls back to
    // 60. Offline output keeps 120 although a duration is set.
    const Case cases[] = {
        {"25 fps in 3-s segments", 25, -6, true, false, 3, 75},
        {"NTSC film in 3-s segments", 24000.0 / 1001, -6, true, false, 3, 72},
        {"30 fps in 5-s segments", 30, 3000 * KBIT, true, false, 5, 150},
        {"a rate the profile forces (15 fps)", 25, 100 * KBIT, true, false, 3, 45},
        {"unknown rate", 0, -6, true, false, 3, 60},
        {"not segmented: live", 25, -6, true, false, 0, 60},
        {"progressive", 25, -6, true, true, 3, 60},
        {"offline", 25, -6, false, false, 3, 120},
    };
    for (const Case& c : cases)
    {
        // This constructor takes size and frame rate directly instead of caps, which is what lets
        // the cases vary the rate.
        VideoSettings settings(1280, 720, c.framesPerSecond, profileWith(c.nominal), c.live, c.progressive, false,
                               TranscodingQuirks());
        // Set after construction, so it has to be in place before the interval is asked for.
        settings.segmentDuration = c.segmentDuration;
        EXPECT_EQ(settings.keyFrameInterval(), c.interval) << c.what;
        GstStructure* x264 = settings.newX264Settings();
        // The interval must also reach the encoder's own property, as a uint. Starting at 0 makes
        // a missing field fail the comparison too.
        guint interval = 0;
        EXPECT_TRUE(gst_structure_get_uint(x264, "key-int-max", &interval));
        EXPECT_EQ(int(interval), c.interval) << c.what;
        gst_structure_free(x264);
    }
    // Withdraws the override, which would otherwise stay in force for tests that run later in the
    // same process.
    VideoSettings::setAdditionalX264OptionsForTesting(nullptr);
}

