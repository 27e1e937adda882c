/*
 * Checks how atoms turn into length-prefixed frames and back, and how damaged or foreign frame
 * bodies are turned down. A test typically builds an atom, frames it with frameAtom, then decodes
 * the part after the length with atomFromFrameBody and compares fields or raw bytes. Bodies the
 * atoms themselves would not write come from BodyBuilder, or from dataBody on top of it. Picture
 * bytes travel through slots of the process-wide SharedMemoryManager, so a sending atom must stay
 * alive until its frame has been read. The tests share that manager and a process-wide id counter,
 * so none but the one run in its own process expects fixed numbers from the counter.
 */
#include "External/Common/Atom.h"
#include "External/Common/Framing.h"
#include "External/Common/Reader.h"
#include "External/Common/SharedMemoryManager.h"
#include "External/Common/Writer.h"

#include "support/GstTest.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace Vantrell::Halvern::External;

namespace {

class AtomFixture : public testing::Test
{
protected:
    // GStreamer must be initialised before a test body creates buffers, caps or structures.
    void SetUp() override { PelloroTest::ensureGstInit(); }
};

// Returns a new buffer whose single reference belongs to the caller. An InputDataAtom or
// OutputDataAtom takes that reference over; a buffer not handed to an atom must be unreferenced by
// the test.
GstBuffer* patternBuffer(std::size_t size, unsigned seed = 7)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // 251 is prime, so with the default seed the pattern repeats every 251 bytes rather than at a
    // power of two, and bytes shifted by a page or a block show up. With seed 7, byte 35 is 245
    // and byte 36 is 252 % 251 = 1.
    for (std::size_t i = 0; i < size; ++i)
        map.data[i] = static_cast<guint8>((i * seed) % 251);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

// Copies the contents out, however many memory blocks the buffer has, and leaves the caller's
// reference alone. An empty buffer gives an empty vector.
std::vector<guint8> bytesOf(GstBuffer* buffer)
{
    std::vector<guint8> bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
}

// Decodes the little-endian length in the first four bytes, so the frame must hold at least four.
// The tests expect this length to count itself too: it equals the size of the whole frame.
std::uint32_t frameLength(const std::vector<char>& frame)
{
    std::uint32_t length = 0;
    // Goes from the highest byte down: 17 01 00 00 in hex gives 0x117, or 279. Without the cast to
    // unsigned char, a byte of 0x80 or more could be sign-extended and set all the higher bits.
    for (int i = 3; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(frame[i]);
    return length;
}

Atom::Ptr readBack(const std::vector<char>& frame)
{
    // The decoder wants the body alone, so the four length bytes are skipped. A frame shorter than
    // four bytes would make the size wrap round.
    return atomFromFrameBody(frame.data() + 4, frame.size() - 4);
}

// A body written field by field, for frames our own writer would never produce.
class BodyBuilder
{
public:
    // Calls write twice, first to count the bytes and then to store them. Both calls must write
    // the same fields, because BufferWriter gets only a pointer and the body is exactly as large
    // as the first call counted.
    template <typename F>
    std::vector<char> build(F write)
    {
        CalculatingWriter counter;
        write(static_cast<Writer&>(counter));
        std::vector<char> body(counter.count());
        BufferWriter writer(body.data());
        write(static_cast<Writer&>(writer));
        return body;
    }
};

} // namespace

TEST_F(AtomFixture, AStreamNameOfNBytesTakesEightPlusNPlusOneBytes)
{
    // Covers the empty name, and with 300 a length that no longer fits in one byte.
    for (std::size_t n : {0, 1, 6, 300})
    {
        SCOPED_TRACE(n);
        const std::string name(n, 'x');
        Atom::Ptr atom = new EndOfStreamAtom(name);
        const std::vector<char> frame = frameAtom(*atom);
        // Frame length, type, name length, name and closing NUL: for n = 6 that is 4 + 4 + 8 + 6 +
        // 1 = 23 bytes.
        ASSERT_EQ(frame.size(), 4 + 4 + 8 + n + 1);
        EXPECT_EQ(frameLength(frame), frame.size());
        // The name length sits at offset 8, after the frame length and the type, and does not
        // count the NUL.
        std::uint64_t length = 0;
        std::memcpy(&length, frame.data() + 8, 8);
        EXPECT_EQ(length, n);
        EXPECT_EQ(std::string(frame.data() + 16, n), name);
        EXPECT_EQ(frame.back(), '\0');
        EXPECT_EQ(readBack(frame)->streamName(), name);
    }
}

TEST_F(AtomFixture, MissingCapsAndSettingsTakeNineZeroBytesAndComeBackAsNone)
{
    Poco::AutoPtr<InputDataAtom> atom = new InputDataAtom("s", nullptr, nullptr, patternBuffer(16));
    const std::vector<char> frame = frameAtom(*atom);
    // length, type, name "s" (8 + 1 + 1), id: the settings string starts at 4 + 4 + 10 + 8.
    const std::size_t settingsAt = 26;
    // Two empty strings in a row, settings then caps, each an eight-byte length of zero and a NUL:
    // 18 zero bytes, from 26 to 43.
    for (std::size_t i = settingsAt; i < settingsAt + 18; ++i)
        EXPECT_EQ(frame[i], 0) << "byte " << i;

    Atom::Ptr back = readBack(frame);
    auto* input = dynamic_cast<InputDataAtom*>(back.get());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->settings(), nullptr);
    EXPECT_EQ(input->caps(), nullptr);
    // The first pattern buffer belongs to the atom, which lets go of its bytes once framed, so an
    // identical one is made to compare with.
    GstBuffer* pattern = patternBuffer(16);
    EXPECT_EQ(bytesOf(input->buffer()), bytesOf(pattern));
    gst_buffer_unref(pattern);
}

TEST_F(AtomFixture, BufferMetadataSegmentCapsAndSettingsCrossButNotTheOffsetEnd)
{
    GstBuffer* buffer = patternBuffer(1000);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // Each time, offset and segment number below differs from the others, so two fields swapped on
    // the way would fail the test.
    GST_BUFFER_PTS(buffer) = 40000000;
    GST_BUFFER_DTS(buffer) = 33000000;
    GST_BUFFER_DURATION(buffer) = 33333333;
    GST_BUFFER_OFFSET(buffer) = 7;
    GST_BUFFER_OFFSET_END(buffer) = 8;
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.flags = GST_SEGMENT_FLAG_RESET;
    segment.rate = 1.5;
    segment.applied_rate = 0.25;
    segment.base = 11;
    segment.offset = 12;
    segment.start = 13;
    segment.stop = 14;
    segment.time = 15;
    segment.position = 16;
    segment.duration = 17;
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=(string)I420, width=(int)64, height=(int)48");
    GstStructure* settings = gst_structure_from_string("settings, key-int-max=(uint)30, pass=(string)qual", nullptr);
    // The atom takes over the caps, buffer and settings it is given. It gets an extra reference or
    // a copy of each, so that the originals remain for the comparisons and are released at the end
    // of the test.
    Poco::AutoPtr<InputDataAtom> atom = new InputDataAtom("stream", gst_caps_ref(caps), &segment,
                                                          gst_buffer_ref(buffer), gst_structure_copy(settings));

    Atom::Ptr back = readBack(frameAtom(*atom));
    auto* input = dynamic_cast<InputDataAtom*>(back.get());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->atomId(), atom->atomId());
    // Borrowed from the atom, so it is not unreferenced here.
    GstBuffer* got = input->buffer();
    EXPECT_EQ(GST_MINI_OBJECT_FLAGS(got), GST_MINI_OBJECT_FLAGS(buffer));
    EXPECT_EQ(GST_BUFFER_PTS(got), 40000000u);
    EXPECT_EQ(GST_BUFFER_DTS(got), 33000000u);
    EXPECT_EQ(GST_BUFFER_DURATION(got), 33333333u);
    EXPECT_EQ(GST_BUFFER_OFFSET(got), 7u);
    // The sender had set 8; the frame does not carry it, so the received buffer has the unset
    // value.
    EXPECT_EQ(GST_BUFFER_OFFSET_END(got), GST_BUFFER_OFFSET_NONE);
    EXPECT_EQ(bytesOf(got), bytesOf(buffer));
    const GstSegment& s = input->segment();
    EXPECT_EQ(s.flags, GST_SEGMENT_FLAG_RESET);
    EXPECT_EQ(s.rate, 1.5);
    EXPECT_EQ(s.applied_rate, 0.25);
    EXPECT_EQ(s.format, GST_FORMAT_TIME);
    // Compared as one list, so a failure prints all seven values and shows which ones moved.
    EXPECT_EQ(std::vector<guint64>({s.base, s.offset, s.start, s.stop, s.time, s.position, s.duration}),
              std::vector<guint64>({11, 12, 13, 14, 15, 16, 17}));
    ASSERT_NE(input->caps(), nullptr);
    EXPECT_TRUE(gst_caps_is_equal(input->caps(), caps));
    ASSERT_NE(input->settings(), nullptr);
    EXPECT_TRUE(gst_structure_is_equal(input->settings(), settings));
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    gst_structure_free(settings);
}

TEST_F(AtomFixture, AtomWithoutSegmentCarriesATimeSegment)
{
    Poco::AutoPtr<OutputDataAtom> atom = new OutputDataAtom("s", nullptr, nullptr, patternBuffer(4));
    // These are the values gst_segment_init gives for a time segment, so users of the atom need
    // not handle a missing segment.
    EXPECT_EQ(atom->segment().format, GST_FORMAT_TIME);
    EXPECT_EQ(atom->segment().rate, 1.0);
    EXPECT_EQ(atom->segment().stop, GST_CLOCK_TIME_NONE);
}

// The id counter is process-wide, so this runs in a process of its own.
TEST_F(AtomFixture, FirstIdOfAProgramIsOneAndIdsExistOnlyOnceAsked)
{
    // In this style the child process starts the test program afresh and runs only this test, so
    // its counter has not been moved by earlier tests. A plain fork would inherit the parent's
    // count.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Each failed check adds one to the exit code, so 0 means that all held. The atom created
    // first is asked last and gets 2, which shows that ids follow the order of asking, not of
    // creation. Printing it before that shows 2^64 - 1, the mark for no id yet, and must not
    // assign one. The atom read back keeps 77 without using up a number, so the next one asked
    // gets 3.
    EXPECT_EXIT(
        {
            PelloroTest::ensureGstInit();
            Poco::AutoPtr<OutputDataAtom> never = new OutputDataAtom("s");
            Poco::AutoPtr<InputDataAtom> first = new InputDataAtom("s");
            int failures = 0;
            failures += first->atomId() != 1;
            failures += first->atomId() != 1;
            failures += never->toString() != "OutputDataAtom (stream: s, atomId: 18446744073709551615)";
            failures += never->atomId() != 2;
            // An atom read from the peer keeps the id it was sent with and takes none.
            Atom::Ptr sent = new InputAcceptedAtom("s", 77);
            Atom::Ptr acceptance = readBack(frameAtom(*sent));
            failures += acceptance->atomId() != 77;
            Poco::AutoPtr<InputDataAtom> third = new InputDataAtom("s");
            failures += third->atomId() != 3;
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(AtomFixture, CountingAndWritingPassesFillOneSlotWhichTheAtomFreesWhenDestroyed)
{
    GstBuffer* picture = patternBuffer(5000);
    GST_BUFFER_PTS(picture) = 40 * GST_MSECOND;
    GST_BUFFER_FLAG_SET(picture, GST_BUFFER_FLAG_DISCONT);
    // The extra reference lets the test keep the picture after the atom has dropped its own, and
    // makes the count below tell whether it did.
    Poco::AutoPtr<InputDataAtom> atom = new InputDataAtom("s", nullptr, nullptr, gst_buffer_ref(picture));
    const std::vector<char> first = frameAtom(*atom);
    // The bytes are in the slot: the atom, waiting for its acceptance, lets go of the picture
    // and keeps only what the frame says of it.
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(picture), 1);
    // The buffer object stays, without bytes but with its time and flags, since a second framing
    // still has to write them.
    EXPECT_EQ(gst_buffer_get_size(atom->buffer()), 0u);
    EXPECT_EQ(GST_BUFFER_PTS(atom->buffer()), 40 * GST_MSECOND);
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(atom->buffer(), GST_BUFFER_FLAG_DISCONT));
    const SharedMemoryHandle slot = atom->sharedMemoryHandle();
    ASSERT_FALSE(slot.isEmpty());
    EXPECT_EQ(frameLength(first), first.size());
    // The picture's bytes are no longer in the atom, so this framing can only succeed by pointing
    // at the slot already filled. A new slot would change the handle and so the frame.
    const std::vector<char> second = frameAtom(*atom);
    EXPECT_EQ(first, second);
    EXPECT_EQ(atom->sharedMemoryHandle(), slot);

    SharedMemoryManager& manager = SharedMemoryManager::instance();
    // The temporary vector lives until memcmp has returned, so its data pointer is valid for the
    // comparison.
    EXPECT_EQ(std::memcmp(manager.getData(slot), bytesOf(picture).data(), 5000), 0);
    gst_buffer_unref(picture);
    // The handle at the end of the frame: u8 name length, name, u32 size, u32 offset.
    std::uint32_t offset = 0;
    std::memcpy(&offset, first.data() + first.size() - 4, 4);
    EXPECT_EQ(offset, slot.offset);
    // The slot's name is 28 characters long here. It ends eight bytes before the end of the frame,
    // in front of the u32 size and u32 offset, so a name of another length would need this number
    // changed.
    EXPECT_EQ(std::string(first.data() + first.size() - 8 - 28, 28), slot.name);

    // Drops the last reference, which destroys the atom and should free its slot. The slot handle
    // copied earlier stays usable for comparing.
    atom = nullptr;
    // Asking for the same size should hand out the slot just freed. If the atom had kept it, the
    // manager would have to answer with another one.
    SharedMemoryHandle again = manager.allocateBuffer(5000);
    EXPECT_EQ(again, slot) << "the destroyed atom's slot was not given back";
    // No atom owns this allocation, so the test gives it back itself, leaving the shared manager
    // as it was for later tests.
    manager.releaseBuffer(again);
}

TEST_F(AtomFixture, ToStringDescribesEachAtom)
{
    // The pointers in the table own the atoms. The InputDataAtom has not been asked for its id, so
    // it prints 2^64 - 1, while the accepted atoms print the id they were built with.
    const std::pair<Atom::Ptr, std::string> cases[] = {
        {new Atom(Atom::Invalid, "s"), "Invalid Atom"},
        {new ForceKeyFrameAtom("s", 5), "Invalid Atom"},
        {new InputDataAtom("s"), "InputDataAtom (stream: s, atomId: 18446744073709551615)"},
        {new InputAcceptedAtom("s", 4), "InputAcceptedAtom (stream: s, atomId: 4)"},
        {new OutputAcceptedAtom("s", 9), "OutputAcceptedAtom (stream: s, atomId: 9)"},
        {new EndOfStreamAtom("s"), "EndOfStreamAtom (stream: s)"},
        {new CloseStreamAtom("s"), "CloseStreamAtom (stream: s)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.first->toString(), c.second);
}

TEST_F(AtomFixture, UnknownTypeYieldsNoAtom)
{
    for (std::uint32_t type : {0u, 13u, 22u, 41u, 0xFFFFFFFFu})
    {
        // The rest of the body is a well-formed stream name, so only the type can be the reason
        // for the result.
        const std::vector<char> body = BodyBuilder().build([&](Writer& w) {
            w.writeUInt32(type);
            w.writeString("s");
        });
        // An unknown type is answered with a null pointer, not with the exception that a malformed
        // body raises, so callers have to handle both.
        EXPECT_TRUE(atomFromFrameBody(body.data(), body.size()).isNull()) << type;
    }
}

// Every read is checked against the bytes the frame body still holds.
TEST_F(AtomFixture, ABodyCutShortAnywhereIsRefused)
{
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=(string)I420, width=(int)64, height=(int)48");
    // Caps, buffer and settings are handed over without an extra reference, so the test releases
    // none of them. Having them all set makes the cuts fall inside every kind of field an input
    // atom carries.
    Poco::AutoPtr<InputDataAtom> atom =
        new InputDataAtom("stream", caps, nullptr, patternBuffer(64),
                          gst_structure_from_string("settings, bitrate=(uint)900", nullptr));
    const std::vector<char> frame = frameAtom(*atom);
    // Runs over each length from 0 to one byte less than the body. The full length is left out
    // because it must succeed.
    for (std::size_t cut = 0; cut < frame.size() - 4; ++cut)
    {
        // A copy of exactly `cut` bytes, so that the sanitizer would see any read beyond it.
        std::vector<char> body(frame.begin() + 4, frame.begin() + 4 + cut);
        EXPECT_THROW(atomFromFrameBody(body.data(), body.size()), Poco::DataFormatException) << "cut at " << cut;
    }
    // Shows that the refusals above came from the cuts and not from the frame itself. The atom is
    // still alive here, so the slot named in the frame still holds the picture.
    EXPECT_FALSE(readBack(frame).isNull());
}

TEST_F(AtomFixture, LengthsClaimingMoreThanTheBodyFailWithoutAllocatingThem)
{
    // The largest value matters most: adding one for the closing NUL wraps it to 0, so a bounds
    // check made on that sum would let it pass.
    for (std::uint64_t claimed : {std::uint64_t(1) << 40, std::uint64_t(1) << 63, ~std::uint64_t(0)})
    {
        // Writes a string by hand, with a false length in front of three real bytes. An attempt to
        // build a string of the claimed size could end in std::bad_alloc or std::length_error,
        // which the expected exception type does not accept.
        const std::vector<char> body = BodyBuilder().build([&](Writer& w) {
            w.writeUInt32(Atom::EndOfStream);
            w.writeNumber(claimed);
            w.writeData("abc", 3);
        });
        EXPECT_THROW(atomFromFrameBody(body.data(), body.size()), Poco::DataFormatException) << claimed;
    }
}

namespace {

// Builds an output-data body that is valid up to its storage kind. The size is written apart from
// the payload, so a test can make the two disagree. The callback runs twice, once for counting and
// once for writing, and must write the same bytes both times.
std::vector<char> dataBody(std::uint8_t storage, std::uint32_t size, const std::function<void(Writer&)>& data)
{
    return BodyBuilder().build([&](Writer& w) {
        w.writeUInt32(Atom::OutputData);
        w.writeString("s");
        w.writeUInt64(5);
        w.writeCaps(nullptr);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        w.writeSegment(segment);
        w.writeBufferMetadata(nullptr);
        w.writeUInt8(storage);
        w.writeUInt32(size);
        data(w);
    });
}

} // namespace

TEST_F(AtomFixture, InlineBytesAreReadAndOtherStorageKindsRefused)
{
    // Kind 'I' means that the picture bytes follow the size directly in the body.
    const std::vector<char> inlineBody = dataBody('I', 5, [](Writer& w) { w.writeData("hello", 5); });
    Atom::Ptr atom = atomFromFrameBody(inlineBody.data(), inlineBody.size());
    auto* output = dynamic_cast<OutputDataAtom*>(atom.get());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(bytesOf(output->buffer()), std::vector<guint8>({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(output->sharedMemoryHandle().isEmpty()) << "a received atom never holds a slot";

    // Claims six bytes where five follow, so the read would go one byte past the body.
    const std::vector<char> shortInline = dataBody('I', 6, [](Writer& w) { w.writeData("hello", 5); });
    EXPECT_THROW(atomFromFrameBody(shortInline.data(), shortInline.size()), Poco::DataFormatException);

    // Differs from the accepted body only in its kind, so the refusal must come from that.
    const std::vector<char> unknown = dataBody('X', 5, [](Writer& w) { w.writeData("hello", 5); });
    EXPECT_THROW(atomFromFrameBody(unknown.data(), unknown.size()), Poco::DataFormatException);
}

TEST_F(AtomFixture, DataAtomWhoseSlotLiesPastItsRegionIsRefused)
{
    SharedMemoryManager& manager = SharedMemoryManager::instance();
    SharedMemoryHandle slot = manager.allocateBuffer(100);
    // Starting 50 bytes before the end of the region, a picture of 100 bytes would end 50 bytes
    // past it. The region's name and size are the real ones, so only the range is wrong.
    SharedMemoryHandle pastEnd(slot.size - 50, slot.name, slot.size);
    const std::vector<char> body = dataBody('S', 100, [&](Writer& w) { w.writeSharedMemoryHandle(pastEnd); });
    EXPECT_THROW(atomFromFrameBody(body.data(), body.size()), Poco::DataFormatException);

    // The same body with the untouched handle is accepted, which ties the refusal above to the
    // offset.
    const std::vector<char> inside = dataBody('S', 100, [&](Writer& w) { w.writeSharedMemoryHandle(slot); });
    EXPECT_FALSE(atomFromFrameBody(inside.data(), inside.size()).isNull());
    // Released by hand, since a received atom does not hold the slot it was read from.
    manager.releaseBuffer(slot);
}

TEST_F(AtomFixture, StructureNamesNotBeginningWithALetterReadAsNone)
{
    // GStreamer asserts on such a name (a critical, which fails the test) instead of refusing it.
    const char* const texts[] = {"8abc, x=(int)1", "video/x-raw; 9x", "  ,a=1"};
    for (const char* text : texts)
    {
        SCOPED_TRACE(text);
        CalculatingWriter counter;
        // The text is written twice because each read moves the reader on: the first copy is for
        // readStructure, the second for readCaps.
        counter.writeString(text);
        counter.writeString(text);
        std::vector<char> bytes(counter.count());
        BufferWriter writer(bytes.data());
        writer.writeString(text);
        writer.writeString(text);
        BufferReader reader(bytes.data(), bytes.size());
        // One bad name spoils the whole text: in the second case the first structure is well
        // formed, but what follows the semicolon begins with a digit.
        EXPECT_EQ(reader.readStructure(), nullptr);
        EXPECT_EQ(reader.readCaps(), nullptr);
    }
    // A name that begins with a letter still reads, "; " and all.
    CalculatingWriter counter;
    counter.writeString("video/x-raw, width=(int)64; audio/x-raw");
    std::vector<char> bytes(counter.count());
    BufferWriter writer(bytes.data());
    writer.writeString("video/x-raw, width=(int)64; audio/x-raw");
    BufferReader reader(bytes.data(), bytes.size());
    GstCaps* caps = reader.readCaps();
    ASSERT_NE(caps, nullptr);
    // Two structures show that the text after the semicolon was read as well, not dropped.
    EXPECT_EQ(gst_caps_get_size(caps), 2u);
    // readCaps hands its result to the caller, who has to release it.
    gst_caps_unref(caps);
}

TEST_F(AtomFixture, SegmentFormatsAndFlagsGStreamerDoesNotDefineReadAsNone)
{
    // The first text is a fuzzer's: writing such a segment again loaded a format that is no
    // value of GstFormat.
    struct Case
    {
        const char* text;
        GstFormat format;
        // The flags expected after reading, where unknown bits are masked out and known ones kept.
        // For example 0x10000009 is bit 28 plus 8 plus 1: bit 28 goes, and SEGMENT (8) and RESET
        // (1) stay. With -1 all bits are set, so just the six named flags remain.
        int flags;
    } cases[] = {
        {"segment, flags=(int)0, rate=(double)1, applied_rate=(double)1, format=(int)38", GST_FORMAT_UNDEFINED, 0},
        {"segment, flags=(int)-1, format=(int)-3", GST_FORMAT_UNDEFINED,
         GST_SEGMENT_FLAG_RESET | GST_SEGMENT_FLAG_TRICKMODE | GST_SEGMENT_FLAG_SEGMENT |
             GST_SEGMENT_FLAG_TRICKMODE_KEY_UNITS | GST_SEGMENT_FLAG_TRICKMODE_FORWARD_PREDICTED |
             GST_SEGMENT_FLAG_TRICKMODE_NO_AUDIO},
        {"segment, flags=(int)0x10000009, format=(int)3", GST_FORMAT_TIME,
         GST_SEGMENT_FLAG_RESET | GST_SEGMENT_FLAG_SEGMENT},
        {"segment, format=(int)5", GST_FORMAT_PERCENT, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        CalculatingWriter counter;
        counter.writeString(c.text);
        std::vector<char> bytes(counter.count());
        BufferWriter writer(bytes.data());
        writer.writeString(c.text);
        BufferReader reader(bytes.data(), bytes.size());
        // Left uninitialised on purpose of the check: readSegment has to set the format and flags
        // itself, even when the text leaves out the flags, as the last case does.
        GstSegment segment;
        reader.readSegment(segment);
        EXPECT_EQ(segment.format, c.format);
        EXPECT_EQ(int(segment.flags), c.flags);

        // And it is written again as read.
        CalculatingWriter againCounter;
        // A segment cleaned while reading must survive another round trip unchanged, so that an
        // atom can be passed on with the segment it was received with.
        againCounter.writeSegment(segment);
        std::vector<char> again(againCounter.count());
        BufferWriter againWriter(again.data());
        againWriter.writeSegment(segment);
        BufferReader againReader(again.data(), again.size());
        GstSegment reread;
        againReader.readSegment(reread);
        EXPECT_EQ(reread.format, c.format);
        EXPECT_EQ(int(reread.flags), c.flags);
    }
}
