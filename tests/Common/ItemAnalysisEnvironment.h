// What play-queue items need to analyse files in a test program: the engine's resources and
// elements, the default run loop, a GLib main loop thread for the analyser's bus watches, and a
// main loop of their own (`loop`). Added once per program as a global test environment.
#pragma once

#include "Common/MainLoop.h"
#include "Common/PlayQueueItem.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Image.h"
#include "support/EngineResources.h"
#include "support/GstTest.h"
#include "support/Command.h"
#include "support/MainLoopThread.h"
#include "support/TempDir.h"
#include "support/ThreadMainLoop.h"
#include "support/TreePaths.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>

namespace PelloroTest {

// The program's media fixtures, beside which subtitle files can lie: made on first use, removed
// with the environment (the test main skips static destructors).
inline std::unique_ptr<TempDir>& fixtureDirectory()
{
    static std::unique_ptr<TempDir> directory;
    return directory;
}

inline const std::string& fixtureFolder()
{
    if (!fixtureDirectory())
        fixtureDirectory().reset(new TempDir);
    return fixtureDirectory()->path();
}

// name in the fixtures' folder, made by ffmpeg with these arguments unless it is there already.
inline std::string makeMedia(const std::string& name, const std::string& ffmpegArgs)
{
    const std::string path = fixtureFolder() + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0)
        return path;
    const CommandResult made = runCommand("ffmpeg -nostdin -v error -y " + ffmpegArgs + " " + shellQuote(path));
    if (made.exitCode != 0)
        throw std::runtime_error("ffmpeg failed for " + name);
    return path;
}

class ItemAnalysisEnvironment : public ::testing::Environment
{
public:
    // warmUpFile: any file the analyser reads, made when the environment starts.
    explicit ItemAnalysisEnvironment(std::function<std::string()> warmUpFile) : _warmUpFile(std::move(warmUpFile)) {}

    void SetUp() override
    {
        using Vantrell::Pelloro::PlayQueueItem;
        useEngineResources(treePath("PELLORO_RESOURCES_DIR"));
        ensureGstInit();
        ::Bootstrap::registerComponents();
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::Exception&)
        {
            // Already running.
        }
        _glibLoop.start();
        // A process's first analysis loads GStreamer's plug-ins, which on a busy machine takes
        // longer than an item waits for its analysis: paid here, before any item counts.
        Vantrell::Foundation::AutoPtr<PlayQueueItem::MediaAnalyzer> warmUp = PlayQueueItem::MediaAnalyzer::create(
            _warmUpFile(), false, false, Vantrell::Halvern::Transcoding::Image::BGRx);
        warmUp->analyze(0, PlayQueueItem::MediaAnalyzer::BITRATE_MODE_NONE).tryWait(60000);
        loop = new ThreadMainLoop;
        Vantrell::Pelloro::MainLoop::set(loop);
    }

    void TearDown() override
    {
        Vantrell::Pelloro::MainLoop::set(nullptr);
        loop = nullptr;
        _glibLoop.stop();
        fixtureDirectory().reset();
    }

    static inline ThreadMainLoop* loop = nullptr;

private:
    std::function<std::string()> _warmUpFile;
    MainLoopThread _glibLoop;
};

// Waits for one item's analysis to end.
class AnalysisWaiter : public Vantrell::Pelloro::PlayQueueItem::Delegate
{
public:
    void onMediaInfoChanged(Vantrell::Pelloro::PlayQueueItem::Ptr) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ended = true;
        _changed.notify_all();
    }

    bool wait(int milliseconds = 60000)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return _ended; });
    }

private:
    std::mutex _mutex; // guards _ended
    std::condition_variable _changed;
    bool _ended = false;
};

// An analysed item of path, made on the environment's loop; fails the test when the analysis
// does not succeed. An item cancels its analysis after eleven seconds, which a starved machine
// can reach with any file: such an analysis is run again, a bounded number of times.
inline Vantrell::Pelloro::PlayQueueItem::Ptr analysedItem(const std::string& path)
{
    using Vantrell::Pelloro::PlayQueueItem;
    const int ATTEMPTS = 3;
    PlayQueueItem::Ptr item;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt)
    {
        AnalysisWaiter waiter;
        item = ItemAnalysisEnvironment::loop->call([&] {
            PlayQueueItem::Ptr made(new PlayQueueItem(path));
            made->addDelegate(&waiter);
            made->generateMediaInfo();
            return made;
        });
        const auto started = std::chrono::steady_clock::now();
        const bool ended = waiter.wait();
        ItemAnalysisEnvironment::loop->call([&] { item->removeDelegate(&waiter); });
        EXPECT_TRUE(ended) << path;
        if (!ended || item->mediaInfo())
            break;
        if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(PlayQueueItem::ANALYSIS_WARNING_MS))
            break; // failed on its own, not at the item's deadline
    }
    EXPECT_TRUE(item->mediaInfo()) << path;
    return item;
}

} // namespace PelloroTest
