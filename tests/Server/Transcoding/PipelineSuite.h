// What suites over real transcoding pipelines share: GStreamer with every element of ours
// registered, the default RunLoop, and a GLib main loop on a thread of its own (the bus watches
// of the pipelines are served there while the test thread waits).
#pragma once

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "support/GstTest.h"
#include "support/MainLoopThread.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

namespace PipelineTest {

// GStreamer with every element of ours, once.
inline void ensureTranscodingElements()
{
    PelloroTest::ensureGstInit();
    Bootstrap::registerComponents();
}

// The elements and the default RunLoop.
inline void ensureTranscodingEngine()
{
    ensureTranscodingElements();
    try
    {
        Vantrell::Foundation::RunLoop::initDefaultRunLoop();
    }
    catch (const Poco::Exception&)
    {
        // Already running.
    }
}

// A suite over real pipelines: the engine up and the main loop running while its tests run.
// A suite that needs more set-up first does it in its own SetUpTestSuite, then calls this one's.
class PipelineSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ensureTranscodingEngine();
        loop.start();
    }

    static void TearDownTestSuite() { loop.stop(); }

    // A test may stop the loop and start it again.
    inline static PelloroTest::MainLoopThread loop;
};

} // namespace PipelineTest
