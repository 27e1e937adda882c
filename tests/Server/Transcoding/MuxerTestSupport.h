// Shared help of the muxer-stage tests: live topologies with one muxer, a delegate that files
// output the way the transcoding state does and writes a media playlist per name, and a test
// pad that pushes events and buffers into a segment from the test's thread.
#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/LiveTopology.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace MuxerTest {

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Transcoding::LiveTopology;
using Vantrell::Halvern::Transcoding::Topology;
using Vantrell::Halvern::Transcoding::Transcoder;

struct LiveSetup
{
    AutoPtr<LiveTopology> topology;
    AutoPtr<LiveTopology::LiveMuxer> muxer;
};

// A topology of that type with one live muxer of that extension, its branches and one playlist.
LiveSetup makeLive(LiveTopology::Type type, double segmentDuration, double duration, const std::string& extension,
                   int branches);

// Files data into media segments: by the data's own index (then finished), by the key unit that
// begins a segment, or by its time.
class RecordingDelegate : public Transcoder::Delegate
{
public:
    struct MediaSegment
    {
        std::vector<unsigned char> bytes;
        bool finished = false;
    };

    explicit RecordingDelegate(double segmentDuration) : _segmentDuration(segmentDuration) {}

    void newData(const Vantrell::Foundation::Set<Vantrell::Foundation::String>& names, const Data& data) override;
    void eos(const Vantrell::Foundation::Set<Vantrell::Foundation::String>& names) override;
    void error(const Vantrell::Foundation::String&) override {}
    void receivedSample(const Vantrell::Foundation::Set<Vantrell::Foundation::String>& names,
                        Poco::UInt64 streamTime) override;

    // Waits (bounded) until the named playlist has seen that many eos calls.
    bool waitForEos(const std::string& name, int count = 1, int seconds = 30);
    // Waits (bounded) for a condition on the recorded state, checked after every call.
    bool waitFor(const std::function<bool()>& condition, int seconds = 10);

    // Writes "<name>-<index>.<extension>" per media segment and "<name>.m3u8" listing them.
    void writePlaylists(const std::string& folder, const std::string& extension);

    // Guarded by mutex:
    std::map<std::string, std::map<int, MediaSegment>> segments;
    std::map<std::string, std::vector<int>> ownIndexes; // indexes of data that carried one
    std::map<std::string, int> keyUnitSegments;         // the segment begun last, per name
    std::map<std::string, int> eosCount;
    std::vector<Poco::UInt64> sampleTimes;
    std::vector<std::string> sampleNames;
    std::function<void(Poco::UInt64)> onSample; // called with the pipeline's lock held
    mutable std::mutex mutex;

private:
    std::condition_variable _changed;
    double _segmentDuration;
};

// A source pad outside any element, linked to a segment and driven from the test's thread.
class TestPad
{
public:
    explicit TestPad(const char* name = "testsrc");
    ~TestPad();

    GstPad* pad() const { return _pad; }
    void start(const char* caps);
    void segment(const GstSegment& segment);
    void timeSegment(GstClockTime start = 0, GstClockTime time = 0);
    GstFlowReturn buffer(GstClockTime pts, GstClockTime duration, const std::string& bytes,
                         GstClockTime dts = GST_CLOCK_TIME_NONE);
    void gap(GstClockTime time, GstClockTime duration);
    void eos();

private:
    GstPad* _pad;
    int _count = 0;
};

// A sample (new reference) of those bytes and times under a segment.
GstSample* makeSample(GstClockTime pts, GstClockTime dts, const GstSegment& segment, const std::string& bytes = "x");

std::string readFile(const std::string& path);

// A test with GStreamer and the engine's elements ready and an empty pipeline of its own.
class PipelineFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    void SetUp() override { pipeline = gst_pipeline_new(nullptr); }
    void TearDown() override;
    // Drops the test's stages once the pipeline has stopped, before the pipeline goes.
    virtual void dropStages() {}

    GstElement* pipeline = nullptr;
    RecordingDelegate* delegate = nullptr;
    Vantrell::Halvern::Transcoding::TranscodingMutex mutex;
};

} // namespace MuxerTest
