// The key-frame indexer over a store in a temporary folder: a file is read once and its index
// kept in its store entry (found again by another indexer), a changed file is read again, a
// file without usable key frames is remembered as such, callers wait for a run up to their
// time-out, and the media information service indexes what it analyses without waiting for it.
#include "MediaInfoTestSupport.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/OperationCancelledException.h"
#include "Server/Transcoding/KeyFrameIndexer.h"
#include "Server/Transcoding/MediaInfoService.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace MediaInfoTest;
using Vantrell::Foundation::FileInfoProvider;
using Vantrell::Halvern::Model::KeyFrameIndex;
using Vantrell::Halvern::Model::KeyFrameIndexer;
using Vantrell::Halvern::Model::MediaInfoCreator;
using Vantrell::Halvern::Model::MediaInfoService;
using Vantrell::Halvern::Model::MediaInfoStore;

namespace {

// An upper limit for slow machines, not an expected delay. Where a test passes 0 instead, the
// answer must already be at hand.
const long WAIT_MS = 60000;

// Information as an analysis would give it, but with no key-frame times set. The video stream
// matters: without one the indexer answers NOT_INDEXABLE and never reads the file.
MediaInfo::Ptr videoInfo(const char* name = "The Film")
{
    MediaInfo::Ptr info(new MediaInfo());
    info->setProperty(MediaInfo::PROP_NAME, Value(name));
    info->addStream(new MediaInfo::Stream(MediaInfo::Stream::Video, "video_0"));
    info->addStream(new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio_0"));
    return info;
}

// The key is made from the file information at the time of the call, so a test that changes a file
// asks for the key afterwards.
MediaInfoStore::Key keyOf(const std::string& path)
{
    return MediaInfoStore::Key(FileInfoProvider::instance().fileInfoForPath(path, 3));
}

// The reference for the indexer tests, taken past both indexer and store. It shows that the
// indexer passes on what the reader found, not that the reader is right.
std::vector<Poco::Int64> readDirectly(const std::string& path)
{
    Vantrell::Halvern::Model::KeyFrameInput input(path);
    return Vantrell::Halvern::Model::KeyFrameReader::read(input).times;
}

// Replaces whatever the target held. Both streams are closed on return, so the next reader sees
// the whole file.
void copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
}

// Reads that wait until the test lets them go, in the order they began.
class Gate
{
public:
    // Makes the function an indexer calls in place of the real reader. It holds a pointer to this
    // gate and runs on the indexer's threads, so the gate must be declared before the indexer and
    // outlive it. The given times are copied into the function and returned for any path.
    KeyFrameIndexer::Read read(std::vector<Poco::Int64> times = {0, 2000000000})
    {
        return [this, times](const std::string& path, const std::atomic<bool>& stop) {
            std::unique_lock<std::mutex> lock(_mutex);
            // Noted before the wait, so that waitForBegun() can see a run that is still held at
            // the gate.
            _began.push_back(path);
            _changed.notify_all();
            // The stop flag is set elsewhere and does not notify this condition, so the wait wakes
            // every 10 ms to look at it.
            while (!_open && _permits == 0 && !stop)
                _changed.wait_for(lock, std::chrono::milliseconds(10));
            // Checked before a permit is taken, so a stopped read uses none up. It ends with the
            // exception even if the gate is open by then.
            if (stop)
                throw Vantrell::Foundation::OperationCancelledException("stopped");
            // A permit is good for one read. Once the gate stands open, permits no longer count.
            if (!_open)
                --_permits;
            return KeyFrameIndex::found(KeyFrameIndex::SCAN, times, "");
        };
    }

    // Lets all waiting and all later reads pass; the gate does not close again.
    void open()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }

    // Lets one waiting read end.
    void openOnce()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Permits add up, so one given before any read waits is not lost. All waiters are woken
        // because waitForBegun() shares the condition; the first read to get the lock takes the
        // permit and the others wait on.
        ++_permits;
        _changed.notify_all();
    }

    // Counts all reads begun so far, finished ones included. Gives false after 30 seconds, so a
    // hung indexer fails the test and does not block it.
    bool waitForBegun(size_t count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _began.size() >= count; });
    }

    // A copy made under the lock, since reads may still be adding to the list.
    std::vector<std::string> began()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _began;
    }

private:
    std::mutex _mutex; // guards the members below
    std::condition_variable _changed;
    bool _open = false;
    int _permits = 0;
    std::vector<std::string> _began;
};

class KeyFrameIndexerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PelloroTest::ensureGstInit(); }

    KeyFrameIndexerTest()
        : store(new MediaInfoStore(dir.file("MediaInfo.db")))
    {
    }

    // Declared before the store, so the folder exists when the database is created in it and is
    // removed only after the fixture has let go of the store.
    PelloroTest::TempDir dir;
    AutoPtr<MediaInfoStore> store;
};

} // namespace

TEST_F(KeyFrameIndexerTest, ReadsAFileOnceAndKeepsItsIndexInTheStore)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string path = PelloroTest::h264AacMp4();
    const std::vector<Poco::Int64> expected = readDirectly(path);
    // Makes sure the comparisons below are not between two empty lists.
    ASSERT_EQ(10u, expected.size());
    const MediaInfo::Ptr info = videoInfo();
    {
        // The indexer goes out of scope before the store is examined, so what a later indexer
        // knows can only have come from the store.
        KeyFrameIndexer indexer(*store);
        EXPECT_EQ(expected, indexer.keyFrameTimes(path, info, WAIT_MS));
        // With no time to wait this is answered only if the first call left the index behind; the
        // read count stays at 1.
        EXPECT_EQ(expected, indexer.keyFrameTimes(path, info, 0));
        EXPECT_EQ(1, indexer.readsDone());
        EXPECT_FALSE(info->hasKeyFrameTimes()) << "the caller's information is not changed";
    }
    // The store had no entry: the caller's information became it, with the index.
    const MediaInfo::Ptr stored = store->loadMediaInfo(keyOf(path)).mediaInfo;
    ASSERT_TRUE(stored);
    EXPECT_EQ("The Film", stored->property(MediaInfo::PROP_NAME, Value::emptyValue()).string().str());
    EXPECT_EQ(expected, stored->keyFrameTimes());

    KeyFrameIndexer later(*store);
    const KeyFrameIndexer::Result result = later.keyFrameIndex(path, videoInfo(), 0);
    EXPECT_EQ(KeyFrameIndexer::INDEXED, result.state);
    EXPECT_EQ(expected, result.times);
    EXPECT_EQ(0, later.readsDone());

    // Information that holds the index answers by itself, the file unread.
    MediaInfo::Ptr indexed = videoInfo();
    // Times no reader would give for this path, which does not even exist, so the result can only
    // come from the information passed in.
    indexed->setKeyFrameTimes({0, 7});
    EXPECT_EQ(std::vector<Poco::Int64>({0, 7}), later.keyFrameTimes(dir.file("nowhere.mkv"), indexed, 0));
}

TEST_F(KeyFrameIndexerTest, AChangedFileIsReadAgain)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string first = PelloroTest::h264AacMp4();
    // 100 frames at 25 per second put a key frame every 4 seconds, so 12 seconds hold three: at 0,
    // 4 and 8 s. The first film has ten, so the two indexes cannot be mistaken for each other.
    const std::string second = PelloroTest::mediaFixture(
        "four-second-groups.mp4", "-f lavfi -i testsrc2=size=160x90:rate=25 -t 12 -c:v libx264 -preset ultrafast "
                                  "-x264-params keyint=100:min-keyint=100:scenecut=0 -pix_fmt yuv420p");
    const std::string path = dir.file("film.mp4");
    copyFile(first, path);
    KeyFrameIndexer indexer(*store);
    EXPECT_EQ(readDirectly(first), indexer.keyFrameTimes(path, videoInfo(), WAIT_MS));

    copyFile(second, path);
    // Ten seconds ahead, so that the file counts as changed even where both copies are written
    // within one step of the file system's clock.
    Poco::File(path).setLastModified(Poco::Timestamp() + 10 * Poco::Timespan::SECONDS);
    const std::vector<Poco::Int64> changed = indexer.keyFrameTimes(path, videoInfo(), WAIT_MS);
    EXPECT_EQ(readDirectly(second), changed);
    EXPECT_EQ(3u, changed.size());
    EXPECT_EQ(2, indexer.readsDone());
    EXPECT_EQ(changed, store->loadMediaInfo(keyOf(path)).mediaInfo->keyFrameTimes());
}

TEST_F(KeyFrameIndexerTest, AStoredEntryGainsTheIndexAndKeepsTheRest)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string path = PelloroTest::h264AacMp4();
    MediaInfo::Ptr entry = videoInfo("As Analysed");
    // The hash and the snapshot are things the indexer knows nothing of. They would vanish if it
    // stored the caller's information over the entry.
    entry->resourceHash = "f00d";
    entry->setProperty(MediaInfo::PROP_SNAPSHOT, Value(Vantrell::Foundation::Buffer(3), "image/jpeg"));
    store->storeMediaInfo(keyOf(path), entry);

    KeyFrameIndexer indexer(*store);
    // The caller's name differs on purpose: where an entry exists, only the index is added and the
    // entry's own name stays.
    ASSERT_EQ(10u, indexer.keyFrameTimes(path, videoInfo("As The Queue Saw It"), WAIT_MS).size());
    const MediaInfo::Ptr stored = store->loadMediaInfo(keyOf(path)).mediaInfo;
    ASSERT_TRUE(stored);
    EXPECT_EQ("As Analysed", stored->property(MediaInfo::PROP_NAME, Value::emptyValue()).string().str());
    EXPECT_EQ("f00d", stored->resourceHash.str());
    EXPECT_TRUE(stored->hasProperty(MediaInfo::PROP_SNAPSHOT));
    EXPECT_EQ(10u, stored->keyFrameTimes().size());
}

TEST_F(KeyFrameIndexerTest, FilesWithoutKeyFramesAreSaidSoAndRememberedAsSuch)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string noise = dir.file("noise.mkv");
    // The name promises Matroska but the content is nothing of the kind, so a read takes place and
    // finds nothing.
    std::ofstream(noise, std::ios::binary) << std::string(100000, 'x');
    {
        KeyFrameIndexer indexer(*store);
        const KeyFrameIndexer::Result result = indexer.keyFrameIndex(noise, videoInfo(), WAIT_MS);
        EXPECT_EQ(KeyFrameIndexer::NOT_INDEXABLE, result.state);
        EXPECT_TRUE(result.times.empty());
    }
    const MediaInfo::Ptr stored = store->loadMediaInfo(keyOf(noise)).mediaInfo;
    ASSERT_TRUE(stored);
    // Having times and having an empty list together mean "read, and none found". An entry never
    // indexed has no times at all, and only the first kind spares the next read.
    EXPECT_TRUE(stored->hasKeyFrameTimes());
    EXPECT_TRUE(stored->keyFrameTimes().empty());

    KeyFrameIndexer later(*store);
    EXPECT_EQ(KeyFrameIndexer::NOT_INDEXABLE, later.keyFrameIndex(noise, videoInfo(), 0).state);
    EXPECT_EQ(0, later.readsDone());

    // Sound alone, and a file that is not there, are answered at once.
    MediaInfo::Ptr sound(new MediaInfo());
    // Two different grounds for the quick answer: here there is no video stream, and in the next
    // case the information names one but the file is missing. Neither may cost a read.
    sound->addStream(new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio_0"));
    EXPECT_EQ(KeyFrameIndexer::NOT_INDEXABLE, later.keyFrameIndex(PelloroTest::aacMka(), sound, WAIT_MS).state);
    EXPECT_EQ(KeyFrameIndexer::NOT_INDEXABLE, later.keyFrameIndex(dir.file("gone.mkv"), videoInfo(), WAIT_MS).state);
    EXPECT_EQ(0, later.readsDone());
}

TEST_F(KeyFrameIndexerTest, CallersWaitForTheRunUnderWayUpToTheirTimeOut)
{
    const std::string path = dir.file("film.mkv");
    // The gate takes the place of the reader, so the content does not matter, but a missing file
    // would be turned down before any read.
    std::ofstream(path) << "film";
    Gate gate;
    KeyFrameIndexer indexer(*store, gate.read({0, 4000000000LL}));
    indexer.indexInBackground(path, videoInfo());
    // Only now is a run certainly under way for the next calls to join.
    ASSERT_TRUE(gate.waitForBegun(1));

    const auto before = std::chrono::steady_clock::now();
    const KeyFrameIndexer::Result early = indexer.keyFrameIndex(path, videoInfo(), 300);
    // Only the lower bound is checked, because a busy machine may return later.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_EQ(KeyFrameIndexer::PENDING, early.state);

    KeyFrameIndexer::Result waited;
    // The gate may open before this caller has begun to wait. The result is the same, as it then
    // finds the finished index.
    std::thread caller([&] { waited = indexer.keyFrameIndex(path, videoInfo(), WAIT_MS); });
    gate.open();
    // The join has to come before the result is looked at, because the other thread writes it.
    caller.join();
    EXPECT_EQ(KeyFrameIndexer::INDEXED, waited.state);
    EXPECT_EQ(std::vector<Poco::Int64>({0, 4000000000LL}), waited.times);
    EXPECT_EQ(1u, gate.began().size()) << "the waiting callers joined the run under way";
    EXPECT_EQ(1, indexer.readsDone());
}

TEST_F(KeyFrameIndexerTest, AFileWaitedForGoesBeforeTheQueuedOnes)
{
    std::vector<std::string> paths;
    for (const char* name : {"a.mkv", "b.mkv", "c.mkv", "d.mkv"})
    {
        paths.push_back(dir.file(name));
        std::ofstream(paths.back()) << name;
    }
    Gate gate;
    KeyFrameIndexer indexer(*store, gate.read());
    // Two of the three are taken up by the indexer's two threads and the third is left in the
    // queue.
    for (int i = 0; i < 3; ++i)
        indexer.indexInBackground(paths[i], videoInfo());
    ASSERT_TRUE(gate.waitForBegun(2)); // both threads busy, c queued
    std::thread caller([&] { indexer.keyFrameIndex(paths[3], videoInfo(), WAIT_MS); });
    // Without this wait the permit could be given before the fourth file is asked for, and the
    // free thread would rightly take the queued one.
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return indexer.waitingCallers() == 1; }, 30000));
    // The thread that comes free takes the file waited for.
    gate.openOnce();
    EXPECT_TRUE(gate.waitForBegun(3));
    gate.open();
    caller.join();
    // The caller returns once its own file is done, while the queued file may not have begun; the
    // list is complete only when the indexer is idle.
    ASSERT_TRUE(indexer.waitUntilIdle(WAIT_MS));
    const std::vector<std::string> began = gate.began();
    ASSERT_EQ(4u, began.size());
    // The first two began on two threads in no fixed order, so only the last two places are
    // compared.
    EXPECT_EQ(paths[3], began[2]);
    EXPECT_EQ(paths[2], began[3]);
}

TEST_F(KeyFrameIndexerTest, DestroyingTheIndexerStopsItsRuns)
{
    const std::string path = dir.file("film.mkv");
    std::ofstream(path) << "film";
    Gate gate; // never opened
    KeyFrameIndexer::Result waited;
    // Declared outside the block, because the thread has to outlast the indexer it waits on.
    std::thread caller;
    {
        KeyFrameIndexer indexer(*store, gate.read());
        indexer.indexInBackground(path, videoInfo());
        ASSERT_TRUE(gate.waitForBegun(1));
        caller = std::thread([&] { waited = indexer.keyFrameIndex(path, videoInfo(), WAIT_MS); });
        // The caller must be inside the indexer before the block ends, as the point is what the
        // destructor does to a waiting caller.
        ASSERT_TRUE(PelloroTest::waitUntil([&] { return indexer.waitingCallers() == 1; }, 30000));
    }
    caller.join();
    // An interrupted run has found out nothing about the file, so the answer is PENDING and not
    // NOT_INDEXABLE.
    EXPECT_EQ(KeyFrameIndexer::PENDING, waited.state);
    EXPECT_FALSE(store->loadMediaInfo(keyOf(path)).mediaInfo) << "a stopped run stores nothing";
}

// The service starts the index of what it analyses and answers without waiting for it; the
// next answer for the unchanged file holds the index.
TEST_F(KeyFrameIndexerTest, TheServiceIndexesWhatItAnalysesWithoutWaiting)
{
    const std::string path = dir.file("film.mkv");
    std::ofstream(path) << "film";
    Script script;
    Gate gate;
    // Declared before the service that is given its address, so it is destroyed after it.
    KeyFrameIndexer indexer(*store, gate.read({0, 6000000000LL}));
    MediaInfoCreator::Limits limits;
    limits.firstPass = 200;
    limits.grace = 50;
    limits.thumbnailPass = 200;
    MediaInfoService service(new MediaInfoCreator(dir.file("MediaBlacklist.db"), script.factory(), limits), *store,
                             &indexer);
    const auto file = FileInfoProvider::instance().fileInfoForPath(path, 3);
    const MediaInfo::Ptr analysed = service.getMediaInfo(file, true, false);
    ASSERT_TRUE(analysed);
    // The gate is still shut, so an answer holding times here could not be genuine, and an answer
    // that waited for them would not come.
    EXPECT_FALSE(analysed->hasKeyFrameTimes());
    ASSERT_TRUE(gate.waitForBegun(1)) << "the index runs while its file's analysis has long been answered";

    gate.open();
    ASSERT_TRUE(indexer.waitUntilIdle(WAIT_MS));
    // The same file information is used again. The analysis count of 1 below shows that this
    // answer needed no second analysis.
    const MediaInfo::Ptr again = service.getMediaInfo(file, false, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::vector<Poco::Int64>({0, 6000000000LL}), again->keyFrameTimes());
    EXPECT_EQ(1, script.created());
    EXPECT_EQ(1u, gate.began().size());
}
