/*
 * Checks the helpers that read H.264 codec data and length-prefixed access units: listing
 * parameter sets, finding the size of the length prefix, reading and writing prefixes, and
 * scanning for IDR and SPS units. Several inputs are cut short to show that reading stops at the
 * end of the data and keeps the sets that were complete before it.
 */
#include "H264TestStreams.h"

#include "Server/Transcoding/Plugins/Other/AvcCodecData.h"

#include <gtest/gtest.h>

using namespace PelloroTest;

namespace {

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

struct ReadSet
{
    bool isSps;
    Bytes nal;
    bool operator==(const ReadSet& o) const { return isSps == o.isSps && nal == o.nal; }
};

std::vector<ReadSet> parameterSetsOf(const Bytes& codecData)
{
    std::vector<ReadSet> sets;
    GstBuffer* buf = gst_buffer_new_memdup(codecData.data(), codecData.size());
    avc_codec_data_parameter_sets(
        buf,
        [](const guint8* nal, gsize size, gboolean isSps, gpointer user) {
            // Copies the bytes so that the result does not depend on buf, which is released before
            // the sets are returned.
            static_cast<std::vector<ReadSet>*>(user)->push_back({isSps != FALSE, Bytes(nal, nal + size)});
        },
        &sets, GST_CAT_DEFAULT, nullptr);
    gst_buffer_unref(buf);
    return sets;
}

Bytes cut(Bytes bytes, size_t dropped)
{
    // dropped must not exceed the size, or the unsigned subtraction wraps.
    bytes.resize(bytes.size() - dropped);
    return bytes;
}

struct ParameterSetCase
{
    const char* name;
    Bytes codecData;
    std::vector<ReadSet> expected;
};

class AvcCodecDataSets : public testing::TestWithParam<ParameterSetCase>
{
};

TEST_P(AvcCodecDataSets, ReadsEveryCompleteSetInOrder)
{
    gst_init(nullptr, nullptr);
    EXPECT_EQ(parameterSetsOf(GetParam().codecData), GetParam().expected);
}

// Behind the SPS come a count byte, a 2-byte length and the 4 bytes of kPps, so cutting
// kPps.size() + 3 = 7 bytes ends the data right after the SPS. The last case has 16 bytes, so it
// is not rejected for being short.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvcCodecDataSets,
    testing::Values(
        ParameterSetCase{"TwoSpsThenPps", avcC({kSps, kSps}, {kPps}), {{true, kSps}, {true, kSps}, {false, kPps}}},
        ParameterSetCase{"PpsCutShortKeepsTheSps", cut(avcC({kSps}, {kPps}), 1), {{true, kSps}}},
        ParameterSetCase{"PpsCountMissingKeepsTheSps", cut(avcC({kSps}, {kPps}), kPps.size() + 3), {{true, kSps}}},
        ParameterSetCase{"SpsCutShortReadsNothing", cut(avcC({kSps}, {}), 2), {}},
        ParameterSetCase{"ShorterThanAHeaderReadsNothing", Bytes{1, 0x42, 0, 0x1E, 0xFF, 0xE0, 0}, {}},
        ParameterSetCase{"NoLengthSizeByteReadsNothing", Bytes(16, 0x01), {}}),
    [](const testing::TestParamInfo<ParameterSetCase>& info) { return std::string(info.param.name); });

TEST(AvcCodecData, NalLengthSizeComesFromTheFirstMarkedByte)
{
    EXPECT_EQ(avc_codec_data_nal_length_size(avcC({kSps}, {kPps}, 4).data(), avcC({kSps}, {kPps}, 4).size()), 4u);
    EXPECT_EQ(avc_codec_data_nal_length_size(avcC({kSps}, {kPps}, 2).data(), avcC({kSps}, {kPps}, 2).size()), 2u);
    const Bytes unmarked(10, 0x10);
    EXPECT_EQ(avc_codec_data_nal_length_size(unmarked.data(), unmarked.size()), 0u);
}

TEST(AvcCodecData, LengthPrefixesRoundTrip)
{
    for (guint size = 1; size <= 4; size++) {
        guint8 prefix[4] = {};
        // The values nearly fill each width: 254 for one byte, 65534 for two. Four bytes need
        // their own value because shifting a 32-bit 1u by 32 is undefined.
        guint32 value = size == 4 ? 0x01020304u : (1u << (8 * size)) - 2;
        avc_write_length(prefix, value, size);
        EXPECT_EQ(avc_read_length(prefix, size), value) << size;
    }
}

TEST(AvcCodecData, KeyUnitScanFindsIdrAndSpsAndStopsAtTheEnd)
{
    // The unit type is in the low five bits of the first byte: 0x65 gives 5, an IDR slice, and
    // 0x67 gives 7, an SPS. {0, 0, 0, 1} ends right after its prefix, so there is no type to read.
    struct
    {
        Bytes unit;
        guint nalLengthSize;
        bool idr;
        bool sps;
    } cases[] = {
        {avcAccessUnit({kSps, kPps, craftSlice(true)}), 4, true, true},
        {avcAccessUnit({craftSlice(false)}), 4, false, false},
        {avcAccessUnit({craftSlice(true)}, 2), 2, true, false},
        // a prefix claiming more than is left still names the unit's type
        {Bytes{0, 0, 0x7F, 0xFF, 0x65, 0x88, 0x80}, 4, true, false},
        {Bytes{0, 0, 0, 1}, 4, false, false},
        {avcAccessUnit({craftSlice(true)}), 0, false, false},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        // Both start as TRUE, so a scan that leaves them unwritten fails the cases that expect
        // false.
        gboolean idr = TRUE, sps = TRUE;
        avc_scan_key_units(cases[i].unit.data(), cases[i].unit.size(), cases[i].nalLengthSize, &idr, &sps);
        EXPECT_EQ(idr != FALSE, cases[i].idr) << i;
        EXPECT_EQ(sps != FALSE, cases[i].sps) << i;
    }
}

} // namespace
