#include "Server/Transcoding/StreamTimeOrigin.h"

#include "Server/Transcoding/GstUtils.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// Origins read before, by path, while the file stays as it was: a file is often set up again
// (the next item and back, a resume), and reading costs a pipeline.
struct Known
{
    Poco::File::FileSize size;
    Poco::Timestamp modified;
    Poco::Int64 origin;
};
const size_t KNOWN_MAX = 64;
std::mutex knownMutex; // guards known
std::map<std::string, Known> known;

bool fileState(const std::string& path, Poco::File::FileSize& size, Poco::Timestamp& modified)
{
    try
    {
        const Poco::File file(path);
        size = file.getSize();
        modified = file.getLastModified();
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Shared by the waiting caller and the streaming threads until the pipeline is stopped.
struct FirstSegment
{
    std::mutex mutex; // guards the members below
    std::condition_variable found;
    bool done = false;
    Poco::Int64 origin = 0;
    bool videoTaken = false;
};

GstPadProbeReturn onVideoData(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    FirstSegment* first = static_cast<FirstSegment*>(data);
    // The segment comes before the first buffer, which finds it on the pad.
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (event)
    {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        std::lock_guard<std::mutex> lock(first->mutex);
        if (!first->done && segment && segment->format == GST_FORMAT_TIME)
        {
            // Stream time less running time, the same for every buffer of the segment.
            first->origin = Poco::Int64(segment->time) - Poco::Int64(segment->base);
            first->done = true;
            first->found.notify_all();
        }
        gst_event_unref(event);
    }
    (void)info;
    return GST_PAD_PROBE_DROP;
}

// Every stream ends in a sink of its own, so that no stream stops the demuxer for want of one;
// the first video stream's buffers are looked at.
void onPadAdded(GstElement* parse, GstPad* pad, gpointer data)
{
    FirstSegment* first = static_cast<FirstSegment*>(data);
    const bool video = GstUtils::padIsVideo(pad);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    GstObject* bin = gst_object_get_parent(GST_OBJECT(parse));
    if (sink && bin)
    {
        g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
        gst_bin_add(GST_BIN(bin), sink);
        GstPad* input = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, input);
        gst_object_unref(input);
        gst_element_sync_state_with_parent(sink);
    }
    else if (sink)
        gst_object_unref(gst_object_ref_sink(sink));
    if (bin)
        gst_object_unref(bin);
    {
        std::lock_guard<std::mutex> lock(first->mutex);
        if (!video || first->videoTaken)
            return;
        first->videoTaken = true;
    }
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onVideoData, first, nullptr);
}

} // namespace

bool StreamTimeOrigin::ofFirstVideoStream(const Foundation::String& path, long timeoutMs, Poco::Int64& origin)
{
    origin = 0;
    // A process that runs no pipelines has no demuxer to ask, nor a stream time to place.
    if (!gst_is_initialized())
    {
        TAVR_STATIC_DEBUG("Cannot read where the stream time of '%s' starts: GStreamer does not run", path.c_str());
        return true;
    }
    Poco::File::FileSize size = 0;
    Poco::Timestamp modified;
    const bool stated = fileState(path.str(), size, modified);
    if (stated)
    {
        std::lock_guard<std::mutex> lock(knownMutex);
        const auto found = known.find(path.str());
        if (found != known.end() && found->second.size == size && found->second.modified == modified)
        {
            origin = found->second.origin;
            return true;
        }
    }
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = GstUtils::createSource();
    GstElement* parse = gst_element_factory_make("parsebin", nullptr);
    if (!pipeline || !source || !parse)
    {
        // Only an installation without the application's elements lacks them.
        TAVR_STATIC_DEBUG("Cannot read where the stream time of '%s' starts: elements missing", path.c_str());
        for (GstElement* made : {pipeline, source, parse})
            if (made)
                gst_object_unref(gst_object_ref_sink(made));
        return true;
    }
    gst_object_ref_sink(pipeline);
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, parse, nullptr);
    gst_element_link(source, parse);
    FirstSegment first;
    g_signal_connect(parse, "pad-added", G_CALLBACK(onPadAdded), &first);

    // Playing, so that no sink holds a demuxer that pushes all its streams from one thread.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    bool found = false;
    GstBus* bus = gst_element_get_bus(pipeline);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        {
            // Woken by the segment, or after a while to look for an error of the file.
            std::unique_lock<std::mutex> lock(first.mutex);
            first.found.wait_for(lock, std::chrono::milliseconds(20), [&first] { return first.done; });
            found = first.done;
            origin = first.origin;
        }
        if (found || std::chrono::steady_clock::now() >= deadline)
            break;
        GstMessage* failure = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (failure)
        {
            gst_message_unref(failure);
            break;
        }
    }
    gst_object_unref(bus);
    // Stopped before the state goes: the streaming threads are gone when this returns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    const long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - (deadline - std::chrono::milliseconds(timeoutMs)))
                               .count());
    if (!found)
        TAVR_STATIC_DEBUG("No segment of the video of '%s' within %ld ms", path.c_str(), timeoutMs);
    else
    {
        TAVR_STATIC_DEBUG("The stream time of '%s' starts at %.3f s (read in %ld ms)", path.c_str(),
                          double(origin) / 1e9, took);
        if (stated)
        {
            std::lock_guard<std::mutex> lock(knownMutex);
            if (known.size() >= KNOWN_MAX)
                known.clear();
            known[path.str()] = Known{size, modified, origin};
        }
    }
    return found;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
