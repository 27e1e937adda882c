/*
 * Exercises how several readers share one reading of a segment that is still being produced. A
 * look-up callback hands the manager a BlockingSegment; the manager wraps it in an access, and
 * each reader gets an adapter with its own position in the access's buffer. Some cases go through
 * the manager, by way of ManagerFixture or a callback of their own, and others build the access
 * directly to reach its buffer and limits. The data is one periodic pattern, so a read can be
 * checked from its offset alone. Accesses are let go of some time after their segment, so segments
 * and readers must be released before a manager goes, with a wait in between.
 */
#include "support/LogCapture.h"
#include "support/Wait.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/BlockingSegment.h"
#include "Server/Transcoding/SegmentMultiAccess.h"
#include "Server/Transcoding/SegmentMultiAccessManagerImpl.h"
#include "Server/Transcoding/SimpleSegment.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::waitUntil;

namespace {

const char* const SESSION = "session1";
const char* const PLAYLIST = "simple-mx0-pl0";
const Poco::UInt64 MiB = 1048576;

typedef SegmentMultiAccess::SegmentAdapter Adapter;

// Counts the connections it was asked to end.
class CountingDestroyer : public SegmentAdapterDestroyer
{
public:
    explicit CountingDestroyer(std::shared_ptr<std::atomic<int>> count) : _count(std::move(count)) {}
    void destroy() override { ++*_count; }

private:
    // Shared and atomic because the destroyer belongs to an adapter once one is made: it may
    // outlive the test's own handle, and the test polls the count while waiting for a connection
    // to be ended later.
    std::shared_ptr<std::atomic<int>> _count;
};

// The result is passed on by reference. It comes back null when an adapter was made and took it,
// and untouched when none was, which is why tests check the pointer afterwards and make a new
// destroyer for each adapter.
std::unique_ptr<SegmentAdapterDestroyer> destroyer(const std::shared_ptr<std::atomic<int>>& count)
{
    return std::unique_ptr<SegmentAdapterDestroyer>(new CountingDestroyer(count));
}

std::shared_ptr<std::atomic<int>> counter()
{
    return std::make_shared<std::atomic<int>>(0);
}

// Every test stream is the same periodic pattern: byte i is i mod 251.
const std::vector<unsigned char>& pattern()
{
    // Built once, on the first call. Initialisation of a function's static is thread-safe, which
    // matters because producer and reader threads use the pattern at the same time.
    static const std::vector<unsigned char> bytes = [] {
        // The extra 251 bytes leave room for any starting phase: a run begins at index 250 at the
        // latest, so up to 41 MiB can be taken from any stream position without passing the end.
        std::vector<unsigned char> made(41 * MiB + 251);
        for (size_t i = 0; i < made.size(); ++i)
            made[i] = (unsigned char)(i % 251);
        return made;
    }();
    return bytes;
}

// The count stream bytes that begin at position from. As the pattern repeats every 251 bytes, only
// the remainder of from matters: position 65536 starts at index 25, since 65536 = 261 * 251 + 25.
// A count above 41 MiB could run past the pattern.
Vantrell::Foundation::Vector<unsigned char> bytes(Poco::UInt64 from, Poco::UInt64 count)
{
    const std::vector<unsigned char>& all = pattern();
    Vantrell::Foundation::Vector<unsigned char> result;
    result->assign(all.begin() + from % 251, all.begin() + from % 251 + count);
    return result;
}

// Empty data passes, so callers that expect bytes check the size or the end position as well.
bool holdsStreamFrom(const Buffer& data, Poco::UInt64 from)
{
    const std::vector<unsigned char>& got = data.data().get();
    return got.empty() || std::equal(got.begin(), got.end(), pattern().begin() + from % 251);
}

// Reads through a segment until it completes or is cancelled, checking that every byte is the
// stream's byte at its position.
struct Drain
{
    Poco::UInt64 end = 0;
    Segment::GetDataResult last = Segment::MoreDataToCome;
    bool intact = true;
};

// The limit on passes ends the loop when a stream is never finished; last is then still
// MoreDataToCome. Each read starts where the one before ended, so a gap or a repeated piece shows
// up as a mismatch in intact.
Drain drain(Segment& segment, Poco::UInt64 from, int passes = 1000)
{
    Drain result;
    result.end = from;
    for (int i = 0; i < passes && result.last == Segment::MoreDataToCome; ++i)
    {
        Buffer data = segment.getDataFromOffset(result.end, result.last, 2000);
        // Checked before end moves on, because the data belongs to the offset that was asked for.
        result.intact = result.intact && holdsStreamFrom(data, result.end);
        result.end += data.size();
    }
    return result;
}

// A manager whose segments come from the test, with the number of look-ups it made.
struct ManagerFixture
{
    // The callback captures this and returns whatever next holds at that moment, so a test changes
    // the answer of later look-ups by assigning next; null stands for a segment that is not found.
    ManagerFixture()
        : manager([this](const String& sessionId, const String& playlist, int index, const String&) {
            ++lookups;
            lastLookup = sessionId.str() + "/" + playlist.str() + "/" + std::to_string(index);
            return next;
        })
    {
    }

    // Drops the test's segments and waits for the manager to let go of their accesses.
    ~ManagerFixture()
    {
        // Tests declare their streams and readers after the fixture, so those are already
        // destroyed here and next is the last handle to drop. The wait is limited to 300 * 10 ms,
        // some 3 s, and gives up without failing the test.
        next = nullptr;
        for (int i = 0; i < 300 && manager.accessCount(SESSION) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Both offset and d are changed by the call: offset comes back as the position the reader
    // really starts from, and d is emptied if an adapter took it.
    AutoPtr<Segment> get(int index, Poco::UInt64& offset, std::unique_ptr<SegmentAdapterDestroyer>& d)
    {
        return manager.getSegment(SESSION, PLAYLIST, index, offset, "UA", d);
    }

    // These members stand before manager because its callback uses them: they are constructed
    // earlier and destroyed later than the manager.
    AutoPtr<Segment> next;
    std::atomic<int> lookups{0};
    std::string lastLookup;
    SegmentMultiAccessManagerImpl manager;
};

class SegmentMultiAccessTest : public ::testing::Test
{
protected:
    // The run loop is one for the whole process, so an IllegalStateException from a repeated
    // initialisation is ignored. Other exceptions still fail the suite.
    static void SetUpTestSuite()
    {
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
    }
};

} // namespace

TEST_F(SegmentMultiAccessTest, TwoReadersOfOneProgressiveStreamGetTheSameBytesFromOneDrain)
{
    PelloroTest::LogCapture log;
    ManagerFixture f;
    AutoPtr<BlockingSegment> stream = new BlockingSegment(0, PLAYLIST, BlockingSegment::UNLIMITED);
    f.next = stream;
    stream->addData(bytes(0, 3 * MiB + 17));
    stream->finish();

    Poco::UInt64 offset = 0;
    std::unique_ptr<SegmentAdapterDestroyer> d1 = destroyer(counter()), d2 = destroyer(counter());
    AutoPtr<Segment> first = f.get(0, offset, d1);
    AutoPtr<Segment> second = f.get(0, offset, d2);
    ASSERT_TRUE(first && second);
    // The cast tells an adapter from the bare stream, which the manager could also have returned
    // as a Segment.
    EXPECT_TRUE(first.cast<Adapter>() && second.cast<Adapter>());
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE(d1 || d2) << "both adapters take their destroyers";
    EXPECT_EQ(1, f.lookups.load()) << "the second reader joins without asking the service";
    EXPECT_EQ("session1/simple-mx0-pl0/0", f.lastLookup);

    // The readers are drained one after the other, so the second gets the whole stream only if the
    // bytes the first has already passed are still kept.
    for (AutoPtr<Segment>* reader : {&first, &second})
    {
        Drain got = drain(**reader, 0);
        EXPECT_EQ(Segment::Complete, got.last);
        EXPECT_EQ(3 * MiB + 17, got.end);
        EXPECT_TRUE(got.intact);
    }
    const std::vector<std::string> texts = log.texts("transcoding.request.multiaccess");
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "Request for segment 0 (playlist simple-mx0-pl0) - creating first adapter"));
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "Request for segment 0 (playlist simple-mx0-pl0) - created another adapter"));
}

TEST_F(SegmentMultiAccessTest, OffsetSurvivesOnlyWhenJoiningASharedReading)
{
    ManagerFixture f;
    AutoPtr<BlockingSegment> stream = new BlockingSegment(4, PLAYLIST, BlockingSegment::UNLIMITED);
    f.next = stream;
    stream->addData(bytes(0, 3 * MiB));

    // Nobody reads yet: a new shared reading from 0.
    Poco::UInt64 offset = 5000;
    std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(counter());
    AutoPtr<Segment> first = f.get(4, offset, d);
    ASSERT_TRUE(first);
    EXPECT_EQ(0u, offset);
    Segment::GetDataResult result;
    Buffer data = first->getDataFromOffset(0, result, 1000);
    EXPECT_TRUE(holdsStreamFrom(data, 0));
    data = first->getDataFromOffset(MiB, result, 1000);
    // The read returned exactly 1 MiB although 2 MiB were waiting: while a segment is unfinished,
    // one read hands out at most 1 MiB.
    EXPECT_EQ(2 * MiB, MiB + data.size());

    // The first reader is at 2 MiB: a joiner at 5000 is served from the buffer.
    offset = 5000;
    d = destroyer(counter());
    AutoPtr<Segment> joiner = f.get(4, offset, d);
    ASSERT_TRUE(joiner);
    EXPECT_EQ(5000u, offset);
    data = joiner->getDataFromOffset(5000, result, 1000);
    EXPECT_EQ(Segment::MoreDataToCome, result);
    // From 5000 the full 1 MiB runs to 1053576, well below the 2 MiB already fetched, so the
    // joiner needs nothing new from the stream.
    EXPECT_EQ(MiB, data.size());
    EXPECT_TRUE(holdsStreamFrom(data, 5000));
    EXPECT_EQ(1, f.lookups.load());

    // Another segment number is another stream: the service is asked.
    offset = 5000;
    d = destroyer(counter());
    // The look-up for segment 5 finds nothing. It is counted all the same, and the offset is still
    // reset to 0.
    f.next = nullptr;
    EXPECT_FALSE(f.get(5, offset, d));
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(2, f.lookups.load());
    EXPECT_TRUE(d) << "no adapter, so the caller keeps its destroyer";
    f.next = stream;
}

TEST_F(SegmentMultiAccessTest, SegmentsThatNeedNoSharingAreHandedOutAsTheyAre)
{
    ManagerFixture f;
    AutoPtr<SimpleSegment> regular = new SimpleSegment(3, "mx0-pl0");
    f.next = regular;
    // Asked twice because no access is kept for such a segment: the second request must go to the
    // service again, unlike a second reader of a shared stream.
    for (int i = 0; i < 2; ++i)
    {
        Poco::UInt64 offset = 5000;
        std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(counter());
        AutoPtr<Segment> got = f.manager.getSegment(SESSION, "mx0-pl0", 3, offset, "UA", d);
        EXPECT_EQ(regular.get(), got.get());
        EXPECT_EQ(0u, offset);
        EXPECT_TRUE(d);
    }
    EXPECT_EQ(0u, f.manager.accessCount(SESSION));
    EXPECT_EQ(2, f.lookups.load());
}

// Asking a session for a segment may move its pipeline, which waits for the pipeline's
// streaming threads: meanwhile requests of other sessions go on, and two first requests of one
// progressive stream that were both asked for still share one reading of it.
TEST_F(SegmentMultiAccessTest, LookUpsGoOnWhileAnotherMovesItsPipeline)
{
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool release = false;
    AutoPtr<BlockingSegment> stream = new BlockingSegment(4, PLAYLIST, BlockingSegment::UNLIMITED);
    // Stands in for a slow service. A look-up for "moving" stays inside until release is set, but
    // the wait gives up the mutex, so further look-ups can enter meanwhile. The 10 s limit lets
    // the threads end even if release never comes.
    SegmentMultiAccessManagerImpl manager([&](const String& sessionId, const String&, int, const String&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (sessionId != "moving")
            return AutoPtr<Segment>(new SimpleSegment(4, "mx0-pl0"));
        ++inside;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return AutoPtr<Segment>(stream);
    });
    const auto waitInside = [&](int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return inside == count; });
    };
    std::vector<AutoPtr<Segment>> movingReaders(2);
    std::vector<std::thread> moving;
    for (size_t i = 0; i < movingReaders.size(); ++i)
    {
        moving.emplace_back([&, i] {
            Poco::UInt64 offset = 0;
            std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(counter());
            movingReaders[i] = manager.getSegment("moving", PLAYLIST, 4, offset, "UA", d);
        });
        // The second thread starts only once the first is inside its look-up. When both are
        // inside, neither has been given the stream yet, so no access existed that the second
        // could have joined.
        ASSERT_TRUE(waitInside(int(i) + 1));
    }

    Poco::UInt64 offset = 0;
    std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(counter());
    std::atomic<bool> answered{false};
    std::thread other([&] {
        manager.getSegment(SESSION, "mx0-pl0", 4, offset, "UA", d);
        answered = true;
    });
    // The 3 s limit is shorter than the 10 s a moving look-up may stay inside, so an answer that
    // had to wait for those look-ups would come too late to pass.
    EXPECT_TRUE(waitUntil([&] { return answered.load(); }, 3000)) << "a look-up waited for another session's";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    other.join();
    for (std::thread& thread : moving)
        thread.join();

    ASSERT_TRUE(movingReaders[0]);
    ASSERT_TRUE(movingReaders[1]);
    // Both look-ups returned the same stream, yet one access exists: the look-up that came back
    // later joined the access made by the earlier one.
    EXPECT_EQ(1u, manager.accessCount("moving"));
    stream->addData(bytes(0, 1000));
    stream->finish();
    for (AutoPtr<Segment>& reader : movingReaders)
    {
        const Drain read = drain(*reader, 0);
        EXPECT_EQ(Segment::Complete, read.last);
        EXPECT_EQ(1000u, read.end);
        EXPECT_TRUE(read.intact);
    }
    // The manager lets go of the access once its segment is gone, before the manager goes.
    movingReaders.clear();
    // The callback captured this variable by reference, so clearing it drops the last handle of
    // the test and also leaves the callback nothing to hand out.
    stream = nullptr;
    EXPECT_TRUE(waitUntil([&] { return manager.accessCount("moving") == 0; }, 3000));
}

TEST_F(SegmentMultiAccessTest, ReaderFarBehindIsCutOffAtTheFastReadersNextRead)
{
    AutoPtr<BlockingSegment> stream = new BlockingSegment(0, PLAYLIST, BlockingSegment::UNLIMITED);
    // The 12 MiB cover the loop to 10 MiB and the two reads after it, so the fast reader has data
    // at every step and never depends on a timeout.
    stream->addData(bytes(0, 12 * MiB));
    AutoPtr<SegmentMultiAccess> access = new SegmentMultiAccess(stream);
    std::shared_ptr<std::atomic<int>> stalledEnded = counter(), fastEnded = counter();
    std::unique_ptr<SegmentAdapterDestroyer> d1 = destroyer(stalledEnded), d2 = destroyer(fastEnded);
    // This reader makes no request until the end of the test, so its position stays at 0 and the
    // fast reader's offset is also the distance between them.
    AutoPtr<Adapter> stalled = access->createAdapter(PLAYLIST, 0, 0, d1);
    AutoPtr<Adapter> fast = access->createAdapter(PLAYLIST, 0, 0, d2);
    ASSERT_TRUE(stalled && fast);

    Segment::GetDataResult result;
    Poco::UInt64 position = 0;
    while (position < 10 * MiB)
        position += fast->getDataFromOffset(position, result, 1000).size();
    EXPECT_EQ(0, stalledEnded->load()) << "exactly 10 MiB behind is not yet too far";

    fast->getDataFromOffset(10 * MiB + 1, result, 1000);
    EXPECT_EQ(1, stalledEnded->load());
    // The stalled adapter is still held here, so each further read by the fast one ends its
    // connection again. A destroyer must therefore cope with repeated calls.
    fast->getDataFromOffset(10 * MiB + 2, result, 1000);
    EXPECT_EQ(2, stalledEnded->load()) << "found dead again while its request lasts";
    EXPECT_EQ(0, fastEnded->load());

    // The stalled reader itself still reads what is buffered.
    Buffer data = stalled->getDataFromOffset(0, result, 1000);
    EXPECT_TRUE(holdsStreamFrom(data, 0));
}

TEST_F(SegmentMultiAccessTest, BufferIsTrimmedOnlyOnceTheAccessIsFiveSecondsOld)
{
    for (bool old : {false, true})
    {
        SCOPED_TRACE(old ? "old access" : "new access");
        AutoPtr<BlockingSegment> stream = new BlockingSegment(0, PLAYLIST, BlockingSegment::UNLIMITED);
        stream->addData(bytes(0, 40 * MiB));
        // A young access is dated ahead, so a slow machine cannot age it past 5 s mid-test.
        const Poco::Timestamp created = old ? Poco::Timestamp() - 6000000 : Poco::Timestamp() + 3600000000LL;
        AutoPtr<SegmentMultiAccess> access = new SegmentMultiAccess(stream, created);
        std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(counter());
        AutoPtr<Adapter> reader = access->createAdapter(PLAYLIST, 0, 0, d);
        // Forty reads of 1 MiB reach exactly 40 MiB. The stream is not finished, so a further pass
        // would only wait for data that has not been added.
        Drain got = drain(*reader, 0, 40);
        EXPECT_EQ(40 * MiB, got.end);
        EXPECT_TRUE(got.intact);

        // Trimming follows a fetch: one more read brings the next bytes in.
        stream->addData(bytes(40 * MiB, 1000));
        Segment::GetDataResult result;
        reader->getDataFromOffset(40 * MiB, result, 1000);
        if (!old)
        {
            EXPECT_EQ(0u, access->baseOffset());
            continue;
        }
        // 30 MiB stay behind the slowest (only) reader.
        EXPECT_EQ(10 * MiB, access->baseOffset());
        EXPECT_EQ(30 * MiB + 1000, access->bufferedSize());

        // Offsets trimmed away: the reader is refused and no adapter is made.
        Buffer gone = reader->getDataFromOffset(5 * MiB, result, 1000);
        EXPECT_EQ(Segment::Cancelled, result);
        EXPECT_TRUE(gone.empty());
        std::unique_ptr<SegmentAdapterDestroyer> late = destroyer(counter());
        // The base offset is the exact boundary: one byte below it is refused and leaves late with
        // the caller, so the same destroyer can be used for the accepted request at 10 MiB.
        EXPECT_FALSE(access->createAdapter(PLAYLIST, 0, 10 * MiB - 1, late));
        EXPECT_TRUE(late);
        EXPECT_TRUE(access->createAdapter(PLAYLIST, 0, 10 * MiB, late));
    }
}

TEST_F(SegmentMultiAccessTest, CompletedSegmentIsHandedOutToTheEndInOneRead)
{
    AutoPtr<BlockingSegment> stream = new BlockingSegment(0, PLAYLIST, BlockingSegment::UNLIMITED);
    stream->addData(bytes(0, 5 * MiB));
    stream->finish();
    AutoPtr<SegmentMultiAccess> access = new SegmentMultiAccess(stream);
    std::unique_ptr<SegmentAdapterDestroyer> d1 = destroyer(counter()), d2 = destroyer(counter());
    AutoPtr<Adapter> first = access->createAdapter(PLAYLIST, 0, 0, d1);
    AutoPtr<Adapter> second = access->createAdapter(PLAYLIST, 0, 0, d2);

    Segment::GetDataResult result;
    // The stream was finished before the first read, so the 1 MiB limit of an unfinished segment
    // does not apply and all 5 MiB come at once, together with Complete.
    Buffer data = first->getDataFromOffset(0, result, 1000);
    EXPECT_EQ(Segment::Complete, result);
    EXPECT_EQ(5 * MiB, data.size());
    data = second->getDataFromOffset(123, result, 1000);
    EXPECT_EQ(Segment::Complete, result);
    EXPECT_EQ(5 * MiB - 123, data.size());
    EXPECT_TRUE(holdsStreamFrom(data, 123));
    data = second->getDataFromOffset(6 * MiB, result, 1000);
    EXPECT_EQ(Segment::Complete, result) << "an offset past the end reads as the end";
    EXPECT_TRUE(data.empty());
}

TEST_F(SegmentMultiAccessTest, ReaderAheadOfTheBufferWaitsForItAndTheBufferStaysWhole)
{
    AutoPtr<BlockingSegment> stream = new BlockingSegment(0, PLAYLIST, BlockingSegment::UNLIMITED);
    AutoPtr<SegmentMultiAccess> access = new SegmentMultiAccess(stream);
    std::unique_ptr<SegmentAdapterDestroyer> d1 = destroyer(counter()), d2 = destroyer(counter());
    AutoPtr<Adapter> ahead = access->createAdapter(PLAYLIST, 0, 1000, d1);
    AutoPtr<Adapter> behind = access->createAdapter(PLAYLIST, 0, 0, d2);
    ASSERT_TRUE(ahead && behind);

    Segment::GetDataResult result;
    stream->addData(bytes(0, 600));
    // Only bytes 0 to 599 exist, so nothing can be given from 1000 on. Running out of time is
    // reported as empty data with MoreDataToCome, not as an end or an error, and the reader may
    // simply ask again.
    Buffer data = ahead->getDataFromOffset(1000, result, 100);
    EXPECT_EQ(Segment::MoreDataToCome, result);
    EXPECT_TRUE(data.empty()) << "the wait ran out; the bytes before the offset were kept";
    stream->addData(bytes(600, 900));
    // The stream now ends at 1500, so 500 bytes lie past the offset.
    data = ahead->getDataFromOffset(1000, result, 1000);
    EXPECT_EQ(500u, data.size());
    EXPECT_TRUE(holdsStreamFrom(data, 1000));

    // The slower reader still gets all 1500 bytes: what the reader ahead fetched and skipped
    // stayed in the shared buffer.
    data = behind->getDataFromOffset(0, result, 1000);
    EXPECT_EQ(1500u, data.size());
    EXPECT_TRUE(holdsStreamFrom(data, 0));
}

TEST_F(SegmentMultiAccessTest, ConcurrentReadersReceiveTheWholeStreamWhileItIsProduced)
{
    // The limit of 256 KiB is a small part of the 4 MiB stream, so the stream is written from a
    // thread of its own while the readers run, instead of being filled beforehand as in the other
    // tests.
    AutoPtr<BlockingSegment> stream = new BlockingSegment(0, PLAYLIST, 256 * 1024);
    AutoPtr<SegmentMultiAccess> access = new SegmentMultiAccess(stream);
    const Poco::UInt64 total = 4 * MiB + 333;
    std::vector<AutoPtr<Adapter>> readers;
    for (int i = 0; i < 3; ++i)
    {
        std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(counter());
        readers.push_back(access->createAdapter(PLAYLIST, 0, 0, d));
    }
    std::thread producer([&] {
        // 64 pieces of 64 KiB make up the 4 MiB, and the min cuts the 65th down to the remaining
        // 333 bytes.
        for (Poco::UInt64 at = 0; at < total; at += 65536)
            stream->addData(bytes(at, std::min<Poco::UInt64>(65536, total - at)));
        stream->finish();
    });
    // Sized before the threads start, so each thread writes its own element and none is moved; the
    // results need no lock because they are read after the joins.
    std::vector<Drain> results(readers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] { results[i] = drain(*readers[i], 0, 100000); });
    for (std::thread& t : threads)
        t.join();
    producer.join();
    for (const Drain& got : results)
    {
        EXPECT_EQ(Segment::Complete, got.last);
        EXPECT_EQ(total, got.end);
        EXPECT_TRUE(got.intact);
    }
}

TEST_F(SegmentMultiAccessTest, SegmentGoneCancelsReadersDropsTheAccessAndEndsLateReaders)
{
    PelloroTest::LogCapture log;
    ManagerFixture f;
    AutoPtr<BlockingSegment> stream = new BlockingSegment(0, PLAYLIST, BlockingSegment::UNLIMITED);
    f.next = stream;
    stream->addData(bytes(0, 1000));
    std::shared_ptr<std::atomic<int>> ended = counter();
    Poco::UInt64 offset = 0;
    std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(ended);
    AutoPtr<Segment> reader = f.get(0, offset, d);
    ASSERT_TRUE(reader);
    Segment::GetDataResult result;
    EXPECT_EQ(1000u, reader->getDataFromOffset(0, result, 1000).size());
    EXPECT_EQ(1u, f.manager.accessCount(SESSION));

    // The state drops its segment.
    f.next = nullptr;
    stream = nullptr;
    Buffer data = reader->getDataFromOffset(0, result, 1000);
    EXPECT_EQ(Segment::Cancelled, result) << "even bytes still buffered";
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(waitUntil([&] { return f.manager.accessCount(SESSION) == 0; }));
    // The reader outlived the access: its connection is ended a second later.
    EXPECT_TRUE(waitUntil([&] { return ended->load() == 1; }));
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<std::string> texts = log.texts("transcoding.request.multiaccess");
        return std::find(texts.begin(), texts.end(), "Destroying 1 inactive adapters") != texts.end();
    }));
    // The access is gone by now, but the adapter the test still holds must stay usable and answer
    // with Cancelled.
    data = reader->getDataFromOffset(0, result, 1000);
    EXPECT_EQ(Segment::Cancelled, result);
}

TEST_F(SegmentMultiAccessTest, AdaptersOfAnotherSegmentOrPlaylistAreNotMade)
{
    AutoPtr<BlockingSegment> stream = new BlockingSegment(2, PLAYLIST, BlockingSegment::UNLIMITED);
    AutoPtr<SegmentMultiAccess> access = new SegmentMultiAccess(stream);
    std::unique_ptr<SegmentAdapterDestroyer> d = destroyer(counter());
    // The index and the playlist must both match those of the access's segment. Each refusal
    // leaves d with the caller, so the same destroyer serves all three attempts.
    EXPECT_FALSE(access->createAdapter(PLAYLIST, 3, 0, d));
    EXPECT_FALSE(access->createAdapter("simple-mx0-pl1-alt", 2, 0, d));
    EXPECT_TRUE(d);
    AutoPtr<Adapter> adapter = access->createAdapter(PLAYLIST, 2, 0, d);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(2, adapter->index);
    EXPECT_EQ(String(PLAYLIST), adapter->playlist);
    EXPECT_EQ(1u, access->activeAdapters()->size());
    // Releasing the last handle takes the adapter off the active list. With no reader left, the
    // minimal requested offset is 0.
    adapter = nullptr;
    EXPECT_EQ(0u, access->activeAdapters()->size());
    EXPECT_EQ(0u, access->getMinimalRequestedOffset());
}
