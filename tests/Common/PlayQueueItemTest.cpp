// Play-queue items analysing files that ffmpeg makes (ffprobe judges the streams found), a
// text file and a transport stream that never ends. The analyser's bus watches run on a GLib
// main loop thread; the item lives on a main loop of its own.
#include "Common/PlayQueueItem.h"

#include "ItemAnalysisEnvironment.h"

#include "Common/MainLoop.h"
#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Image.h"
#include "Server/Transcoding/KeyFrameIndexer.h"
#include "Server/Transcoding/KeyFrameInput.h"
#include "Server/Transcoding/KeyFrameReader.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/MainLoopThread.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/ThreadMainLoop.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::ResourceHash;
using Vantrell::Pelloro::MainLoop;
using Vantrell::Pelloro::PlayQueueItem;

namespace PelloroTest {

namespace {

const int ANALYSIS_WAIT_MS = 30000;

ThreadMainLoop*& mainLoop = ItemAnalysisEnvironment::loop;

std::string videoAndAudio()
{
    return mediaFixture("item-testsrc-sine.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 "
                                                  "-f lavfi -i sine=frequency=440:duration=2 -c:v libx264 "
                                                  "-preset ultrafast -pix_fmt yuv420p -c:a aac");
}

std::string audioOnly()
{
    return mediaFixture("item-sine.m4a", "-f lavfi -i sine=frequency=660:duration=2 -c:a aac");
}

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ItemAnalysisEnvironment(videoAndAudio));

template <class F>
auto ui(F work) -> decltype(work())
{
    return mainLoop->call(work);
}

// Hears the items it is added to; told on the main loop, read by the test.
class Listener : public PlayQueueItem::Delegate
{
public:
    struct Told
    {
        const PlayQueueItem* item;
        bool onMainThread;
        std::chrono::steady_clock::time_point at;
    };

    void onMediaInfoChanged(PlayQueueItem::Ptr item) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _told.push_back(Told{item.get(), MainLoop::get().isMainThread(), std::chrono::steady_clock::now()});
        _changed.notify_all();
    }

    bool waitFor(size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _told.size() >= count; });
    }

    std::vector<Told> told()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _told;
    }

private:
    std::mutex _mutex; // guards _told
    std::condition_variable _changed;
    std::vector<Told> _told;
};

// The stream types ffprobe finds in a file, one letter each ("v", "a") in file order.
std::string probedTypes(const std::string& path)
{
    const std::string out =
        runCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + shellQuote(path)).output;
    std::string types;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            types += line[0];
    return types;
}

std::string analysedTypes(const MediaInfo& info)
{
    std::string types;
    for (const MediaInfo::Stream::Ptr& stream : info.streams)
        types += stream->type == MediaInfo::Stream::Video ? "v" : stream->type == MediaInfo::Stream::Audio ? "a" : "?";
    return types;
}

// A transport stream of a few packets that carry only a clock reference, followed by a
// terabyte-long hole (no disk space): the demuxer searches the hole backwards, a chunk at a time,
// for a later clock reference, far longer than an item waits. (A named pipe would stall too, but
// is refused before it is opened.)
void writeEndlessTransportStream(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 8; ++i)
    {
        std::string packet(188, '\xff');
        packet[0] = 0x47;
        packet[1] = 0x01; // PID 0x100
        packet[2] = 0x00;
        packet[3] = 0x20; // adaptation field only
        packet[4] = char(183);
        packet[5] = 0x10; // with a PCR
        const unsigned base = unsigned(i) * 3600; // 40 ms apart
        packet[6] = char(base >> 25);
        packet[7] = char(base >> 17);
        packet[8] = char(base >> 9);
        packet[9] = char(base >> 1);
        packet[10] = char(((base & 1) << 7) | 0x7e);
        packet[11] = 0;
        out << packet;
    }
    out.close();
    if (::truncate(path.c_str(), off_t(1) << 40) != 0)
        throw std::runtime_error("truncate failed");
}

// The ids of the "analyze" tags in the log, in order of first appearance.
std::vector<int> analysisTags(const LogCapture& log)
{
    std::vector<int> ids;
    for (const CapturedMessage& captured : log.messages())
    {
        const auto& tag = captured.message.tag();
        if (tag.name == "analyze" && std::find(ids.begin(), ids.end(), tag.id) == ids.end())
            ids.push_back(tag.id);
    }
    return ids;
}

bool logged(const LogCapture& log, const std::string& text)
{
    for (const std::string& line : log.texts())
        if (line == text)
            return true;
    return false;
}

} // namespace

class PlayQueueItemTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        ui([this]() {
            for (PlayQueueItem::Ptr& item : items)
                item->removeDelegate(&listener);
            items.clear();
        });
    }

    // A new item heard by the listener, analysing path.
    PlayQueueItem::Ptr analyse(const std::string& path)
    {
        return ui([&]() {
            PlayQueueItem::Ptr item(new PlayQueueItem(path));
            item->addDelegate(&listener);
            items.push_back(item);
            EXPECT_FALSE(item->isAnalyzing());
            EXPECT_EQ(item->itemIdentifier(), "");
            const size_t toldBefore = listener.told().size();
            item->generateMediaInfo();
            // A file that fails at once (a text file) may have ended its analysis already.
            EXPECT_TRUE(item->isAnalyzing() || listener.told().size() > toldBefore);
            return item;
        });
    }

    Listener listener;
    std::vector<PlayQueueItem::Ptr> items;
};

TEST_F(PlayQueueItemTest, AnalysedFilesAreKeyedByTheirContentHash)
{
    for (const std::string& path : {videoAndAudio(), audioOnly()})
    {
        const size_t before = listener.told().size();
        PlayQueueItem::Ptr item = analyse(path);
        ASSERT_TRUE(listener.waitFor(before + 1, ANALYSIS_WAIT_MS)) << path;
        const Listener::Told told = listener.told().back();
        EXPECT_EQ(told.item, item.get());
        EXPECT_TRUE(told.onMainThread);

        ui([&]() {
            EXPECT_FALSE(item->isAnalyzing());
            EXPECT_FALSE(item->analysisFailed());
            ASSERT_TRUE(item->mediaInfo());
            EXPECT_EQ(analysedTypes(*item->mediaInfo()), probedTypes(path)) << path;
            EXPECT_EQ(item->itemIdentifier().size(), 40u);
            EXPECT_EQ(item->itemIdentifier(), ResourceHash::forFile(path));
        });
    }
}

// An item's file is indexed once its analysis ends, in the background: a session set up
// afterwards finds the key frames known, and the store keeps them.
TEST_F(PlayQueueItemTest, AnAnalysedFileIsIndexedInTheBackground)
{
    using Vantrell::Halvern::Model::KeyFrameIndexer;
    const std::string path = videoAndAudio();
    const size_t before = listener.told().size();
    PlayQueueItem::Ptr item = analyse(path);
    ASSERT_TRUE(listener.waitFor(before + 1, ANALYSIS_WAIT_MS));
    KeyFrameIndexer& indexer = KeyFrameIndexer::instance();
    ASSERT_TRUE(indexer.waitUntilIdle(ANALYSIS_WAIT_MS));
    const MediaInfo::Ptr info = ui([&]() { return item->mediaInfo()->deepCopy(); });
    const KeyFrameIndexer::Result result = indexer.keyFrameIndex(path, info, 0);
    EXPECT_EQ(KeyFrameIndexer::INDEXED, result.state);
    Vantrell::Halvern::Model::KeyFrameInput input(path);
    EXPECT_EQ(Vantrell::Halvern::Model::KeyFrameReader::read(input).times, result.times);
    EXPECT_FALSE(result.times.empty());
}

TEST_F(PlayQueueItemTest, ATextFileFailsWithoutIdentifier)
{
    TempDir folder;
    std::ofstream(folder.file("notes.mp4")) << "Not a film, only a few words of text.\n";
    PlayQueueItem::Ptr item = analyse(folder.file("notes.mp4"));
    ASSERT_TRUE(listener.waitFor(1, ANALYSIS_WAIT_MS));
    ui([&]() {
        EXPECT_TRUE(item->analysisFailed());
        EXPECT_FALSE(item->mediaInfo());
        EXPECT_FALSE(item->isAnalyzing());
        EXPECT_EQ(item->itemIdentifier(), "");
    });
}

TEST_F(PlayQueueItemTest, ASlowFileIsCancelledAfterElevenSeconds)
{
    TempDir folder;
    writeEndlessTransportStream(folder.file("slow.ts"));
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    PlayQueueItem::Ptr item = analyse(folder.file("slow.ts"));
    ASSERT_TRUE(listener.waitFor(1, 25000));
    const Listener::Told told = listener.told()[0];
    EXPECT_GE(told.at - started, std::chrono::milliseconds(PlayQueueItem::ANALYSIS_CANCEL_MS));
    EXPECT_TRUE(logged(log, "Cancelling analysis"));
    ui([&]() {
        EXPECT_TRUE(item->analysisFailed());
        EXPECT_FALSE(item->mediaInfo());
        EXPECT_EQ(item->itemIdentifier(), "");
    });
}

TEST_F(PlayQueueItemTest, ASecondAnalysisReplacesTheRunningOne)
{
    // Both asked for in one turn of the loop, so the first cannot end in between. On a busy
    // machine the analyser can finish before the item waits for it, and the first then ends
    // within its own start: nothing is running to replace, so that try is dropped unheard.
    PlayQueueItem::Ptr item;
    for (int attempt = 0; attempt < 5 && !item; ++attempt)
    {
        item = ui([&]() {
            PlayQueueItem::Ptr candidate(new PlayQueueItem(audioOnly()));
            candidate->generateMediaInfo();
            if (!candidate->isAnalyzing())
                return PlayQueueItem::Ptr();
            candidate->addDelegate(&listener);
            items.push_back(candidate);
            candidate->generateMediaInfo();
            return candidate;
        });
    }
    ASSERT_TRUE(item) << "every first analysis ended within its own start";
    ASSERT_TRUE(listener.waitFor(1, ANALYSIS_WAIT_MS));
    // What the first analysis might still post has run by now: it came before the second's end.
    ui([]() {});
    EXPECT_EQ(listener.told().size(), 1u);
    ui([&]() {
        EXPECT_FALSE(item->analysisFailed());
        EXPECT_EQ(item->itemIdentifier(), ResourceHash::forFile(audioOnly()));
    });
}

TEST_F(PlayQueueItemTest, AnItemDestroyedWhileAnalysingTellsNoOne)
{
    LogCapture log;
    ui([this]() {
        PlayQueueItem::Ptr item(new PlayQueueItem(videoAndAudio()));
        item->addDelegate(&listener);
        item->generateMediaInfo();
        // The last reference goes here, during the analysis.
    });
    EXPECT_TRUE(logged(log, "Cancelling analysis"));
    ui([]() {});
    EXPECT_TRUE(listener.told().empty());
}

TEST_F(PlayQueueItemTest, AnalysesAreNumberedInTheirLogTags)
{
    LogCapture log;
    for (size_t i = 0; i < 3; ++i)
    {
        analyse(audioOnly());
        ASSERT_TRUE(listener.waitFor(i + 1, ANALYSIS_WAIT_MS));
    }
    const std::vector<int> ids = analysisTags(log);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[0] + 2);
    // Alone in its process (as ctest runs it), these are the process's first analyses.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1)
    {
        EXPECT_EQ(ids[0], 1);
    }
}

} // namespace PelloroTest
