/*
 * Feeds a muxer hand-made GStreamer input and records what comes out. TestPad plays the upstream
 * source: stream start and caps go first, then a segment, then buffers. RecordingDelegate files
 * the output by name and segment index under one mutex, and wakes waiting tests after each change.
 * What it gathered can be written out as HLS playlists, while the fixture handles start-up and
 * teardown around the tests.
 */
#include "MuxerTestSupport.h"

#include "Server/Transcoding/Bootstrap.h"
#include "support/GstTest.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace MuxerTest {

using Vantrell::Foundation::Set;
using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;

LiveSetup makeLive(LiveTopology::Type type, double segmentDuration, double duration, const std::string& extension,
                   int branches)
{
    LiveSetup setup;
    setup.topology = new LiveTopology(type, segmentDuration, duration, "");
    setup.muxer = new LiveTopology::LiveMuxer(extension);
    for (int i = 0; i < branches; ++i)
        setup.muxer->branches->push_back(AutoPtr<Topology::Branch>(new Topology::Branch()));
    setup.topology->addMuxer(setup.muxer);
    AutoPtr<LiveTopology::Playlist> playlist(new LiveTopology::MainPlaylist());
    setup.muxer->addPlaylist(playlist);
    return setup;
}

void RecordingDelegate::newData(const Set<String>& names, const Data& data)
{
    std::lock_guard<std::mutex> guard(mutex);
    // A negative index means the data carries none, so the segment is worked out from its
    // timestamp.
    int index = data.segmentIndex();
    const bool own = index >= 0;
    if (!own)
    {
        Poco::UInt64 time = data.timestamp();
        if (time == GST_CLOCK_TIME_NONE || _segmentDuration <= 0)
            time = 0;
        // Timestamps are in nanoseconds: with 2-second segments, 5 s gives floor(5e9 / 2e9) = 2.
        // The divisor 1 only avoids dividing by zero, as time is already 0 then.
        index = int(std::floor(double(time) / (_segmentDuration > 0 ? _segmentDuration * 1e9 : 1)));
    }
    const Poco::Int32 start = data.startsSegment();
    for (const String& name : names)
    {
        // Output cut at key units goes to the segment begun last; none before the first.
        if (start != Data::CUT_BY_TIME)
        {
            // A start of 3 opens segment 3 for this name, and later negative starts other than
            // CUT_BY_TIME keep adding to 3.
            if (start >= 0)
                keyUnitSegments[name.str()] = start;
            const auto begun = keyUnitSegments.find(name.str());
            if (begun == keyUnitSegments.end())
                continue;
            index = begun->second;
        }
        MediaSegment& segment = segments[name.str()][index];
        // The argument is true only while the segment holds no bytes; the lookup above creates a
        // missing entry empty.
        Vector<unsigned char> bytes(data.segmentData(segment.bytes.empty()));
        segment.bytes.insert(segment.bytes.end(), bytes.begin(), bytes.end());
        if (own)
        {
            // Data placed by timestamp never sets this flag. The index stored is the final one,
            // after any key unit override.
            segment.finished = true;
            ownIndexes[name.str()].push_back(index);
        }
    }
    _changed.notify_all();
}

void RecordingDelegate::eos(const Set<String>& names)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const String& name : names)
        ++eosCount[name.str()];
    _changed.notify_all();
}

void RecordingDelegate::receivedSample(const Set<String>& names, Poco::UInt64 streamTime)
{
    // Copied under the lock but called after its release, so the callback may itself use methods
    // that take the mutex.
    std::function<void(Poco::UInt64)> callback;
    {
        std::lock_guard<std::mutex> guard(mutex);
        sampleTimes.push_back(streamTime);
        // One time but one entry per name is stored, so the two lists can differ in length.
        for (const String& name : names)
            sampleNames.push_back(name.str());
        callback = onSample;
        _changed.notify_all();
    }
    if (callback)
        callback(streamTime);
}

bool RecordingDelegate::waitForEos(const std::string& name, int count, int seconds)
{
    return waitFor([&] { return eosCount[name] >= count; }, seconds);
}

// The condition runs with the mutex held, so it must read the fields directly and not call a
// locking method. On timeout the result is the condition's last value.
bool RecordingDelegate::waitFor(const std::function<bool()>& condition, int seconds)
{
    std::unique_lock<std::mutex> lock(mutex);
    return _changed.wait_for(lock, std::chrono::seconds(seconds), condition);
}

void RecordingDelegate::writePlaylists(const std::string& folder, const std::string& extension)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& playlist : segments)
    {
        std::ostringstream text;
        // A duration of 2.5 gives 3: the header then announces 4 and each entry claims 3.0,
        // whatever the segment's real length.
        const int target = int(std::ceil(_segmentDuration > 0 ? _segmentDuration : 1));
        text << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << target + 1 << "\n#EXT-X-MEDIA-SEQUENCE:"
             << (playlist.second.empty() ? 0 : playlist.second.begin()->first) << "\n";
        for (const auto& segment : playlist.second)
        {
            const std::string file = playlist.first + "-" + std::to_string(segment.first) + "." + extension;
            std::ofstream out(folder + "/" + file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(segment.second.bytes.data()), segment.second.bytes.size());
            text << "#EXTINF:" << target << ".0,\n" << file << "\n";
        }
        text << "#EXT-X-ENDLIST\n";
        std::ofstream(folder + "/" + playlist.first + ".m3u8") << text.str();
    }
}

TestPad::TestPad(const char* name) : _pad(gst_pad_new(name, GST_PAD_SRC))
{
    // A new pad's reference is floating; sinking it makes this object the owner, which the
    // destructor's unref balances.
    gst_object_ref_sink(_pad);
    gst_pad_set_active(_pad, TRUE);
}

TestPad::~TestPad()
{
    // Getting the peer adds a reference, which must be dropped after unlinking.
    GstPad* peer = gst_pad_get_peer(_pad);
    if (peer)
    {
        gst_pad_unlink(_pad, peer);
        gst_object_unref(peer);
    }
    gst_pad_set_active(_pad, FALSE);
    gst_object_unref(_pad);
}

void TestPad::start(const char* caps)
{
    // The pad's address keeps stream ids distinct between pads alive together.
    gchar* id = g_strdup_printf("test-%p", static_cast<void*>(_pad));
    gst_pad_push_event(_pad, gst_event_new_stream_start(id));
    g_free(id);
    GstCaps* parsed = gst_caps_from_string(caps);
    gst_pad_push_event(_pad, gst_event_new_caps(parsed));
    gst_caps_unref(parsed);
}

void TestPad::segment(const GstSegment& segment)
{
    gst_pad_push_event(_pad, gst_event_new_segment(&segment));
}

// Maps start to the given stream time: with start 10 s and time 0, a buffer at 12 s has stream
// time 2 s.
void TestPad::timeSegment(GstClockTime start, GstClockTime time)
{
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = start;
    segment.position = start;
    segment.time = time;
    this->segment(segment);
}

GstFlowReturn TestPad::buffer(GstClockTime pts, GstClockTime duration, const std::string& bytes, GstClockTime dts)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    GST_BUFFER_DURATION(buffer) = duration;
    // The push takes over the buffer, even on failure, so it must not be unreferenced here.
    return gst_pad_push(_pad, buffer);
}

void TestPad::gap(GstClockTime time, GstClockTime duration)
{
    gst_pad_push_event(_pad, gst_event_new_gap(time, duration));
}

void TestPad::eos()
{
    gst_pad_push_event(_pad, gst_event_new_eos());
}

GstSample* makeSample(GstClockTime pts, GstClockTime dts, const GstSegment& segment, const std::string& bytes)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    GstSample* sample = gst_sample_new(buffer, nullptr, &segment, nullptr);
    // The sample holds its own reference to the buffer; the caller owns the returned sample.
    gst_buffer_unref(buffer);
    return sample;
}

// A file that can't be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void PipelineFixture::SetUpTestSuite()
{
    PelloroTest::ensureGstInit();
    Bootstrap::registerComponents();
}

void PipelineFixture::TearDown()
{
    // Elements must reach NULL before their last reference goes; this also stops streaming before
    // the stages and delegate are let go.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    dropStages();
    gst_object_unref(pipeline);
    if (delegate)
        delegate->release();
}

} // namespace MuxerTest
