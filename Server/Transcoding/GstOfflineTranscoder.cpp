/*
 * Runs one file conversion, from the pipeline built in start to a single finish in eos. The
 * decoder gets this object as its delegate, and the new...Segment methods build the stages that
 * lead to the output file. End of stream and pipeline errors both arrive at eos, which drops the
 * reference start took. Flags, position and duration are shared between threads under
 * transcodingMutex. Work that can call back into this class, such as state changes and pausing
 * stages, is done after the lock is released.
 */
#include "Server/Transcoding/GstOfflineTranscoder.h"

#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/PipelineSegments.h"

#include <Poco/ScopedUnlock.h>

#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

typedef Poco::ScopedLock<TranscodingMutex> Lock;

// All ones marks a time not yet known; progress tests for it before it divides.
const Poco::UInt64 NONE = ~Poco::UInt64(0);

} // namespace

GstOfflineTranscoder::GstOfflineTranscoder(const AutoPtr<Topology>& topology_, const String& inputPath_,
                                           const String& outputPath_, const TranscodingOptions& options_)
    : BaseGstTranscoder(topology_, options_), inputPath(inputPath_), outputPath(outputPath_), source(nullptr),
      duration(NONE), position(NONE), finished(false), stopped(false), failed(false), paused(false), started(false)
{
}

GstOfflineTranscoder::~GstOfflineTranscoder() = default;

void GstOfflineTranscoder::start()
{
    // A second reference to the pipeline, taken under the lock, so the state change below can run
    // unlocked even if the member is cleared meanwhile.
    GstElement* starting = nullptr;
    {
        Lock lock(transcodingMutex);
        if (started)
        {
            TAVR_WARNING("Conversion already started");
            return;
        }
        // Nothing sets this back, so a second call leaves before it can take another reference.
        // The one retain here is matched by the one release in eos.
        started = true;
        // Kept alive by itself until eos lets go.
        retain();

        GstElement* created = gst_pipeline_new("Transcoder Pipeline");
        // A new pipeline has a floating reference; sinking it makes it an owned one.
        gst_object_ref_sink(created);
        pipeline = created;
        // Done while the pipeline is still empty: each element added from here on gets the tag
        // through the bin's signals.
        GstUtils::setLoggingTag(GST_PIPELINE(pipeline), tag);

        // Stays null when the element cannot be made; stop checks for that.
        source = GstUtils::createSource();
        if (source)
        {
            g_object_set(source, "location", inputPath.c_str(), nullptr);
            gst_bin_add(GST_BIN(pipeline), source);
        }
        addBusWatch();

        decoder = AutoPtr<Decoder>(new Decoder(GST_BIN(pipeline), source, transcodingMutex, topology, *this, false));
        watchSwallowedErrors();
        decoder->streamTimeOffset = options.timeOffset;
        decoder->startTime = decoder->adjustSeekTime(0);
        starting = GST_ELEMENT(gst_object_ref(pipeline));
    }
    TAVR_INFO("Converting '%s' to '%s'", inputPath.c_str(), outputPath.c_str());
    // Going to PAUSED may run typefinding on this thread, which calls the decoder back under the
    // same lock.
    gst_element_set_state(starting, GST_STATE_PLAYING);
    gst_object_unref(starting);
}

void GstOfflineTranscoder::stop()
{
    // A held stage would keep the end of stream from reaching the file, so the flow is released
    // first.
    resume();
    bool wasFinished = false;
    GstElement* head = nullptr;
    {
        Lock lock(transcodingMutex);
        wasFinished = finished;
        stopped = true;
        if (source)
            head = GST_ELEMENT(gst_object_ref(source));
    }
    if (wasFinished || !head)
    {
        if (head)
            gst_object_unref(head);
        return;
    }
    TAVR_INFO("Stopping conversion");
    // The muxer completes the file on the end of stream, and the bus reports the end.
    gst_element_send_event(head, gst_event_new_eos());
    // The event was handed over when it was sent; just the reference to the source is left to
    // drop.
    gst_object_unref(head);
}

Foundation::List<AutoPtr<OfflineMuxerSegment>> GstOfflineTranscoder::offlineMuxerSegments()
{
    Foundation::List<AutoPtr<OfflineMuxerSegment>> result;
    Lock lock(transcodingMutex);
    for (AutoPtr<MuxerSegment>& segment : muxerSegments)
    {
        OfflineMuxerSegment* offline = dynamic_cast<OfflineMuxerSegment*>(segment.get());
        // A stage whose retain fails is left out. Otherwise the AutoPtr takes over the reference
        // just gained, which keeps the stage alive after the lock is gone.
        if (offline && offline->retain())
            result->push_back(AutoPtr<OfflineMuxerSegment>(offline));
    }
    return result;
}

void GstOfflineTranscoder::pause()
{
    {
        Lock lock(transcodingMutex);
        // Set before the stages are copied: a stage already listed is paused below, and one built
        // later sees the flag in newMuxerSegment. The other order would leave a gap between the
        // two.
        paused = true;
    }
    // The probes are set outside the lock: the file sink's thread takes it to report positions.
    for (AutoPtr<OfflineMuxerSegment>& segment : offlineMuxerSegments())
        segment->pause();
}

void GstOfflineTranscoder::resume()
{
    {
        Lock lock(transcodingMutex);
        paused = false;
    }
    for (AutoPtr<OfflineMuxerSegment>& segment : offlineMuxerSegments())
        segment->resume();
}

double GstOfflineTranscoder::progress()
{
    // Holds the decoder alive for the call made without the lock.
    AutoPtr<Decoder> front;
    {
        Lock lock(transcodingMutex);
        front = decoder;
    }
    // Lets the decoder report the duration if it has not yet; it takes the lock itself.
    if (front)
        front->checkDuration();
    Lock lock(transcodingMutex);
    // A zero duration would divide by zero. With 30 s written of 120 s the result is 0.25.
    if (duration == NONE || duration == 0 || position == NONE)
        return 0.0;
    return double(position) / double(duration);
}

void GstOfflineTranscoder::updatePosition(Poco::UInt64 time)
{
    Lock lock(transcodingMutex);
    position = time;
}

void GstOfflineTranscoder::durationAvailable(unsigned long time)
{
    duration = time;
}

void GstOfflineTranscoder::eos()
{
    bool wasStopped = false;
    bool hasFailed = false;
    {
        Lock lock(transcodingMutex);
        if (finished)
            return;
        // Tested and set under one lock, so when an error and the end of stream come together just
        // the first caller gets as far as release.
        finished = true;
        wasStopped = stopped;
        hasFailed = failed;
    }
    TAVR_INFO("Conversion finished%s%s", wasStopped ? " (stopped)" : "", hasFailed ? " (failed)" : "");
    // Must stay last: this may drop the final reference and destroy the object.
    release();
}

AutoPtr<BranchPipelineSegment> GstOfflineTranscoder::newVideoPassthroughSegment(GstBin* bin, GstPad* pad,
                                                                               GstCaps* caps,
                                                                               AutoPtr<Topology::Branch> branch)
{
    return AutoPtr<BranchPipelineSegment>(new VideoPassthroughOfflineSegment(bin, pad, caps, branch, options));
}

AutoPtr<BranchPipelineSegment> GstOfflineTranscoder::newAudioPassthroughSegment(GstBin* bin, GstPad* pad,
                                                                               GstCaps* caps,
                                                                               AutoPtr<Topology::Branch> branch)
{
    return AutoPtr<BranchPipelineSegment>(new AudioPassthroughOfflineSegment(bin, pad, caps, branch));
}

AutoPtr<MuxerSegment> GstOfflineTranscoder::newMuxerSegment(AutoPtr<Topology::Muxer> muxer)
{
    // The transcoder is passed as the delegate through which positions come back to
    // updatePosition.
    AutoPtr<OfflineMuxerSegment> segment(new OfflineMuxerSegment(GST_BIN(pipeline), muxer, *this, outputPath));
    // Called with the lock held: a pause that came before this stage existed holds it too.
    if (paused)
        segment->pause();
    return AutoPtr<MuxerSegment>(segment);
}

void GstOfflineTranscoder::busEOS()
{
    eos();
}

void GstOfflineTranscoder::onError(const String& text)
{
    TAVR_ERROR("Received error: %s", text.c_str());
    {
        Lock lock(transcodingMutex);
        // Set before eos, which copies the flag for its log line.
        failed = true;
    }
    eos();
}

void GstOfflineTranscoder::cleanup()
{
    // Collected with their own references first, so no lock is held while a sink shuts down. A
    // state change to NULL waits for the streaming thread, and that thread may want the mutex to
    // report a position.
    std::vector<GstElement*> sinks;
    for (AutoPtr<OfflineMuxerSegment>& segment : offlineMuxerSegments())
        if (segment->fileSink)
            sinks.push_back(GST_ELEMENT(gst_object_ref(segment->fileSink)));
    // The files are closed before anything else goes, so whoever waits for the delete event
    // finds them complete.
    for (GstElement* sink : sinks)
    {
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_object_unref(sink);
    }
    BaseGstTranscoder::cleanup();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
