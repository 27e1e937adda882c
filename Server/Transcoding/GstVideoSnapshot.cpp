/*
 * Takes still pictures from a media file with a GStreamer pipeline that stays in PAUSED: the
 * source feeds a decoder, which asks the snapshot what to plug and expose, and the exposed video
 * pad gets a segment ending in an appsink. The first getSnapshot builds the pipeline; later ones
 * only seek in it, and each preroll that follows hands one picture to the active delegate.
 * Streaming threads, the bus watch and the caller share the request state under transcodingMutex,
 * which is let go around state changes and seeks. A request that arrives during the first preroll
 * is remembered and sought from the run loop afterwards.
 */
#include "Server/Transcoding/GstVideoSnapshot.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/DeferredDeletion.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/ImageUtils.h"
#include "Server/Transcoding/VideoFrame.h"

#include <gst/video/video.h>

#include <exception>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

typedef Poco::ScopedLock<TranscodingMutex> Lock;
// Gives up a mutex already held for the length of a scope and takes it again at the scope's end.
typedef Poco::ScopedUnlock<TranscodingMutex> Unlock;

// Marks pendingPerformId as empty: no seek task waits in the run loop.
const std::uint64_t NO_PERFORM = ~std::uint64_t(0);
// Decoding threads of the snapshot's decoder (see videoDelayProbe).
const int DECODER_THREADS = 2;

} // namespace

// The tail of the pipeline: turns decoded video into the snapshot's pixel format, upright, and
// reports the preroll picture and end of stream to the snapshot.
class GstVideoSnapshot::SinkSegment : public StraightPipelineSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.snapshot")

public:
    SinkSegment(GstBin* bin, GstPad* pad, GstVideoSnapshot& snapshot)
        : StraightPipelineSegment(bin, pad)
    {
        // Only the pixel format is fixed, so width, height and pixel aspect ratio still come from
        // the stream.
        GstCaps* caps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING,
            gst_video_format_to_string(Image::formatToGstVideoFormat(snapshot.format)), nullptr);
        addAndLinkElement(createElement("videoconvert"));
        // Pictures the file stores turned ("image-orientation") are delivered upright.
        GstElement* flip = createElement("videoflip");
        if (flip)
            g_object_set(flip, "video-direction", GST_VIDEO_ORIENTATION_AUTO, nullptr);
        addAndLinkElementFiltered(flip, caps);
        gst_caps_unref(caps);
        GstElement* sink = createElement("appsink");
        if (!sink)
            return;
        // With "async" off, a sink added while the pipeline is already changing state does not
        // make it wait for preroll; with "sync" off no clock is waited for. Appsink emits its
        // signals only when "emit-signals" is on.
        g_object_set(sink, "async", FALSE, "sync", FALSE, "emit-signals", TRUE, nullptr);
        TAVR_DEBUG("Connecting signals");
        // Only prerolls are listened to, as the pipeline never goes to PLAYING here. The handlers
        // are connected before the sink is linked, so the first picture cannot slip by. They hold
        // a plain pointer, which stays valid because the destructor stops the pipeline before the
        // snapshot's memory goes.
        g_signal_connect(sink, "new-preroll", G_CALLBACK(&GstVideoSnapshot::onNewPreroll), &snapshot);
        g_signal_connect(sink, "eos", G_CALLBACK(&GstVideoSnapshot::onEos), &snapshot);
        addAndLinkElement(sink);
        TAVR_DEBUG("Linked appsink: %p", sink);
    }

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }
};

// Builds no pipeline yet; that waits for the first getSnapshot. A videoDelay of 0 means no shift
// to undo, while GST_CLOCK_TIME_NONE, set at each new segment, means not measured yet.
GstVideoSnapshot::GstVideoSnapshot(VideoSnapshot::Delegate* delegate, const String& path, bool accurate,
                                   bool fixAspectRatio, Image::Format format)
    : delegate(delegate), activeDelegate(nullptr), accurate(accurate), fixAspectRatio(fixAspectRatio),
      pipeline(nullptr), source(nullptr), path(path), format(format), videoDelay(0), videoDelayProbe_(0),
      keyFrameSeen(false), demuxerSeen(false), droppedDeltaUnits(0), prerolling(false),
      pendingSeekTime(GST_CLOCK_TIME_NONE), pendingPerformId(NO_PERFORM), weakKeyframeDrops(0)
{
}

// Tears down in a fixed order: detach the decoder, stop the pipeline, drop the segments living
// inside it, release it, then cancel a waiting seek task.
GstVideoSnapshot::~GstVideoSnapshot()
{
    try
    {
        Lock lock(transcodingMutex);
        TAVR_INFO("Destroying VideoSnapshot");
        // Before the pads go: a delayed start seek of the decoder must find it detached.
        if (decoder)
            decoder->clearDelegate();
        if (pipeline)
        {
            // Stopping waits for the streaming threads to finish, and one of them may be waiting
            // for this mutex in a probe or in newPreroll. Holding it here would deadlock.
            Unlock unlock(transcodingMutex);
            GstUtils::stopPipeline(GST_ELEMENT(pipeline));
        }
        sinkSegment = AutoPtr<StraightPipelineSegment>();
        decoder = AutoPtr<Decoder>();
        if (pipeline)
            gst_object_unref(pipeline);
        // From here on log lines take their tag from loggingTag, since tavr_getLoggingTag asks the
        // pipeline only while there is one.
        pipeline = nullptr;
        const int count = referenceCount();
        if (count != 0 && count != DEAD_COUNT)
            TAVR_WARNING("~GstVideoSnapshot() - refeferenceCount is %i", count);
        if (pendingPerformId != NO_PERFORM)
            Foundation::RunLoop::defaultRunLoop().cancelPerform(pendingPerformId);
    }
    catch (const std::exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.what());
    }
}

void GstVideoSnapshot::deleteInstance()
{
    // The last reference can be dropped on a streaming thread, at the end of newPreroll or eos.
    // The destructor stops the pipeline and so would wait for the very thread it runs on, which is
    // why the delete is handed over instead of done here.
    DeferredDeletion::schedule(this, [this] { delete this; });
}

Logging::Tag GstVideoSnapshot::tavr_getLoggingTag() const
{
    if (pipeline)
        return GstUtils::getLoggingTag(GST_OBJECT(pipeline));
    return loggingTag;
}

void GstVideoSnapshot::setLoggingTag(const Logging::Tag& tag)
{
    // The tag is also stored, because getSnapshot puts it on a pipeline that may not exist yet.
    Lock lock(transcodingMutex);
    loggingTag = tag;
    if (pipeline)
        GstUtils::setLoggingTag(pipeline, tag);
}

void GstVideoSnapshot::cancel()
{
    // Delegate calls are made with this mutex held, so a call under way on another thread ends
    // before the pointer is cleared. The pipeline itself goes on; its results are simply not
    // delivered until the next getSnapshot.
    Lock lock(transcodingMutex);
    activeDelegate = nullptr;
}

// Asks for the picture at the given time, in seconds. The first call creates the pipeline and
// starts it at that time; any later call turns into a seek, sent at once or left for newPreroll.
void GstVideoSnapshot::getSnapshot(double seconds)
{
    cancel();
    GstElement* toStart = nullptr;
    {
        Lock lock(transcodingMutex);
        TAVR_INFO("Generating snapshot of %s at %f", path.c_str(), seconds);
        activeDelegate = delegate;
        // Seconds become nanoseconds: 1.5 gives 1500000000. Zero and negative values mean the
        // start of the file.
        const GstClockTime time = seconds > 0 ? GstClockTime(seconds * 1e9) : 0;
        if (pipeline)
        {
            // Only one time is remembered: with requests for 5 s and then 9 s during the preroll,
            // the 9 s one replaces the other and is the only one sought.
            if (prerolling)
                pendingSeekTime = time;
            else
            {
                // A flushing seek waits until the streaming thread has left its current work, and
                // that thread may need this mutex to get there.
                Unlock unlock(transcodingMutex);
                sendSeekEvent(time);
            }
            return;
        }
        TAVR_DEBUG("Creating pipeline");
        pipeline = GST_PIPELINE(gst_pipeline_new("Snapshot Pipeline"));
        // A new pipeline has a floating reference; sinking it makes the snapshot an owner, and the
        // destructor gives that reference back.
        gst_object_ref_sink(pipeline);
        GstUtils::setLoggingTag(pipeline, loggingTag);
        source = GstUtils::createSource();
        if (source)
        {
            g_object_set(source, "location", path.c_str(), nullptr);
            gst_bin_add(GST_BIN(pipeline), source);
        }
        GstBus* bus = gst_pipeline_get_bus(pipeline);
        gst_bus_add_watch(bus, &GstVideoSnapshot::busCall, this);
        gst_object_unref(bus);
        decoder = AutoPtr<Decoder>(
            new Decoder(GST_BIN(pipeline), source, transcodingMutex, AutoPtr<Topology>(), *this, false));
        decoder->accurateSeek = accurate;
        // The first picture needs no seek from here, as the decoder is given its start time before
        // the pipeline starts.
        decoder->startTime = decoder->adjustSeekTime(time);
        prerolling = true;
        // Bounds what decodebin queues to one buffer, 10 MiB or one second, whichever comes first,
        // so little is read beyond the wanted picture. The guint64 matters: g_object_set takes
        // variable arguments and reads 64 bits for this property.
        if (decoder->decodeBin)
            g_object_set(decoder->decodeBin, "max-size-buffers", 1, "max-size-bytes", 10485760, "max-size-time",
                         guint64(1000000000), nullptr);
        // An extra reference keeps the pipeline alive for the state change, which happens after
        // the mutex is released.
        toStart = GST_ELEMENT(gst_object_ref(pipeline));
    }
    // Going to PAUSED may call back into the decoder under the same lock on this thread.
    gst_element_set_state(toStart, GST_STATE_PAUSED);
    gst_object_unref(toStart);
}

// Sends the seek straight to the decoder's output pad, found as the peer of the sink segment's
// first pad. Returns false only when that pad refuses the event; with no segment or no linked pad
// there is nothing to seek and the answer is true. Must be called without the mutex held.
bool GstVideoSnapshot::sendSeekEvent(GstClockTime time)
{
    GstPad* target = nullptr;
    {
        Lock lock(transcodingMutex);
        if (!sinkSegment)
            return true;
        GstPad* first = sinkSegment->firstPadReffed();
        target = first ? gst_pad_get_peer(first) : nullptr;
        if (first)
            gst_object_unref(first);
    }
    if (!target)
        return true;
    // A key unit seek lands on a key frame and is quick: with key frames at 8 s and 12 s, a
    // request for 10 s goes back to 8 s. An accurate seek aims at 10 s itself, at the cost of
    // decoding the frames in between.
    const GstSeekFlags flags =
        accurate ? GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE | GST_SEEK_FLAG_SNAP_BEFORE)
                 : GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE);
    const GstUtils::TimeParts parts = GstUtils::timeParts(time);
    TAVR_DEBUG("Sending seek event to %u:%02u:%02u.%09u", parts.hours, parts.minutes, parts.seconds, parts.nanoseconds);
    const bool accepted = gst_pad_send_event(
        target, gst_event_new_seek(1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, gint64(time), GST_SEEK_TYPE_NONE, 0));
    TAVR_DEBUG("Seek event sent");
    gst_object_unref(target);
    return accepted;
}

// Runs as the run loop task queued by newPreroll. The id is cleared first, so the destructor does
// not cancel a task that has already started.
void GstVideoSnapshot::seekPending(GstClockTime time)
{
    {
        Lock lock(transcodingMutex);
        pendingPerformId = NO_PERFORM;
    }
    sendSeekEvent(time);
}

// --- Decoder callbacks

gboolean GstVideoSnapshot::autoPlugContinue(GstPad* pad, GstCaps* caps)
{
    // The pad may be a ghost pad, whose parent is the bin around it; its target leads to the
    // element that really produces the stream.
    GstPad* realPad = GstUtils::getRealPad(pad);
    GstElement* element = realPad ? gst_pad_get_parent_element(realPad) : nullptr;
    gboolean answer = TRUE;
    if (element && GstUtils::isDemuxer(element))
    {
        // Changes how autoPlugSelect answers: from now on non-video streams are exposed undecoded.
        demuxerSeen = true;
        if (!GstUtils::isVideo(caps))
        {
            // FALSE makes decodebin expose the pad as it is, without plugging a decoder. The probe
            // throws away the stream's data right at the demuxer, so an unlinked audio or subtitle
            // pad costs no further work.
            gst_pad_add_probe(realPad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, &GstVideoSnapshot::dropProbe, this, nullptr);
            answer = FALSE;
        }
    }
    if (element)
        gst_object_unref(element);
    if (realPad)
        gst_object_unref(realPad);
    return answer;
}

// Picks the answer for one candidate factory. Before a demuxer has been seen, everything except a
// hardware decoder is tried, since the demuxer itself must still be found. An elementary stream
// without a demuxer therefore never gets the delay probe, and its videoDelay stays 0.
GstAutoplugSelectResult GstVideoSnapshot::autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory)
{
    if (GstUtils::isHardwareAcceleratedDecoder(factory))
        return GST_AUTOPLUG_SELECT_SKIP;
    if (!demuxerSeen)
        return GST_AUTOPLUG_SELECT_TRY;
    if (!GstUtils::isVideo(caps))
        return GST_AUTOPLUG_SELECT_EXPOSE;
    // The probe goes on the pad that will feed the decoder, so it sees frames while they are still
    // encoded. The id test keeps a second candidate decoder from adding another probe, which would
    // shift the timestamps twice.
    if (!accurate && GstUtils::isDecoder(factory) && videoDelayProbe_ == 0)
    {
        GstPad* realPad = GstUtils::getRealPad(pad);
        if (realPad)
        {
            videoDelayProbe_ =
                gst_pad_add_probe(realPad, GST_PAD_PROBE_TYPE_DATA_BOTH, &GstVideoSnapshot::videoDelayProbe, this, nullptr);
            gst_object_unref(realPad);
        }
    }
    return GST_AUTOPLUG_SELECT_TRY;
}

gboolean GstVideoSnapshot::shouldAddPad(GstPad* pad)
{
    // Turns away the non-video pads that were exposed only to keep them from being decoded.
    return GstUtils::padIsVideo(pad);
}

void GstVideoSnapshot::padAdded(GstPad* pad, AutoPtr<Topology::Branch>)
{
    // Both probes are set before the sink segment is linked, so they see the pad's traffic before
    // the appsink does.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &GstVideoSnapshot::gapDropProbe, this, nullptr);
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      &GstVideoSnapshot::bufferDropProbe, this, nullptr);
    if (!GstUtils::padIsVideo(pad))
        return;
    if (sinkSegment)
        TAVR_WARNING("Sink element already exists - replacing it with new one");
    // Holds the previous segment until the new one is in place, so sinkSegment never refers to one
    // already destroyed.
    AutoPtr<StraightPipelineSegment> old = sinkSegment;
    sinkSegment = AutoPtr<StraightPipelineSegment>(new SinkSegment(GST_BIN(pipeline), pad, *this));
    old = AutoPtr<StraightPipelineSegment>();
}

// --- Probes

GstPadProbeReturn GstVideoSnapshot::dropProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)))
        {
        // These events describe the stream, so the pad still has its identity, caps and segment.
        // Everything else stops here, including buffers, gaps and end of stream.
        case GST_EVENT_STREAM_START:
        case GST_EVENT_CAPS:
        case GST_EVENT_SEGMENT:
            return GST_PAD_PROBE_PASS;
        default:
            return GST_PAD_PROBE_DROP;
        }
    }
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn GstVideoSnapshot::gapDropProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    // A sink may count a GAP event as its preroll, and would then be done without having a picture
    // to deliver.
    if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) &&
        GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_GAP)
        return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_PASS;
}

GstPadProbeReturn GstVideoSnapshot::bufferDropProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    GstVideoSnapshot* snapshot = static_cast<GstVideoSnapshot*>(self);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, "weak-keyframe"))
        {
            Lock lock(snapshot->transcodingMutex);
            // The next three buffers on this pad are discarded. The count is set, not added to: a
            // second event arriving with one drop left brings it back to three.
            snapshot->weakKeyframeDrops = 3;
        }
        return GST_PAD_PROBE_PASS;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    {
        Lock lock(snapshot->transcodingMutex);
        if (snapshot->weakKeyframeDrops > 0)
        {
            --snapshot->weakKeyframeDrops;
            return GST_PAD_PROBE_DROP;
        }
    }
    return GST_PAD_PROBE_PASS;
}

// Does three jobs on the decoder's input when seeks go to key frames: sets the decoder's thread
// count on upstream events, starts afresh at each segment, and moves frames that lie before the
// segment start so the decoder does not clip them away.
GstPadProbeReturn GstVideoSnapshot::videoDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    GstVideoSnapshot* snapshot = static_cast<GstVideoSnapshot*>(self);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_UPSTREAM)
    {
        // Two decoding threads let the first frame out all but at once. With a single one,
        // libav takes an open GOP's key frame after a seek for a broken picture and decodes
        // grey until the next IDR frame.
        GstPad* peer = gst_pad_get_peer(pad);
        GstElement* decoderElement = peer ? gst_pad_get_parent_element(peer) : nullptr;
        if (decoderElement)
        {
            // Not every decoder has this property, and g_object_set complains about unknown ones,
            // so its presence and type are checked first.
            GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(decoderElement), "max-threads");
            if (spec && (spec->value_type == G_TYPE_INT || spec->value_type == G_TYPE_UINT))
            {
                if (spec->value_type == G_TYPE_INT)
                    g_object_set(decoderElement, "max-threads", DECODER_THREADS, nullptr);
                else
                    g_object_set(decoderElement, "max-threads", guint(DECODER_THREADS), nullptr);
            }
            gst_object_unref(decoderElement);
        }
        if (peer)
            gst_object_unref(peer);
        return GST_PAD_PROBE_OK;
    }
    if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) &&
        GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT)
    {
        // Each seek brings a new segment, so the delay must be measured again and a key frame
        // awaited again.
        Lock lock(snapshot->transcodingMutex);
        snapshot->videoDelay = GST_CLOCK_TIME_NONE;
        snapshot->keyFrameSeen = false;
        snapshot->droppedDeltaUnits = 0;
    }
    if (snapshot->accurate || !(info->type & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_OK;

    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    Lock lock(snapshot->transcodingMutex);
    // Frames before the first key frame cannot be decoded properly and are dropped. After 300
    // drops in one segment the next frame passes whatever its kind, so a stream that never marks
    // key frames still yields a picture.
    if (!snapshot->keyFrameSeen && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) &&
        snapshot->droppedDeltaUnits <= 299)
    {
        ++snapshot->droppedDeltaUnits;
        return GST_PAD_PROBE_DROP;
    }
    snapshot->keyFrameSeen = true;
    // Frames without a presentation time are measured by their decoding time.
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (time == GST_CLOCK_TIME_NONE)
        time = GST_BUFFER_DTS(buffer);
    // Measured once per segment, on the first frame let through, and then applied to every later
    // one so their spacing is kept. With a segment start of 10 s and a key frame at 8 s the delay
    // is 2 s: the frame at 8 s goes out as 10 s, one at 8.04 s as 10.04 s.
    if (time != GST_CLOCK_TIME_NONE && snapshot->videoDelay == GST_CLOCK_TIME_NONE)
    {
        snapshot->videoDelay = GstUtils::clippingDelay(pad, time);
        if (snapshot->videoDelay > 0)
        {
            const GstUtils::TimeParts parts = GstUtils::timeParts(snapshot->videoDelay);
            TAVR_STATIC_DEBUG(GstUtils::clippingDelayFormat(), parts.hours, parts.minutes, parts.seconds,
                              parts.nanoseconds);
        }
    }
    if (snapshot->videoDelay != GST_CLOCK_TIME_NONE && snapshot->videoDelay > 0)
        GstUtils::delayProbeBuffer(info, snapshot->videoDelay);
    return GST_PAD_PROBE_OK;
}

// --- Delivery

GstFlowReturn GstVideoSnapshot::onNewPreroll(GstAppSink* appSink, gpointer self)
{
    // An exception must not travel through GStreamer's C code, so it ends here and the stream goes
    // on.
    try
    {
        return static_cast<GstVideoSnapshot*>(self)->newPreroll(appSink);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in newPreroll: %s", e.what());
    }
    return GST_FLOW_OK;
}

// Runs on a streaming thread for each preroll picture: hands it to the active delegate, if there
// is one, and then queues the seek remembered by getSnapshot. After a cancel the picture is
// skipped, but the bookkeeping below is still done.
GstFlowReturn GstVideoSnapshot::newPreroll(GstAppSink* appSink)
{
    TAVR_DEBUG("Received New Preroll");
    // When no reference can be taken any more, the snapshot is already going away and nothing may
    // be delivered.
    if (!retain())
        return GST_FLOW_OK;
    // Declared before the lock and so destroyed after it: if this is the last reference, it is
    // dropped with the mutex free.
    AutoPtr<VideoSnapshot> self(this);
    Lock lock(transcodingMutex);
    if (activeDelegate)
    {
        GstSample* sample = gst_app_sink_pull_preroll(appSink);
        GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
        if (buffer)
        {
            // Takes off the shift added by videoDelayProbe: 10 s with a delay of 2 s becomes 8 s.
            // The comparison keeps the unsigned subtraction from wrapping round.
            GstClockTime pts = GST_BUFFER_PTS(buffer);
            if (pts != GST_CLOCK_TIME_NONE && videoDelay != GST_CLOCK_TIME_NONE && videoDelay < pts)
                pts -= videoDelay;
            const GstSegment* segment = gst_sample_get_segment(sample);
            guint64 streamTime = pts;
            if (segment && segment->format == GST_FORMAT_TIME && pts != GST_CLOCK_TIME_NONE)
                streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
            // A picture whose time is missing or cannot be converted is reported at 0 seconds.
            const double seconds = streamTime == GST_CLOCK_TIME_NONE ? 0 : double(streamTime) / 1e9;
            VideoFrame frame(sample);
            TAVR_DEBUG("Invoking delegate");
            const int n = frame.aspectNumerator();
            const int d = frame.aspectDenominator();
            VideoSnapshot::Delegate* target = activeDelegate;
            // The delegate's exceptions are caught here rather than in onNewPreroll, so the sample
            // is still released and a pending seek still queued.
            try
            {
                if (!Image::isSupported(frame.image().format()))
                {
                    const gchar* name = gst_video_format_to_string(frame.videoFormat());
                    gchar* message = g_strdup_printf(
                        "Can't create Image from %s, only RGBx, RGBA, BGRx and BGRA are supported.",
                        name ? name : "unknown");
                    const String text(message);
                    g_free(message);
                    TAVR_ERROR("%s", text.c_str());
                    target->onVideoSnapshotError(self, text);
                }
                else if (fixAspectRatio)
                {
                    // The picture is rescaled to square pixels, so the ratio passed on is 1:1 and
                    // no longer that of the stream.
                    const BufferImage square = ImageUtils::fixImageAspectRatio(frame.image(), n, d, -1);
                    target->onVideoSnapshotAvailable(self, square, seconds, 1, 1);
                }
                else
                    target->onVideoSnapshotAvailable(self, frame.image(), seconds, n, d);
            }
            catch (const std::exception& e)
            {
                TAVR_ERROR("Unexpected exception in snapshot delegate: %s", e.what());
            }
        }
        if (sample)
            gst_sample_unref(sample);
    }
    prerolling = false;
    if (pendingSeekTime != GST_CLOCK_TIME_NONE)
    {
        const GstClockTime time = pendingSeekTime;
        pendingSeekTime = GST_CLOCK_TIME_NONE;
        // The seek cannot be sent from here: it would flush the streaming thread that is running
        // this very callback. The run loop does it later, and the weak pointer lets the task do
        // nothing if the snapshot is gone by then.
        Foundation::WeakPtr<VideoSnapshot> weak(self);
        Foundation::RunLoop::defaultRunLoop().perform(
            [weak, time]() {
                AutoPtr<VideoSnapshot> strong = weak.get();
                if (strong)
                    static_cast<GstVideoSnapshot*>(strong.get())->seekPending(time);
            },
            true, &pendingPerformId);
    }
    return GST_FLOW_OK;
}

void GstVideoSnapshot::onEos(GstAppSink*, gpointer self)
{
    try
    {
        static_cast<GstVideoSnapshot*>(self)->eos();
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in eos: %s", e.what());
    }
}

void GstVideoSnapshot::eos()
{
    TAVR_DEBUG("Received EOS");
    if (!retain())
        return;
    AutoPtr<VideoSnapshot> self(this);
    Lock lock(transcodingMutex);
    // Tells the delegate that the stream ended, as can happen when the requested time lies at or
    // past the end.
    if (activeDelegate)
        activeDelegate->onVideoSnapshotEOS(self);
}

gboolean GstVideoSnapshot::busCall(GstBus*, GstMessage* message, gpointer self)
{
    GstVideoSnapshot* snapshot = static_cast<GstVideoSnapshot*>(self);
    // Returning FALSE removes the bus watch, so no further message is sent to a snapshot that is
    // being destroyed.
    if (!snapshot->retain())
        return FALSE;
    AutoPtr<VideoSnapshot> keep(snapshot);
    try
    {
        snapshot->handleBusMessage(message);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in busCall: %s", e.what());
    }
    return TRUE;
}

// Only errors and warnings matter here. Errors go to the active delegate; warnings are logged,
// with the one exception below.
void GstVideoSnapshot::handleBusMessage(GstMessage* message)
{
    const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (!isError && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING)
        return;
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (isError)
        gst_message_parse_error(message, &error, &debug);
    else
        gst_message_parse_warning(message, &error, &debug);
    // The bus watch holds a reference, so this one cannot fail.
    retain();
    AutoPtr<VideoSnapshot> self(this);
    Lock lock(transcodingMutex);
    if (isError)
    {
        TAVR_ERROR("Received error message: %s (%s)\n", error->message, debug ? debug : "no debug information");
        if (activeDelegate)
            activeDelegate->onVideoSnapshotError(self, String(error->message));
    }
    else
    {
        TAVR_WARNING("Received warning: %s\n%s", error->message, debug ? debug : "");
        // This warning means for the caller that no picture will come, so it is reported like an
        // error. It is recognised by its debug text alone, and a different wording would only be
        // logged.
        if (debug && std::string(debug).find("Failed to finish reading headers") != std::string::npos && activeDelegate)
            activeDelegate->onVideoSnapshotError(self, String(error->message));
    }
    // Parsing the message handed over copies of both, so they are freed here; g_free accepts a
    // null debug text.
    g_error_free(error);
    g_free(debug);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
