// The decoder front end on real pipelines: "cachedfilesrc" and the decoder over files made
// with ffmpeg, a GLib main loop running beside the test. ffprobe is the judge of stream order
// and key frames.
#include "PipelineSuite.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleParsers.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Profile.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "Plugins/MpegTSDemux/TsBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;

namespace {

// Runs the decoder in real pipelines and checks which outputs it offers, when it declares them
// complete, how seeks replace them and how failures surface. A Job builds source and decoder and
// holds an Owner, the delegate that puts a fakesink behind the pads it is given. Probes on those
// sinks record the first timestamp, caps and gaps on streaming threads, while the test thread
// sleeps in waitFor until the record meets its condition; Owner's mutex guards that record. A seek
// passes through removeElements, new padAdded calls and another noMorePads, so tests count
// noMorePads to know which round of outputs they see.
const GstClockTime FRAME = GST_SECOND / 25;

// The key frame spacing matters to the seek tests: 48 frames at 25 a second are 1.92 s, so the key
// frame before 20 s (frame 500) is frame 480 at 19.2 s. The two audio tracks use different codecs
// so that their caps tell them apart.
std::string sixtySecondMkv()
{
    return PelloroTest::mediaFixture(
        "decoder-60s.mkv",
        "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i sine=frequency=880:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 60 "
        "-c:v libx264 -preset ultrafast -g 48 -pix_fmt yuv420p -c:a:0 aac -c:a:1 ac3");
}

// Snow has no GStreamer decoder: the demuxer knows it only as an unknown codec id. A second
// stream lets decodebin finish its pads, as it does not when nothing at all can be exposed.
std::string snowMkv(bool withSubtitles)
{
    if (!withSubtitles)
        return PelloroTest::mediaFixture("decoder-snow-aac.mkv",
                                         "-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine -t 2 "
                                         "-c:v snow -pix_fmt yuv420p -c:a aac");
    // Static, so that the folder holding the subtitle file stays in place after the function
    // returns.
    static PelloroTest::TempDir dir;
    const std::string srt = dir.file("cues.srt");
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
    return PelloroTest::mediaFixture("decoder-snow-srt.mkv", "-f lavfi -i testsrc=size=160x120:rate=10 -i " +
                                                                 PelloroTest::shellQuote(srt) +
                                                                 " -t 2 -c:v snow -pix_fmt yuv420p -c:s srt");
}

// The decoder's stream names as ffprobe orders the streams: kind and index within the kind.
std::vector<std::pair<std::string, std::string>> ffprobeStreams(const std::string& path)
{
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " + PelloroTest::shellQuote(path));
    std::vector<std::pair<std::string, std::string>> streams;
    std::map<std::string, int> counts;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        // ffprobe prints the fields in its own order, codec name before type, although the command
        // asks for the type first: a line reads "h264,video".
        const std::string codec = line.substr(0, comma);
        const std::string type = line.substr(comma + 1);
        // A type not seen yet counts from zero, so the lines h264,video then aac,audio then
        // ac3,audio give video_0, audio_0 and audio_1.
        streams.emplace_back(type + "_" + std::to_string(counts[type]++), codec);
    }
    return streams;
}

// The presentation times of the key frames, in nanoseconds.
std::vector<GstClockTime> ffprobeKeyFrames(const std::string& path)
{
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 " +
        PelloroTest::shellQuote(path));
    std::vector<GstClockTime> times;
    std::istringstream lines(r.output);
    std::string line;
    // The times are printed in seconds, such as 19.200000. Rounding, not truncating, keeps a
    // binary fraction just below the true value from losing a nanosecond.
    while (std::getline(lines, line))
        if (!line.empty())
            times.push_back(GstClockTime(std::llround(std::stod(line) * 1e9)));
    return times;
}

// Records what the decoder reports and builds a fake sink behind every output, as an owner
// builds its branches.
class Owner : public Decoder::AutoPlugDelegate
{
public:
    // What one sink has seen. The entry's position in the vector is its identity for the probe, so
    // entries are appended and taken away together, not erased one by one.
    struct Output
    {
        std::string stream;
        std::string caps;
        // GST_CLOCK_TIME_NONE stands for "no buffer yet"; allOutputsFlowing and the check of the
        // held outputs depend on it.
        GstClockTime firstPts = GST_CLOCK_TIME_NONE;
        // Borrowed: the pipeline holds the reference until removeElements takes the sink out.
        GstElement* sink = nullptr;
        std::string source; // the demuxer pad's name
        int gaps = 0;
        GstClockTime longestGap = 0;
    };

    explicit Owner(GstBin* pipeline) : _pipeline(pipeline) {}

    void durationAvailable(unsigned long d) override
    {
        // Does not wake waitFor; a condition on the duration alone would be looked at again only
        // when another report arrives or the time is up.
        std::lock_guard<std::mutex> guard(_mutex);
        duration = d;
    }

    void padAdded(GstPad* pad, AutoPtr<Topology::Branch> branch) override
    {
        // Thrown before anything is built or recorded, so a failed call leaves no sink behind.
        if (throwInPadAdded)
            throw std::runtime_error("owner failed");
        std::string name;
        // Without a branch, or with a branch that has no stream, the name stays empty; such
        // outputs can still be found by their source pad's name.
        if (branch)
            if (AutoPtr<Topology::Stream> stream = branch->stream.get())
                name = stream->name.c_str();
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // With async off, a sink added to a running pipeline does not make it wait for a preroll;
        // with sync off, buffers are taken as fast as they come and not by the clock.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(_pipeline, sink);
        // A new element starts in the NULL state, where its pads refuse data. It has to catch up
        // with the running pipeline before the link lets anything through.
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        std::lock_guard<std::mutex> guard(_mutex);
        const size_t index = current.size();
        current.push_back(Output{name, std::string(), GST_CLOCK_TIME_NONE, sink, GstUtils::getStreamName(pad).c_str()});
        events.push_back("padAdded " + name);
        // The probe is given an index and not a pointer, because push_back may move the entries.
        // Its destroy callback frees the pair together with the probe.
        gst_pad_add_probe(sinkPad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Owner::onSinkData, new std::pair<Owner*, size_t>(this, index),
                          [](gpointer p) { delete static_cast<std::pair<Owner*, size_t>*>(p); });
        // Linked after the probe is in place, so that the first caps event and the first buffer
        // are recorded.
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        _changed.notify_all();
    }

    void noMorePads() override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        events.push_back("noMorePads");
        ++noMorePadsCount;
        _changed.notify_all();
    }

    // Empties the current list in one step under the lock, then takes the old sinks down without
    // it. Until the next padAdded there is no current output, which allOutputsFlowing reports as
    // not flowing.
    void removeElements() override
    {
        std::vector<Output> old;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            events.push_back("removeElements");
            generations.push_back(current);
            old.swap(current);
        }
        // Done without the lock: stopping a sink waits for the thread streaming into it, and that
        // thread may be waiting for the lock in onSinkData. Holding it here could deadlock.
        for (Output& output : old)
        {
            // As the segments do: out of the pipeline's state changes first, then stopped.
            gst_object_ref(output.sink);
            gst_element_set_locked_state(output.sink, TRUE);
            // The bin gives up its reference here; the one taken above keeps the sink alive until
            // it has been stopped.
            gst_bin_remove(_pipeline, output.sink);
            gst_element_set_state(output.sink, GST_STATE_NULL);
            gst_object_unref(output.sink);
        }
    }

    void unknownType(GstPad*, GstCaps* caps) override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        unknownTypes.push_back(GstUtils::getCapsName(caps).c_str());
    }

    void lastCompressedPad(GstPad*, AutoPtr<Topology::Stream>) override {}

    GstAutoplugSelectResult autoPlugSelect(GstPad*, GstCaps*, GstElementFactory*) override
    {
        // Accepts each factory as it is offered, so no candidate is skipped or exposed early on
        // the owner's account.
        return GST_AUTOPLUG_SELECT_TRY;
    }
    gboolean autoPlugContinue(GstPad*, GstCaps*) override { return TRUE; }
    gboolean shouldAddPad(GstPad*) override { return TRUE; }

    // Waits until cond (called with the owner's lock held) holds; false on time-out, after
    // printing what was reported and the pipeline as it stands (a rare stall says where).
    bool waitFor(const std::function<bool()>& cond, int seconds = 30)
    {
        // The wait gives the lock up while sleeping and holds it again whenever cond runs. So cond
        // may read the record directly but must not lock mutex() itself, and the caller must not
        // hold it either.
        std::unique_lock<std::mutex> lock(_mutex);
        if (_changed.wait_for(lock, std::chrono::seconds(seconds), cond))
            return true;
        std::string report = "reported:";
        for (const std::string& e : events)
            report += " " + e + ";";
        for (const Output& o : current)
            report += "\noutput " + o.stream + " from " + o.source + " (" + o.caps + "): " +
                      (o.firstPts == GST_CLOCK_TIME_NONE ? "no buffer" : "flowing") + ", sink " +
                      gst_element_state_get_name(GST_STATE(o.sink));
        // The report text is complete, so the probes may go on recording while the pipeline is
        // printed.
        lock.unlock();
        PelloroTest::printPipeline(GST_ELEMENT(_pipeline), report.c_str());
        return false;
    }

    // Every current output has seen a buffer.
    bool allOutputsFlowing() const
    {
        // The loop below would be satisfied by an empty list, and a wait could then end between
        // removeElements and the first new pad. The caller must hold the lock.
        if (current.empty())
            return false;
        for (const Output& output : current)
            if (output.firstPts == GST_CLOCK_TIME_NONE)
                return false;
        return true;
    }

    // The caps prefix tells apart several branches of one stream, such as the compressed and the
    // raw outputs of video_0; the default matches any caps. The pointer goes into the current list
    // and holds only while the caller keeps the mutex, since the next padAdded or removeElements
    // may invalidate it.
    const Output* output(const std::string& stream, const char* capsPrefix = "") const
    {
        for (const Output& o : current)
            if (o.stream == stream && o.caps.compare(0, strlen(capsPrefix), capsPrefix) == 0)
                return &o;
        return nullptr;
    }

    // For reading the record after waitFor has returned, while streaming threads still write to
    // it. It is not recursive.
    std::mutex& mutex() { return _mutex; }

    std::vector<Output> current;
    // One entry for each removeElements call, oldest first: entry 0 holds the outputs of the
    // start, entry 1 those of the first seek that took effect.
    std::vector<std::vector<Output>> generations;
    std::vector<std::string> events;
    std::vector<std::string> unknownTypes;
    // Goes up by one for each completed round: 1 after the start, 2 after the first seek that gets
    // through.
    int noMorePadsCount = 0;
    unsigned long duration = 0;
    // Atomic because padAdded reads it without taking the mutex.
    std::atomic<bool> throwInPadAdded{false};

private:
    // Called on the streaming threads, one for each flow of data, so everything it touches is
    // under the owner's lock.
    static GstPadProbeReturn onSinkData(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* target = static_cast<std::pair<Owner*, size_t>*>(data);
        Owner* owner = target->first;
        std::lock_guard<std::mutex> guard(owner->_mutex);
        // A late call for a sink already handed to removeElements may find the list emptied or
        // shorter; its data no longer counts.
        if (target->second >= owner->current.size())
            return GST_PAD_PROBE_OK;
        Output& output = owner->current[target->second];
        // The info holds either a buffer or an event, so its kind has to be settled before the
        // event macros below are used.
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        {
            // Keeps the first timestamp alone, because the tests ask where an output starts.
            if (output.firstPts == GST_CLOCK_TIME_NONE)
                output.firstPts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_GAP)
        {
            GstClockTime start = 0, duration = 0;
            gst_event_parse_gap(GST_PAD_PROBE_INFO_EVENT(info), &start, &duration);
            ++output.gaps;
            // A gap of unknown duration is the largest 64-bit value, so it would break the tests'
            // upper limits and not slip through.
            output.longestGap = std::max(output.longestGap, duration);
        }
        else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS)
        {
            GstCaps* caps = nullptr;
            // The caps still belong to the event and are not released here, while the text made
            // from them is a copy that is.
            gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
            gchar* text = gst_caps_to_string(caps);
            output.caps = text;
            g_free(text);
        }
        owner->_changed.notify_all();
        // Lets the data through unchanged; the probe watches and does not steer.
        return GST_PAD_PROBE_OK;
    }

    // Borrowed from the Job, which stops the pipeline before it lets go of the owner.
    GstBin* _pipeline;
    std::mutex _mutex; // guards everything recorded
    std::condition_variable _changed;
};

// A pipeline of "cachedfilesrc" and a decoder.
struct Job
{
    // Builds the pipeline without starting it. No data flows until play(), so a test can still
    // change the owner or attach watchers after construction.
    Job(const std::string& path, const AutoPtr<Topology>& topology, bool autoPlug,
        const std::function<void(Decoder&)>& configure = nullptr)
    {
        pipeline = gst_pipeline_new(nullptr);
        owner.reset(new Owner(GST_BIN(pipeline)));
        source = GstUtils::createSource();
        g_object_set(source, "location", path.c_str(), nullptr);
        gst_bin_add(GST_BIN(pipeline), source);
        // The type of delegate is the choice: Owner also answers the autoplugging questions, while
        // the Forwarder from plain() implements the basic interface and leaves them to the
        // decoder. The owner has to exist by now, since both ways refer to it.
        decoder = new Decoder(GST_BIN(pipeline), source, mutex, topology,
                              autoPlug ? static_cast<Decoder::Delegate&>(*owner) : plain(), false);
        // Runs after construction and before any data, the moment at which a start time or a probe
        // on future pads still takes effect.
        if (configure)
            configure(*decoder);
    }

    ~Job()
    {
        // The order matters. Stopping the pipeline first ends its streaming threads, so no
        // callback is under way when the decoder is released; the decoder goes before the pipeline
        // it was built on. The owner is a member and outlives these steps.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        decoder = nullptr;
        gst_object_unref(pipeline);
    }

    // Only autoplugging is the decoder's own; reports still go to the recording owner.
    Decoder::Delegate& plain()
    {
        // Kept in a member because the decoder is handed a plain reference to it.
        plainOwner.reset(new Forwarder(*owner));
        return *plainOwner;
    }

    // Does not wait for the state to be reached; tests wait for reports or bus messages.
    void play() { gst_element_set_state(pipeline, GST_STATE_PLAYING); }

    // Waits up to the time for an error with that text; the errors seen on the way come
    // first (GStreamer's own may precede ours).
    std::vector<std::string> busErrorsUntil(const std::string& wanted, int seconds = 20)
    {
        std::vector<std::string> texts;
        GstBus* bus = gst_element_get_bus(pipeline);
        // One deadline for the whole search. Each wait below gets what is left of it, so a run of
        // unrelated errors does not extend the time.
        const gint64 end = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < end)
        {
            GstMessage* message = gst_bus_timed_pop_filtered(
                bus, GstClockTime(end - g_get_monotonic_time()) * GST_USECOND, GST_MESSAGE_ERROR);
            if (!message)
                break;
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            texts.push_back(error ? error->message : "");
            if (error)
                g_error_free(error);
            gst_message_unref(message);
            // Looked at after the text was added, so when the wanted error was found it is the
            // last entry.
            if (texts.back() == wanted)
                break;
        }
        gst_object_unref(bus);
        return texts;
    }

    bool postsError(const std::string& wanted)
    {
        // Checking the last entry is enough, because the search stops at the wanted text: a
        // GStreamer error followed by "Some codecs are missing." passes, the first error alone
        // does not.
        std::vector<std::string> texts = busErrorsUntil(wanted);
        return !texts.empty() && texts.back() == wanted;
    }

    // Hides the owner's autoplugging methods by offering just the basic delegate interface; the
    // reports are handed on unchanged to the same record.
    class Forwarder : public Decoder::Delegate
    {
    public:
        explicit Forwarder(Owner& to) : _to(to) {}
        void durationAvailable(unsigned long d) override { _to.durationAvailable(d); }
        void padAdded(GstPad* p, AutoPtr<Topology::Branch> b) override { _to.padAdded(p, b); }
        void noMorePads() override { _to.noMorePads(); }
        void removeElements() override { _to.removeElements(); }
        void unknownType(GstPad* p, GstCaps* c) override { _to.unknownType(p, c); }
        void lastCompressedPad(GstPad* p, AutoPtr<Topology::Stream> s) override { _to.lastCompressedPad(p, s); }

    private:
        Owner& _to;
    };

    GstElement* pipeline = nullptr;
    GstElement* source = nullptr; // owned by the pipeline
    // Declared before the decoder that is given it, so it is destroyed after it.
    TranscodingMutex mutex;
    std::unique_ptr<Owner> owner;
    std::unique_ptr<Forwarder> plainOwner;
    AutoPtr<Decoder> decoder;
};

// Only whether a branch passes its stream through matters to the decoder.
class TestProfile : public Profile
{
public:
    explicit TestProfile(bool passthrough) : _passthrough(passthrough) {}
    Foundation::String codec() const override { return ""; }
    bool passthrough() const override { return _passthrough; }
    int reportAverageBitrate() const override { return 0; }

private:
    bool _passthrough;
};

AutoPtr<Topology::Branch> passthroughVideo()
{
    return new Topology::Branch(new TestProfile(true));
}

AutoPtr<Topology::Branch> transcodedVideo()
{
    return new Topology::Branch(new TestProfile(false));
}

// The same branch as for video: the kind of media comes from the stream it is added to. That is
// why the subtitle test can use it as well.
AutoPtr<Topology::Branch> passthroughAudio()
{
    return new Topology::Branch(new TestProfile(true));
}

// Takes over the newly made stream and attaches the branches in the order given.
AutoPtr<Topology::Stream> stream(Topology::Stream* created, std::vector<AutoPtr<Topology::Branch>> branches)
{
    AutoPtr<Topology::Stream> result(created);
    for (const AutoPtr<Topology::Branch>& branch : branches)
        result->addBranch(branch);
    return result;
}

// A live job: H.264 passed through, both audio streams passed through.
AutoPtr<Topology> passthroughTopology()
{
    AutoPtr<Topology> topology(new Topology());
    // The names use the kind-and-index form that ffprobeStreams builds, which lets a test compare
    // the two by name.
    topology->addStream(stream(new Topology::VideoStream("video_0"), {passthroughVideo()}));
    topology->addStream(stream(new Topology::AudioStream("audio_0"), {passthroughAudio()}));
    topology->addStream(stream(new Topology::AudioStream("audio_1"), {passthroughAudio()}));
    return topology;
}

AutoPtr<Topology> decodedVideoTopology()
{
    // Lists the video alone, although the file also has two audio tracks, so that the tests built
    // on it can read current[0] as the video output.
    AutoPtr<Topology> topology(new Topology());
    topology->addStream(stream(new Topology::VideoStream("video_0"), {transcodedVideo()}));
    return topology;
}

// A seek in a format the demuxer cannot seek in, in place of event (taken): it is refused.
GstEvent* unseekable(GstEvent* event)
{
    // A probe that replaces an event owns the old one, which has to be released here; the new
    // event's reference passes to the probe info.
    gst_event_unref(event);
    return gst_event_new_seek(1.0, GST_FORMAT_BUFFERS, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 1, GST_SEEK_TYPE_NONE, 0);
}

// Refuses the next `count` seek events that pass any pad decodebin exposes.
void refuseSeeks(GstElement* decodeBin, int count)
{
    // The counter hangs on the bin and is freed with it, so it lasts as long as the handler that
    // uses it.
    auto* left = new std::atomic<int>(count);
    g_object_set_data_full(G_OBJECT(decodeBin), "test-refusals", left,
                           [](gpointer p) { delete static_cast<std::atomic<int>*>(p); });
    // Covers pads added from now on. It has to be connected before the pipeline plays, because
    // pads already exposed get no probe.
    g_signal_connect(decodeBin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         gst_pad_add_probe(
                             pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                             [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
                                 auto* remaining = static_cast<std::atomic<int>*>(d);
                                 GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                                 // Other events do not count down, as the type is tested first.
                                 // fetch_sub gives the value before the subtraction: with a count
                                 // of 1 the first seek sees 1 and is refused, the second sees 0
                                 // and passes.
                                 if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK && remaining->fetch_sub(1) > 0)
                                     GST_PAD_PROBE_INFO_DATA(info) = unseekable(event);
                                 // The replaced event still travels upstream, so the refusal is
                                 // the demuxer's own answer and not one made up by the probe.
                                 return GST_PAD_PROBE_OK;
                             },
                             data, nullptr);
                     }),
                     left);
}

class DecoderTest : public PipelineTest::PipelineSuite
{
};

} // namespace

// --- Outputs

TEST_F(DecoderTest, EveryBranchGetsOneOutputThenOneNoMorePads)
{
    const std::string path = sixtySecondMkv();
    Job job(path, passthroughTopology(), false);
    job.play();
    Owner& owner = *job.owner;
    // Both conditions are needed: the pads can be declared complete before the first buffer has
    // reached each sink.
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));
    // A surplus pad or a second noMorePads cannot be waited for, so it is given half a second to
    // show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::lock_guard<std::mutex> guard(owner.mutex());
    std::string all;
    for (const std::string& e : owner.events)
        all += e + "; ";
    // Three padAdded, one for each branch, and one noMorePads.
    ASSERT_EQ(owner.events.size(), 4u) << all;
    EXPECT_EQ(owner.events.back(), "noMorePads");
    EXPECT_EQ(owner.noMorePadsCount, 1);

    // ffprobe's order names the streams; the caps of each output must be that codec.
    const std::map<std::string, std::string> capsOfCodec = {
        {"h264", "video/x-h264"}, {"aac", "audio/mpeg"}, {"ac3", "audio/x-ac3"}};
    const auto streams = ffprobeStreams(path);
    ASSERT_EQ(streams.size(), 3u);
    for (const auto& [name, codec] : streams)
    {
        const Owner::Output* output = owner.output(name);
        ASSERT_NE(output, nullptr) << name;
        // Searching backwards from position 0 can match at the start only, so this tests for a
        // prefix; the rest of the caps varies.
        EXPECT_EQ(output->caps.rfind(capsOfCodec.at(codec), 0), 0u) << name << ": " << output->caps;
    }
    const std::string video = owner.output("video_0")->caps;
    // The form in which Matroska stores H.264: the branch passes the stream through without
    // converting it to a byte stream.
    EXPECT_NE(video.find("stream-format=(string)avc"), std::string::npos) << video;
    EXPECT_NE(video.find("alignment=(string)au"), std::string::npos) << video;
    EXPECT_GT(owner.duration, 59 * GST_SECOND);
}

TEST_F(DecoderTest, PassthroughAndTwoTranscodingBranchesShareOneDecoder)
{
    AutoPtr<Topology> topology(new Topology());
    topology->addStream(
        stream(new Topology::VideoStream("video_0"), {passthroughVideo(), transcodedVideo(), transcodedVideo()}));
    Job job(sixtySecondMkv(), topology, false);
    job.play();
    Owner& owner = *job.owner;
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));

    std::lock_guard<std::mutex> guard(owner.mutex());
    ASSERT_EQ(owner.current.size(), 3u);
    // The three outputs share the name video_0, so the caps have to tell the compressed one from
    // the decoded two.
    EXPECT_NE(owner.output("video_0", "video/x-h264"), nullptr);
    int raw = 0;
    for (const Owner::Output& output : owner.current)
        raw += output.caps.rfind("video/x-raw", 0) == 0;
    EXPECT_EQ(raw, 2);

    // One decoder outside decodebin, fed from the first tee.
    int decoders = 0;
    // Walks the pipeline's direct children and does not enter bins, so decoders inside decodebin
    // are not counted.
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(job.pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
    {
        GstElement* element = GST_ELEMENT(g_value_get_object(&item));
        // Bins are left out because decodebin itself is classed as a decoder.
        decoders += !GST_IS_BIN(element) && GstUtils::isDecoder(element);
        // Releases the reference to the element before the value is used for the next one.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    EXPECT_EQ(decoders, 1);
}

// --- Start position

TEST_F(DecoderTest, StartPositionAlignsEveryOutput)
{
    struct Case
    {
        GstClockTime position;
        GstClockTime expected;
    };
    // 50 ms is too short a position to seek to and becomes 0, zero stays zero, and 20 s is kept
    // and has to be reached.
    for (const Case& c : {Case{50 * GST_MSECOND, 0}, Case{0, 0}, Case{20 * GST_SECOND, 20 * GST_SECOND}})
    {
        SCOPED_TRACE(c.position);
        Job job(sixtySecondMkv(), decodedVideoTopology(), false,
                [&](Decoder& d) { d.startTime = d.adjustSeekTime(c.position); });
        job.play();
        Owner& owner = *job.owner;
        ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));
        std::lock_guard<std::mutex> guard(owner.mutex());
        EXPECT_EQ(owner.noMorePadsCount, 1);
        // The difference is taken in signed numbers, since an unsigned one would wrap when the
        // first buffer lies before the target. FRAME is 40 ms, one picture of the 25 a second in
        // the file.
        EXPECT_LE(std::llabs(gint64(owner.current[0].firstPts) - gint64(c.expected)), gint64(FRAME));
    }
}

TEST_F(DecoderTest, RefusedStartSeekStillStartsTheOutputs)
{
    Job job(sixtySecondMkv(), decodedVideoTopology(), false, [](Decoder& d) {
        d.startTime = 20 * GST_SECOND;
        // The decoder has no pads yet, so the probe set on its future pads catches the start seek
        // and no later one.
        refuseSeeks(d.decodeBin, 1);
    });
    job.play();
    Owner& owner = *job.owner;
    EXPECT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));
    // A seek left marked as running would make later calls come back as SeekScheduled instead of
    // starting.
    EXPECT_FALSE(job.decoder->seekInProgress());
}

// --- Seeking

TEST_F(DecoderTest, SeekLandsOnTheTargetOrItsKeyFrame)
{
    const std::string path = sixtySecondMkv();
    const std::vector<GstClockTime> keyFrames = ffprobeKeyFrames(path);
    ASSERT_FALSE(keyFrames.empty());
    GstClockTime keyFrameBefore20 = 0;
    // The times ascend, so the last one that passes is the nearest key frame at or before 20 s.
    for (GstClockTime t : keyFrames)
        if (t <= 20 * GST_SECOND)
            keyFrameBefore20 = t;
    // With a key frame exactly at 20 s, both kinds of seek would land on the same picture and the
    // test could not tell them apart.
    ASSERT_NE(keyFrameBefore20, 20 * GST_SECOND) << "the fixture must not have a key frame at 20 s";

    struct Case
    {
        bool accurate;
        GstClockTime expected;
        GstClockTime tolerance;
    };
    // The accurate seek may be off by one frame. The key unit seek gets 1 ms, the resolution of
    // Matroska's usual timestamps.
    for (const Case& c : {Case{true, 20 * GST_SECOND, FRAME}, Case{false, keyFrameBefore20, GST_MSECOND}})
    {
        SCOPED_TRACE(c.accurate ? "accurate" : "key unit");
        Job job(path, decodedVideoTopology(), false, [&](Decoder& d) { d.accurateSeek = c.accurate; });
        job.play();
        Owner& owner = *job.owner;
        ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));
        EXPECT_EQ(job.decoder->doSeek(20 * GST_SECOND), Decoder::SeekStarted);
        // Waiting for the second noMorePads matters: the old outputs were flowing already and
        // would satisfy the other half of the condition at once.
        ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 2 && owner.allOutputsFlowing(); }));
        std::lock_guard<std::mutex> guard(owner.mutex());
        EXPECT_LE(std::llabs(gint64(owner.current[0].firstPts) - gint64(c.expected)), gint64(c.tolerance))
            << owner.current[0].firstPts;
        // The events end with removeElements, padAdded video_0, noMorePads: the old outputs go
        // before the new one comes.
        EXPECT_EQ(owner.events[owner.events.size() - 3], "removeElements");
    }
}

TEST_F(DecoderTest, SeeksBehindARunningSeekCollapseIntoTheLast)
{
    Job job(sixtySecondMkv(), passthroughTopology(), false);
    job.play();
    Owner& owner = *job.owner;
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));

    // The source hands out no data until all three are asked for, so that the first seek is
    // still running then, however fast the machine (a flush still passes).
    GstPad* sourcePad = gst_element_get_static_pad(job.source, "src");
    // Returning OK from a blocking probe leaves the pad blocked until the probe is removed. PULL
    // is included because a demuxer may fetch its data itself instead of having it pushed.
    const gulong hold = gst_pad_add_probe(
        sourcePad,
        GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                        GST_PAD_PROBE_TYPE_PULL),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    EXPECT_EQ(job.decoder->doSeek(10 * GST_SECOND), Decoder::SeekStarted);
    // While the first seek runs, later targets are just remembered, and the one to 30 s replaces
    // the one to 20 s.
    EXPECT_EQ(job.decoder->doSeek(20 * GST_SECOND), Decoder::SeekScheduled);
    EXPECT_EQ(job.decoder->doSeek(30 * GST_SECOND), Decoder::SeekScheduled);
    gst_pad_remove_probe(sourcePad, hold);
    gst_object_unref(sourcePad);
    // The start, the seek to 10 s and the seek to 30 s make three. A seek to 20 s that was carried
    // out would make a fourth, which the pause below gives time to appear.
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 3 && owner.allOutputsFlowing(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::lock_guard<std::mutex> guard(owner.mutex());
    EXPECT_EQ(owner.noMorePadsCount, 3);
    // Passed-through video starts at the key frame before the target, within two seconds.
    const GstClockTime last = owner.output("video_0")->firstPts;
    EXPECT_LE(last, 30 * GST_SECOND);
    // Key frames are 1.92 s apart, so the one before 30 s (frame 750) is frame 720 at 28.8 s,
    // inside the range.
    EXPECT_GT(last, 28 * GST_SECOND);
    // The outputs of the seek to 10 s stayed held until the seek to 30 s replaced them.
    ASSERT_EQ(owner.generations.size(), 2u);
    // Entry 1 holds the outputs made for the seek to 10 s; data in them would mean that they were
    // released although another seek was waiting.
    for (const Owner::Output& output : owner.generations[1])
        EXPECT_EQ(output.firstPts, GST_CLOCK_TIME_NONE) << output.stream;
}

TEST_F(DecoderTest, RefusedSeekFailsAndTheNextSeekWorks)
{
    Job job(sixtySecondMkv(), decodedVideoTopology(), false);
    job.play();
    Owner& owner = *job.owner;
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));
    // The refusal probe goes on the pads already exposed.
    {
        auto* left = new std::atomic<int>(1);
        // The pads are already exposed, too late for refuseSeeks, so the same probe is put
        // directly on the first one. The counter is freed with the probe.
        GstPad* pad = job.decoder->padStates->front().sourcePad;
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
                auto* remaining = static_cast<std::atomic<int>*>(d);
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK && remaining->fetch_sub(1) > 0)
                    GST_PAD_PROBE_INFO_DATA(info) = unseekable(event);
                // The altered seek goes on to the demuxer, whose refusal is what doSeek has to
                // report.
                return GST_PAD_PROBE_OK;
            },
            left, [](gpointer p) { delete static_cast<std::atomic<int>*>(p); });
    }
    // The refusal comes back from the call itself, with nothing to wait for.
    EXPECT_EQ(job.decoder->doSeek(10 * GST_SECOND), Decoder::SeekFailed);
    EXPECT_FALSE(job.decoder->seekInProgress());
    // SeekStarted, not SeekScheduled, shows that the failed seek left nothing pending.
    EXPECT_EQ(job.decoder->doSeek(30 * GST_SECOND), Decoder::SeekStarted);
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 2 && owner.allOutputsFlowing(); }));
    std::lock_guard<std::mutex> guard(owner.mutex());
    EXPECT_LE(std::llabs(gint64(owner.current[0].firstPts) - gint64(30 * GST_SECOND)), gint64(FRAME));
}

TEST_F(DecoderTest, AdjustSeekTimeDropsShortPositionsAndTheOffset)
{
    // Not played: the calculation needs just the decoder's offset.
    Job job(sixtySecondMkv(), decodedVideoTopology(), false);
    struct Case
    {
        gint64 offset;
        GstClockTime position;
        GstClockTime expected;
    };
    // The offset is subtracted and a negative result becomes 0: 1.5 s less 2 s gives 0, 5 s less 2
    // s gives 3 s, and 5 s with an offset of minus 2 s gives 7 s.
    for (const Case& c : {Case{0, 50 * GST_MSECOND, 0}, Case{2 * gint64(GST_SECOND), 1500 * GST_MSECOND, 0},
                          Case{2 * gint64(GST_SECOND), 5 * GST_SECOND, 3 * GST_SECOND},
                          Case{-2 * gint64(GST_SECOND), 5 * GST_SECOND, 7 * GST_SECOND}})
    {
        job.decoder->streamTimeOffset = c.offset;
        EXPECT_EQ(job.decoder->adjustSeekTime(c.position), c.expected) << c.offset << " " << c.position;
    }
}

// --- Failures

TEST_F(DecoderTest, MissingVideoDecoderIsReported)
{
    struct Case
    {
        bool withTopology;
        const char* error;
    };
    for (const Case& c : {Case{true, "Some codecs are missing."}, Case{false, "All codecs are missing."}})
    {
        SCOPED_TRACE(c.error);
        AutoPtr<Topology> topology;
        if (c.withTopology)
        {
            topology = decodedVideoTopology();
            // The audio can still be delivered, which is what makes the error say "some" and not
            // "all".
            topology->addStream(stream(new Topology::AudioStream("audio_0"), {passthroughAudio()}));
        }
        // The flag picks file and mode together: with a topology, the file with AAC and no
        // autoplugging by the owner; without one, the file with subtitles and the owner's
        // autoplugging.
        Job job(snowMkv(!c.withTopology), topology, !c.withTopology);
        job.play();
        // Errors posted earlier by GStreamer itself are passed over.
        EXPECT_TRUE(job.postsError(c.error));
        EXPECT_EQ(job.decoder->missingCodecs().size(), 1u);
        std::lock_guard<std::mutex> guard(job.owner->mutex());
        EXPECT_EQ(job.owner->unknownTypes.size(), 1u);
    }
}

TEST_F(DecoderTest, SubtitleFileBecomesASubtitleOutputBesideTheVideo)
{
    AutoPtr<Topology> topology = decodedVideoTopology();
    // The first cue starts at 1 s, which leaves a stretch before it that has to be covered by
    // gaps.
    AutoPtr<Subtitles::SubtitleData> data =
        Subtitles::parseSRT("1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n");
    data->sanitize();
    // The branch helper's name does not matter here; the stream makes it a subtitle branch.
    topology->addStream(stream(new Topology::SubtitleStream(data), {passthroughAudio()}));
    Job job(sixtySecondMkv(), topology, false);
    job.play();
    Owner& owner = *job.owner;
    // Waits for a buffer on each of the two outputs, because caps and gaps arrive before a cue
    // does and would not prove that one came through.
    ASSERT_TRUE(owner.waitFor([&] {
        const Owner::Output* subtitles = owner.output("external_subtitle");
        return subtitles && subtitles->firstPts != GST_CLOCK_TIME_NONE && owner.output("video_0") &&
               owner.output("video_0")->firstPts != GST_CLOCK_TIME_NONE;
    })) << "no subtitle cue reached the subtitle output";
    std::lock_guard<std::mutex> guard(owner.mutex());
    const Owner::Output* subtitles = owner.output("external_subtitle");
    EXPECT_EQ(subtitles->caps, "application/x-attributed-text");
    // Exactly the start of the first cue, 00:00:01,000, without tolerance: the time is taken from
    // the subtitle data.
    EXPECT_EQ(subtitles->firstPts, GST_SECOND);
    // The time before the first cue is covered by GAP events of at most half a second.
    EXPECT_GE(subtitles->gaps, 2);
    // One second cut into pieces of at most 500 ms needs at least two gaps, hence the count
    // checked before.
    EXPECT_LE(subtitles->longestGap, 500 * GST_MSECOND);
}

TEST_F(DecoderTest, DelegateExceptionBecomesABusError)
{
    Job job(sixtySecondMkv(), decodedVideoTopology(), false);
    // Set before play, so that the first pad offered already meets the exception.
    job.owner->throwInPadAdded = true;
    job.play();
    // The owner is called from GStreamer's threads, where an exception must not escape through C
    // code; the text ends with the exception's own message.
    EXPECT_TRUE(job.postsError("Unexpected exception in padAdded: owner failed"));
}

TEST_F(DecoderTest, OffsetAndMinimalStreamTimeReachTheProxies)
{
    Job job(sixtySecondMkv(), passthroughTopology(), false, [](Decoder& d) {
        d.streamTimeOffset = -2 * gint64(GST_SECOND);
        d.updateMinimalStreamTime = true;
    });
    job.play();
    Owner& owner = *job.owner;
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 1 && owner.allOutputsFlowing(); }));
    // The minimal stream time is expected to equal this target, so it is read after the outputs of
    // the seek have come.
    EXPECT_EQ(job.decoder->doSeek(20 * GST_SECOND), Decoder::SeekStarted);
    ASSERT_TRUE(owner.waitFor([&] { return owner.noMorePadsCount >= 2 && owner.allOutputsFlowing(); }));

    ASSERT_EQ(job.decoder->padStates.size(), 3u);
    for (const Decoder::PadState& state : job.decoder->padStates)
    {
        // The parent comes with a reference of its own, given back at the end of the loop body.
        GstElement* first = gst_pad_get_parent_element(state.firstProxyPad);
        GstElement* second = gst_pad_get_parent_element(state.secondProxyPad);
        gint64 delay = 0;
        guint64 minimal = 0;
        g_object_get(first, "delay", &delay, nullptr);
        g_object_get(second, "minimal-stream-time", &minimal, nullptr);
        // The offset arrives with its sign unchanged.
        EXPECT_EQ(delay, -2 * gint64(GST_SECOND)) << state.name().c_str();
        EXPECT_EQ(minimal, 20 * GST_SECOND) << state.name().c_str();
        gst_object_unref(first);
        gst_object_unref(second);
    }
}

// --- Transport streams

namespace {

// 8 s of H.264, AAC from 3 s on and DVB subtitles, muxed by the stock muxer.
std::string tsWithLateAudioAndSubtitles()
{
    static PelloroTest::TempDir dir;
    // Made once for the process. The folder is declared first and so is destroyed after the path;
    // if making the file throws, the next call tries again.
    static const std::string path = [] {
        const std::string file = dir.file("late-audio-dvb.ts");
        // The numbers add up to 8 s: 200 pictures at 25 a second; 100 audio buffers of 2400
        // samples at 48000 Hz, 50 ms each, so 5 s starting at 3 s; and 4 subtitle pictures of 2 s
        // each.
        PelloroTest::CommandResult r = PelloroTest::runCommand(
            "gst-launch-1.0 -q mpegtsmux name=m ! filesink location=" + PelloroTest::shellQuote(file) +
            " videotestsrc num-buffers=200 ! video/x-raw,width=160,height=120,framerate=25/1"
            " ! x264enc speed-preset=ultrafast key-int-max=25 ! h264parse ! m."
            " audiotestsrc num-buffers=100 timestamp-offset=3000000000 samplesperbuffer=2400 ! audio/x-raw,rate=48000"
            " ! avenc_aac ! aacparse ! m."
            " videotestsrc num-buffers=4 pattern=ball ! video/x-raw,format=AYUV,width=160,height=120,framerate=1/2"
            " ! dvbsubenc ! m.");
        if (r.exitCode != 0)
            throw std::runtime_error("gst-launch-1.0 could not make the DVB subtitle fixture");
        return file;
    }();
    return path;
}

MpegTsTest::Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return MpegTsTest::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string writeBytes(const std::string& path, const MpegTsTest::Bytes& bytes)
{
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

std::string ffmpegTs(const std::string& name, const std::string& extra)
{
    // The extra options go last, behind the other output options, where -streamid can assign the
    // PIDs. A key frame comes every 25 pictures, that is every second.
    return PelloroTest::mediaFixture(
        name, "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
              "-f lavfi -i sine=frequency=880:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 6 -c:v libx264 "
              "-preset ultrafast -g 25 -pix_fmt yuv420p -c:a:0 aac -c:a:1 ac3 -mpegts_flags system_b " + extra);
}

// ffmpeg's stream whose PMT lists the AC-3 stream (PID 0x102) only from the middle of the file
// on, as a new PMT version.
std::string tsWithPmtUpdate()
{
    static PelloroTest::TempDir dir;
    static const std::string path = [] {
        const MpegTsTest::Bytes original = readBytes(ffmpegTs("decoder-pmt-update-source.ts", ""));
        // Transport packets are 188 bytes long, so this is half the number of packets in the file.
        const size_t middle = original.size() / 188 / 2;
        return writeBytes(dir.file("pmt-update.ts"),
                          MpegTsTest::rewritePmts(original, 0x1000, [&](const MpegTsTest::PmtInfo& pmt, size_t index) {
                              std::vector<MpegTsTest::PmtStream> streams = pmt.streams;
                              if (index < middle)
                                  streams.erase(std::remove_if(streams.begin(), streams.end(),
                                                               [](const MpegTsTest::PmtStream& s) { return s.pid == 0x102; }),
                                                streams.end());
                              // The version has to change with the contents: a demuxer takes a
                              // table with a version it already knows as a repetition and passes
                              // over it.
                              return MpegTsTest::pmtSection(pmt.program, pmt.pcrPid, streams, index < middle ? 0 : 1,
                                                            pmt.programDescriptors);
                          }));
    }();
    return path;
}

// Two ffmpeg streams one after the other: the second carries its video (and the PCR) on PID
// 0x102 and announces it with a new PMT version.
std::string tsWithPcrPidChange()
{
    static PelloroTest::TempDir dir;
    static const std::string path = [] {
        // Stream ids 256, 257 and 259 are PIDs 0x100, 0x101 and 0x103. The second file differs in
        // the video alone, 258 or 0x102, while its audio PIDs stay the same.
        MpegTsTest::Bytes bytes = readBytes(ffmpegTs("decoder-pcr-change-a.ts", "-streamid 0:256 -streamid 1:257 -streamid 2:259"));
        const MpegTsTest::Bytes second = MpegTsTest::rewritePmts(
            readBytes(ffmpegTs("decoder-pcr-change-b.ts", "-streamid 0:258 -streamid 1:257 -streamid 2:259")), 0x1000,
            [](const MpegTsTest::PmtInfo& pmt, size_t) {
                // Only the version number is replaced; with the same version in both halves, the
                // new table could be taken for the old one.
                return MpegTsTest::pmtSection(pmt.program, pmt.pcrPid, pmt.streams, 1, pmt.programDescriptors);
            });
        MpegTsTest::append(bytes, second);
        return writeBytes(dir.file("pcr-change.ts"), bytes);
    }();
    return path;
}

// The pads our demuxer adds and removes inside the decoder's bin.
class DemuxerPads
{
public:
    explicit DemuxerPads(GstElement* pipeline) : _pipeline(GST_ELEMENT(gst_object_ref(pipeline)))
    {
        // This signal also fires for elements added inside nested bins, which is where decodebin
        // puts its demuxer. The object has to exist before the pipeline plays, or the demuxer is
        // missed.
        g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(&DemuxerPads::onElementAdded), this);
    }

    // The pipeline outlives this object: nothing may call back into it.
    ~DemuxerPads()
    {
        // No new demuxer can be added to the list once this handler is gone, so the loop below
        // covers each one that was found.
        g_signal_handlers_disconnect_by_data(_pipeline, this);
        std::lock_guard<std::mutex> guard(_mutex);
        for (GstElement* demuxer : _demuxers)
        {
            g_signal_handlers_disconnect_by_data(demuxer, this);
            gst_object_unref(demuxer);
        }
        gst_object_unref(_pipeline);
    }

    std::vector<std::string> events()
    {
        // Returns a copy, so the test can sort and compare while streaming threads may still add
        // events.
        std::lock_guard<std::mutex> guard(_mutex);
        return _events;
    }

private:
    static void onElementAdded(GstBin*, GstBin*, GstElement* element, DemuxerPads* self)
    {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory || std::string(GST_OBJECT_NAME(factory)) != "tsdemux")
            return;
        std::lock_guard<std::mutex> guard(self->_mutex);
        // The reference keeps the demuxer valid for the destructor's disconnect even if decodebin
        // has dropped it by then.
        self->_demuxers.push_back(GST_ELEMENT(gst_object_ref(element)));
        g_signal_connect(element, "pad-added", G_CALLBACK(&DemuxerPads::onPad), self);
        g_signal_connect(element, "pad-removed", G_CALLBACK(&DemuxerPads::onPadRemoved), self);
    }

    static void onPad(GstElement*, GstPad* pad, DemuxerPads* self)
    {
        std::lock_guard<std::mutex> guard(self->_mutex);
        self->_events.push_back(std::string("added ") + GST_PAD_NAME(pad));
    }

    static void onPadRemoved(GstElement*, GstPad* pad, DemuxerPads* self)
    {
        std::lock_guard<std::mutex> guard(self->_mutex);
        self->_events.push_back(std::string("removed ") + GST_PAD_NAME(pad));
    }

    GstElement* _pipeline;
    std::mutex _mutex; // guards _events and _demuxers
    std::vector<std::string> _events;
    std::vector<GstElement*> _demuxers;
};

// Waits for the end of stream; an error or the time-out is a failure with its text.
::testing::AssertionResult reachesEos(GstElement* pipeline, int seconds)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    // Whichever comes first ends the wait, and no message at all means that the time ran out.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GstClockTime(seconds) * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    if (!message)
        return ::testing::AssertionFailure() << "no end of stream within " << seconds << " s";
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // The text is copied into the result before the error that holds it is freed.
        result = ::testing::AssertionFailure() << error->message;
        g_error_free(error);
    }
    gst_message_unref(message);
    return result;
}

bool loggedLatePad(const PelloroTest::LogCapture& log)
{
    // The decoder logs this line for a pad that comes too late, so the log shows what the recorded
    // events cannot.
    for (const std::string& text : log.texts("transcoding.decoder"))
        if (text.find("Adding pad after no-more-pads") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST_F(DecoderTest, TransportStreamOutputsComeBeforeNoMorePadsAndSubtitlesGetGaps)
{
    // Started before the job, so that lines logged while it is being built are caught too.
    PelloroTest::LogCapture log;
    Job job(tsWithLateAudioAndSubtitles(), AutoPtr<Topology>(), true);
    job.play();
    EXPECT_TRUE(reachesEos(job.pipeline, 60));

    Owner& owner = *job.owner;
    std::lock_guard<std::mutex> guard(owner.mutex());
    std::string all;
    for (const std::string& e : owner.events)
        all += e + "; ";
    // Three outputs and then noMorePads, although the audio has no data before 3 s: a late stream
    // must not be missed or announced afterwards.
    ASSERT_EQ(owner.events.size(), 4u) << all;
    EXPECT_EQ(owner.events.back(), "noMorePads") << all;
    EXPECT_FALSE(loggedLatePad(log));

    std::map<std::string, const Owner::Output*> bySource;
    // Keyed by the demuxer pad's name, which ends in the PID as four hexadecimal digits, so each
    // stream is found whatever order the pads came in.
    for (const Owner::Output& output : owner.current)
        bySource[output.source] = &output;
    ASSERT_EQ(bySource.count("video_0041"), 1u) << all;
    ASSERT_EQ(bySource.count("audio_0042"), 1u) << all;
    ASSERT_EQ(bySource.count("private_0043"), 1u) << all;
    const Owner::Output& subtitles = *bySource["private_0043"];
    EXPECT_EQ(subtitles.caps.rfind("subpicture/x-dvb", 0), 0u) << subtitles.caps;
    EXPECT_GT(subtitles.gaps, 0);
    // Subtitle pictures are 2 s apart, so a limit of one second shows that the gaps also divide
    // the time between them.
    EXPECT_LE(subtitles.longestGap, GST_SECOND);
}

TEST_F(DecoderTest, TransportStreamPmtUpdateAddsOneStreamAndPlaysToTheEnd)
{
    PelloroTest::LogCapture log;
    Job job(tsWithPmtUpdate(), AutoPtr<Topology>(), true);
    // Declared after the job and so destroyed before it, while the pipeline still exists.
    DemuxerPads pads(job.pipeline);
    job.play();
    // The watchdog: a stalled pipeline never ends.
    EXPECT_TRUE(reachesEos(job.pipeline, 60));

    // The absence of "removed" entries matters as much as the third pad: the new table extends the
    // running program and does not restart it.
    EXPECT_EQ(pads.events(),
              (std::vector<std::string>{"added video_0100", "added audio_0101", "added audio_0102"}));
    std::lock_guard<std::mutex> guard(job.owner->mutex());
    // The pad for PID 0x102 appears halfway through, after the outputs were declared complete, and
    // must not cause a second noMorePads.
    EXPECT_EQ(job.owner->noMorePadsCount, 1);
}

TEST_F(DecoderTest, TransportStreamPcrPidChangeReplacesTheProgram)
{
    Job job(tsWithPcrPidChange(), AutoPtr<Topology>(), true);
    DemuxerPads pads(job.pipeline);
    job.play();
    // The new program's pads come after decodebin has shown its outputs and stay unlinked
    // (the decoder takes no pad after no-more-pads): the stream ends there, without hanging.
    GstBus* bus = gst_element_get_bus(job.pipeline);
    // An end of stream and an error are both accepted; the test fails when neither comes within
    // the minute.
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    ASSERT_NE(end, nullptr);
    gst_message_unref(end);

    // Each program's pads come in the order of their first data.
    std::vector<std::string> events = pads.events();
    // Three pads added, three removed, three added again. The exact count has to be asserted
    // before the sorting below uses fixed positions.
    ASSERT_EQ(events.size(), 9u);
    // Sorts each group of added pads separately, which keeps the three phases in order. The
    // removals in the middle stay as they came, so their order is checked too.
    std::sort(events.begin(), events.begin() + 3);
    std::sort(events.begin() + 6, events.end());
    // Both audio PIDs are the same in the two programs, yet their pads are removed and added anew:
    // the whole program is replaced, not just the video.
    EXPECT_EQ(events, (std::vector<std::string>{"added audio_0101", "added audio_0103", "added video_0100",
                                                "removed video_0100", "removed audio_0101", "removed audio_0103",
                                                "added audio_0101", "added audio_0103", "added video_0102"}));
}
