// The VLC bridge's tables: the decoder map over the codec table, the encoder map, the audio
// helpers (sample formats, channel masks and orders) and the console line filters.
#include "Server/Transcoding/Plugins/VLC/AudioUtil.h"
#include "Server/Transcoding/Plugins/VLC/ConsoleFilters.h"
#include "Server/Transcoding/Plugins/VLC/DecoderMap.h"
#include "Server/Transcoding/Plugins/VLC/EncoderMap.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace Vantrell::VLC;
using Positions = std::vector<GstAudioChannelPosition>;

namespace {

// Compares the lookup tables and helper functions of the VLC bridge with literal expected values,
// row by row. Tests that work with caps or captured warnings initialise GStreamer first, either
// directly or through the VlcWarnings fixture. Channel positions and four-letter codes are written
// in short form with P() and fourcc(), and each failure prints the row it came from. The console
// filters work on the line in place, so a suppressed line is one that comes back empty.
#define P(name) GST_AUDIO_CHANNEL_POSITION_##name

// The first letter goes into the lowest byte: "mp4a" becomes 0x6134706d. Four characters are
// always read, so shorter codes are padded with spaces, as in "s8  ".
guint32 fourcc(const char* text)
{
    return GST_MAKE_FOURCC(text[0], text[1], text[2], text[3]);
}

// The capture is a member, so each test has its own and starts with no lines.
class VlcWarnings : public ::testing::Test
{
protected:
    void SetUp() override { PelloroTest::ensureGstInit(); }

    PelloroTest::GstLogCapture warnings{"vlc", GST_LEVEL_WARNING};
};

// The caller owns the returned caps and has to unref them.
GstCaps* caps(const char* text)
{
    return gst_caps_from_string(text);
}

} // namespace

TEST(VlcDecoderMap, FindsEntriesByCapsInTableOrder)
{
    PelloroTest::ensureGstInit();
    const DecoderMap& map = DecoderMap::instance();
    struct Case
    {
        const char* caps;
        const char* shortName; // nullptr: no entry
        const char* module;
        DecoderMap::Entry::Type type;
    };
    // Entries are found by intersection, so a query may leave fields out: the MP3 row names
    // neither rate nor channels and still finds "mp3_mp2".
    const Case cases[] = {
        {"audio/mpeg,mpegversion=4,stream-format=raw", "aac", "ffmpeg", DecoderMap::Entry::Audio},
        {"audio/mpeg,mpegversion=1,layer=3", "mp3_mp2", "", DecoderMap::Entry::Audio},
        {"video/mpeg,mpegversion=2,systemstream=false", "mpeg1_mpeg2", "", DecoderMap::Entry::Video},
        {"video/x-wmv,wmvversion=3,format=WVC1", "wmv3_wmva_wmv3_vc1", "", DecoderMap::Entry::Video},
        // WMV3 and VC-1 entries both could: the id that comes first in the table wins.
        {"video/x-wmv,wmvversion=3", "wmv3", "", DecoderMap::Entry::Video},
        {"application/x-nothing-known", nullptr, "", DecoderMap::Entry::Audio},
    };
    for (const Case& c : cases)
    {
        GstCaps* query = caps(c.caps);
        const DecoderMap::Entry* entry = map.entryForCaps(query);
        // Released before the entry is used: the entry belongs to the map, not to the query.
        gst_caps_unref(query);
        // Rows that expect no entry end here; their module and type are never compared.
        if (!c.shortName)
        {
            EXPECT_EQ(entry, nullptr) << c.caps;
            continue;
        }
        ASSERT_NE(entry, nullptr) << c.caps;
        EXPECT_EQ(entry->shortName, c.shortName) << c.caps;
        EXPECT_EQ(entry->moduleName, c.module) << c.caps;
        EXPECT_EQ(entry->type, c.type) << c.caps;
    }

    // ANY caps intersect every entry: the first VLC id of the table wins.
    GstCaps* any = gst_caps_new_any();
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(map.entries().empty());
    EXPECT_EQ(map.entryForCaps(any), map.entries().front());
    gst_caps_unref(any);

    std::vector<std::string> names;
    for (const DecoderMap::Entry* entry : map.entries())
        names.push_back(entry->shortName);
    // A set drops duplicates, so equal sizes mean that no name occurs twice. The names matter
    // beyond this table: element names are formed from them.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "one entry per VLC id";
}

TEST(VlcEncoderMap, HoldsAacThenAc3)
{
    PelloroTest::ensureGstInit();
    // The position is part of what is checked, so a new encoder put in front would fail here.
    const std::vector<EncoderMap::Entry*>& entries = EncoderMap::instance().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->name, "mp4");
    EXPECT_EQ(entries[0]->vlcCodec, fourcc("mp4a"));
    // Samples per channel in one AAC frame. AC-3 below has 1536, six blocks of 256.
    EXPECT_EQ(entries[0]->frameSize, 1024);
    EXPECT_EQ(entries[1]->name, "ac3");
    EXPECT_EQ(entries[1]->vlcCodec, fourcc("ac-3"));
    EXPECT_EQ(entries[1]->frameSize, 1536);
    for (const EncoderMap::Entry* entry : entries)
    {
        EXPECT_EQ(entry->moduleName, "ffmpeg");
        // Fatal, so the comparison after the loop never gets null caps.
        ASSERT_NE(entry->caps, nullptr) << entry->name;
    }
    GstCaps* ac3 = caps("audio/x-ac3,channels=6");
    // Equality, not intersection: an additional field such as a rate would fail.
    EXPECT_TRUE(gst_caps_is_equal(entries[1]->caps, ac3));
    gst_caps_unref(ac3);
}

TEST(VlcAudioUtil, SampleFormats)
{
    // The last two rows are codes with no sample format. "fl32" has the same characters as "f32l"
    // in another order, so the match must be on the whole code.
    const std::pair<const char*, GstAudioFormat> cases[] = {
        {"s8  ", GST_AUDIO_FORMAT_S8},     {"u8  ", GST_AUDIO_FORMAT_U8},     {"s16l", GST_AUDIO_FORMAT_S16LE},
        {"s16b", GST_AUDIO_FORMAT_S16BE},  {"u16l", GST_AUDIO_FORMAT_U16LE},  {"u16b", GST_AUDIO_FORMAT_U16BE},
        {"s24l", GST_AUDIO_FORMAT_S24LE},  {"s24b", GST_AUDIO_FORMAT_S24BE},  {"u24l", GST_AUDIO_FORMAT_U24LE},
        {"u24b", GST_AUDIO_FORMAT_U24BE},  {"s32l", GST_AUDIO_FORMAT_S32LE},  {"s32b", GST_AUDIO_FORMAT_S32BE},
        {"u32l", GST_AUDIO_FORMAT_U32LE},  {"u32b", GST_AUDIO_FORMAT_U32BE},  {"f32l", GST_AUDIO_FORMAT_F32LE},
        {"f32b", GST_AUDIO_FORMAT_F32BE},  {"f64l", GST_AUDIO_FORMAT_F64LE},  {"f64b", GST_AUDIO_FORMAT_F64BE},
        {"mp4a", GST_AUDIO_FORMAT_UNKNOWN}, {"fl32", GST_AUDIO_FORMAT_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioUtil::getAudioFormatFromCodec(fourcc(c.first)), c.second) << c.first;
}

TEST_F(VlcWarnings, ChannelMasksAsPositions)
{
    struct Case
    {
        guint32 mask;
        gint32 channels;
        Positions positions;
        bool warns;
    };
    // The number of bits in the mask is held against the channel count. 0x1067 has six bits and
    // passes for 6. 0x7 has three: with 2 channels the list is cut to two positions, with 6 it
    // stays at three, and both warn. 0x6 with 1 channel gives mono but warns too. The order isn't
    // that of the bits: the centre, bit 0x1, comes after the left and right channels.
    const Case cases[] = {
        {0x1067, 6, {P(FRONT_LEFT), P(FRONT_RIGHT), P(REAR_LEFT), P(REAR_RIGHT), P(FRONT_CENTER), P(LFE1)}, false},
        {0x1, 1, {P(FRONT_CENTER)}, false},
        {0x2, 1, {P(MONO)}, false},
        {0x6, 1, {P(MONO)}, true},
        {0x7, 2, {P(FRONT_LEFT), P(FRONT_RIGHT)}, true},
        {0x7, 6, {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER)}, true},
        {0x1367, 8,
         {P(FRONT_LEFT), P(FRONT_RIGHT), P(SIDE_LEFT), P(SIDE_RIGHT), P(REAR_LEFT), P(REAR_RIGHT), P(FRONT_CENTER),
          P(LFE1)},
         false},
    };
    for (const Case& c : cases)
    {
        // One capture serves all rows, so lines of the previous row have to go first.
        warnings.clear();
        EXPECT_EQ(AudioUtil::channelConfigurationFromVLC(c.mask, c.channels), c.positions)
            << std::hex << c.mask << " " << c.channels;
        const std::vector<std::string> lines = warnings.lines();
        if (c.warns)
        {
            ASSERT_EQ(lines.size(), 1u) << std::hex << c.mask;
            char expected[80];
            // The count is printed in decimal and the mask in hexadecimal without a prefix: 0x7
            // with 2 channels gives "Channel count (2) doesn't match channel layout (7)".
            g_snprintf(expected, sizeof(expected), "Channel count (%i) doesn't match channel layout (%x)", c.channels,
                       c.mask);
            EXPECT_EQ(lines[0], expected);
        }
        else
        {
            EXPECT_TRUE(lines.empty()) << std::hex << c.mask;
        }
    }

    // The same six positions in GStreamer's order: centre and LFE move ahead of the rear pair.
    EXPECT_EQ(AudioUtil::getValidChannelConfiguration(AudioUtil::channelConfigurationFromVLC(0x1067, 6)),
              (Positions{P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER), P(LFE1), P(REAR_LEFT), P(REAR_RIGHT)}));
}

TEST(VlcAudioUtil, LayoutForEveryChannelCountNamesThatManyChannels)
{
    // The index is the channel count. 0 and 9 channels have no layout and give 0.
    const guint32 masks[] = {0, 0x1, 0x6, 0x7, 0x66, 0x67, 0x1067, 0x1077, 0x1367, 0};
    for (gint32 channels = 0; channels <= 9; ++channels)
    {
        EXPECT_EQ(AudioUtil::channelMaskForCount(channels), masks[channels]) << channels;
        if (masks[channels])
        {
            // 0x67 is 0110 0111 in binary, five bits for five channels. Zero entries are skipped,
            // since 9 channels with no bits would fail.
            EXPECT_EQ(__builtin_popcount(masks[channels]), channels) << channels;
        }
    }
    // A negative count gives no layout either.
    EXPECT_EQ(AudioUtil::channelMaskForCount(-1), 0u);
}

TEST(VlcAudioUtil, EncoderChannelOrders)
{
    // The orders for 7 and 8 channels start with the six of 5.1: seven adds the rear centre, eight
    // the rear pair.
    const Positions six = {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER), P(LFE1), P(SIDE_LEFT), P(SIDE_RIGHT)};
    Positions seven = six;
    seven.push_back(P(REAR_CENTER));
    Positions eight = six;
    eight.push_back(P(REAR_LEFT));
    eight.push_back(P(REAR_RIGHT));
    // The surround pair isn't the same throughout: 4 channels use the rear positions, 5 and more
    // the side ones. Counts outside 1 to 8 give an empty list.
    const std::pair<gint32, Positions> cases[] = {
        {0, {}},
        {1, {P(MONO)}},
        {2, {P(FRONT_LEFT), P(FRONT_RIGHT)}},
        {3, {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER)}},
        {4, {P(FRONT_LEFT), P(FRONT_RIGHT), P(REAR_LEFT), P(REAR_RIGHT)}},
        {5, {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER), P(SIDE_LEFT), P(SIDE_RIGHT)}},
        {6, six},
        {7, seven},
        {8, eight},
        {9, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioUtil::getEncodeChannelConfigurationLibAV(c.first), c.second) << c.first;
}

TEST(VlcConsoleFilters, EncoderFilterDropsAc3LayoutComplaints)
{
    // A line goes only if it has both the "[ac3 @" tag in lower case and a complaint about the
    // layout. The three kept rows each miss one: the tag in capitals, another message, no bracket.
    const std::pair<const char*, bool> cases[] = {
        {"[ac3 @ 0x55d0] channel_layout does not match number of channels\n", true},
        {"[ac3 @ 0x55d0] Specified channel layout '5.1' is not supported\n", true},
        {"[AC3 @ 0x55d0] channel_layout does not match\n", false},
        {"[ac3 @ 0x55d0] bit rate too low\n", false},
        {"ac3 channel_layout\n", false},
    };
    for (const auto& c : cases)
    {
        // A fresh copy for each row, because the filter changes the line it is given.
        Vantrell::Foundation::String line(c.first);
        AudioEncoderConsole::postProcessConsoleLine(line);
        EXPECT_EQ(line.empty(), c.second) << c.first;
        if (!c.second)
        {
            // A kept line must come back whole, with its line break.
            EXPECT_EQ(line.str(), c.first);
        }
    }
}

// The filter remembers between calls whether the last line was a dropped VLC warning, so the rows
// depend on their order. An indented line is dropped after such a warning and after its
// continuations, but kept after "plain line" and after a dropped FFmpeg line. VLC warnings need a
// bracket, "vlc" and "warning" in either case; an error stays.
TEST(VlcConsoleFilters, GeneralFilterDropsVlcWarningsWithTheirContinuation)
{
    // Lines in the order the capture hands them over; true: suppressed.
    const std::pair<const char*, bool> lines[] = {
        {"[00007f1c] main libvlc warning: cannot read /usr/lib/x86_64-linux-gnu/vlc/plugins/plugins.dat\n", true},
        {"  (No such file or directory)\n", true},
        {"\tsecond continuation\n", true},
        {"plain line\n", false},
        {"  indented, but after a kept line\n", false},
        {"[0000] VLC media player WARNING: something\n", true},
        {"[mpeg2video @ 0x1] ac-tex damaged\n", true},
        {"  not a continuation of an FFmpeg line\n", false},
        {"[MPEG2VIDEO @ 0x1] in capitals\n", true},
        {"[mpeg4 @ 0x1] header damaged\n", true},
        {"[h264 @ 0x1] warning from another codec\n", false},
        {"[0000] main decoder error: vlc failed\n", false},
        {"warning vlc without a bracket\n", false},
    };
    for (const auto& c : lines)
    {
        Vantrell::Foundation::String line(c.first);
        // Called without an object, so what it remembers carries over from row to row and isn't
        // reset by the loop.
        GeneralConsole::postProcessConsoleLine(line);
        EXPECT_EQ(line.empty(), c.second) << c.first;
    }
}
