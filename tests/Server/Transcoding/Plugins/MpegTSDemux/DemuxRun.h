// One run of "tsdemux" over a transport stream the test wrote: the bytes go to a file read by
// "filesrc" (pull mode) or through a queue (push mode); every pad the demuxer adds gets a fake
// sink and a probe that records its caps, segments, gaps, tags and buffers; the bus is read
// for errors, statistics and sections. Owned by one test; the records are filled on the
// streaming thread under a lock and read after run() returns.
#pragma once

#include "Server/Transcoding/Plugins/MpegTSDemux/mpegtsdemux.h"

#include "TsBuilder.h"
#include "support/GstTest.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gst/mpegts/mpegts.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace MpegTsTest {

inline void registerDemux()
{
    static std::once_flag once;
    std::call_once(once, [] {
        PelloroTest::ensureGstInit();
        // a critical warning from the demuxer is a fault of its own: stop the test there
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL));
        if (!mpegts_demux_register())
            throw std::runtime_error("mpegtsdemux2 could not be registered");
    });
}

// Links pad to a new fake sink in bin that neither syncs nor prerolls.
inline void linkFakeSink(GstBin* bin, GstPad* pad)
{
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(bin, sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

struct BufferRecord
{
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime dts = GST_CLOCK_TIME_NONE;
    Bytes bytes;
};

struct PadRecord
{
    std::string caps;
    GstStreamFlags streamFlags = GST_STREAM_FLAG_NONE;
    guint groupId = 0;
    std::vector<BufferRecord> buffers;
    std::vector<std::pair<GstClockTime, GstClockTime>> gaps; // start, duration
    std::vector<GstSegment> segments;
    std::vector<guint32> segmentSeqnums;
    std::string languageCode;
    std::string codec;
    bool eos = false;
    std::vector<std::string> sequence; // "segment", "gap", "buffer", "tag", "flush-start", "flush-stop", "eos"
};

class DemuxRun
{
public:
    enum Mode
    {
        Pull,
        Push
    };

    explicit DemuxRun(const Bytes& ts, Mode mode = Pull)
    {
        registerDemux();
        path = dir.file("input.ts");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), std::streamsize(ts.size()));

        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        g_object_set(source, "location", path.c_str(), nullptr);
        demux = gst_element_factory_make("tsdemux", "demux");
        if (!demux)
            throw std::runtime_error("no tsdemux");
        gst_bin_add_many(GST_BIN(pipeline), source, demux, nullptr);
        if (mode == Push)
        {
            GstElement* queue = gst_element_factory_make("queue", nullptr);
            gst_bin_add(GST_BIN(pipeline), queue);
            gst_element_link_many(source, queue, demux, nullptr);
            drivingPad = gst_element_get_static_pad(queue, "src");
        }
        else
        {
            gst_element_link(source, demux);
            drivingPad = gst_element_get_static_pad(demux, "sink");
        }
        g_signal_connect(demux, "pad-added", G_CALLBACK(&DemuxRun::onPadAdded), this);
        g_signal_connect(demux, "pad-removed", G_CALLBACK(&DemuxRun::onPadRemoved), this);
    }

    ~DemuxRun()
    {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(drivingPad);
        gst_object_unref(pipeline);
        for (GstStructure* s : statistics)
            gst_structure_free(s);
    }

    DemuxRun(const DemuxRun&) = delete;
    DemuxRun& operator=(const DemuxRun&) = delete;

    // Plays until end of stream (true), an error or the time-out (false).
    bool run(int seconds = 30)
    {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        return waitForEnd(seconds);
    }

    // Reads the bus until end of stream (true), an error or the time-out (false).
    bool waitForEnd(int seconds = 30)
    {
        GstBus* bus = gst_element_get_bus(pipeline);
        const gint64 end = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
        bool eos = false;
        for (;;)
        {
            const gint64 now = g_get_monotonic_time();
            if (now >= end)
                break;
            GstMessage* message = gst_bus_timed_pop_filtered(
                bus, GstClockTime(end - now) * GST_USECOND,
                GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT));
            if (!message)
                break;
            const GstMessageType type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_ERROR)
            {
                GError* error = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(message, &error, &debug);
                errors.push_back(std::string(error->message) + " | " + (debug ? debug : ""));
                g_error_free(error);
                g_free(debug);
            }
            else if (type == GST_MESSAGE_ELEMENT)
            {
                GstMpegtsSection* section = gst_message_parse_mpegts_section(message);
                if (section)
                {
                    sectionTables.push_back(section->table_id);
                    gst_mini_object_unref(GST_MINI_OBJECT_CAST(section));
                }
                else if (gst_message_has_name(message, "tsdemux"))
                {
                    statistics.push_back(gst_structure_copy(gst_message_get_structure(message)));
                }
            }
            gst_message_unref(message);
            // The pipeline also ends when every pad so far has ended and the next pads are
            // still to come (a program that is replaced): the end is when the streaming
            // task has nothing more to do.
            if (type == GST_MESSAGE_EOS &&
                PelloroTest::waitUntil([this] { return gst_pad_get_task_state(drivingPad) == GST_TASK_PAUSED; },
                                       int(std::max<gint64>(0, end - g_get_monotonic_time()) / 1000)))
            {
                eos = true;
                break;
            }
            if (type == GST_MESSAGE_ERROR)
                break;
        }
        gst_object_unref(bus);
        return eos;
    }

    // Takes the fake sinks of earlier pads out of the pipeline, so that a new run ends when the
    // new pads end.
    void removeSinks()
    {
        std::vector<GstElement*> sinks;
        GstIterator* it = gst_bin_iterate_sinks(GST_BIN(pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
        {
            sinks.push_back(GST_ELEMENT(g_value_dup_object(&item)));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        for (GstElement* sink : sinks)
        {
            gst_element_set_state(sink, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline), sink);
            gst_object_unref(sink);
        }
    }

    // The pad's record (an empty one when the pad never came).
    PadRecord pad(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = pads.find(name);
        return found == pads.end() ? PadRecord() : found->second;
    }

    bool hasPad(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return pads.count(name) != 0;
    }

    std::vector<std::string> padEventList()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return padEvents;
    }

    std::vector<GstStructure*> statistics;
    std::vector<int> sectionTables;
    std::vector<std::string> errors;
    GstElement* pipeline = nullptr;
    GstElement* demux = nullptr;
    std::string path;
    GstPad* drivingPad = nullptr; // of the task that feeds the demuxer

private:
    static void onPadAdded(GstElement*, GstPad* pad, DemuxRun* self)
    {
        const std::string name = GST_PAD_NAME(pad);
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->padEvents.push_back("added " + name);
            PadRecord record;
            if (GstCaps* caps = gst_pad_get_current_caps(pad))
            {
                gchar* text = gst_caps_to_string(caps);
                record.caps = text;
                g_free(text);
                gst_caps_unref(caps);
            }
            if (GstEvent* start = gst_pad_get_sticky_event(pad, GST_EVENT_STREAM_START, 0))
            {
                gst_event_parse_stream_flags(start, &record.streamFlags);
                gst_event_parse_group_id(start, &record.groupId);
                gst_event_unref(start);
            }
            self->pads[name] = record;
        }
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                               GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          &DemuxRun::onData, self, nullptr);
        linkFakeSink(GST_BIN(self->pipeline), pad);
    }

    static void onPadRemoved(GstElement*, GstPad* pad, DemuxRun* self)
    {
        std::lock_guard<std::mutex> guard(self->mutex);
        self->padEvents.push_back(std::string("removed ") + GST_PAD_NAME(pad));
    }

    static GstPadProbeReturn onData(GstPad* pad, GstPadProbeInfo* info, gpointer data)
    {
        DemuxRun* self = static_cast<DemuxRun*>(data);
        std::lock_guard<std::mutex> guard(self->mutex);
        PadRecord& record = self->pads[GST_PAD_NAME(pad)];
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            BufferRecord b;
            b.pts = GST_BUFFER_PTS(buffer);
            b.dts = GST_BUFFER_DTS(buffer);
            b.bytes = bufferBytes(buffer);
            record.buffers.push_back(b);
            record.sequence.push_back("buffer");
            return GST_PAD_PROBE_OK;
        }
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        switch (GST_EVENT_TYPE(event))
        {
        case GST_EVENT_SEGMENT:
        {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            record.segments.push_back(*segment);
            record.segmentSeqnums.push_back(GST_EVENT_SEQNUM(event));
            record.sequence.push_back("segment");
            break;
        }
        case GST_EVENT_GAP:
        {
            GstClockTime start, duration;
            gst_event_parse_gap(event, &start, &duration);
            record.gaps.emplace_back(start, duration);
            record.sequence.push_back("gap");
            break;
        }
        case GST_EVENT_TAG:
        {
            GstTagList* tags = nullptr;
            gst_event_parse_tag(event, &tags);
            gchar* text = nullptr;
            if (gst_tag_list_get_string(tags, GST_TAG_LANGUAGE_CODE, &text))
                record.languageCode = text;
            g_free(text);
            text = nullptr;
            if (gst_tag_list_get_string(tags, GST_TAG_VIDEO_CODEC, &text) ||
                gst_tag_list_get_string(tags, GST_TAG_AUDIO_CODEC, &text) ||
                gst_tag_list_get_string(tags, GST_TAG_SUBTITLE_CODEC, &text) ||
                gst_tag_list_get_string(tags, GST_TAG_CODEC, &text))
                record.codec = text;
            g_free(text);
            record.sequence.push_back("tag");
            break;
        }
        case GST_EVENT_FLUSH_START:
            record.sequence.push_back("flush-start");
            break;
        case GST_EVENT_FLUSH_STOP:
            record.sequence.push_back("flush-stop");
            break;
        case GST_EVENT_EOS:
            record.eos = true;
            record.sequence.push_back("eos");
            break;
        default:
            break;
        }
        return GST_PAD_PROBE_OK;
    }

    PelloroTest::TempDir dir;
    std::mutex mutex; // guards pads and padEvents
    std::map<std::string, PadRecord> pads;
    std::vector<std::string> padEvents;
};

} // namespace MpegTsTest
