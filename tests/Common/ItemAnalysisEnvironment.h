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
#include "support/MainLoopThread.h"
#include "support/ThreadMainLoop.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace PelloroTest {

class ItemAnalysisEnvironment : public ::testing::Environment
{
public:
    // warmUpFile: any file the analyser reads, made when the environment starts.
    explicit ItemAnalysisEnvironment(std::function<std::string()> warmUpFile) : _warmUpFile(std::move(warmUpFile)) {}

    void SetUp() override
    {
        using Vantrell::Pelloro::PlayQueueItem;
        useEngineResources(ENGINE_RESOURCES_DIR);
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
    }

    static inline ThreadMainLoop* loop = nullptr;

private:
    std::function<std::string()> _warmUpFile;
    MainLoopThread _glibLoop;
};

} // namespace PelloroTest
