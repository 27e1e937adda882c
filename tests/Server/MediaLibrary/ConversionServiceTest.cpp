// The conversion service converting real files made with ffmpeg: admission, the queue and its
// control, the published state, and the whole road from a JSON call over TLS (curl) to an MP4
// that ffprobe reads and the direct item stream serves.
#include "ConversionTestSupport.h"

#include "../Core/DirectTestSupport.h"

#include "Server/Core/ConversionService.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/ItemMap.h"
#include "Server/Core/ItemRequestHandlerFactory.h"
#include "Server/Core/JsonRequestHandlerFactory.h"
#include "Server/Core/ManagerState.h"
#include "Server/MediaLibrary/ConversionHistory.h"
#include "Server/MediaLibrary/ConversionServiceImpl.h"
#include "Server/MediaLibrary/ConversionServiceJsonHandler.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "support/Command.h"
#include "support/ResourceHashRecipe.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gst/gst.h>
#include <json/reader.h>

#include <iostream>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::List;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::ConversionHistory;
using Vantrell::Halvern::Model::ConversionService;
using Vantrell::Halvern::Model::ConversionServiceImpl;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::ManagerState;
using Vantrell::Halvern::Model::MediaInfo;
using namespace ConversionTest;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::waitUntil;

namespace {

const char* const SOURCES = "Sources";
// The share that receives the outputs: accepted requests are expected to answer with
// fileItemId(CONVERTED, name).
const char* const CONVERTED = "ConvertedFilesShare";
const int JOB_TIMEOUT_MS = 120000;
const int STATE_TIMEOUT_MS = 30000; // the worker's next pass, on a busy machine

// One loader for the whole program. The suites register this same object, and SetUp() points its
// shares at the folders of the test at hand, so tests within one process cannot run side by side.
AutoPtr<ShareFolderLoader> loader()
{
    static AutoPtr<ShareFolderLoader> instance(new ShareFolderLoader);
    return instance;
}

Json::Value published(const char* key)
{
    return ManagerState::instance().value(key);
}

std::vector<std::string> queueNames(const Json::Value& queue)
{
    std::vector<std::string> names;
    for (const Json::Value& item : queue)
        names.push_back(item["targetFileName"].asString());
    return names;
}

std::string ffprobe(const std::string& arguments, const std::string& path)
{
    return runCommand("ffprobe -v error " + arguments + " " + shellQuote(path)).output;
}

// Gives each test two empty share folders and a new service in the global ConversionService.
// source() puts a file into one share, request() describes its conversion, submit() hands it in,
// and holdWithBlocker() keeps the worker occupied so that the queue can be studied at rest.
class ConversionServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ensureEngine();
        ItemLoader::registerLoader(loader());
    }

    void SetUp() override
    {
        if (!PelloroTest::haveTool("ffprobe"))
            GTEST_SKIP() << "ffprobe is not installed";
        loader()->setShareFolder(SOURCES, sources.path());
        loader()->setShareFolder(CONVERTED, converted.path());
        // The raw pointer stays for updateManagerState(), which is called on the implementation
        // itself; install() takes the ownership, so nothing here deletes it.
        service = new ConversionServiceImpl;
        ConversionService::instance().install(std::unique_ptr<ConversionService::Implementation>(service));
        // request() uses these two names whatever the source is. A file from another fixture
        // therefore needs the same stream names, as holdWithBlocker(true) relies on for
        // subtitledMovie().
        videoStream = streamName(shortMovie(), MediaInfo::Stream::Video);
        audioStream = streamName(shortMovie(), MediaInfo::Stream::Audio);
    }

    // Runs before the members are destroyed, so the service is shut down while its folders still
    // exist.
    void TearDown() override { ConversionService::instance().shutDown(); }

    // A copy of the fixture below the sources share; its id.
    ItemId source(const std::string& name, const std::string& fixture = std::string())
    {
        // Tests call this twice with one name to build the same id again; without
        // overwrite_existing the second copy would throw.
        std::filesystem::copy_file(fixture.empty() ? shortMovie() : fixture, sources.file(name),
                                   std::filesystem::copy_options::overwrite_existing);
        return fileItemId(SOURCES, name);
    }

    // Leaves the choice of source as the sole difference, so two requests for one item are equal
    // and two for different items are not.
    ConversionService::InitRequest request(const ItemId& itemId)
    {
        ConversionService::InitRequest request;
        request.itemId = itemId;
        request.userId = "owner";
        request.clientId = "client";
        request.keepVideo = true;
        request.audioProfile = "128";
        request.videoStreamName = videoStream;
        request.audioStreamName = audioStream;
        return request;
    }

    ConversionService::InitResponse submit(const ConversionService::InitRequest& request)
    {
        return ConversionService::instance().initConversion(request);
    }

    // A conversion held paused as the current item, so that later requests wait. With
    // running, its job has started (its file exists) before the pause.
    ItemId holdWithBlocker(bool running = false)
    {
        // The running form takes subtitledMovie(), about 30 seconds of media, to leave time for a
        // pause before the job is done.
        const ConversionService::InitResponse blocker =
            submit(request(source("Blocker.mkv", running ? subtitledMovie() : std::string())));
        EXPECT_EQ(blocker.errorMessage, "");
        if (running)
        {
            const std::string output = converted.file(blocker.targetFileName.str());
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Looks once a millisecond because the pause should follow the first sight of the file
            // closely. Running out of time is not reported here; the tests that pass true check
            // for the file themselves.
            while (!std::filesystem::exists(output) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ConversionService::instance().pause();
        // Pausing does not keep the worker from taking an item, just from starting it, so the
        // blocker still becomes the current item and the queue behind it stays put.
        EXPECT_TRUE(waitUntil([&] { return ConversionService::instance().isBeingConverted(blocker.targetItemId); },
                              STATE_TIMEOUT_MS));
        EXPECT_TRUE(ConversionService::instance().conversionState().paused);
        return blocker.targetItemId;
    }

    bool waitUntilIdle(int timeoutMs = JOB_TIMEOUT_MS)
    {
        return waitUntil(
            [] {
                // Both conditions are read from one snapshot. An item on its way from the queue to
                // the current place could slip between two separate reads and look like an idle
                // service.
                const ConversionService::ConversionState state = ConversionService::instance().conversionState();
                return state.currentItem.isEmpty() && state.queue.empty();
            },
            timeoutMs);
    }

    PelloroTest::TempDir sources;
    PelloroTest::TempDir converted;
    ConversionServiceImpl* service = nullptr; // owned by ConversionService
    std::string videoStream;
    std::string audioStream;
};

} // namespace

TEST_F(ConversionServiceTest, AdmissionAnswersEachRequestAsItsFilesAllow)
{
    // The directory is named like a movie, so its refusal cannot come from the extension.
    std::filesystem::create_directory(sources.file("Folder.mkv"));
    std::ofstream(sources.file("Text.mkv")) << "not a movie at all\n";
    // Takes x.mp4 and x 2.mp4 to x 99.mp4, which leaves x.avi no name to try.
    for (int n = 1; n <= 99; ++n)
        std::ofstream(converted.file(n == 1 ? "x.mp4" : "x " + std::to_string(n) + ".mp4")) << "taken";
    std::ofstream(converted.file("Movie.mp4")) << "taken";

    struct Case
    {
        const char* what;
        ItemId itemId;
        std::string userId;
        std::string streams; // "": the fixture's, "none": names of no stream
        std::string error;   // "?": some refusal
        std::string name;
    };
    // The naming rule, traced: a.b.avi loses its last extension and becomes a.b.mp4; Movie.mkv
    // would be Movie.mp4, which exists, so the number 2 is added. source() runs while the list is
    // built, so the files are there before the first request.
    const std::vector<Case> cases = {
        {"a directory", fileItemId(SOURCES, "Folder.mkv"), "owner", "", "Can not convert a directory.", ""},
        {"a text file named .mkv", fileItemId(SOURCES, "Text.mkv"), "owner", "", "?", ""},
        {"no free name", source("x.avi"), "owner", "", "Couldn't create file name for converted files.", ""},
        {"only the last extension goes", source("a.b.avi"), "owner", "", "", "a.b.mp4"},
        {"an existing output is skipped", source("Movie.mkv"), "owner", "", "", "Movie 2.mp4"},
        {"an item the loader refuses", source("Secret.mkv"), "stranger", "", "Invalid item.", ""},
        {"an item of no share", fileItemId("Elsewhere", "Movie.mkv"), "owner", "", "Invalid item.", ""},
        {"streams that name nothing", source("Empty.mkv"), "owner", "none", "No stream to convert.", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ConversionService::InitRequest r = request(c.itemId);
        r.userId = c.userId;
        if (c.streams == "none")
            r.videoStreamName = r.audioStreamName = "nothing_7";
        const ConversionService::InitResponse answer = submit(r);
        if (c.error == "?")
            EXPECT_NE(answer.errorMessage, "");
        else
            EXPECT_EQ(answer.errorMessage, c.error);
        // An answer is all or nothing: with a name it also has an id and a version above 0, and
        // without one the id is empty and the version 0.
        EXPECT_EQ(answer.targetFileName, c.name);
        EXPECT_EQ(answer.targetItemId.isEmpty(), c.name.empty());
        if (!c.name.empty())
        {
            EXPECT_TRUE(answer.targetItemId == fileItemId(CONVERTED, c.name));
        }
        EXPECT_EQ(answer.managerStateVersion > 0, !c.name.empty());
    }
    // The write probe leaves no empty file behind for a refused request.
    EXPECT_GT(std::filesystem::file_size(converted.file("x.mp4")), 0u);
}

TEST_F(ConversionServiceTest, EqualRequestsShareATargetAndWaitingNamesAreSkipped)
{
    const ItemId blocker = holdWithBlocker();
    // isBeingConverted() goes by the output's id. The source's id is a different one and gives
    // false, even while its conversion is current.
    EXPECT_FALSE(ConversionService::instance().isBeingConverted(source("Blocker.mkv")));
    EXPECT_TRUE(ConversionService::instance().isBeingConverted(blocker));

    const ConversionService::InitResponse first = submit(request(source("Clip.mkv")));
    EXPECT_EQ(first.targetFileName, "Clip.mp4");
    // Above 0 for a request that joined the queue. An answer that points to a conversion already
    // known has version 0, as the checks below show.
    EXPECT_GT(first.managerStateVersion, 0u);
    EXPECT_TRUE(ConversionService::instance().isInConversionQueue(first.targetItemId));
    // The name is reserved by the queue alone; nothing is written until the job starts.
    EXPECT_FALSE(std::filesystem::exists(converted.file("Clip.mp4")));

    // Another client, user, device and address: the same request.
    ConversionService::InitRequest again = request(source("Clip.mkv"));
    again.clientId = "other";
    again.userId = "someone";
    again.deviceName = "Tablet";
    again.clientAddress = "192.0.2.9";
    const ConversionService::InitResponse second = submit(again);
    EXPECT_TRUE(second.targetItemId == first.targetItemId);
    EXPECT_EQ(second.targetFileName, "Clip.mp4");
    EXPECT_EQ(second.managerStateVersion, 0u);

    // Equal to the held current item.
    const ConversionService::InitResponse current = submit(request(fileItemId(SOURCES, "Blocker.mkv")));
    EXPECT_TRUE(current.targetItemId == blocker);
    EXPECT_EQ(current.managerStateVersion, 0u);

    // Clip.mp4 does not exist yet but is taken by the waiting item.
    const ConversionService::InitResponse otherSource = submit(request(source("Clip.avi")));
    EXPECT_EQ(otherSource.targetFileName, "Clip 2.mp4");
    EXPECT_EQ(ConversionService::instance().conversionState().queue.size(), 2u);
}

// The cases build on each other: a round starts from the order the one before left. The items
// named in the list share out the places they already hold, in list order, and the others do not
// move.
TEST_F(ConversionServiceTest, ReorderPlacesTheNamedItemsInListOrderAmongTheirPlaces)
{
    holdWithBlocker();
    std::vector<ItemId> targets;
    for (const char* name : {"A.mkv", "B.mkv", "C.mkv"})
        targets.push_back(submit(request(source(name))).targetItemId);
    // Read without waiting, so the queue has to be published by the time initConversion() returns.
    ASSERT_EQ(queueNames(published("ConversionState.queue")), (std::vector<std::string>{"A.mp4", "B.mp4", "C.mp4"}));

    struct Case
    {
        std::vector<int> order; // indexes into targets; -1 an id no item has
        std::vector<std::string> expected;
    };
    // Indexes mean A = 0, B = 1, C = 2 whatever the current order. {2, 0} on A B C puts C and A
    // into the first and last places, with B staying in the middle. {0, 0, 2} on C B A puts A and
    // C there and restores A B C.
    const Case cases[] = {
        {{2, 0}, {"C.mp4", "B.mp4", "A.mp4"}},
        {{}, {"C.mp4", "B.mp4", "A.mp4"}},
        {{-1, 1}, {"C.mp4", "B.mp4", "A.mp4"}},
        // A repeated id counts once: every item stays exactly once.
        {{0, 0, 2}, {"A.mp4", "B.mp4", "C.mp4"}},
    };
    for (const Case& c : cases)
    {
        List<ItemId> ids;
        for (int index : c.order)
            ids->push_back(index < 0 ? fileItemId(CONVERTED, "nothing.mp4") : targets[index]);
        // Taken before the call: a list that changes nothing leaves the names as they are, so the
        // version alone shows that the worker has dealt with it.
        const Poco::Int64 before = ManagerState::instance().version();
        ConversionService::instance().reorder(ids);
        // Even a list that changes nothing republishes.
        ASSERT_TRUE(waitUntil([&] { return ManagerState::instance().version() > before; }, STATE_TIMEOUT_MS));
        EXPECT_TRUE(waitUntil([&] { return queueNames(published("ConversionState.queue")) == c.expected; },
                              STATE_TIMEOUT_MS))
            << published("ConversionState.queue").toStyledString();
        // The queue is published twice, under a key of its own and inside the full state; both
        // must show the same order.
        EXPECT_EQ(queueNames(published("ConversionState")["queue"]), c.expected);
    }
}

TEST_F(ConversionServiceTest, PauseHoldsTheFileAndStopWithoutKeepDeletesIt)
{
    const ItemId blocker = holdWithBlocker(true);
    const std::string output = converted.file("Blocker.mp4");
    // The held job's file stays as it is.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(output); }, JOB_TIMEOUT_MS));
    // Two readings of bytesWritten two seconds apart must be equal, which a job that went on
    // writing would break. The published state is held to the same number.
    const Poco::UInt64 bytes = ConversionService::instance().conversionState().bytesWritten;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the length of the hold under test
    EXPECT_EQ(ConversionService::instance().conversionState().bytesWritten, bytes);
    EXPECT_EQ(published("ConversionState.state")["bytesWritten"].asUInt64(), bytes);

    const ConversionService::InitResponse next = submit(request(source("Next.mkv")));
    // keep is false, so the output has to go. The current item changes at once, but the file may
    // be removed later, so its disappearance is waited for.
    ConversionService::instance().stopConversion(blocker, false);
    // The stopped job is gone at once; the next item is taken but, paused, not started.
    EXPECT_FALSE(ConversionService::instance().isBeingConverted(blocker));
    EXPECT_TRUE(waitUntil([&] { return ConversionService::instance().isBeingConverted(next.targetItemId); },
                          STATE_TIMEOUT_MS));
    EXPECT_TRUE(ConversionService::instance().conversionState().paused);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(output); }, JOB_TIMEOUT_MS));

    // Stopping the last item clears the pause.
    ConversionService::instance().stopConversion(next.targetItemId, false);
    EXPECT_TRUE(waitUntilIdle(STATE_TIMEOUT_MS));
    EXPECT_FALSE(ConversionService::instance().conversionState().paused);
    EXPECT_FALSE(std::filesystem::exists(converted.file("Next.mp4")));
}

TEST_F(ConversionServiceTest, StopWithKeepLeavesAReadableFileThatIsNotFinished)
{
    const ItemId blocker = holdWithBlocker(true);
    const std::string output = converted.file("Blocker.mp4");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(output); }, JOB_TIMEOUT_MS));
    ConversionService::instance().stopConversion(blocker, true);
    ASSERT_TRUE(waitUntilIdle());
    const ConversionService::ConversionState state = ConversionService::instance().conversionState();
    EXPECT_TRUE(state.finished.empty());
    EXPECT_FALSE(state.paused);
    ASSERT_TRUE(std::filesystem::exists(output));
    // ffprobe can name the h264 stream if the MP4 was closed properly, since its index must be
    // complete; a file merely cut off would give no codec name.
    EXPECT_NE(ffprobe("-show_entries stream=codec_name -of csv=p=0", output).find("h264"), std::string::npos);
}

TEST_F(ConversionServiceTest, AJobThatCannotRunFailsAndTheNextOneIsConverted)
{
    const ItemId blocker = holdWithBlocker();
    const ConversionService::InitResponse broken = submit(request(source("Broken.mkv")));
    const ConversionService::InitResponse good = submit(request(source("Good.mkv")));
    ConversionService::instance().stopConversion(blocker, false);
    // The order matters: stopping the blocker makes Broken.mkv current while the pause still
    // holds, so the file can be replaced after admission but before its job starts. Resuming
    // earlier would race with that.
    ASSERT_TRUE(waitUntil([&] { return ConversionService::instance().isBeingConverted(broken.targetItemId); },
                          STATE_TIMEOUT_MS));
    // Spoiled after admission: its job cannot be built or fails.
    std::ofstream(sources.file("Broken.mkv"), std::ios::trunc) << "no longer a movie\n";
    ConversionService::instance().resume();
    ASSERT_TRUE(waitUntilIdle());

    // A failed job leaves no output behind, and it does not hold up the queue.
    EXPECT_FALSE(std::filesystem::exists(converted.file("Broken.mp4")));
    EXPECT_NE(ffprobe("-show_entries stream=codec_name -of csv=p=0", converted.file("Good.mp4")).find("h264"),
              std::string::npos);
    EXPECT_TRUE(ConversionService::instance().getOriginalItemInfo(good.targetItemId).itemId ==
                fileItemId(SOURCES, "Good.mkv"));
    // The worker lives on: another request is converted.
    const ConversionService::InitResponse again = submit(request(source("Again.mkv")));
    EXPECT_EQ(again.errorMessage, "");
    EXPECT_TRUE(waitUntilIdle());
    EXPECT_TRUE(std::filesystem::exists(converted.file("Again.mp4")));
}

TEST_F(ConversionServiceTest, TheLastFinishedJobClearsTheFinishedListInTheSamePass)
{
    // Every publication of the finished list, as a reader of the published state sees them.
    std::atomic<bool> watching(true);
    // Filled by the reader thread and read here after join(), so it needs no lock.
    std::vector<Json::Value> finishedLists;
    std::thread reader([&] {
        ManagerState::Reader state;
        state.local = true;
        while (watching)
        {
            const Json::Value update = ManagerState::instance().nextUpdate(state, 50);
            if (update.isMember("ConversionState.finished"))
                finishedLists.push_back(update["ConversionState.finished"]);
        }
    });
    const ConversionService::InitResponse first = submit(request(source("One.mkv")));
    const ConversionService::InitResponse last = submit(request(source("Two.mkv")));
    // The result is kept and asserted after join(): an ASSERT that returned with the thread still
    // joinable would end the program in the destructor of std::thread.
    const bool idle = waitUntilIdle();
    watching = false;
    reader.join();
    ASSERT_TRUE(idle);

    EXPECT_TRUE(ConversionService::instance().conversionState().finished.empty());
    EXPECT_TRUE(published("ConversionState.finished").empty());
    EXPECT_TRUE(published("ConversionState")["currentItem"].isNull());
    // One.mp4 may be listed while Two.mkv is converted. Two.mp4 comes last, and its completion
    // empties the list before the list is published, so the reader must not have seen it there.
    for (const Json::Value& list : finishedLists)
        for (const Json::Value& item : list)
            EXPECT_NE(item["targetFileName"].asString(), "Two.mp4") << list.toStyledString();
    // Both files were made and are kept.
    EXPECT_GT(std::filesystem::file_size(converted.file("One.mp4")), 0u);
    EXPECT_GT(std::filesystem::file_size(converted.file("Two.mp4")), 0u);
    // The finished list forgets, the history does not: the source of an output can still be looked
    // up. An unknown output answers with an empty id.
    EXPECT_EQ(ConversionService::instance().getOriginalItemInfo(last.targetItemId).itemId.serialize(),
              fileItemId(SOURCES, "Two.mkv").serialize());
    EXPECT_TRUE(ConversionService::instance().getOriginalItemInfo(fileItemId(CONVERTED, "Three.mp4")).itemId.isEmpty());
    EXPECT_FALSE(first.targetItemId.isEmpty());
}

TEST_F(ConversionServiceTest, IdleStateAndTagsArePublished)
{
    // "ConversionState" is the last of the four keys a publication writes.
    ASSERT_TRUE(waitUntil([] { return !published("ConversionState").isNull(); }, STATE_TIMEOUT_MS));
    const Json::Value state = published("ConversionState");
    EXPECT_FALSE(state["paused"].asBool());
    EXPECT_EQ(state["progress"].asDouble(), 0.0);
    EXPECT_EQ(state["secondsRemaining"].asInt(), -1);
    EXPECT_EQ(state["bytesWritten"].asUInt64(), 0u);
    EXPECT_TRUE(state["currentItem"].isNull());
    EXPECT_TRUE(state["queue"].isArray() && state["queue"].empty());
    EXPECT_TRUE(state["finished"].isArray() && state["finished"].empty());
    EXPECT_EQ(state["conversionFolderId"].asString(), fileItemId(CONVERTED, "").serialize().str());
    EXPECT_FALSE(state.isMember("tag"));
    EXPECT_FALSE(published("ConversionState.state").isMember("queue"));

    // One publication writes the four keys; only a tagged one has a tag, each its own.
    const Poco::Int64 before = ManagerState::instance().version();
    const Poco::UInt64 version = service->updateManagerState(true);
    // Each written key raises the version by one, and the returned version is the one after the
    // last: 4 keys, so before + 4.
    EXPECT_EQ(static_cast<Poco::Int64>(version), before + 4);
    const std::string tag = published("ConversionState.state")["tag"].asString();
    EXPECT_EQ(tag.size(), 36u);
    service->updateManagerState(true);
    EXPECT_NE(published("ConversionState")["tag"].asString(), tag);
    service->updateManagerState(false);
    EXPECT_FALSE(published("ConversionState").isMember("tag"));

    // Pausing an idle service changes nothing but republishes.
    const Poco::Int64 beforePause = ManagerState::instance().version();
    ConversionService::instance().pause();
    // Waiting for + 4 makes sure the whole publication is through before its last key is read.
    EXPECT_TRUE(waitUntil([&] { return ManagerState::instance().version() >= beforePause + 4; }, STATE_TIMEOUT_MS));
    EXPECT_FALSE(ConversionService::instance().conversionState().paused);
    EXPECT_FALSE(published("ConversionState")["paused"].asBool());
}

TEST(ConversionState, RemainingTimeAndJsonForms)
{
    struct Case
    {
        float progress;
        // In seconds for easy reading; the call multiplies by 1000000 because the function takes
        // microseconds.
        Poco::Int64 elapsedSeconds;
        int expected;
    };
    // The rest is elapsed / progress - elapsed: 0.5 after 60 s gives 120 - 60 = 60, and 0.25 after
    // 10 s gives 40 - 10 = 30. At 0 and 0.009 there is too little to go by, so the answer is -1.
    // At 1.2 the formula would give -10, which is held at 0.
    for (const Case& c : {Case{0.0f, 60, -1}, Case{0.009f, 60, -1}, Case{0.5f, 60, 60}, Case{0.25f, 10, 30},
                          Case{1.0f, 60, 0}, Case{1.2f, 60, 0}})
        EXPECT_EQ(ConversionServiceImpl::secondsRemaining(c.progress, c.elapsedSeconds * 1000000), c.expected)
            << c.progress;

    ConversionService::ConversionItem item;
    // An item that was never filled in becomes JSON null, which matches the null currentItem of an
    // idle state.
    EXPECT_TRUE(ConversionServiceImpl::conversionItemToJson(item).isNull());
    item.initRequest.itemId = fileItemId(SOURCES, "Movie.mkv");
    item.initRequest.subtitleScaleAdjustment = 1.5f;
    item.name = "Movie.mkv";
    // Above 4294967295, the most that 32 bits hold, so a narrowing on the way to JSON would show.
    item.estimatedTargetFileSize = 5000000000ull;
    const Json::Value json = ConversionServiceImpl::conversionItemToJson(item);
    EXPECT_TRUE(json["initRequest"]["resourceHash"].isNull());
    // Looking up a missing member of a const Json::Value also gives null. isMember() shows that
    // the empty hash is written as an explicit null.
    EXPECT_TRUE(json["initRequest"].isMember("resourceHash"));
    EXPECT_TRUE(json["targetFileName"].isNull());
    EXPECT_EQ(json["initRequest"]["subtitleScaleAdjustment"].asDouble(), 1.5);
    EXPECT_EQ(json["estimatedTargetFileSize"].asInt64(), 5000000000ll);
    EXPECT_EQ(json["initRequest"]["itemId"].asString(), item.initRequest.itemId.serialize().str());

    // Missing members read as empty, false or 0; the client fields come from the caller.
    Json::Value params(Json::objectValue);
    params["keepVideo"] = true;
    params["audioGain"] = 2.5;
    const ConversionService::InitRequest request =
        ConversionServiceImpl::initRequestFromJson(params, "c", "u", "d", "198.51.100.1");
    EXPECT_TRUE(request.keepVideo);
    EXPECT_FALSE(request.keepAudio);
    EXPECT_EQ(request.audioGain, 2.5);
    EXPECT_EQ(request.pixelAspectRatioOverrideNumerator, 0);
    EXPECT_TRUE(request.itemId.isEmpty());
    EXPECT_EQ(request.clientAddress, "198.51.100.1");
    // A missing subtitle reference is not left as an empty string but becomes the serialized form
    // of a default reference.
    EXPECT_EQ(request.subtitleReference, Vantrell::Halvern::Subtitles::SubtitleReference().serialize());

    // A NaN never equals anything, not even itself.
    ConversionService::InitRequest nan = request;
    nan.audioGain = std::nan("");
    EXPECT_FALSE(nan == nan);
}

// --- The whole road

namespace {

// Adds two servers to the fixture: one with TLS that takes JSON calls, and a plain one that serves
// item streams. call() drives the service as a client would, and itemStatus() asks what the item
// server makes of the output.
class ConversionOverJson : public ConversionServiceTest
{
protected:
    void SetUp() override
    {
        ConversionServiceTest::SetUp();
        // A skip in the base SetUp() returns from that function alone, so it has to be asked for
        // here before the servers are built.
        if (IsSkipped() || !PelloroTest::haveTool("curl") || !PelloroTest::haveTool("sqlite3"))
            GTEST_SKIP() << "curl or sqlite3 is missing";
        items.reset(new PelloroTest::DirectServer(new Vantrell::Halvern::Network::ItemRequestHandlerFactory, false));
        Vantrell::Halvern::Network::JsonRequestHandlerFactory* factory =
            new Vantrell::Halvern::Network::JsonRequestHandlerFactory;
        ConversionService::JsonHandler::registerHandlers(*factory);
        json.reset(new PelloroTest::DirectServer(factory, true));
        // call() sends what setServerPassword() returned, not the text given to it.
        password = PelloroTest::setServerPassword("conversion-secret");
    }

    void TearDown() override
    {
        // The servers are destroyed first, so they are gone before the service shuts down. ItemMap
        // outlives the test, so its entry is taken out by hand.
        json.reset();
        items.reset();
        Vantrell::Halvern::Network::ItemMap::instance().removeItem("target");
        ConversionServiceTest::TearDown();
    }

    Json::Value call(const std::string& method, const Json::Value& params, const std::string& clientId)
    {
        Json::Value body(Json::objectValue);
        body["method"] = method;
        body["params"] = params;
        body["clientInfo"]["verification"] = InfoUtil::instance().getCertificateHash2().str();
        body["clientInfo"]["password"] = password;
        body["clientInfo"]["clientId"] = clientId;
        body["clientInfo"]["deviceName"] = "Phone";
        // The body goes through a file, so its quotes need no shell escaping. curl drops the line
        // breaks of a file given by -d @, which JSON allows between tokens.
        const std::string file = bodies.file("body.json");
        std::ofstream(file) << body.toStyledString();
        const std::string reply = runCommand("curl -sk --max-time 60 -d @" + shellQuote(file) + " " +
                                             shellQuote(json->url("/json")))
                                      .output;
        Json::Value parsed;
        Json::Reader().parse(reply, parsed);
        return parsed;
    }

    int itemStatus()
    {
        // Throws the body away and prints the status code alone. If curl gets no answer it prints
        // 000, which atoi() turns into 0.
        return std::atoi(runCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 30 " +
                                    shellQuote(items->url("/itemDirectStream?mappedId=target")))
                             .output.c_str());
    }

    std::unique_ptr<PelloroTest::DirectServer> items;
    std::unique_ptr<PelloroTest::DirectServer> json;
    std::string password;
    PelloroTest::TempDir bodies;
};

} // namespace

TEST_F(ConversionOverJson, ARequestBecomesAnMp4ThatIsServedOnceConverted)
{
    const std::string movie = subtitledMovie();
    const ItemId sourceId = source("Movie.mkv", movie);
    // With the blocker in front, Movie.mkv waits, so the repeated request and the refused stream
    // can be checked before its conversion starts.
    const ItemId blocker = holdWithBlocker();

    Vantrell::Halvern::Subtitles::SubtitleReference subtitles;
    subtitles.setType(1);
    subtitles.setStreamName(streamName(movie, MediaInfo::Stream::Subtitle));
    ASSERT_NE(subtitles.streamName(), "");
    Json::Value params(Json::objectValue);
    params["itemId"] = sourceId.serialize().str();
    params["keepVideo"] = true;
    params["keepAudio"] = false;
    params["audioProfile"] = "128";
    params["videoStreamName"] = streamName(movie, MediaInfo::Stream::Video);
    params["audioStreamName"] = streamName(movie, MediaInfo::Stream::Audio);
    // Soft subtitles pass through "subtitletransformer": without it the job would fail, so the
    // conversion then goes without them.
    GstElementFactory* transformer = gst_element_factory_find("subtitletransformer");
    // Recorded before gst_object_unref(), as the pointer is not to be used after it.
    // gst_element_factory_find() hands over a reference that must be given back.
    const bool softSubtitles = transformer != nullptr;
    if (transformer)
        gst_object_unref(transformer);
    else
        std::cout << "subtitletransformer is not registered: converting without subtitles\n";
    if (softSubtitles)
        params["subtitleReference"] = subtitles.serialize().str();
    params["allowSoftSubtitles"] = true;

    const Json::Value first = call("initConversion", params, "client-A");
    ASSERT_EQ(first["errorCode"].asInt(), 0) << first.toStyledString();
    EXPECT_EQ(first["result"]["targetFileName"].asString(), "Movie.mp4");
    EXPECT_GT(first["result"]["managerStateVersion"].asUInt64(), 0u);
    const ItemId target = ItemId::deserialize(first["result"]["targetItemId"].asString());
    EXPECT_TRUE(target == fileItemId(CONVERTED, "Movie.mp4"));

    const Json::Value second = call("initConversion", params, "client-B");
    EXPECT_EQ(second["result"]["targetItemId"].asString(), first["result"]["targetItemId"].asString());
    EXPECT_EQ(second["result"]["managerStateVersion"].asUInt64(), 0u);

    // Waiting: the direct item stream refuses it with its own status.
    Vantrell::Halvern::Network::ItemMappings::Mapping mapping;
    mapping.path = converted.file("Movie.mp4");
    Vantrell::Halvern::Network::ItemMap::instance().addItem("target", target, "", mapping);
    // A file is put at the path so that the refusal comes from the waiting conversion and not from
    // a missing file. It is removed again before the real job writes there.
    std::ofstream(converted.file("Movie.mp4")) << "placeholder";
    EXPECT_EQ(itemStatus(), 700);
    std::filesystem::remove(converted.file("Movie.mp4"));

    // "keep" left out: the blocker's file goes.
    Json::Value stop(Json::objectValue);
    stop["targetItemId"] = blocker.serialize().str();
    EXPECT_EQ(call("stopConversion", stop, "client-A")["errorCode"].asInt(), 0);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(converted.file("Blocker.mp4")); }, JOB_TIMEOUT_MS));
    // Stopping the blocker does not lift the pause while Movie.mkv waits, so the resume is needed.
    EXPECT_EQ(call("resumeConversion", Json::Value(), "client-A")["errorCode"].asInt(), 0);
    ASSERT_TRUE(waitUntilIdle());

    const std::string output = converted.file("Movie.mp4");
    EXPECT_EQ(itemStatus(), 200);
    std::vector<std::string> codecs;
    std::istringstream lines(ffprobe("-show_entries stream=codec_name -of csv=p=0", output));
    for (std::string line; std::getline(lines, line);)
        codecs.push_back(line);
    // Sorted because the order of the tracks in the MP4 is not part of the check: aac, h264,
    // mov_text is alphabetical.
    std::sort(codecs.begin(), codecs.end());
    const std::vector<std::string> expected =
        softSubtitles ? std::vector<std::string>{"aac", "h264", "mov_text"} : std::vector<std::string>{"aac", "h264"};
    EXPECT_EQ(codecs, expected);
    // The streams, shifted from 5 s to 0.1 s, begin together (mp4mux counts from the earliest).
    for (const char* stream : {"v:0", "a:0"})
        EXPECT_LT(std::atof(ffprobe(std::string("-select_streams ") + stream +
                                        " -show_entries packet=pts_time -read_intervals %+#1 -of csv=p=0",
                                    output)
                                .c_str()),
                  0.05)
            << stream;
    // The source runs from 5 s to 35 s.
    const double sourceLength = std::atof(ffprobe("-show_entries format=duration -of csv=p=0", movie).c_str()) -
                                std::atof(ffprobe("-show_entries format=start_time -of csv=p=0", movie).c_str());
    // In the source, the end time minus the start time gives 35 - 5 = 30 s; the output starts near
    // 0, so its duration is compared directly.
    EXPECT_NEAR(std::atof(ffprobe("-show_entries format=duration -of csv=p=0", output).c_str()), sourceLength, 0.2);

    // The history row holds the output's hash by the independent recipe.
    const std::string hash =
        runCommand("sqlite3 " + shellQuote(ConversionHistory::instance()->filePath().str()) + " " +
                   shellQuote("select target_item_resource_hash from conversion_request where target_item_id = '" +
                              target.serialize().str() + "'"))
            .output;
    EXPECT_EQ(hash, PelloroTest::pythonResourceHash(output) + "\n");

    // An unchanged earlier output answers an equal request; an edited one does not.
    const Json::Value later = call("initConversion", params, "client-C");
    EXPECT_EQ(later["result"]["targetItemId"].asString(), first["result"]["targetItemId"].asString());
    EXPECT_EQ(later["result"]["managerStateVersion"].asUInt64(), 0u);
    // Appending changes the content, so the hash no longer matches the one in the history and the
    // request counts as new. Movie.mp4 still exists, so the name becomes Movie 2.mp4.
    std::ofstream(output, std::ios::app) << "edited";
    const Json::Value edited = call("initConversion", params, "client-C");
    EXPECT_EQ(edited["result"]["targetFileName"].asString(), "Movie 2.mp4");
    Json::Value stopEdited(Json::objectValue);
    stopEdited["targetItemId"] = edited["result"]["targetItemId"];
    stopEdited["keep"] = false;
    call("stopConversion", stopEdited, "client-C");

    // Refusals come back as the answer's error message.
    params["itemId"] = fileItemId("Elsewhere", "Movie.mkv").serialize().str();
    const Json::Value refused = call("initConversion", params, "client-A");
    // A refused request has a null result, so a client has to look at errorMessage before reading
    // a target id.
    EXPECT_TRUE(refused["result"].isNull());
    EXPECT_EQ(refused["errorMessage"].asString(), "Invalid item.");
}
