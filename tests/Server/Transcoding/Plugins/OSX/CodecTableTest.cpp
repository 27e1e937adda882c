// The codec table's rows and lookups: shared ids join in table order, the first row wins, rows
// without an id stay out of the id list.
#include "Server/Transcoding/Plugins/OSX/CodecTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads exactly four characters, so a shorter id is padded with spaces in the literal, as in "dv
// ". The result is compared with vlc_codec_id, while os() below serves os_types and vt_codec_type.
guint32 vlc(const char* code)
{
    return VN_VLC_FOURCC(code[0], code[1], code[2], code[3]);
}

guint32 os(const char* code)
{
    return VN_OS_FOURCC(code[0], code[1], code[2], code[3]);
}

// Takes a string the table handed out; "(null)" stands for NULL.
std::string take(char* text)
{
    // The text is copied before the free, and NULL is replaced because std::string can't be built
    // from it. g_free accepts NULL, so both paths share the next line.
    std::string result = text ? text : "(null)";
    g_free(text);
    return result;
}

std::vector<const CodecEntry*> rows()
{
    std::vector<const CodecEntry*> all;
    // The walk ends at the kind of the terminating row, not at a count, so that row is never in
    // the result. The pointers refer to the table itself; nothing is copied.
    for (const CodecEntry* entry = vn_get_all_codec_entries(); entry->kind != VN_CODEC_KIND_END; ++entry)
        all.push_back(entry);
    return all;
}

} // namespace

TEST(CodecTable, HoldsSeventyFourRowsBeforeTheTerminatingRow)
{
    const std::vector<const CodecEntry*> all = rows();
    // Stops the test on a wrong count, because the end row is read below at the fixed offset 74.
    ASSERT_EQ(all.size(), 74u);
    int video = 0, audio = 0;
    std::set<std::string> names;
    for (const CodecEntry* entry : all)
    {
        // Each comparison adds 0 or 1. The expected 46 and 28 add up to 74, so no row can have a
        // third kind.
        video += entry->kind == VN_CODEC_KIND_VIDEO;
        audio += entry->kind == VN_CODEC_KIND_AUDIO;
        EXPECT_TRUE(names.insert(entry->short_name).second) << entry->short_name << " is not unique";
    }
    EXPECT_EQ(video, 46);
    EXPECT_EQ(audio, 28);
    // rows() leaves the terminating row out, so it is reached by offset from the table's start.
    // Its other fields must be zero or NULL as well as its kind.
    const CodecEntry* end = vn_get_all_codec_entries() + 74;
    EXPECT_EQ(end->kind, VN_CODEC_KIND_END);
    EXPECT_EQ(end->short_name, nullptr);
    EXPECT_EQ(end->caps, nullptr);
    EXPECT_EQ(end->vlc_codec_id, 0u);
    EXPECT_EQ(end->os_types[0], 0u);
    EXPECT_EQ(end->vt_codec_type, 0u);
}

TEST(CodecTable, CapsAreStoredExactlyAsWritten)
{
    const std::vector<const CodecEntry*> all = rows();
    // The indexes are fixed table positions: a row inserted ahead of one of them shifts it and
    // breaks these checks. Odd spacing and trailing semicolons belong to the expected text.
    EXPECT_STREQ(all[0]->caps, "video/x-h264,stream-format=avc,parsed=true,alignment=au");
    EXPECT_STREQ(all[2]->caps, "video/x-h265,stream-format=(string) { hvc1  },parsed=true,alignment=au");
    EXPECT_STREQ(all[72]->caps, "audio/x-private1-lpcm;");
    EXPECT_STREQ(all[73]->caps, "audio/x-private-ts-lpcm;");
    EXPECT_EQ(all[17]->vlc_codec_id, vlc("dv  "));
    EXPECT_EQ(all[54]->vlc_codec_id, vlc("a52 "));
    // os_types is a list ended by 0: this row has a type in slot 1 and the terminator in slot 2.
    EXPECT_EQ(all[49]->os_types[1], os("aac "));
    EXPECT_EQ(all[49]->os_types[2], 0u);
}

TEST(CodecTable, LookupsByVlcCodecIdJoinRowsInTableOrder)
{
    struct Case
    {
        const char* id;
        const char* caps;
        const char* shortName;
        const char* first;
    };
    // Caps of rows sharing an id are joined with ";" and short names with "_". For "VC-1",
    // "wmv3_wmva" and "wmv3_vc1" give "wmv3_wmva_wmv3_vc1", and the single-entry lookup returns
    // the first of them. "lpcm" has one row, so its semicolon is the row's own. The unknown "zzzz"
    // gives NULL from all three lookups.
    const Case cases[] = {
        {"mpgv", "video/mpeg,mpegversion=1,systemstream=false,parsed=true;video/mpeg,mpegversion=2,systemstream=false,parsed=true",
         "mpeg1_mpeg2", "mpeg1"},
        {"mp4v",
         "video/mpeg,mpegversion=4,systemstream=false,parsed=true;video/x-divx,divxversion=4;video/x-divx,divxversion=5",
         "mpeg4_divx4_divx5", "mpeg4"},
        {"DIV3", "video/x-divx,divxversion=3;video/x-msmpeg,msmpegversion=43", "divx3_msmpeg3", "divx3"},
        {"VC-1", "video/x-wmv,wmvversion=3,format=WMVA;video/x-wmv,wmvversion=3,format=WVC1,parsed=true",
         "wmv3_wmva_wmv3_vc1", "wmv3_wmva"},
        {"mpga", "audio/mpeg,mpegversion=1,layer=3,parsed=true;audio/mpeg,mpegversion=1,layer=2,parsed=true", "mp3_mp2",
         "mp3"},
        {"h264", "video/x-h264,stream-format=avc,parsed=true,alignment=au", "h264_avc", "h264_avc"},
        {"lpcm", "audio/x-private1-lpcm;", "lpcmdvd", "lpcmdvd"},
        {"zzzz", "(null)", "(null)", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(take(vn_get_caps_for_vlc_codec_id(vlc(c.id))), c.caps);
        EXPECT_EQ(take(vn_get_short_name_for_vlc_codec_id(vlc(c.id))), c.shortName);
        const CodecEntry* first = vn_codec_entry_for_vlc_codec_id(vlc(c.id));
        if (c.first)
        {
            ASSERT_NE(first, nullptr);
            EXPECT_STREQ(first->short_name, c.first);
        }
        else
        {
            EXPECT_EQ(first, nullptr);
        }
    }
}

TEST(CodecTable, VlcCodecIdListHoldsEachDistinctIdOnceInOrderOfFirstAppearance)
{
    // The caller owns this array and frees it with g_free. It has VN_CODEC_ENTRY_COUNT + 1 slots,
    // enough for one id per row and a closing zero.
    guint32* ids = vn_get_all_vlc_codec_ids();
    std::vector<guint32> listed;
    int slot = 0;
    // The bound keeps the read inside the array even if no zero turns up. slot then carries on
    // into the next loop, which checks the unused tail.
    for (; slot <= VN_CODEC_ENTRY_COUNT && ids[slot] != 0; ++slot)
        listed.push_back(ids[slot]);
    for (; slot <= VN_CODEC_ENTRY_COUNT; ++slot)
        EXPECT_EQ(ids[slot], 0u) << "zeros after the last id, slot " << slot;
    g_free(ids);

    // Fatal on a mismatch, since the fixed indexes and back() below need a filled list.
    ASSERT_EQ(listed.size(), 63u);
    EXPECT_EQ(listed[0], vlc("h264"));
    EXPECT_EQ(listed[1], vlc("hevc"));
    EXPECT_EQ(listed[2], vlc("h263"));
    EXPECT_EQ(listed[3], vlc("mpgv"));
    EXPECT_EQ(listed[4], vlc("mp4v"));
    EXPECT_EQ(listed.back(), vlc("bpcm"));
    // A set drops duplicates, so equal sizes mean that no id is listed twice.
    EXPECT_EQ(std::set<guint32>(listed.begin(), listed.end()).size(), listed.size());

    // Rows without an id (the hardware rows and Dirac) add nothing.
    std::vector<guint32> expected;
    // Rebuilds the list from the rows with a linear search, because a sorted set would lose the
    // order of first appearance that the comparison checks.
    for (const CodecEntry* entry : rows())
    {
        if (entry->vlc_codec_id == 0)
            continue;
        if (std::find(expected.begin(), expected.end(), entry->vlc_codec_id) == expected.end())
            expected.push_back(entry->vlc_codec_id);
    }
    EXPECT_EQ(listed, expected);
}

TEST(CodecTable, LookupByPlatformTypeStopsEachListAtItsTerminator)
{
    struct Case
    {
        const char* type;
        const char* caps;
    };
    // "lpcm" finds caps by its VLC id in the test above but none here, so the two lookups use
    // separate columns.
    const Case cases[] = {
        {"DIV3", "video/x-divx,divxversion=3;video/x-msmpeg,msmpegversion=43"},
        {"mp4v",
         "video/mpeg,mpegversion=4,systemstream=false,parsed=true;video/x-divx,divxversion=4;video/x-divx,divxversion=5"},
        {"dvpp", "video/x-dv, systemstream=(boolean)false"},
        {"aac ", "audio/mpeg,mpegversion={2,4},framed=true,stream-format={raw}"},
        {"lpcm", "(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(take(vn_get_caps_for_os_type(os(c.type))), c.caps) << c.type;
    // 0 is also the terminator of os_types, so a lookup that compared it before stopping would
    // match a row here.
    EXPECT_EQ(take(vn_get_caps_for_os_type(0)), "(null)");
}

TEST(CodecTable, TenRowsHaveAPlatformVideoDecoderAndFourAreHardwareOnly)
{
    std::vector<std::string> decoders;
    std::vector<std::string> hardware;
    for (const CodecEntry* entry : rows())
    {
        // A zero vt_codec_type means the row has no platform video decoder. The two lists overlap
        // in "h264_avc_hw" alone; the other three hardware rows have no decoder type.
        if (entry->vt_codec_type != 0)
            decoders.push_back(entry->short_name);
        if (vn_codec_entry_requires_hw_acceleration(entry))
            hardware.push_back(entry->short_name);
    }
    EXPECT_EQ(decoders, (std::vector<std::string>{"h264_avc", "h264_avc_hw", "h263", "mpeg1", "mpeg2", "mpeg4", "divx4",
                                                  "divx5", "aic", "aic2"}));
    EXPECT_EQ(hardware, (std::vector<std::string>{"h264_avc_hw", "mpeg2_hw", "wmv3_hw", "wmv3_vc1_hw"}));
    EXPECT_FALSE(vn_codec_entry_requires_hw_acceleration(nullptr));

    const std::vector<const CodecEntry*> all = rows();
    EXPECT_EQ(all[0]->vt_codec_type, os("avc1"));
    EXPECT_EQ(all[4]->vt_codec_type, os("mp1v"));
    EXPECT_EQ(all[5]->vt_codec_type, os("mp2v"));
    EXPECT_EQ(all[18]->vt_codec_type, os("apch"));
    EXPECT_EQ(all[19]->vt_codec_type, os("icod"));
    // A hardware row repeats the caps of the row before it.
    for (size_t i = 1; i < all.size(); ++i)
    {
        if (vn_codec_entry_requires_hw_acceleration(all[i]))
        {
            EXPECT_STREQ(all[i]->caps, all[i - 1]->caps) << all[i]->short_name;
        }
    }
}
