/*
 * Builds the "avc1." text of H.264 streams and picks levels for encoder settings. codecFromCaps
 * prefers the bytes of the decoder configuration and falls back to codecFromNames; both end in
 * codecString, so the text is formatted in one place. They report failure as an empty string.
 * levelFor stands apart: it walks the LEVELS table upwards and returns the first row that holds
 * the stream, in the tens notation that levelText prints.
 */
#include "Server/Transcoding/H264Codec.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::String;

namespace {

// One row of limits. Sizes count macroblocks of 16 x 16 pixels, and dpbMacroblocks is the total
// over all reference frames together.
struct Level
{
    int idc;
    long long macroblocksPerSecond;
    int frameMacroblocks;
    int dpbMacroblocks;
    int bitrate; // kbit/s, Baseline and Main
    int buffer;  // kbit
};

// Must stay in ascending order, with no limit falling from one row to the next: levelFor takes the
// first row that fits as the lowest level.
const Level LEVELS[] = {
    {10, 1485, 99, 396, 64, 175},           {11, 3000, 396, 900, 192, 500},
    {12, 6000, 396, 2376, 384, 1000},       {13, 11880, 396, 2376, 768, 2000},
    {20, 11880, 396, 2376, 2000, 2000},     {21, 19800, 792, 4752, 4000, 4000},
    {22, 20250, 1620, 8100, 4000, 4000},    {30, 40500, 1620, 8100, 10000, 10000},
    {31, 108000, 3600, 18000, 14000, 14000}, {32, 216000, 5120, 20480, 20000, 20000},
    {40, 245760, 8192, 32768, 20000, 25000}, {41, 245760, 8192, 32768, 50000, 62500},
    {42, 522240, 8704, 34816, 50000, 62500}, {50, 589824, 22080, 110400, 135000, 135000},
    {51, 983040, 36864, 184320, 240000, 240000}, {52, 2073600, 36864, 184320, 240000, 240000},
};

struct ProfileName
{
    const char* name;
    int idc;
    // The byte between profile and level. constraint_set0 is its top bit, so 0x40 is
    // constraint_set1, which marks Baseline as constrained.
    int constraints;
};

// GStreamer's names of the profiles a player meets.
const ProfileName PROFILES[] = {
    {"constrained-baseline", 66, 0x40}, {"baseline", 66, 0x00}, {"main", 77, 0x00},  {"extended", 88, 0x00},
    {"high", 100, 0x00},                {"high-10", 110, 0x00}, {"high-4:2:2", 122, 0x00}, {"high-4:4:4", 244, 0x00},
};

} // namespace

String H264Codec::codecString(int profileIdc, int constraintFlags, int levelIdc)
{
    char text[32];
    // The masks hold each value to two digits, so the text is always 11 characters long: 100, 0
    // and 41 give "avc1.640029".
    std::snprintf(text, sizeof(text), "avc1.%02x%02x%02x", profileIdc & 0xFF, constraintFlags & 0xFF, levelIdc & 0xFF);
    return String(text);
}

String H264Codec::codecFromCaps(const String& capsText)
{
    if (capsText.empty() || !gst_is_initialized())
        return String();
    // The caps are owned here, while the structure, the value and the buffer read below are
    // borrowed from them. That is why the unref comes last, on a path that every later branch
    // reaches.
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    if (!caps)
        return String();
    String codec;
    const GstStructure* s = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (s && gst_structure_has_name(s, "video/x-h264"))
    {
        const GValue* value = gst_structure_get_value(s, "codec_data");
        GstBuffer* configuration = value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : nullptr;
        GstMapInfo map;
        if (configuration && gst_buffer_map(configuration, &map, GST_MAP_READ))
        {
            // An AVC decoder configuration record: version 1, then the three bytes.
            if (map.size >= 4 && map.data[0] == 1)
                codec = codecString(map.data[1], map.data[2], map.data[3]);
            gst_buffer_unmap(configuration, &map);
        }
        // Reached without codec_data, and also when the buffer can't be mapped, is shorter than
        // four bytes or has another version. A missing name is passed on as "", which
        // codecFromNames answers with an empty text.
        if (codec.empty())
        {
            const char* profile = gst_structure_get_string(s, "profile");
            const char* level = gst_structure_get_string(s, "level");
            codec = codecFromNames(profile ? profile : "", level ? level : "");
        }
    }
    gst_caps_unref(caps);
    return codec;
}

String H264Codec::codecFromNames(const String& profile, const String& level)
{
    const ProfileName* found = nullptr;
    for (const ProfileName& entry : PROFILES)
    {
        if (profile == entry.name)
            found = &entry;
    }
    if (!found || level.empty())
        return String();
    const bool baselineFamily = found->idc == 66 || found->idc == 77 || found->idc == 88;
    int levelIdc = 0;
    int constraints = found->constraints;
    // "main" at "1b" becomes 77, 0x10, 11, so "avc1.4d100b"; "high" at "1b" becomes "avc1.640009".
    if (level == "1b")
    {
        // Level 1b is 11 with constraint_set3 below High, 9 from High on.
        levelIdc = baselineFamily ? 11 : 9;
        if (baselineFamily)
            constraints |= 0x10;
    }
    else
    {
        char* end = nullptr;
        const double number = std::strtod(level.c_str(), &end);
        // Refuses text without a number, text with anything after the number, and levels outside 1
        // to 6.2. The range is written as a negated condition so that NaN fails it too.
        if (end == level.c_str() || *end != '\0' || !(number >= 1 && number <= 6.2))
            return String();
        // Rounded because the product of a binary fraction can land just under the whole number,
        // and truncating would then name the level below.
        levelIdc = int(std::lround(number * 10));
    }
    return codecString(found->idc, constraints, levelIdc);
}

int H264Codec::levelFor(int width, int height, double framesPerSecond, int dpbFrames, int maxBitrateKbps,
                        int bufferKbits, bool highProfile)
{
    // Partly covered macroblocks count in full: 1920 x 1080 is 120 x 68, a frame of 8160. With 4
    // reference frames (32640) at 30 frames per second (244800) it fits level 40, provided the
    // bitrate and buffer do too.
    const long long widthMbs = (width + 15) / 16;
    const long long heightMbs = (height + 15) / 16;
    const long long frame = widthMbs * heightMbs;
    const double rate = framesPerSecond > 0 ? framesPerSecond : 30;
    // Table A-1 counts the rate and buffer of Baseline and Main; High may use 1.25 times them.
    const long long factor = highProfile ? 5 : 4;
    for (const Level& level : LEVELS)
    {
        // Besides the area, each side is limited to the square root of 8 times the frame limit,
        // which shuts out very long, thin pictures. Comparing squares avoids the root.
        if (frame > level.frameMacroblocks || widthMbs * widthMbs > 8LL * level.frameMacroblocks ||
            heightMbs * heightMbs > 8LL * level.frameMacroblocks)
            continue;
        if (frame * std::max(dpbFrames, 1) > level.dpbMacroblocks)
            continue;
        // The half macroblock absorbs rounding in fractional rates; 1280 x 720 at 30 gives 108000,
        // exactly the limit of level 31.
        if (double(frame) * rate > double(level.macroblocksPerSecond) + 0.5)
            continue;
        if ((long long)maxBitrateKbps * 4 > level.bitrate * factor || (long long)bufferKbits * 4 > level.buffer * factor)
            continue;
        return level.idc;
    }
    return 52;
}

String H264Codec::levelText(int levelIdc)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d", levelIdc / 10, levelIdc % 10);
    return String(text);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
