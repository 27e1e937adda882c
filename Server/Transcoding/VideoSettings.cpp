/*
 * Works out, for one source picture and one profile, the scaled size, the frame rate and the
 * properties given to the x264 and VideoToolbox encoders. Everything starts from the profile's
 * nominal bit rate, which is either a code from -1 to -8 or a rate in bit/s. It gives the largest
 * picture, from which the scaled size and then the level follow. The level rests on a peak rate,
 * buffer and frame rate that repeat choices made in the encoder settings and rate caps, so these
 * places must change together. Neither constructor sets segmentDuration; it has to be filled in
 * before the key-frame interval is asked for.
 */
#include "Server/Transcoding/VideoSettings.h"

#include "Server/Transcoding/H264Codec.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// Upper bounds for the scaled picture; code -1 uses the first entry of the table below and code -8
// the last.
struct MaxSize
{
    int width;
    int height;
};

// The named variable-quality profiles, codes -1 to -8.
const MaxSize VARIABLE_SIZES[8] = {{584, 304}, {640, 480},  {720, 576},   {1280, 720},
                                   {720, 576}, {1280, 720}, {1920, 1080}, {1920, 1080}};

// Rounds up to the next multiple: 534 with alignment 16 gives 534 + 16 - 6 = 544, while 544 stays.
// The test for a positive alignment comes first so that the remainder is never taken by zero.
int alignUp(int value, int alignment)
{
    return alignment > 0 && value % alignment ? value + alignment - value % alignment : value;
}

std::mutex testOptionsMutex; // guards testOptions
// Null means that the preference applies; an empty text is still an override and replaces it.
std::unique_ptr<Foundation::String> testOptions;

// The variadic call reads its argument by the type named before it, so the parameter type here has
// to match G_TYPE_UINT. Setting a name again replaces its value, which newX264Settings uses to
// refine its defaults.
void setUInt(GstStructure* s, const char* name, guint value)
{
    gst_structure_set(s, name, G_TYPE_UINT, value, nullptr);
}

void setInt(GstStructure* s, const char* name, gint value)
{
    gst_structure_set(s, name, G_TYPE_INT, value, nullptr);
}

void setBool(GstStructure* s, const char* name, bool value)
{
    gst_structure_set(s, name, G_TYPE_BOOLEAN, value ? TRUE : FALSE, nullptr);
}

// GStreamer copies the text into the structure, so value may be a temporary.
void setString(GstStructure* s, const char* name, const std::string& value)
{
    gst_structure_set(s, name, G_TYPE_STRING, value.c_str(), nullptr);
}

} // namespace

// --- TranscodingConfiguration

const TranscodingConfiguration::Row TranscodingConfiguration::configurations[4] = {
    {640, 480, {12, 12, 5000, 5000, 3000, 3000}},
    {720, 576, {12, 12, 5000, 5000, 4500, 4500}},
    {1280, 570, {15, 15, 10000, 10000, 6000, 6000}},
    {1920, 840, {19, 17, 11000, 15000, 8000, 10500}},
};

// Relies on the rows standing in ascending order of pixel count: 307200, 414720, 729600 and
// 1612800. Only the product counts, not the shape of the picture.
int TranscodingConfiguration::fieldForResolution(int width, int height, Field field)
{
    const long long p = (long long)width * height;
    const int count = 4;
    for (const Row& row : configurations)
        if ((long long)row.width * row.height == p)
            return row.values[field];
    const Row& first = configurations[0];
    const Row& last = configurations[count - 1];
    // Beyond the ends the values are held, not extrapolated: 1920 x 1080 has 2073600 pixels and
    // takes the last row.
    if (p < (long long)first.width * first.height)
        return first.values[field];
    if (p > (long long)last.width * last.height)
        return last.values[field];
    for (int i = 0; i + 1 < count; ++i)
    {
        const Row& lower = configurations[i];
        const Row& upper = configurations[i + 1];
        const long long lowerPixels = (long long)lower.width * lower.height;
        const long long upperPixels = (long long)upper.width * upper.height;
        if (p > lowerPixels && p < upperPixels)
        {
            // For 1280 x 720, 921600 pixels lie 192000 / 883200 = 0.217 of the way from the third
            // row to the last, so QuantizerX264 is 15 + 0.217 * 4 = 15.87, rounded to 16, and
            // BitrateX264 is 10217.
            float value = float(lower.values[field]) + float(p - lowerPixels) / float(upperPixels - lowerPixels) *
                                                           float(upper.values[field] - lower.values[field]);
            return int(std::round(value));
        }
    }
    return last.values[field];
}

// --- VideoSettings

VideoSettings::VideoSettings(const GstCaps* caps, const Foundation::AutoPtr<VideoTranscodingProfile>& videoProfile,
                             bool isLive, bool isProgressive, bool hardware, const TranscodingQuirks& clientQuirks)
    : live(isLive), progressive(isProgressive), hardwareEncoder(hardware), profile(videoProfile), quirks(clientQuirks)
{
    // Only the first structure is read. With null or empty caps, or fields that hold no fixed
    // value, width, height and frame rate keep their 0.
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (s)
    {
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        int numerator = 0;
        int denominator = 0;
        // GStreamer writes a variable frame rate as 0/1, which therefore stays 0, the mark for
        // unknown.
        if (gst_structure_get_fraction(s, "framerate", &numerator, &denominator) && numerator > 0 && denominator > 0)
            inputFramerate = double(numerator) / denominator;
    }
}

VideoSettings::VideoSettings(int sourceWidth, int sourceHeight, double framesPerSecond,
                             const Foundation::AutoPtr<VideoTranscodingProfile>& videoProfile, bool isLive,
                             bool isProgressive, bool hardware, const TranscodingQuirks& clientQuirks)
    : width(sourceWidth), height(sourceHeight), inputFramerate(framesPerSecond > 0 ? framesPerSecond : 0),
      live(isLive), progressive(isProgressive), hardwareEncoder(hardware), profile(videoProfile), quirks(clientQuirks)
{
}

int VideoSettings::nominalBitrate() const
{
    if (!profile)
        throw Poco::NullPointerException("VideoSettings without a profile");
    return profile->nominalBitrate();
}

int VideoSettings::maxWidth() const
{
    const int n = nominalBitrate();
    // Codes map to indexes 0 to 7. Zero falls through to the smallest size below.
    if (n >= -8 && n <= -1)
        return VARIABLE_SIZES[-n - 1].width;
    if (n < 192001)
        return 384;
    if (n < 384001)
        return 512;
    if (n < 768001)
        return 640;
    if (n < 1280001)
        return 720;
    // The hardware encoder moves to the largest picture at half the rate: 4000000 bit/s allows
    // 1920 x 1080 in hardware but 1280 x 720 in software.
    return n > (hardwareEncoder ? 2560000 : 5120000) ? 1920 : 1280;
}

int VideoSettings::maxHeight() const
{
    // The brackets have to equal those of maxWidth, since both results together form one picture
    // size.
    const int n = nominalBitrate();
    if (n >= -8 && n <= -1)
        return VARIABLE_SIZES[-n - 1].height;
    if (n < 192001)
        return 288;
    if (n < 384001)
        return 384;
    if (n < 768001)
        return 480;
    if (n < 1280001)
        return 576;
    return n > (hardwareEncoder ? 2560000 : 5120000) ? 1080 : 720;
}

int VideoSettings::alignment() const
{
    // 16 is the H.264 macroblock size; 2 is the smallest step that keeps 4:2:0 chroma whole.
    return live || progressive ? 2 : 16;
}

// Needs a positive source height. The picture is fitted to the width limit first and the height
// limit second, keeping its shape: 1440 x 1080 within 1280 x 720 becomes 1280 x 960, then 960 x
// 720. It is never enlarged except by the alignment.
int VideoSettings::scaledWidth() const
{
    const float r = float(width) / float(height);
    const float mw = float(maxWidth());
    const float mh = float(maxHeight());
    float w = float(width);
    float h = float(height);
    if (w > mw)
    {
        w = mw;
        h = mw / r;
    }
    if (h > mh)
        w = r * mh;
    return alignUp(int(std::ceil(w)), alignment());
}

int VideoSettings::scaledHeight() const
{
    const float r = float(width) / float(height);
    const float mw = float(maxWidth());
    const float mh = float(maxHeight());
    float h = float(height);
    if (float(width) > mw)
        h = mw / r;
    if (h > mh)
        h = mh;
    // Alignment comes last and rounds up, so the result can exceed maxHeight: a limit of 1080 with
    // alignment 16 gives 1088. A 1920 x 800 source within 1280 x 720 gives 533.3, hence 534 with
    // alignment 2 or 544 with 16.
    return alignUp(int(std::ceil(h)), alignment());
}

GstCaps* VideoSettings::videoScaleCaps() const
{
    const int a = alignment();
    // A picture within the limits still needs the scaler when a side is not aligned. An unknown
    // size of 0 x 0 ends here too, before any ratio is formed.
    if (width <= maxWidth() && height <= maxHeight() && width % a == 0 && height % a == 0)
        return nullptr;
    return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, scaledWidth(), "height", G_TYPE_INT,
                               scaledHeight(), nullptr);
}

GstCaps* VideoSettings::videoRateCaps(int numerator, int denominator) const
{
    const int n = nominalBitrate();
    int num = numerator;
    int den = denominator;
    // The variable-quality codes and 0 leave the source's rate alone, as does any rate from 256001
    // up.
    if (n <= 0)
    {
    }
    else if (n < 32001)
    {
        num = 2;
        den = 1;
    }
    else if (n < 64001)
    {
        num = 8;
        den = 1;
    }
    else if (n < 192001)
    {
        num = 15;
        den = 1;
    }
    else if (n < 256001)
    {
        num = 20;
        den = 1;
    }
    // Compares the fractions as written. A 25/1 source at 192000 bit/s gets caps for 15/1, a 15/1
    // source none.
    if (num == numerator && den == denominator)
        return nullptr;
    return gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, num, den, nullptr);
}

// Callers test for a negative code first, which would otherwise yield 28. Low rates map to fixed
// steps, such as 200000 to 200; from 336001 up it is a plain division, 1000000 giving 1000.
int VideoSettings::getBitrateForNominalBitrate(int n)
{
    if (n < 32001)
        return 28;
    if (n < 144001)
        return 110;
    if (n < 208001)
        return 200;
    if (n < 336001)
        return 320;
    return n / 1000;
}

int VideoSettings::scaleQuantizer(int q0, int q1) const
{
    int mh = maxHeight();
    if (mh > 700)
        mh -= 120;
    const int mw = maxWidth();
    const double a = std::max(230400.0, double(std::min(width, mw)) * double(std::min(height, mh)));
    const float t = float((a - 230400.0) / (double(mw) * double(mh) - 230400.0));
    return int((1.0f - t) * float(q1 - q0) + float(q0));
}

Foundation::String VideoSettings::additionalX264Options()
{
    {
        // The text is copied under the lock, which is released before the preferences are asked.
        std::lock_guard<std::mutex> guard(testOptionsMutex);
        if (testOptions)
            return *testOptions;
    }
    try
    {
        return TranscodingPreferences::instance()
            .getPreferenceValue(TranscodingPreferences::KEY_ADDITIONAL_X264_OPTIONS)
            .stringValue;
    }
    catch (const Poco::Exception&)
    {
        // A preference that cannot be read counts as no extra options, so encoder set-up goes on.
        return Foundation::String();
    }
}

void VideoSettings::setAdditionalX264OptionsForTesting(const Foundation::String* options)
{
    std::lock_guard<std::mutex> guard(testOptionsMutex);
    testOptions.reset(options ? new Foundation::String(*options) : nullptr);
}

// Has to follow the brackets of videoRateCaps; otherwise the level and key-frame interval would be
// worked out for a rate the encoder does not get.
double VideoSettings::outputFramerate() const
{
    const int n = nominalBitrate();
    if (n <= 0 || n >= 256001)
        return inputFramerate;
    if (n < 32001)
        return 2;
    if (n < 64001)
        return 8;
    if (n < 192001)
        return 15;
    return 20;
}

int VideoSettings::keyFrameInterval() const
{
    const double rate = outputFramerate();
    // Rounds up so that the interval is not shorter than a segment: 10 seconds at 23.976 gives
    // 240. The small subtraction keeps a floating-point excess over a whole number from adding a
    // frame.
    if (live && !progressive && segmentDuration > 0 && rate > 0)
        return std::max(1, int(std::ceil(segmentDuration * rate - 1e-6)));
    return live ? 60 : 120;
}

// Repeats the bit rates that newX264Settings and newVideoToolboxSettings write, including their
// fixed values for codes -1 to -4.
int VideoSettings::peakBitrate() const
{
    using Configuration = TranscodingConfiguration;
    const int n = nominalBitrate();
    if (n >= 0)
        return getBitrateForNominalBitrate(n);
    if (n >= -7 && n <= -5)
        return Configuration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                 hardwareEncoder ? Configuration::BitrateHardware
                                                                 : Configuration::BitrateX264);
    if (n == -8)
        return Configuration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                 hardwareEncoder ? Configuration::BitrateHardwareHighQuality
                                                                 : Configuration::BitrateX264HighQuality);
    return hardwareEncoder ? 2000 : 10000;
}

int VideoSettings::bufferMilliseconds() const
{
    // The bit-rate profiles set the buffer; the presets keep x264enc's default.
    return nominalBitrate() >= 0 ? 2000 : 600;
}

int VideoSettings::h264Level() const
{
    const int peak = peakBitrate();
    // The buffer is passed in kbit: a peak of 1000 over 2000 ms is 2000. The product is formed in
    // 64 bits because a very high rate times 2000 can exceed an int.
    const int level = H264Codec::levelFor(scaledWidth(), scaledHeight(), outputFramerate(), 4, peak,
                                          int((long long)peak * bufferMilliseconds() / 1000), true);
    return profile && profile->h264Level > level ? profile->h264Level : level;
}

GstStructure* VideoSettings::newX264Settings() const
{
    const int n = nominalBitrate();
    GstStructure* s = gst_structure_new_empty("settings");
    setUInt(s, "threads", 4);
    setUInt(s, "speed-preset", 3);
    setUInt(s, "key-int-max", guint(keyFrameInterval()));
    setUInt(s, "ref", 1);
    setUInt(s, "bframes", 0);
    setInt(s, "rc-lookahead", 10);
    setBool(s, "cabac", true);
    setBool(s, "trellis", false);
    // The level is written, not left to x264, so that the playlists can announce it beforehand.
    std::string options = "b-pyramid=normal:level=" + H264Codec::levelText(h264Level()).str();
    const Foundation::String extra = additionalX264Options();
    // The colon separates x264 options, so it is added only when there is something to follow.
    if (!extra.empty())
        options += ":" + extra.str();
    setString(s, "option-string", options);

    if (n >= 0)
    {
        const int k = getBitrateForNominalBitrate(n);
        setUInt(s, "bitrate", guint(k));
        // Must equal what bufferMilliseconds returns for these profiles, since the level is chosen
        // for that buffer.
        setUInt(s, "vbv-buf-capacity", 2000);
        // In this mode x264enc aims at constant quality: the quantizer sets the quality and the
        // bit rate only caps the peaks.
        setString(s, "pass", "qual");
        setUInt(s, "quantizer", guint(scaleQuantizer(12, 17)));
        setInt(s, "bframes", quirks.allowBFrames ? (k > 799 ? 3 : 2) : 0);
        return s;
    }

    int q = 23;
    int b = 10000;
    switch (n)
    {
    case -1:
        q = 23;
        break;
    case -2:
        q = 21;
        break;
    case -3:
        q = 19;
        break;
    case -4:
        q = scaleQuantizer(12, 18);
        break;
    case -5:
    case -6:
    case -7:
        q = TranscodingConfiguration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                         TranscodingConfiguration::QuantizerX264);
        b = TranscodingConfiguration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                         TranscodingConfiguration::BitrateX264);
        // 921600 is 1280 x 720, which itself keeps preset 3; larger pictures take the next faster
        // one.
        if ((long long)scaledWidth() * scaledHeight() > 921600)
            setUInt(s, "speed-preset", 2);
        break;
    case -8:
        q = TranscodingConfiguration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                         TranscodingConfiguration::QuantizerX264HighQuality);
        b = TranscodingConfiguration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                         TranscodingConfiguration::BitrateX264HighQuality);
        break;
    default:
        break;
    }
    setString(s, "pass", "qual");
    setUInt(s, "quantizer", guint(q));
    setInt(s, "bframes", quirks.allowBFrames ? 3 : 0);
    // A cap on the peaks, as in the bit-rate branch, and the value peakBitrate reports for the
    // software encoder.
    setInt(s, "bitrate", b);
    return s;
}

GstStructure* VideoSettings::newVideoToolboxSettings() const
{
    const int n = nominalBitrate();
    // Codes -1 to -4 keep this value. At 1920 x 1080, code -7 gets 8000 and code -8 gets 10500.
    int k = 2000;
    if (n >= 0)
        k = getBitrateForNominalBitrate(n);
    else if (n >= -7 && n <= -5)
        k = TranscodingConfiguration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                         TranscodingConfiguration::BitrateHardware);
    else if (n == -8)
        k = TranscodingConfiguration::fieldForResolution(scaledWidth(), scaledHeight(),
                                                         TranscodingConfiguration::BitrateHardwareHighQuality);
    GstStructure* s = gst_structure_new_empty("settings");
    setUInt(s, "bitrate", guint(k));
    setBool(s, "frame-reording", true);
    setUInt(s, "key-int-max", guint(keyFrameInterval()));
    setBool(s, "cabac", true);
    setBool(s, "real-time", live);
    return s;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
