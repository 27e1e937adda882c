/*
 * Drives two kinds of segment through tables of cases and longer single tests. Simple segments
 * keep their bytes, so a read may start at any offset again; blocking ones give each byte out once
 * and hold a writer while too much is unread. In threaded cases the writer runs in a WorkerThread
 * and the reader stays on the test thread. Whichever side has to wake the other first watches for
 * the segment's log line or its count of waiting writers, so that the wait has been entered. The
 * tables give results as plain numbers: 0 is more to come, 1 complete, 2 cancelled.
 */
#include "Server/Transcoding/BlockingSegment.h"
#include "Server/Transcoding/SimpleSegment.h"

#include "fakes/FakeTranscoder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::Vector;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::eventually;
using PelloroTest::LogCapture;
using PelloroTest::WorkerThread;

namespace {

Vector<unsigned char> bytesOf(const std::string& text)
{
    Vector<unsigned char> bytes;
    bytes->assign(text.begin(), text.end());
    return bytes;
}

std::string textOf(const Buffer& buffer)
{
    return std::string(buffer.data().begin(), buffer.data().end());
}

// Matches the whole text of a line, not a part of it, so expected messages must agree down to
// trailing spaces.
bool logged(const LogCapture& capture, const std::string& text)
{
    const std::vector<std::string> texts = capture.texts("transcoding.segment");
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The index and playlist in this text must match the segment built in SimpleSegmentReads;
// otherwise the writer thread never sees its cue.
const char* const WAITING = "Data for segment 3 (playlist mx0-pl0) is not ready yet, waiting...";

// One read of a simple segment: what happens before it, what a writer thread does while the
// reader waits (empty: nothing), and what the read must answer.
struct SimpleRead
{
    const char* name;
    std::function<void(SimpleSegment&)> before;
    std::function<void(SimpleSegment&)> whileWaiting;
    // Counts bytes from the start of the segment, so offset 2 in "abcdef" gives "cdef".
    Poco::UInt64 offset;
    // In milliseconds. Rows that are meant to run into the time-out use 20 to stay quick; the
    // others use 10000, far more than a prompt answer needs.
    int timeout;
    int result;
    std::string bytes;
    const char* warning; // a line the segment must have logged, or null
};

const SimpleRead SIMPLE_READS[] = {
    {"FinishedEmptyAnswersCompleteAtOnce", [](SimpleSegment& s) { s.finish(); }, nullptr, 0, 10000, 1, "",
     "Finishing empty segment (index 3, playlist: mx0-pl0) "},
    {"OffsetBeyondTheEndOfAFinishedSegment",
     [](SimpleSegment& s) { s.addData(bytesOf("abcdef"), true); }, nullptr, 10, 10000, 1, "", nullptr},
    {"UnfinishedGivesWhatIsThereFromTheOffset",
     [](SimpleSegment& s) { s.addData(bytesOf("abcdef"), false); }, nullptr, 2, 10000, 0, "cdef", nullptr},
    {"PausedAndFinishedShowsNothing",
     [](SimpleSegment& s) {
         s.pause();
         // The bytes and the finish are both hidden by the pause: the read gives nothing and still
         // says more is to come, not complete.
         s.addData(bytesOf("abcdef"), true);
     },
     nullptr, 0, 20, 0, "", nullptr},
    {"PausingASegmentWithDataWarns",
     [](SimpleSegment& s) {
         s.addData(bytesOf("abc"), false);
         // The pause takes effect in spite of the warning, so "abc" is no longer shown.
         s.pause();
     },
     nullptr, 0, 20, 0, "", "Trying to pause non empty segment"},
    {"UnpausedShowsEverything",
     [](SimpleSegment& s) {
         s.pause();
         s.addData(bytesOf("abcdef"), true);
         s.unpause();
     },
     nullptr, 0, 10000, 1, "abcdef", nullptr},
    {"CancelledAnswersCancelled",
     [](SimpleSegment& s) {
         s.addData(bytesOf("abc"), false);
         s.cancel();
     },
     nullptr, 0, 10000, 2, "", nullptr},
    {"ResetOfAPausedSegmentStartsAfresh",
     [](SimpleSegment& s) {
         s.pause();
         s.addData(bytesOf("abc"), true);
         // Drops the finish along with the bytes, which is why the row expects 0 and not 1.
         s.resetIfPaused();
     },
     nullptr, 0, 20, 0, "", nullptr},
    {"AppendingToAFinishedSegmentIsReportedNotRefused",
     [](SimpleSegment& s) {
         s.addData(bytesOf("abc"), true);
         // The segment stays complete although this call passes false, and the new bytes follow
         // the old ones. The size in the warning is the 3 bytes held before the append.
         s.addData(bytesOf("def"), false);
     },
     nullptr, 0, 10000, 1, "abcdef",
     "Appending data to finished segment (index: 3, playlist: mx0-pl0, current size: 3bytes)"},
    {"WaitingReaderGetsNewBytes", nullptr, [](SimpleSegment& s) { s.addData(bytesOf("xyz"), false); }, 0, 10000,
     0, "xyz", nullptr},
    {"WaitingReaderSeesTheFinish", nullptr, [](SimpleSegment& s) { s.finish(); }, 0, 10000, 1, "", nullptr},
    {"WaitingReaderIsCancelled", nullptr, [](SimpleSegment& s) { s.cancel(); }, 0, 10000, 2, "", nullptr},
    {"WaitingReaderOfAPausedSegmentStaysEmpty", [](SimpleSegment& s) { s.pause(); },
     [](SimpleSegment& s) { s.addData(bytesOf("xyz"), true); }, 0, 10000, 0, "", nullptr},
    {"ReaderTimesOutWithNothing", nullptr, nullptr, 0, 20, 0, "", nullptr},
};

class SimpleSegmentReads : public testing::TestWithParam<SimpleRead>
{
};

// Each row prepares a new segment, makes one read and compares its result, bytes and log. Rows
// with whileWaiting also check that the read ended before its time-out.
TEST_P(SimpleSegmentReads, AnswerAsTheStateOfTheSegmentSays)
{
    const SimpleRead& row = GetParam();
    LogCapture capture;
    AutoPtr<SimpleSegment> segment(new SimpleSegment(3, "mx0-pl0"));
    // A row's nullptr makes an empty std::function, which tests as false here; calling it would
    // throw.
    if (row.before)
        row.before(*segment);

    // Declared after the capture and the segment so that it is destroyed before them: the thread's
    // lambda holds both by reference.
    std::unique_ptr<WorkerThread> writer;
    if (row.whileWaiting)
    {
        writer.reset(new WorkerThread([&] {
            // The line is written under the segment's lock just before the wait releases it.
            if (eventually([&] { return logged(capture, WAITING); }))
                row.whileWaiting(*segment);
        }));
    }

    const auto start = std::chrono::steady_clock::now();
    // Starts at a value that rows expecting 0 or 2 do not want, so those rows also prove that the
    // read sets it.
    Segment::GetDataResult result = Segment::Complete;
    const Buffer bytes = segment->getDataFromOffset(row.offset, result, row.timeout);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(row.result, int(result));
    EXPECT_EQ(row.bytes, textOf(bytes));
    // A null warning means only that no line is looked for, not that the log must be empty.
    if (row.warning)
    {
        EXPECT_TRUE(logged(capture, row.warning)) << row.warning;
    }
    if (writer)
    {
        EXPECT_TRUE(writer->waitDone());
        // Woken by the writer, not by the time-out.
        EXPECT_LT(took, std::chrono::milliseconds(row.timeout));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimpleSegmentReads, testing::ValuesIn(SIMPLE_READS),
                         [](const testing::TestParamInfo<SimpleRead>& info) { return std::string(info.param.name); });

// Goes back from offset 5 to 0 to show that reading takes nothing away. Offset 12 of the 13 bytes
// leaves just "c". The time-out of 0 suits a finished segment, which has its answer ready.
TEST(SimpleSegment, EveryReaderReadsFromAnyOffsetAgain)
{
    AutoPtr<SimpleSegment> segment(new SimpleSegment(0, "mx1-pl0-alt"));
    segment->addData(bytesOf("0123456789"), false);
    segment->addData(bytesOf("abc"), true);
    for (Poco::UInt64 offset : {0, 5, 0, 12})
    {
        Segment::GetDataResult result = Segment::MoreDataToCome;
        EXPECT_EQ(std::string("0123456789abc").substr(offset), textOf(segment->getDataFromOffset(offset, result, 0)));
        EXPECT_EQ(Segment::Complete, result);
    }
    EXPECT_TRUE(segment->finished());
    // A pause hides the finished state as well as the bytes.
    segment->pause();
    EXPECT_FALSE(segment->finished());
}

// Deliveries of a high bit rate run across the segment's storage blocks (a mebibyte each):
// every byte comes back in order from any offset, and a cancelled or reset segment starts over.
TEST(SimpleSegment, LargeDeliveriesReadBackWholeFromAnyOffset)
{
    // The first two sizes add up to exactly one block, 1048576 bytes, so the single byte after
    // them has to open the next. The fourth crosses several block borders in one delivery. The
    // total is 4194510 bytes.
    const size_t sizes[] = {70000, 1048576 - 70000, 1, 3 * 1048576 + 17, 188};
    std::string expected;
    AutoPtr<SimpleSegment> segment(new SimpleSegment(0, "mx0-pl0"));
    for (size_t size : sizes)
    {
        std::string piece(size, '\0');
        // The letter depends on the position in the whole stream. As 23 does not divide the block
        // size, blocks start on different letters (offset 0 is 'a', offset 1048576 is 'g'), and a
        // swapped or repeated block would show.
        for (size_t i = 0; i < size; ++i)
            piece[i] = char('a' + (expected.size() + i) % 23);
        segment->addData(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), false);
        expected += piece;
    }
    segment->finish();
    EXPECT_EQ(expected.size(), segment->dataSize());
    // Covers the start, the last byte of the first block, the first byte of the second, a place
    // inside the third, and the very end, where the read is empty yet complete.
    for (Poco::UInt64 offset : {Poco::UInt64(0), Poco::UInt64(1048575), Poco::UInt64(1048576),
                                Poco::UInt64(2 * 1048576 + 5), Poco::UInt64(expected.size())})
    {
        Segment::GetDataResult result = Segment::MoreDataToCome;
        EXPECT_TRUE(textOf(segment->getDataFromOffset(offset, result, 0)) == expected.substr(offset))
            << "from offset " << offset;
        EXPECT_EQ(Segment::Complete, result);
    }

    segment->cancel();
    EXPECT_TRUE(segment->dataEmpty());
    AutoPtr<SimpleSegment> paused(new SimpleSegment(1, "mx0-pl0"));
    paused->pause();
    // 2000000 bytes need more than one block, so the reset has to drop several.
    paused->addData(bytesOf(expected.substr(0, 2000000)), false);
    paused->resetIfPaused();
    EXPECT_TRUE(paused->dataEmpty());
    paused->addData(bytesOf("after"), true);
    Segment::GetDataResult result = Segment::MoreDataToCome;
    // Read without an unpause: the reset has ended the pause too, or "after" would stay hidden.
    EXPECT_EQ("after", textOf(paused->getDataFromOffset(0, result, 0)));
}

// Reads that lend the bytes as pieces give what a copying read gives, from any offset across the
// storage blocks, and the pieces a reader holds keep their bytes through a cancel and a reset.
TEST(SimpleSegment, PiecesLendTheSameBytesAndOutliveACancel)
{
    std::string expected;
    AutoPtr<SimpleSegment> segment(new SimpleSegment(0, "mx0-pl0"));
    // The second delivery straddles a block border: it starts at 1048573, so 3 of its bytes end
    // the first block and 7 begin the second.
    for (size_t size : {size_t(1048576 - 3), size_t(10), size_t(2 * 1048576 + 5)})
    {
        std::string piece(size, '\0');
        for (size_t i = 0; i < size; ++i)
            piece[i] = char('a' + (expected.size() + i) % 19);
        segment->addData(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), false);
        expected += piece;
    }
    // Puts the pieces back together for comparison and insists that none is empty. A read at the
    // very end must therefore return no pieces at all.
    const auto joined = [](const std::vector<SharedBytes>& pieces) {
        std::string text;
        for (const SharedBytes& piece : pieces)
        {
            EXPECT_GT(piece.size, 0u);
            text.append(reinterpret_cast<const char*>(piece.data.get()), piece.size);
        }
        return text;
    };
    for (Poco::UInt64 offset : {Poco::UInt64(0), Poco::UInt64(1048575), Poco::UInt64(1048580),
                                Poco::UInt64(expected.size() - 1), Poco::UInt64(expected.size())})
    {
        // Starts as Complete so that the expected MoreDataToCome can only come from the read; this
        // segment has not been finished.
        Segment::GetDataResult result = Segment::Complete;
        EXPECT_TRUE(joined(segment->getPiecesFromOffset(offset, result, 0)) == expected.substr(offset))
            << "from offset " << offset;
        EXPECT_EQ(Segment::MoreDataToCome, result);
    }

    Segment::GetDataResult result = Segment::MoreDataToCome;
    // Starting at 5 makes the first piece begin inside a block, so the held pieces cover an offset
    // into shared storage as well as whole blocks.
    const std::vector<SharedBytes> held = segment->getPiecesFromOffset(5, result, 0);
    segment->cancel();
    // The comma runs the read first and then yields the result it wrote, so the comparison sees
    // the new value.
    EXPECT_EQ(Segment::Cancelled, (segment->getPiecesFromOffset(0, result, 0), result));
    // The dropped blocks are not handed to the next segment while a reader holds them.
    AutoPtr<SimpleSegment> next(new SimpleSegment(1, "mx0-pl0"));
    // Three blocks' worth of 'z', a letter the pattern above never uses (it ends at 's'). Had the
    // held blocks been reused, it would show up in them.
    next->addData(bytesOf(std::string(3 * 1048576, 'z')), true);
    EXPECT_TRUE(joined(held) == expected.substr(5));

    AutoPtr<SimpleSegment> paused(new SimpleSegment(2, "mx0-pl0"));
    paused->pause();
    paused->addData(bytesOf("before"), false);
    paused->unpause();
    const std::vector<SharedBytes> kept = paused->getPiecesFromOffset(0, result, 0);
    paused->pause();
    paused->resetIfPaused();
    // As long as "before", so writing into the same storage would replace every byte the reader
    // still holds.
    paused->addData(bytesOf("after!"), true);
    paused->unpause();
    EXPECT_EQ("before", joined(kept));
    EXPECT_EQ("after!", joined(paused->getPiecesFromOffset(0, result, 0)));
    EXPECT_EQ(Segment::Complete, result);
}

// --- Blocking segments ---

const Poco::UInt64 TEN_MIB = 10485760;

Vector<unsigned char> filler(Poco::UInt64 size)
{
    Vector<unsigned char> bytes;
    bytes->assign(size, 'x');
    return bytes;
}

// A writer delivering one more byte after `buffered` unread bytes, and what lets it go.
struct HeldWriter
{
    const char* name;
    // Delivered in one call before the writer starts. It may exceed the limit, because a delivery
    // is held for what is already unread, not for its own size.
    Poco::UInt64 buffered;
    bool held;
    std::function<void(BlockingSegment&)> release; // run once the writer is held
    Poco::UInt64 readFrom;                         // where the reader goes on afterwards
    Poco::UInt64 unreadAfter;                      // unread bytes once the writer is through
};

// The limit itself still lets a writer in; one byte more does not. After the read has taken
// TEN_MIB + 1 bytes, only the writer's byte is left, so 1 is unread. A finish lets the held byte
// in, giving TEN_MIB + 2, while a cancel drops everything, giving 0.
const HeldWriter HELD_WRITERS[] = {
    {"ExactlyTheLimitDoesNotHold", TEN_MIB, false, nullptr, 0, TEN_MIB + 1},
    {"OneByteMoreHoldsUntilARead", TEN_MIB + 1, true,
     [](BlockingSegment& s) {
         Segment::GetDataResult result;
         EXPECT_EQ(TEN_MIB + 1, s.getDataFromOffset(0, result, 0).size());
         EXPECT_EQ(Segment::MoreDataToCome, result);
     },
     TEN_MIB + 1, 1},
    {"OneByteMoreHoldsUntilTheFinish", TEN_MIB + 1, true, [](BlockingSegment& s) { s.finish(); }, 0, TEN_MIB + 2},
    {"OneByteMoreHoldsUntilTheCancel", TEN_MIB + 1, true, [](BlockingSegment& s) { s.cancel(); }, 0, 0},
};

class BlockingSegmentWriters : public testing::TestWithParam<HeldWriter>
{
};

TEST_P(BlockingSegmentWriters, AreHeldAboveTheLimitUntilRoomIsMade)
{
    const HeldWriter& row = GetParam();
    AutoPtr<BlockingSegment> segment(new BlockingSegment(0, "simple-mx0-pl0", TEN_MIB));
    // Runs on the test thread and must not be held, which holds because the segment is still
    // empty.
    segment->addData(filler(row.buffered));

    WorkerThread writer([&] { segment->addData(filler(1)); });
    if (row.held)
    {
        // The release has to come after the writer is held. Run earlier, it could make room before
        // the writer arrives, and the row would pass without any holding.
        ASSERT_TRUE(eventually([&] { return segment->waitingWriters() == 1; }));
        EXPECT_FALSE(writer.done());
        row.release(*segment);
    }
    ASSERT_TRUE(writer.waitDone());
    EXPECT_EQ(0, segment->waitingWriters());

    // Everything still unread comes out in one read from where the reader is.
    Segment::GetDataResult result;
    EXPECT_EQ(row.unreadAfter, segment->getDataFromOffset(row.readFrom, result, 0).size());
}

INSTANTIATE_TEST_SUITE_P(Table, BlockingSegmentWriters, testing::ValuesIn(HELD_WRITERS),
                         [](const testing::TestParamInfo<HeldWriter>& info) { return std::string(info.param.name); });

// Follows one stream by absolute offsets: "abcdef" is 0 to 5, "ghijkl" 6 to 11 and "mn" 12 to 13.
// Taking bytes does not renumber those that follow.
TEST(BlockingSegment, HandsEachByteOutOnceInOrder)
{
    LogCapture capture;
    AutoPtr<BlockingSegment> segment(new BlockingSegment(0, "simple-mx0-pl0", BlockingSegment::UNLIMITED));
    EXPECT_TRUE(segment->empty());
    segment->addData(bytesOf("abcdef"));
    EXPECT_FALSE(segment->empty());

    Segment::GetDataResult result;
    EXPECT_EQ("abcdef", textOf(segment->getDataFromOffset(0, result, 0)));
    EXPECT_EQ(Segment::MoreDataToCome, result);
    // Taken bytes are gone, but the segment has had some.
    EXPECT_FALSE(segment->empty());

    // Offset 0 now lies behind the reader, so this one read answers Cancelled. The segment itself
    // is not cancelled: later deliveries and reads go on as usual.
    EXPECT_EQ("", textOf(segment->getDataFromOffset(0, result, 0)));
    EXPECT_EQ(Segment::Cancelled, result);
    EXPECT_TRUE(logged(capture, "Segment 0 (playlist simple-mx0-pl0) - offset 0 points to data already taken"));

    // Reading ahead drops the bytes in between.
    segment->addData(bytesOf("ghijkl"));
    // Offset 9 is three past the next unread byte, so "ghi" is dropped and "jkl" is returned.
    EXPECT_EQ("jkl", textOf(segment->getDataFromOffset(9, result, 0)));
    EXPECT_TRUE(logged(capture, "Segment 0 (playlist simple-mx0-pl0) - skipping through data"));

    segment->addData(bytesOf("mn"));
    segment->finish();
    EXPECT_EQ("mn", textOf(segment->getDataFromOffset(12, result, 0)));
    EXPECT_EQ(Segment::Complete, result);
    EXPECT_EQ("", textOf(segment->getDataFromOffset(14, result, 0)));
    EXPECT_EQ(Segment::Complete, result);
    // Finished after everything was taken: reported as empty.
    EXPECT_FALSE(segment->empty());
}

// Reader and writer threads meeting in one segment.
struct BlockingWait
{
    const char* name;
    std::function<void(BlockingSegment&)> whileWaiting;
    int result;
    std::string bytes;
};

const BlockingWait BLOCKING_WAITS[] = {
    {"NewBytesWakeTheReader", [](BlockingSegment& s) { s.addData(bytesOf("abc")); }, 0, "abc"},
    {"TheFinishWakesTheReader", [](BlockingSegment& s) { s.finish(); }, 1, ""},
    {"TheCancelWakesTheReaderWithCancelled", [](BlockingSegment& s) { s.cancel(); }, 2, ""},
};

class BlockingSegmentReaders : public testing::TestWithParam<BlockingWait>
{
};

TEST_P(BlockingSegmentReaders, WaitingReaderIsWokenByTheWriter)
{
    const BlockingWait& row = GetParam();
    LogCapture capture;
    AutoPtr<BlockingSegment> segment(new BlockingSegment(2, "simple-mx0-pl0", TEN_MIB));
    WorkerThread writer([&] {
        // The index 2 and the playlist in this line must match the segment above, or the writer
        // never acts and the read runs to its time-out.
        if (eventually([&] {
                return logged(capture, "Data for segment 2 (playlist simple-mx0-pl0) is not ready yet, waiting...");
            }))
            row.whileWaiting(*segment);
    });
    const auto start = std::chrono::steady_clock::now();
    Segment::GetDataResult result;
    EXPECT_EQ(row.bytes, textOf(segment->getDataFromOffset(0, result, 10000)));
    EXPECT_EQ(row.result, int(result));
    // An unwoken read would take the full 10000 milliseconds, so a shorter time shows that the
    // writer's call ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
    EXPECT_TRUE(writer.waitDone());
}

INSTANTIATE_TEST_SUITE_P(Table, BlockingSegmentReaders, testing::ValuesIn(BLOCKING_WAITS),
                         [](const testing::TestParamInfo<BlockingWait>& info) { return std::string(info.param.name); });

// Sends 8890 bytes in 1270 deliveries of 7 through a limit of 64. A delivery enters while at most
// 64 bytes are unread, so no more than 71 can pile up and the two threads have to take turns.
TEST(BlockingSegment, StreamOfManyDeliveriesArrivesWholeThroughASmallBuffer)
{
    AutoPtr<BlockingSegment> segment(new BlockingSegment(0, "simple-mx0-pl0", 64));
    std::string sent;
    for (int i = 0; i < 2000; ++i)
        sent += std::to_string(i) + ",";
    WorkerThread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 7)
            segment->addData(bytesOf(sent.substr(at, 7)));
        segment->finish();
    });
    std::string received;
    Segment::GetDataResult result = Segment::MoreDataToCome;
    // The cap on passes ends the loop should Complete never arrive; the comparison below then
    // fails instead of the test hanging.
    for (int pass = 0; pass < 100000 && result == Segment::MoreDataToCome; ++pass)
        received += textOf(segment->getDataFromOffset(received.size(), result, 5000));
    EXPECT_EQ(Segment::Complete, result);
    EXPECT_EQ(sent, received);
    EXPECT_TRUE(writer.waitDone());
}

} // namespace
