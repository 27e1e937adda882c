// The media information creator and service driven by a scripted analyser, so that shared
// analyses, slots, cancels and time limits can be checked without real pipelines.
#include "MediaInfoTestSupport.h"
#include "Server/Transcoding/ImageUtils.h"
#include "support/GstTest.h"
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace MediaInfoTest;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::MediaInfoBlacklist;
using Vantrell::Halvern::Model::MediaInfoCreator;
using Vantrell::Halvern::Transcoding::BufferImage;
using Vantrell::Halvern::Transcoding::Image;
using Vantrell::Halvern::Transcoding::ImageUtils;

namespace {

// Each request writes one of these under outcomeMutex. A test may read it once joinAll has
// returned or isDone has reported true for its index.
struct Outcome
{
    MediaInfo::Ptr info;
    bool cancelled = false;
    bool timedOut = false;
};

class CreatorTest : public ::testing::Test
{
protected:
    // The thumbnail passes scale through a GStreamer bin, as the engine's do after its start.
    CreatorTest() : creator((PelloroTest::ensureGstInit(), newCreator())) {}
    // A failed ASSERT leaves a test early with requests still blocked behind closed gates. Opening
    // all gates first lets those threads finish, and joining them matters because destroying a
    // joinable std::thread ends the process.
    ~CreatorTest() override
    {
        script->releaseAll();
        for (std::thread& t : threads)
            t.join();
    }

    // The caller owns the result. Each creator built here uses the same database file and the same
    // script, so a test can swap in another one and still see what the blacklist recorded and
    // which analyses were counted.
    MediaInfoCreator* newCreator(long firstPass = 30000)
    {
        MediaInfoCreator::Limits limits;
        limits.firstPass = firstPass;
        limits.grace = 50;
        limits.thumbnailPass = 200;
        return new MediaInfoCreator(dir.file("MediaBlacklist.db"), script->factory(), limits);
    }

    // Starts a request on its own thread; its outcome lands in outcomes[index].
    void request(size_t index, const std::string& path)
    {
        // The index and path are copied because the thread outlives this call. The creator is
        // reached through the fixture, so it must not be reset while a request is running.
        threads.emplace_back([this, index, path] {
            bool cancelled = false, timedOut = false;
            MediaInfo::Ptr info = creator->createMediaInfo(path, cancelled, timedOut);
            // The lock is taken only after the blocking call returns, so isDone can be polled
            // while other requests are still waiting.
            std::lock_guard<std::mutex> lock(outcomeMutex);
            outcomes[index].info = info;
            outcomes[index].cancelled = cancelled;
            outcomes[index].timedOut = timedOut;
            // Set in the same locked section as the outcome, so whoever sees true here also sees
            // the complete outcome.
            done[index] = true;
        });
    }

    bool isDone(size_t index)
    {
        std::lock_guard<std::mutex> lock(outcomeMutex);
        return done[index];
    }

    void joinAll()
    {
        for (std::thread& t : threads)
            t.join();
        // Without this the destructor would join the same threads a second time, which throws.
        threads.clear();
    }

    // Members are built in this order, and newCreator reads both dir and script, so these two must
    // stay declared before creator.
    PelloroTest::TempDir dir;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<MediaInfoCreator> creator;
    std::vector<std::thread> threads;
    std::mutex outcomeMutex;
    // The index given to request is not checked against this size, so a test can use 0 to 7.
    Outcome outcomes[8];
    bool done[8] = {};
};

TEST_F(CreatorTest, ConcurrentRequestsForOnePathShareOneAnalysisAndGetDistinctCopies)
{
    script->plan("/media/a.mkv").gated = true;
    request(0, "/media/a.mkv");
    // The first analysis must be open before the second request starts, so that the second meets a
    // running one.
    ASSERT_TRUE(waitFor([&] { return script->openCount("/media/a.mkv") == 1; }));
    request(1, "/media/a.mkv");
    // Both requesters must be counted before the gate opens. Otherwise the first could finish
    // early and the second would start its own analysis, making created() 2 instead of 1.
    ASSERT_TRUE(waitFor([&] { return creator->requestersOf("/media/a.mkv") == 2; }));
    script->release("/media/a.mkv");
    joinAll();

    EXPECT_EQ(script->created(), 1);
    ASSERT_TRUE(outcomes[0].info && outcomes[1].info);
    EXPECT_NE(outcomes[0].info.get(), outcomes[1].info.get());
    EXPECT_EQ(outcomes[0].info->toString(), outcomes[1].info->toString());
    EXPECT_FALSE(outcomes[0].cancelled || outcomes[0].timedOut || outcomes[1].cancelled || outcomes[1].timedOut);

    // After the last requester left, a new request analyses again.
    bool cancelled = false, timedOut = false;
    // This call runs on the test's own thread, so a gate left closed would have nobody to open it.
    script->plan("/media/a.mkv").gated = false;
    EXPECT_TRUE(creator->createMediaInfo("/media/a.mkv", cancelled, timedOut));
    EXPECT_EQ(script->created(), 2);
}

TEST_F(CreatorTest, FourthPathWaitsForAFreeSlotAndCancellingItWakesItsRequester)
{
    const char* paths[4] = {"/m/1.mkv", "/m/2.mkv", "/m/3.mkv", "/m/4.mkv"};
    for (const char* path : paths)
        script->plan(path).gated = true;
    for (size_t i = 0; i < 3; ++i)
        request(i, paths[i]);
    // All three slots must be taken before the fourth request starts; otherwise it could get a
    // slot itself and a different path would be the one waiting.
    ASSERT_TRUE(waitFor([&] { return script->created() == 3; }));
    request(3, paths[3]);
    ASSERT_TRUE(waitFor([&] { return creator->isWaitingForSlot(paths[3]); }));
    EXPECT_EQ(script->created(), 3);

    script->release(paths[0]);
    ASSERT_TRUE(waitFor([&] { return script->created() == 4; }));
    EXPECT_FALSE(creator->isWaitingForSlot(paths[3]));

    // A pending task is cancelled by one request, and its waiter returns without an analysis.
    request(4, "/m/5.mkv");
    // Paths 2, 3 and 4 are still gated and hold the three slots, so this path has to wait even
    // though its own plan has no gate.
    ASSERT_TRUE(waitFor([&] { return creator->isWaitingForSlot("/m/5.mkv"); }));
    creator->cancelCreateMediaInfo("/m/5.mkv");
    ASSERT_TRUE(waitFor([&] { return isDone(4); }));
    EXPECT_TRUE(outcomes[4].cancelled);
    EXPECT_FALSE(outcomes[4].info);
    // The count is still the four from before, which shows that the cancelled path never reached
    // an analyser.
    EXPECT_EQ(script->created(), 4);

    script->releaseAll();
    joinAll();
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(outcomes[i].info) << paths[i];
}

TEST_F(CreatorTest, RunningTaskWithTwoRequestersTakesTwoCancels)
{
    script->plan("/m/a.mkv").gated = true;
    request(0, "/m/a.mkv");
    ASSERT_TRUE(waitFor([&] { return script->openCount("/m/a.mkv") == 1; }));
    request(1, "/m/a.mkv");
    ASSERT_TRUE(waitFor([&] { return creator->requestersOf("/m/a.mkv") == 2; }));

    creator->cancelCreateMediaInfo("/m/a.mkv");
    // One cancel withdraws one of the two requesters, but neither call returns yet and the
    // analyser is left running. Only the second cancel brings the count to zero and ends both.
    EXPECT_FALSE(isDone(0) || isDone(1));
    EXPECT_EQ(script->cancelledCount(), 0);
    creator->cancelCreateMediaInfo("/m/a.mkv");
    joinAll();
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(outcomes[i].cancelled);
        EXPECT_FALSE(outcomes[i].timedOut);
        EXPECT_FALSE(outcomes[i].info);
    }
}

TEST_F(CreatorTest, CancelAllEndsPendingAndRunningTasks)
{
    const char* paths[4] = {"/m/1.mkv", "/m/2.mkv", "/m/3.mkv", "/m/4.mkv"};
    for (const char* path : paths)
        script->plan(path).gated = true;
    for (size_t i = 0; i < 3; ++i)
        request(i, paths[i]);
    ASSERT_TRUE(waitFor([&] { return script->created() == 3; }));
    request(3, paths[3]);
    // This joins the running analysis of the first path, so it needs no slot. With the fourth path
    // pending, cancelAll then meets a shared task, two single ones and a waiting one.
    request(4, paths[0]);
    ASSERT_TRUE(waitFor([&] { return creator->isWaitingForSlot(paths[3]) && creator->requestersOf(paths[0]) == 2; }));
    // No gate is ever opened in this test, so the five threads can only return because of this
    // call.
    creator->cancelAll();
    joinAll();
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_TRUE(outcomes[i].cancelled) << i;
        EXPECT_FALSE(outcomes[i].info) << i;
    }
    EXPECT_EQ(script->created(), 3);
}

// The outcomes of a first pass, by what it delivers.
TEST_F(CreatorTest, FirstPassOutcomes)
{
    struct Case
    {
        const char* name;
        double duration; // < 0: no "Duration"
        int imageWidth;
        bool missingPlugin;
        const char* infoError;
        const char* analyserError;
        bool never;
        bool expectInfo;
        bool expectTimedOut;
        const char* expectError;
        bool audioOnly = false;
    };
    // A picture that never comes holds the pass until its time limit, unless a missing plug-in or
    // a parsing error explains the gap; then the information is returned without a snapshot. An
    // analyser error gives neither information nor a timeout.
    const Case cases[] = {
        {"whole", 10.0, 160, false, "", "", false, true, false, ""},
        {"no length", -1.0, 160, false, "", "", false, true, false, "Could not determine file length."},
        {"no image", 10.0, 0, false, "", "", false, false, true, ""},
        {"no image, missing plug-in", 10.0, 0, true, "", "", false, true, false, ""},
        {"parsing error", 10.0, 0, false, "Bad header.", "", false, true, false, "Bad header."},
        {"analyser error", 10.0, 160, false, "", "Internal data stream error.", false, false, false, ""},
        {"never answers", 10.0, 160, false, "", "", true, false, true, ""},
        // Sound alone has no picture to wait for, and no thumbnail pass however long it lasts.
        {"sound alone", 200.0, 0, false, "", "", false, true, false, "", true},
        {"sound alone, no length", -1.0, 0, false, "", "", false, true, false, "Could not determine file length.", true},
    };
    // The short first pass keeps the rows that run into the limit quick. The new creator is built
    // before the old one is destroyed, so for a moment both exist.
    creator.reset(newCreator(200));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/m/") + c.name + ".mkv";
        Plan& plan = script->plan(path);
        plan.duration = c.duration;
        plan.imageWidth = c.imageWidth;
        plan.missingPlugin = c.missingPlugin;
        plan.infoError = c.infoError;
        plan.analyserError = c.analyserError;
        plan.never = c.never;
        plan.audioOnly = c.audioOnly;
        // Starting from true proves that the call itself writes false.
        bool cancelled = true, timedOut = false;
        MediaInfo::Ptr info = creator->createMediaInfo(path, cancelled, timedOut);
        EXPECT_EQ(bool(info), c.expectInfo);
        EXPECT_EQ(timedOut, c.expectTimedOut);
        EXPECT_FALSE(cancelled);
        if (info)
        {
            if (*c.expectError)
                EXPECT_EQ(info->errors, Vantrell::Foundation::Set<String>({c.expectError}));
            else
                EXPECT_TRUE(info->errors.empty());
            EXPECT_EQ(info->hasProperty(MediaInfo::PROP_SNAPSHOT), c.imageWidth > 0);
        }
        if (c.audioOnly)
        {
            // One offset means one pass. A length of 200 is well above the point where a file with
            // a picture gets a second pass.
            EXPECT_EQ(1u, script->offsets(path).size());
        }
    }
    // Every analysis left the blacklist.
    AutoPtr<MediaInfoBlacklist> blacklist(new MediaInfoBlacklist(dir.file("MediaBlacklist.db")));
    EXPECT_EQ(PelloroTest::runCommand("sqlite3 " + PelloroTest::shellQuote(dir.file("MediaBlacklist.db")) +
                                      " 'select count(*) from currently_analyzed'").output,
              "0\n");
}

TEST_F(CreatorTest, LongFilesGetAThumbnailPassAtTheirMiddleButNoLaterThan180Seconds)
{
    struct Case
    {
        double duration;
        std::vector<double> offsets;
    };
    // A length of exactly 30 gets one pass. For 30.5 the half is 15.25 and the expected offset is
    // the whole second 15; for 400 the half is 200, which is held to 180.
    const Case cases[] = {{30.0, {0.0}}, {30.5, {0.0, 15.0}}, {400.0, {0.0, 180.0}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.duration);
        std::string path = "/m/" + std::to_string(c.duration) + ".mkv";
        script->plan(path).duration = c.duration;
        bool cancelled = false, timedOut = false;
        ASSERT_TRUE(creator->createMediaInfo(path, cancelled, timedOut));
        EXPECT_EQ(script->offsets(path), c.offsets);
    }
}

TEST_F(CreatorTest, SnapshotIsAJpegOfTheThumbnailPassAtMost1920Wide)
{
    PelloroTest::ensureGstInit(); // scaling runs through a GStreamer bin
    Plan& plan = script->plan("/m/long.mkv");
    plan.duration = 400.0;
    plan.imageWidth = 2400;
    plan.secondPassColour[0] = 0; // red in BGRx
    plan.secondPassColour[1] = 0;
    plan.secondPassColour[2] = 255;
    bool cancelled = false, timedOut = false;
    MediaInfo::Ptr info = creator->createMediaInfo("/m/long.mkv", cancelled, timedOut);
    ASSERT_TRUE(info);
    const auto& snapshot = info->property(MediaInfo::PROP_SNAPSHOT, Vantrell::Halvern::Model::Value::emptyValue());
    EXPECT_EQ(snapshot.mimeType(), "image/jpeg");
    // The snapshot is passed only as the fallback value, so a missing hash property shows up as a
    // mismatch.
    EXPECT_EQ(info->property(MediaInfo::PROP_SNAPSHOT_HASH, snapshot).string(), snapshot.buffer().SHA1());
    BufferImage decoded = ImageUtils::loadJPG(snapshot.buffer(), Image::BGRx);
    EXPECT_EQ(decoded.width(), 1920);
    ASSERT_GT(decoded.height(), 0);
    // Picks the middle row and column 960 of 1920, at 4 bytes per pixel. Rows are stepped by
    // stride because they may be padded beyond the width.
    const unsigned char* pixel = decoded.data() + (decoded.height() / 2) * decoded.stride() + 4 * 960;
    // JPEG is lossy, so the red is checked within a margin and not for exact values of 0, 0 and
    // 255.
    EXPECT_LT(pixel[0], 30);
    EXPECT_LT(pixel[1], 30);
    EXPECT_GT(pixel[2], 220);

    // A thumbnail pass without an image keeps the first pass's picture.
    Plan& second = script->plan("/m/long2.mkv");
    second.duration = 400.0;
    second.secondPassImage = false;
    info = creator->createMediaInfo("/m/long2.mkv", cancelled, timedOut);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->hasProperty(MediaInfo::PROP_SNAPSHOT));
    EXPECT_EQ(script->offsets("/m/long2.mkv"), std::vector<double>({0.0, 180.0}));
}

TEST_F(CreatorTest, FileThatCrashedTheProcessTwiceIsAnsweredAtOnceUntilTheBlacklistIsCleared)
{
    // The creator goes before the forks so that no child inherits it together with its blacklist.
    creator.reset();
    const std::string path = "/m/crash.mkv";
    for (int i = 0; i < 2; ++i)
    {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            AutoPtr<MediaInfoBlacklist> blacklist(new MediaInfoBlacklist(dir.file("MediaBlacklist.db")));
            blacklist->startAnalyze(path);
            // SIGKILL cannot be caught and runs no destructors, so the started analysis stays
            // recorded as it would after a real crash.
            kill(getpid(), SIGKILL);
            _exit(0);
        }
        int status = 0;
        // Waiting here makes the two crashes follow one another, and the signal check confirms
        // that the child was killed and did not exit normally.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    creator.reset(newCreator());
    EXPECT_EQ(PelloroTest::runCommand("sqlite3 " + PelloroTest::shellQuote(dir.file("MediaBlacklist.db")) +
                                      " 'select path, level from blacklist'").output,
              path + "|2\n");
    bool cancelled = true, timedOut = false;
    MediaInfo::Ptr info = creator->createMediaInfo(path, cancelled, timedOut);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->transient);
    EXPECT_EQ(info->errors, Vantrell::Foundation::Set<String>({"File has caused server crash."}));
    EXPECT_FALSE(cancelled);
    // No analyser was made, so the answer came from the blacklist alone. Once the database is
    // deleted, the same path is analysed normally.
    EXPECT_EQ(script->created(), 0);

    creator->blacklist().deleteDatabase();
    info = creator->createMediaInfo(path, cancelled, timedOut);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->transient);
    EXPECT_EQ(script->created(), 1);
}

TEST(NetworkShareTest, SharesAreTwoBackslashesVolumesAndNetworkFileSystems)
{
    struct Case
    {
        const char* path;
        bool share;
    };
    // In the source each backslash is doubled, so the first path begins with two. Under /Volumes
    // the case of letters does not matter, and the volume named Macintosh HD counts as local.
    const Case paths[] = {{"\\\\server\\share\\a.mkv", true}, {"/Volumes/NAS/a.mkv", true},
                          {"/VOLUMES/nas/a.mkv", true},         {"/Volumes/Macintosh HD/a.mkv", false},
                          {"/volumes/MACINTOSH hd/a.mkv", false}, {"/tmp", false},
                          {"/", false}};
    for (const Case& c : paths)
        EXPECT_EQ(MediaInfoCreator::isOnNetworkShare(c.path), c.share) << c.path;

    const unsigned long shares[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x65735546, 0x01021997, 0x00C36400, 0x5346414F};
    for (unsigned long type : shares)
        EXPECT_TRUE(MediaInfoCreator::isNetworkFileSystemType(long(type))) << std::hex << type;
    const unsigned long local[] = {0xEF53 /* ext4 */, 0x01021994 /* tmpfs */, 0x9123683E /* btrfs */, 0x58465342 /* xfs */};
    for (unsigned long type : local)
        EXPECT_FALSE(MediaInfoCreator::isNetworkFileSystemType(long(type))) << std::hex << type;
}

} // namespace
