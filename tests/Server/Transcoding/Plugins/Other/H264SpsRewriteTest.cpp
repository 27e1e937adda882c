/*
 * Feeds crafted SPS NAL units and a caps string to postprocess_sps and checks the array that comes
 * back. A changed SPS is read through ffmpeg's trace_headers, and its fields are held against
 * ffmpeg's h264_metadata rewrite of the same input or against fixed values. An SPS with nothing to
 * change must come back as the same array with the same bytes. The tests call
 * registerRepairElements() first, then go through rewrite() for the call and spsFields() for the
 * reading.
 */
#include "H264TestStreams.h"
#include "RepairElements.h"

#include "Server/Transcoding/Plugins/Other/H264SpsRewrite.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace PelloroTest;

namespace {

Bytes rewrite(const Bytes& sps, const char* caps, guint* refFrames = nullptr, bool* sameArray = nullptr)
{
    GByteArray* in = g_byte_array_new();
    g_byte_array_append(in, sps.data(), sps.size());
    GstCaps* c = gst_caps_from_string(caps);
    guint frames = 0;
    // The input array is handed over here: out is either in itself or another array, and only out
    // is released below. A separate unref of in would release the same array twice whenever it
    // comes back unchanged.
    GByteArray* out = postprocess_sps(c, in, &frames);
    gst_caps_unref(c);
    if (refFrames)
        *refFrames = frames;
    if (sameArray)
        *sameArray = out == in;
    // The bytes are copied before the unref, which may free the array they lie in.
    Bytes result(out->data, out->data + out->len);
    g_byte_array_unref(out);
    return result;
}

// The SPS fields ffmpeg reads from one SPS NAL unit, with an optional bitstream filter before
// trace_headers.
std::vector<std::pair<std::string, long long>> spsFields(const Bytes& sps, const std::string& filter = "")
{
    TempDir dir;
    writeFile(dir.file("sps.h264"), startCoded({sps}));
    // Filters in the chain run left to right, so trace_headers has to come last to show what the
    // other filter wrote.
    std::string bsf = filter.empty() ? "trace_headers" : filter + ",trace_headers";
    // These three fields are dropped from every reading, so comparing two results says nothing
    // about them.
    return firstSpsFields(traceHeaders("-f h264 -i " + shellQuote(dir.file("sps.h264")), bsf),
                          {"nal_ref_idc", "constraint_set4_flag", "constraint_set5_flag"});
}

// The first field of that name, or -1 when there is none; aspect_ratio_idc is an unsigned byte, so
// -1 cannot be one of its values.
long long field(const std::vector<std::pair<std::string, long long>>& fields, const std::string& name)
{
    for (const auto& [n, v] : fields)
        if (n == name)
            return v;
    return -1;
}

// Profile 100 is needed because craftSps writes the scaling matrix for that profile alone. Lists
// missing from the vector get a present flag of 0, so an empty vector gives eight 0 flags.
Bytes highProfileSps(std::vector<Bytes> lists)
{
    SpsFields f;
    f.profile = 100;
    f.constraintFlags = 0;
    f.scalingMatrix = true;
    f.scalingLists = std::move(lists);
    return craftSps(f);
}

} // namespace

// Every rewritten SPS reads back, field for field, as ffmpeg's own h264_metadata rewrite of the
// same SPS with the same ratio.
TEST(H264SpsRewrite, RewrittenSpsMatchesFfmpegsAspectRatioRewrite)
{
    registerRepairElements();
    Bytes list8to200(16, 200);
    list8to200[0] = 8;
    SpsFields timed;
    // craftSps writes a VUI, and the timing info inside it, only when aspectIdc is not negative.
    // The 32-bit value 1 in the timing info starts with 31 zero bits, which hold three whole zero
    // bytes at any bit offset, so a 03 byte must be inserted.
    timed.aspectIdc = 1;
    timed.timingInfo = true;
    SpsFields extended; // declares 2:2, the same shape as 1:1 but not equal to it unreduced
    extended.aspectIdc = 255;
    extended.sarWidth = 2;
    extended.sarHeight = 2;

    struct Case
    {
        const char* name;
        Bytes sps;
        const char* ratio;
        // The expected aspect_ratio_idc; 255 means the ratio is written out as width and height,
        // as for 64/45, which has no code of its own.
        long long idc;
    };
    const Case cases[] = {
        {"no VUI, 1/1", craftSps({}), "1/1", 1},
        {"no VUI, 40/33", craftSps({}), "40/33", 5},
        {"no VUI, 2/1", craftSps({}), "2/1", 16},
        {"no VUI, 64/45", craftSps({}), "64/45", 255},
        {"declared 2:2 against caps 1/1", craftSps(extended), "1/1", 1},
        {"timing info needing emulation prevention", craftSps(timed), "40/33", 5},
        {"all scaling lists equal their fall-backs", highProfileSps({}), "40/33", 5},
        {"scaling list jumping from 8 to 200", highProfileSps({list8to200}), "4/3", 14},
    };
    for (const Case& c : cases) {
        std::string caps = std::string("video/x-h264,pixel-aspect-ratio=(fraction)") + c.ratio;
        bool same = true;
        Bytes out = rewrite(c.sps, caps.c_str(), nullptr, &same);
        EXPECT_FALSE(same) << c.name;
        // The field comparison leaves out nal_ref_idc, so the header byte is checked on its own.
        EXPECT_EQ(out[0], 0x67) << c.name;
        auto ours = spsFields(out);
        auto reference = spsFields(c.sps, std::string("h264_metadata=sample_aspect_ratio=") + c.ratio);
        // Without this, two empty readings would compare as equal.
        ASSERT_FALSE(reference.empty()) << c.name;
        EXPECT_EQ(ours, reference) << c.name;
        EXPECT_EQ(field(ours, "aspect_ratio_idc"), c.idc) << c.name;
    }
}

TEST(H264SpsRewrite, EmulationPreventionAndScalingListsAreWrittenAsTheStandardAsks)
{
    registerRepairElements();
    SpsFields timed;
    timed.timingInfo = true;
    timed.aspectIdc = 1;
    Bytes out = rewrite(craftSps(timed), "video/x-h264,pixel-aspect-ratio=(fraction)40/33");
    std::string hex = hexOf(out);
    EXPECT_NE(hex.find("000003"), std::string::npos) << hex;

    // Eight seq_scaling_list_present_flag 0 bits for lists equal to their fall-backs.
    auto fields = spsFields(rewrite(highProfileSps({}), "video/x-h264,pixel-aspect-ratio=(fraction)1/1"));
    int flags = 0;
    for (const auto& [name, value] : fields) {
        if (name.rfind("seq_scaling_list_present_flag", 0) == 0) {
            EXPECT_EQ(value, 0) << name;
            flags++;
        }
    }
    // The count keeps the loop above from passing when no flag was traced at all.
    EXPECT_EQ(flags, 8);

    // 8 -> 200 is written as delta_scale -64 (decoders add modulo 256), not 192.
    Bytes list(16, 200);
    list[0] = 8;
    fields = spsFields(rewrite(highProfileSps({list}), "video/x-h264,pixel-aspect-ratio=(fraction)1/1"));
    std::vector<long long> deltas;
    for (const auto& [name, value] : fields)
        if (name.rfind("delta_scale", 0) == 0)
            deltas.push_back(value);
    ASSERT_GE(deltas.size(), 2u);
    EXPECT_EQ(deltas[0], 0);
    EXPECT_EQ(deltas[1], -64);
}

TEST(H264SpsRewrite, SpsStaysByteForByteWhenNothingIsToChange)
{
    registerRepairElements();
    SpsFields square;
    square.aspectIdc = 1;
    square.header = 0x27;              // nal_ref_idc 1
    square.constraintFlags = 0xCC;     // constraint_set4/5 set
    Bytes declared = craftSps(square);
    SpsFields extended;
    extended.aspectIdc = 255;
    extended.sarWidth = 64;
    extended.sarHeight = 45;

    struct Case
    {
        const char* name;
        Bytes sps;
        const char* caps;
    };
    // In the last case both terms exceed 65535 and cannot be reduced: they differ by 16 and are
    // odd, so they share no factor.
    const Case cases[] = {
        {"already 1:1", declared, "video/x-h264,pixel-aspect-ratio=(fraction)1/1"},
        {"no ratio in the caps", craftSps({}), "video/x-h264"},
        {"ratio with a zero term", craftSps({}), "video/x-h264,pixel-aspect-ratio=(fraction)0/1"},
        // GStreamer keeps fractions reduced: caps 2/2 are 1/1
        {"caps 2/2 against a declared 1:1", declared, "video/x-h264,pixel-aspect-ratio=(fraction)2/2"},
        {"same extended ratio", craftSps(extended), "video/x-h264,pixel-aspect-ratio=(fraction)64/45"},
        {"not an SPS that parses", Bytes{0x67, 0x42}, "video/x-h264,pixel-aspect-ratio=(fraction)4/3"},
        {"terms that fit no 16-bit field", craftSps({}),
         "video/x-h264,pixel-aspect-ratio=(fraction)100003/100019"},
    };
    for (const Case& c : cases) {
        bool same = false;
        EXPECT_EQ(rewrite(c.sps, c.caps, nullptr, &same), c.sps) << c.name;
        // Equal bytes could also come from a copy; this asks for the very array that was passed
        // in.
        EXPECT_TRUE(same) << c.name;
    }
}

TEST(H264SpsRewrite, LargeRatioIsReducedToFit)
{
    registerRepairElements();
    guint refFrames = 0;
    SpsFields f;
    // Differs from craftSps's default of 1 and from the 0 that rewrite() starts with, so the count
    // must come from this SPS.
    f.maxNumRefFrames = 3;
    // 80000 does not fit in 16 bits, but dividing both terms by 20000 gives 4/3, which has its own
    // code.
    Bytes out = rewrite(craftSps(f), "video/x-h264,pixel-aspect-ratio=(fraction)80000/60000", &refFrames);
    EXPECT_EQ(refFrames, 3u);
    auto fields = spsFields(out);
    EXPECT_EQ(field(fields, "aspect_ratio_idc"), 14); // 4:3
}
