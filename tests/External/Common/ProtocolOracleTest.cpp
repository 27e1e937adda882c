// Our framing against an independent one: a standard-library Python script that encodes the
// protocol's tables byte by byte, with a shared-memory region of its own.
#include "External/Common/Atom.h"
#include "External/Common/Framing.h"

#include "support/Command.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/mman.h>

using namespace Vantrell::Halvern::External;

namespace {

// The command line gives the script an output path, ids, a region size and offsets, but none of
// these four texts. The byte comparison can pass only if the script holds the same texts itself,
// so a change here needs the same change there.
const char* STREAM = "stream-one";
const char* INPUT_CAPS = "video/x-raw, format=(string)I420, width=(int)64, height=(int)48, framerate=(fraction)30/1";
const char* OUTPUT_CAPS = "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au";
const char* SETTINGS = "settings, key-int-max=(uint)30, pass=(string)qual";

// Byte i is i * step modulo 251, so with step 7 byte 35 is 245 and byte 36 is 252 % 251 = 1. The
// period of 251 fits no power of two, so data read from a wrong offset is unlikely to match. The
// caller owns the returned reference.
GstBuffer* pattern(std::size_t size, unsigned step)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (std::size_t i = 0; i < size; ++i)
        map.data[i] = static_cast<guint8>((i * step) % 251);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

// The PTS lies 40 ms after the DTS, so a frame that swapped the two would not match. Only the
// offsets differ between callers.
void setTimes(GstBuffer* buffer, guint64 offset, guint64 offsetEnd)
{
    GST_BUFFER_PTS(buffer) = 1040000000;
    GST_BUFFER_DTS(buffer) = 1000000000;
    GST_BUFFER_DURATION(buffer) = 33333333;
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offsetEnd;
}

// Cuts the script's output at its length prefixes. The 4-byte length counts itself, so a frame
// with a 10-byte body says 14, and the prefix stays at the front of the returned frame.
std::vector<std::vector<char>> splitFrames(const std::vector<char>& bytes)
{
    std::vector<std::vector<char>> frames;
    std::size_t at = 0;
    while (at + 4 <= bytes.size())
    {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, 4);
        // A length below 4 cannot cover its own prefix, and 0 would keep the loop at the same
        // place for ever. A bad or cut-off frame ends the split, and the caller then notices it by
        // the number of frames.
        if (length < 4 || at + length > bytes.size())
            break;
        frames.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return frames;
}

// Overwrites in place and goes on searching after the copied text. Both strings must have the same
// length: a longer replacement would run over the bytes that follow, a shorter one would leave the
// tail of the old name.
void replaceAll(std::vector<char>& bytes, const std::string& from, const std::string& to)
{
    for (auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); it != bytes.end();
         it = std::search(it, bytes.end(), from.begin(), from.end()))
        it = std::copy(to.begin(), to.end(), it);
}

// The sizes are compared before mapping because memcmp takes its length from the first buffer
// alone.
bool bufferEquals(GstBuffer* a, GstBuffer* b)
{
    if (gst_buffer_get_size(a) != gst_buffer_get_size(b))
        return false;
    GstMapInfo ma, mb;
    gst_buffer_map(a, &ma, GST_MAP_READ);
    gst_buffer_map(b, &mb, GST_MAP_READ);
    const bool same = std::memcmp(ma.data, mb.data, ma.size) == 0;
    gst_buffer_unmap(a, &ma);
    gst_buffer_unmap(b, &mb);
    return same;
}

} // namespace

// Frames seven atoms with our code, has the script frame the same seven, then compares in both
// directions. Our ids, region size and slot offsets are handed to the script, so the region name
// is the one difference left to even out.
TEST(ProtocolOracle, OurFramesMatchTheScriptsAndWeReadItsFramesBack)
{
    PelloroTest::ensureGstInit();
    PelloroTest::TempDir dir;

    GstSegment inputSegment;
    gst_segment_init(&inputSegment, GST_FORMAT_TIME);
    // gst_segment_init leaves stop at GST_CLOCK_TIME_NONE, which the check after reading back
    // relies on.
    inputSegment.start = inputSegment.time = inputSegment.position = 1000000000;
    GstBuffer* inputBuffer = pattern(4608, 7);
    GST_BUFFER_FLAG_SET(inputBuffer, GST_BUFFER_FLAG_DISCONT);
    setTimes(inputBuffer, 7, 8);
    GstBuffer* outputBuffer = pattern(1000, 13);
    GST_BUFFER_FLAG_SET(outputBuffer, GST_BUFFER_FLAG_DELTA_UNIT);
    setTimes(outputBuffer, GST_BUFFER_OFFSET_NONE, GST_BUFFER_OFFSET_NONE);

    // The extra reference goes to the atom. The test keeps its own, because inputBuffer is
    // compared again near the end and unreferenced there.
    Poco::AutoPtr<InputDataAtom> input =
        new InputDataAtom(STREAM, gst_caps_from_string(INPUT_CAPS), &inputSegment, gst_buffer_ref(inputBuffer),
                          gst_structure_from_string(SETTINGS, nullptr));
    Poco::AutoPtr<OutputDataAtom> output =
        new OutputDataAtom(STREAM, gst_caps_from_string(OUTPUT_CAPS), nullptr, gst_buffer_ref(outputBuffer));
    // The order has to match the script's, since frames are paired by index; the later casts also
    // count on input data at 0, the key frame request at 2 and output data at 3.
    const std::vector<Atom::Ptr> ours = {
        input,
        new InputAcceptedAtom(STREAM, input->atomId()),
        new ForceKeyFrameAtom(STREAM, 1333333333),
        output,
        new OutputAcceptedAtom(STREAM, output->atomId()),
        new EndOfStreamAtom(STREAM),
        new CloseStreamAtom(""),
    };
    std::vector<std::vector<char>> ourFrames;
    for (const Atom::Ptr& atom : ours)
        ourFrames.push_back(frameAtom(*atom));
    // The script is told one region size and answers with one region name, so both slots have to
    // lie in the same region.
    const SharedMemoryHandle inSlot = input->sharedMemoryHandle();
    const SharedMemoryHandle outSlot = output->sharedMemoryHandle();
    ASSERT_EQ(inSlot.name, outSlot.name) << "both slots fit the first region";

    const std::string script = std::string(std::getenv("PELLORO_SOURCE_DIR")) + "/tests/External/Common/protocol_oracle.py";
    const std::string framesPath = dir.file("frames.bin");
    const PelloroTest::CommandResult run = PelloroTest::runCommand(
        "/usr/bin/python3 " + PelloroTest::shellQuote(script) + " " + PelloroTest::shellQuote(framesPath) + " --ids " +
        std::to_string(input->atomId()) + "," + std::to_string(output->atomId()) + " --region-size " +
        std::to_string(inSlot.size) + " --offsets " + std::to_string(inSlot.offset) + "," +
        std::to_string(outSlot.offset));
    ASSERT_EQ(run.exitCode, 0);
    // The first line of the script's output names its region. It has to be 28 characters long,
    // like our own names, for replaceAll to work in place.
    const std::string scriptRegion = run.output.substr(0, run.output.find('\n'));
    ASSERT_EQ(scriptRegion.size(), 28u);
    // The script's region has to outlive the script so that its slots can be read below. The
    // destructor unlinks it also when a failed ASSERT returns early from the test.
    struct RegionRemover
    {
        std::string name;
        ~RegionRemover() { shm_unlink(("/" + name).c_str()); }
    } remover{scriptRegion};

    std::ifstream in(framesPath, std::ios::binary);
    const std::vector<char> scriptBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::vector<char>> scriptFrames = splitFrames(scriptBytes);
    ASSERT_EQ(scriptFrames.size(), ours.size());

    // Writing: byte for byte, apart from the region names.
    for (std::size_t i = 0; i < ours.size(); ++i)
    {
        // Works on a copy. One replacement serves both data frames because their slots share a
        // region name.
        std::vector<char> mine = ourFrames[i];
        replaceAll(mine, inSlot.name, scriptRegion);
        EXPECT_EQ(mine, scriptFrames[i]) << "frame of " << ours[i]->toString();
    }

    // Reading: the script's frames give the same fields, the bytes come out of its region.
    std::vector<Atom::Ptr> read;
    for (const auto& frame : scriptFrames)
    {
        // atomFromFrameBody takes the body alone, so the 4-byte length is skipped.
        read.push_back(atomFromFrameBody(frame.data() + 4, frame.size() - 4));
        ASSERT_FALSE(read.back().isNull());
    }
    for (std::size_t i = 0; i < ours.size(); ++i)
    {
        EXPECT_EQ(read[i]->type(), ours[i]->type());
        EXPECT_EQ(read[i]->streamName(), ours[i]->streamName());
        EXPECT_EQ(read[i]->hasAtomId(), ours[i]->hasAtomId());
        EXPECT_EQ(read[i]->atomId(), ours[i]->atomId());
    }
    auto* readInput = dynamic_cast<InputDataAtom*>(read[0].get());
    ASSERT_NE(readInput, nullptr);
    EXPECT_TRUE(gst_structure_is_equal(readInput->settings(), input->settings()));
    EXPECT_TRUE(gst_caps_is_equal(readInput->caps(), input->caps()));
    EXPECT_EQ(readInput->segment().start, 1000000000u);
    EXPECT_EQ(readInput->segment().stop, GST_CLOCK_TIME_NONE);
    EXPECT_TRUE(bufferEquals(readInput->buffer(), inputBuffer));
    // Compares the whole flag word, so a flag that reading adds fails the test as well as one that
    // gets lost.
    EXPECT_EQ(GST_BUFFER_FLAGS(readInput->buffer()), GST_BUFFER_FLAG_DISCONT);
    EXPECT_EQ(GST_BUFFER_PTS(readInput->buffer()), 1040000000u);
    EXPECT_EQ(GST_BUFFER_DTS(readInput->buffer()), 1000000000u);
    EXPECT_EQ(GST_BUFFER_DURATION(readInput->buffer()), 33333333u);
    EXPECT_EQ(GST_BUFFER_OFFSET(readInput->buffer()), 7u);
    // The input buffer was given an end offset of 8, yet the buffer read back has none: this field
    // does not survive the trip, while the offset 7 does.
    EXPECT_EQ(GST_BUFFER_OFFSET_END(readInput->buffer()), GST_BUFFER_OFFSET_NONE);
    EXPECT_EQ(dynamic_cast<ForceKeyFrameAtom*>(read[2].get())->runningTime(), 1333333333u);
    auto* readOutput = dynamic_cast<OutputDataAtom*>(read[3].get());
    ASSERT_NE(readOutput, nullptr);
    EXPECT_TRUE(gst_caps_is_equal(readOutput->caps(), output->caps()));
    EXPECT_TRUE(bufferEquals(readOutput->buffer(), outputBuffer));
    EXPECT_EQ(GST_BUFFER_FLAGS(readOutput->buffer()), GST_BUFFER_FLAG_DELTA_UNIT);

    gst_buffer_unref(inputBuffer);
    gst_buffer_unref(outputBuffer);
}
