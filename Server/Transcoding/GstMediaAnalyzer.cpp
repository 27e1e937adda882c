/*
 * Runs a media file through a GStreamer pipeline to learn about its streams, duration, bit rates,
 * errors and, if asked, one picture, and answers through a future. analyze() builds the pipeline
 * once and seeks in it on later calls; the decoder's callbacks then hang a sink or a dummy on the
 * exposed pads, and sinks, probes and bus messages fill mediaInfo and the result. The answer goes
 * out when a result exists and the audio streams have delivered enough buffers, or early on an
 * error, the end of the data or cancel(). One mutex guards the state, countLock the audio buffer
 * counts, and selfReference keeps the analyser alive until the answer is sent.
 */
#include "Server/Transcoding/GstMediaAnalyzer.h"

#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/DecodeBinErrorWatch.h"
#include "Server/Transcoding/DeferredDeletion.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/ImageUtils.h"
#include "Server/Transcoding/VideoFrame.h"
#include "Server/Subtitles/SubtitleTypes.h"

#include <Poco/Thread.h>

#include <sys/stat.h>

#include <cmath>
#include <exception>
#include <mutex>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;

namespace {

typedef Poco::ScopedLock<TranscodingMutex> Lock;
// Gives up a lock that is held and takes it again at the end of the scope. Members may have
// changed by then, so code after such a scope has to look at them again.
typedef Poco::ScopedUnlock<TranscodingMutex> Unlock;
// Guards the audio buffer counts. It may be taken while the mutex is held, as analyze() does, but
// the mutex must not be taken under it, or two threads could wait for each other.
typedef Foundation::SpinLock::ScopedLock CountLock;

// In nanoseconds, like every GstClockTime; durationAvailable() uses it as the least distance
// between the start position and the end of the file.
const GstClockTime MINUTE = 60 * GST_SECOND;
// How many buffers an audio stream has to deliver before it stops holding back the answer. With 0
// no stream holds it back, because a count of 0 is not below 0, and padAdded() then installs no
// counting probe.
int requiredBuffersFor(MediaAnalyzer::BitrateMode mode)
{
    switch (mode)
    {
    case MediaAnalyzer::BITRATE_MODE_PRECISE:
        return 600;
    case MediaAnalyzer::BITRATE_MODE_QUICK:
        return 10;
    default:
        return 0;
    }
}

// Both a null factory and a factory without a long name give an empty string, so callers can log
// the outcome without a check.
String factoryLongName(GstElementFactory* factory)
{
    const gchar* name = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME) : nullptr;
    return String(name ? name : "");
}

} // namespace

String mimeTypeFromCapsName(const String& capsName)
{
    if (capsName == "audio/x-private1-ac3")
        return String("audio/x-ac3");
    return capsName;
}

// Removes the general message only if another one stands beside it, so the set never becomes empty
// here. A set with just the general message keeps it; the general message plus "No valid frames"
// leaves only the latter.
void checkParsingError(Foundation::Set<String>& errors)
{
    if (errors->size() >= 2)
        errors->erase(String("GStreamer encountered a general stream error."));
}

// --- Sink segments

class GstMediaAnalyzer::VideoSinkSegment : public StraightPipelineSegment
{
public:
    // Converts decoded video to the pixel format the picture was asked for and ends it in an
    // appsink. The sink becomes the analyser's resultAppSink, which is how the callbacks tell it
    // from sinks set aside earlier. If the appsink can't be created, resultAppSink stays as it
    // was.
    VideoSinkSegment(GstBin* bin, GstPad* pad, GstMediaAnalyzer& analyzer)
        : StraightPipelineSegment(bin, pad)
    {
        GstCaps* caps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING,
            gst_video_format_to_string(Image::formatToGstVideoFormat(analyzer.imageFormat)), nullptr);
        addAndLinkElementFiltered(createElement("videoconvert"), caps);
        gst_caps_unref(caps);
        GstElement* sink = createElement("appsink");
        if (!sink)
            return;
        // Without async the sink doesn't make the pipeline's state change wait for its first
        // buffer; without sync it hands over frames as fast as they are decoded instead of at
        // their presentation time. The signals connected below need emit-signals, which is off by
        // default.
        g_object_set(sink, "async", FALSE, "sync", FALSE, "emit-signals", TRUE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(&GstMediaAnalyzer::newVideoSample), &analyzer);
        g_signal_connect(sink, "eos", G_CALLBACK(&GstMediaAnalyzer::appSinkEOS), &analyzer);
        analyzer.resultAppSink = GST_APP_SINK(sink);
        addAndLinkElement(sink);
    }

    ~VideoSinkSegment() override = default;
};

class GstMediaAnalyzer::GenericSinkSegment : public StraightPipelineSegment
{
public:
    // Used where no picture will come: the first buffer to preroll is the result, and later
    // samples are only pulled and released by newSample().
    GenericSinkSegment(GstBin* bin, GstPad* pad, GstMediaAnalyzer& analyzer)
        : StraightPipelineSegment(bin, pad)
    {
        GstElement* sink = createElement("appsink");
        if (!sink)
            return;
        g_object_set(sink, "async", FALSE, "sync", FALSE, "emit-signals", TRUE, nullptr);
        g_signal_connect(sink, "new-preroll", G_CALLBACK(&GstMediaAnalyzer::newGenericPreroll), &analyzer);
        g_signal_connect(sink, "new-sample", G_CALLBACK(&GstMediaAnalyzer::newSample), &analyzer);
        g_signal_connect(sink, "eos", G_CALLBACK(&GstMediaAnalyzer::appSinkEOS), &analyzer);
        analyzer.resultAppSink = GST_APP_SINK(sink);
        addAndLinkElement(sink);
    }

    ~GenericSinkSegment() override = default;
};

// Ends a pad that can't provide the result, such as a second audio stream or a subtitle. Left
// unlinked, the pad would answer its demuxer with not-linked.
class GstMediaAnalyzer::DummySegment : public StraightPipelineSegment
{
public:
    DummySegment(GstBin* bin, GstPad* pad, GstMediaAnalyzer&)
        : StraightPipelineSegment(bin, pad)
    {
        GstElement* skip = createElement("bufferskip");
        if (!skip)
            return;
        // The skip answers success although nothing follows, so the demuxer keeps going.
        g_object_set(skip, "allow-not-linked-result", FALSE, nullptr);
        addAndLinkElement(skip);
    }

    ~DummySegment() override = default;
};

// --- Life cycle

GstMediaAnalyzer::GstMediaAnalyzer(const String& path, bool accurateSeek, bool decodeVideo, Image::Format format)
    : accurateSeek(accurateSeek), decodeVideo(decodeVideo), resultAppSink(nullptr), videoDelayProbeId(0),
      videoDelay(GST_CLOCK_TIME_NONE), seenDemuxer(false), cancelled(false), path(path), pipeline(nullptr),
      resultSinkIsVideo(false), mediaInfo(new MediaInfo()), future(new Foundation::FutureHolder<Result>()),
      source(nullptr), videoCaptured(false), videoSampleCount(0), offset(0), requiredAudioBuffers(0),
      resultSent(false), imageFormat(format)
{
}

// Tears down from the outside in: first the sources of callbacks, then the sink segments, then the
// decoder, and the pipeline last. The decoder is told to forget its delegate before it is
// released, because it was given this object by reference and other holders may keep the decoder
// longer.
GstMediaAnalyzer::~GstMediaAnalyzer()
{
    try
    {
        // Comes before the lock is taken, as the watch's callback ends in handleBusMessage(),
        // which wants the same lock.
        if (errorWatch)
            errorWatch->detach();
        Lock lock(mutex);
        TAVR_INFO("Destroying MediaAnalyser");
        if (pipeline)
        {
            // Stopping waits for the streaming threads, and those may be inside a probe or appsink
            // callback that is waiting for this lock. Holding it here would be a deadlock.
            Unlock unlock(mutex);
            GstUtils::stopPipeline(GST_ELEMENT(pipeline));
        }
        removeElements();
        if (decoder)
            decoder->clearDelegate();
        decoder = AutoPtr<Decoder>();
        dummySegments->clear();
        if (pipeline)
            gst_object_unref(pipeline);
        pipeline = nullptr;

        const int count = referenceCount();
        if (count != 0 && count != DEAD_COUNT)
            TAVR_WARNING("~GstMediaAnalyzer() - refeferenceCount is %i", count);
    }
    catch (const std::exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.what());
    }
}

void GstMediaAnalyzer::deleteInstance()
{
    // The releasing thread may hold the lock; the choice is made on the worker.
    DeferredDeletion::schedule(this, [this] {
        // Stays true unless a video stream was being decoded; only then does doDeleteInstance()
        // send an end of stream and wait.
        bool quick = true;
        {
            Lock lock(mutex);
            if (mediaInfo->videoStream() && decodeVideo)
            {
                quick = false;
                TAVR_LOG("Requested instance delete - scheduling destroy");
            }
        }
        // Called after the locked block has ended, since the destructor takes the lock itself.
        doDeleteInstance(quick);
    });
}

void GstMediaAnalyzer::doDeleteInstance(bool quick)
{
    // The source belongs to the pipeline's bin and the pipeline is released only in the
    // destructor, so the pointer is still valid here. It is null if analyze() never ran.
    if (!quick && source)
    {
        // Lets the video decoders drain before the pipeline is torn down.
        gst_element_send_event(source, gst_event_new_eos());
        Poco::Thread::sleep(100);
    }
    delete this;
}

// The tag is copied to the pipeline when the first analyze() builds it, and getLoggingTag() reads
// it from the pipeline from then on. It therefore has to be set before that call.
void GstMediaAnalyzer::setLoggingTag(const Logging::Tag& tag)
{
    Lock lock(mutex);
    loggingTag = tag;
}

Logging::Tag GstMediaAnalyzer::getLoggingTag() const
{
    if (pipeline)
        return GstUtils::getLoggingTag(GST_OBJECT(pipeline));
    return loggingTag;
}

// --- Analysis

Foundation::Future<MediaAnalyzer::Result> GstMediaAnalyzer::analyze(double offsetSeconds, BitrateMode mode)
{
    Lock lock(mutex);
    // Seconds to nanoseconds: 1.5 becomes 1500000000. Zero and negative offsets mean the
    // beginning, which also keeps a negative number out of the unsigned type.
    const GstClockTime offsetNs = offsetSeconds > 0 ? GstClockTime(offsetSeconds * 1e9) : 0;
    TAVR_INFO("Analyzing file %s at offset: %f, bitrate mode: %i", path.c_str(), offsetSeconds, int(mode));
    // The pipeline works on after this call returns, so the analyser holds a reference to itself
    // until sendResultAndRelease() gives it up. A caller may drop its own reference in the
    // meantime.
    if (retain())
        selfReference = AutoPtr<MediaAnalyzer>(this);
    // Samples from a sink of the previous analysis no longer match and are thrown away, until a
    // new sink segment registers its own appsink.
    resultAppSink = nullptr;

    // Whoever still waits on the previous call's future is woken with a cancelled answer before
    // the member gets a new holder; otherwise that waiter would be left with a future nothing
    // fulfils any more.
    future.setCancelled();
    future.notify();
    future = Foundation::Future<Result>(new Foundation::FutureHolder<Result>());

    videoCaptured = false;
    videoSampleCount = 0;
    resultSent = false;
    offset = offsetSeconds;
    {
        // countProbe() changes the map on streaming threads under this lock alone, so holding the
        // mutex is not enough here. An emptied map holds nothing back; padAdded() enters the
        // streams again.
        CountLock count(countLock);
        audioBufferCounts->clear();
        requiredAudioBuffers = requiredBuffersFor(mode);
    }

    const GstUtils::TimeParts parts = GstUtils::timeParts(offsetNs);
    if (pipeline)
    {
        TAVR_LOG("Analyzing file %s with offset %u:%02u:%02u.%09u - Seeking", path.c_str(), parts.hours, parts.minutes,
                 parts.seconds, parts.nanoseconds);
        Decoder::SeekResult result;
        {
            // A reference of its own keeps the decoder alive while the lock is released. The lock
            // is released because a seek makes the streaming threads move, and their callbacks
            // need it.
            AutoPtr<Decoder> seeking = decoder;
            Unlock unlock(mutex);
            result = seeking->doSeek(seeking->adjustSeekTime(offsetNs));
        }
        if (result == Decoder::SeekFailed)
        {
            // A failed seek ends this analysis without data in the future: the waiters are woken,
            // and setting resultSent makes late samples and messages count for nothing.
            mediaInfo->setProperty(MediaInfo::PROP_SEEKABLE, Model::Value(false));
            future.notify();
            // Nobody but the caller waits now; the analysis is over.
            AutoPtr<MediaAnalyzer> keep = selfReference;
            selfReference = AutoPtr<MediaAnalyzer>();
            resultSent = true;
            // Copied before the lock is released, because another analyze() may replace the member
            // during that time.
            Foundation::Future<Result> answer = future;
            {
                Unlock unlock(mutex);
                keep = AutoPtr<MediaAnalyzer>();
            }
            return answer;
        }
        mediaInfo->setProperty(MediaInfo::PROP_SEEKABLE, Model::Value(true));
    }
    else
    {
        TAVR_LOG("Analyzing file %s with offset %u:%02u:%02u.%09u - Creating pipeline", path.c_str(), parts.hours,
                 parts.minutes, parts.seconds, parts.nanoseconds);
        pipeline = GST_PIPELINE(gst_pipeline_new("Snapshot Pipeline"));
        // A new pipeline has a floating reference. Sinking it makes it the analyser's own, the one
        // the destructor gives back.
        gst_object_ref_sink(pipeline);
        GstUtils::setLoggingTag(pipeline, loggingTag);
        source = GstUtils::createSource();
        if (source)
        {
            g_object_set(source, "location", path.c_str(), nullptr);
            gst_bin_add(GST_BIN(pipeline), source);
        }
        GstBus* bus = gst_pipeline_get_bus(pipeline);
        // The watch gets a plain pointer and no reference. busCall() makes up for it by taking a
        // reference before it touches the analyser.
        gst_bus_add_watch(bus, &GstMediaAnalyzer::busCall, this);
        gst_object_unref(bus);
        // The decoder shares the analyser's mutex and gets the analyser as its delegate, so the
        // callbacks further down run with that mutex already held.
        decoder = AutoPtr<Decoder>(
            new Decoder(GST_BIN(pipeline), source, mutex, AutoPtr<Topology>(), *this, false));
        decoder->accurateSeek = accurateSeek;
        // Has to be set before the pipeline starts. Once the length is known, durationAvailable()
        // may still move it to an earlier point for a short file.
        decoder->startTime = decoder->adjustSeekTime(offsetNs);
        watchSwallowedErrors();
    }

    // PAUSED is enough if only a description is wanted, as the generic sink's preroll already
    // gives the result. Pictures arrive through "new-sample" and audio buffers have to be counted
    // beyond the first, and both need the data to flow on in PLAYING.
    const GstState state = (mode == BITRATE_MODE_NONE && !decodeVideo) ? GST_STATE_PAUSED : GST_STATE_PLAYING;
    // Taken under the lock. Once the state change has begun, the analysis may finish, or another
    // one may start and replace the member.
    Foundation::Future<Result> answer = future;
    GstElement* element = GST_ELEMENT(gst_object_ref(pipeline));
    {
        // Going to PAUSED may run typefinding on this thread, which calls back into the
        // decoder under the same lock.
        Unlock unlock(mutex);
        gst_element_set_state(element, state);
    }
    gst_object_unref(element);
    return answer;
}

// Lets the answer go out with what has been learned so far. In quick mode, counts of 3 and 10
// become 10 and 10, so audio no longer holds it back. If there is no result yet, nothing is sent
// now, but the first one to arrive will go out at once.
void GstMediaAnalyzer::analyzeWillTimeOut()
{
    {
        CountLock count(countLock);
        for (auto& entry : audioBufferCounts.get())
            if (entry.second < requiredAudioBuffers && !trustedBitrateStreams->count(entry.first))
                entry.second = requiredAudioBuffers;
    }
    sendResultIfEnoughAudioBuffers();
}

void GstMediaAnalyzer::cancel()
{
    TAVR_INFO("Cancelling analysis");
    // Fails when the analyser is already being destroyed, and then there is nothing left to
    // cancel.
    if (!retain())
        return;
    // Released after the lock: it may be the last reference.
    AutoPtr<MediaAnalyzer> keep(this);
    Lock lock(mutex);
    // Set before eos(), so that an end of stream from an appsink that waits for the lock is
    // ignored afterwards. eos() cancels the future only if it has no data; a picture that was
    // merely waiting for audio buffers is sent as the answer.
    cancelled = true;
    eos(true);
}

// --- Results

void GstMediaAnalyzer::setResult(const BufferImage& image, double time)
{
    // The first result wins. Setting it wakes nobody: the waiters hear of it only from
    // sendResultAndRelease().
    if (!future.hasData())
        future.setData(new Result(image, time, mediaInfo));
}

// Sends the answer once two conditions hold: every counted audio stream has enough buffers or a
// trusted bit rate, and a result is set. In precise mode, counts of 600 and 599 still wait; the
// next buffer of the second stream sends. Must be called without countLock held, as it takes both
// locks one after the other.
void GstMediaAnalyzer::sendResultIfEnoughAudioBuffers()
{
    {
        CountLock count(countLock);
        for (const auto& entry : audioBufferCounts.get())
        {
            if (entry.second < requiredAudioBuffers && !trustedBitrateStreams->count(entry.first))
            {
                TAVR_TRACE("Not enough audio buffers, not sending yet");
                return;
            }
        }
    }
    // Declared outside the locked block so that the reference copied into it is dropped after the
    // mutex is released, even if it is the last one.
    AutoPtr<MediaAnalyzer> released;
    {
        Lock lock(mutex);
        const bool hasVideo = bool(mediaInfo->videoStream());
        const bool hasData = future.hasData();
        // A file without video has nothing more to wait for once its audio is counted.
        if (hasData)
        {
            if (resultSent)
                TAVR_TRACE("Result already sent");
            else
            {
                released = selfReference;
                sendResultAndRelease();
            }
        }
        else
            TAVR_TRACE("No video stream (%i) or no data (%i)", hasVideo ? 1 : 0, hasData ? 1 : 0);
    }
}

// Ends the analysis with whatever there is. The end of a stream other than the result's is
// ignored, and so is any call after the answer was sent. Without a result the waiters get a
// cancelled future. The mutex must be held.
void GstMediaAnalyzer::eos(bool fromResultSink)
{
    if (!fromResultSink || resultSent)
        return;
    if (!future.hasData())
        future.setCancelled();
    sendResultAndRelease();
}

// Decides what becomes of the held messages. If a missing plug-in was marked in the meantime, that
// mark explains them and they are dropped; otherwise they join the recorded errors.
void GstMediaAnalyzer::settleHeldPluginErrors()
{
    if (heldPluginErrors->empty())
        return;
    // Without a missing plug-in to explain them they are parsing errors like any other.
    if (!mediaInfo->hasMissingPlugins())
    {
        for (const String& message : heldPluginErrors.get())
            mediaInfo->errors->insert(message);
        checkParsingError(mediaInfo->errors);
    }
    heldPluginErrors->clear();
}

// The held error comes from a bus message and the missing plug-in mark from unknownType(), in
// either order. Both places call this, and only the call that finds both present, with no result
// sink, gives the answer.
void GstMediaAnalyzer::answerIfNothingIsLeftToAnalyse()
{
    if (resultSent || resultSink || heldPluginErrors->empty() || !mediaInfo->hasMissingPlugins())
        return;
    // The decoding bin exposed nothing (its only streams lack a decoder) and stops there: no
    // sink will ever deliver, so the missing plug-ins are the answer.
    heldPluginErrors->clear();
    TAVR_INFO("No stream left to analyse because of missing plugins");
    // Has to precede eos(), which would cancel the future if it were empty. This way the waiters
    // receive the media info that names the missing plug-ins.
    setResult(BufferImage::empty(Image::Invalid), 0);
    eos(true);
}

void GstMediaAnalyzer::checkDurationOfExposedPads()
{
    if (!decoder || mediaInfo->hasProperty(MediaInfo::PROP_DURATION))
        return;
    // A parser may learn the length only from the data (an MP3's first frame).
    for (Decoder::PadState& state : decoder->padStates.get())
        decoder->checkDuration(state.sourcePad, false);
}

// The mutex must be held on entry. Errors, durations and bit rates are completed before the
// notification, because the waiters may read the media info as soon as they wake.
void GstMediaAnalyzer::sendResultAndRelease()
{
    settleHeldPluginErrors();
    if (future.hasData())
    {
        checkDurationOfExposedPads();
        future.data().mediaInfo->calculateBitrates();
    }
    resultSent = true;
    {
        // Every caller holds the lock, and a continuation may call back in (cancel() when it
        // drops a play-queue item's last reference): the lock is not held across it.
        // selfReference keeps this alive meanwhile; resultSent turns later deliveries away.
        Unlock unlock(mutex);
        future.notify();
    }
    // An analysis begun meanwhile (analyze() clears resultSent) keeps its own reference.
    if (!resultSent)
        return;
    TAVR_LOG("Notified result, releasing instance");
    // Bus and caller paths keep their own reference; where this is the last one (a Decoder
    // callback), the deletion runs on a worker that first waits for the lock.
    selfReference = AutoPtr<MediaAnalyzer>();
}

// GStreamer calls this from C code, which an exception must not pass through. After one the answer
// is still OK, so the stream goes on.
GstFlowReturn GstMediaAnalyzer::newVideoSample(GstAppSink* appSink, gpointer self)
{
    try
    {
        return static_cast<GstMediaAnalyzer*>(self)->onNewVideoSample(appSink);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in newVideoSample: %s", e.what());
    }
    return GST_FLOW_OK;
}

GstFlowReturn GstMediaAnalyzer::onNewVideoSample(GstAppSink* appSink)
{
    AutoPtr<MediaAnalyzer> keep;
    bool send = false;
    {
        Lock lock(mutex);
        GstSample* sample = gst_app_sink_pull_sample(appSink);
        if (appSink != resultAppSink || !sample)
        {
            // Not the result's sink: the sample is only taken out of its queue.
            if (sample)
                gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        ++videoSampleCount;
        // After a seek the first two pictures are skipped and the third is used; from the
        // beginning of the file the first one is. analyze() resets the count, so the rule applies
        // afresh to each analysis.
        if (videoSampleCount <= 2 && offset > 0)
        {
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        // From here on dropVideoProbe() throws away further video buffers, while audio can go on
        // until enough of it is counted.
        videoCaptured = true;
        {
            // The frame works on the sample, so its block ends before the sample is released
            // below.
            VideoFrame frame(sample);
            Image& image = frame.image();
            if (!resultSent && !future.hasData())
            {
                TAVR_DEBUG("Got video sample - %ix%i, setting it as result", image.width(), image.height());
                // Stays the answer's picture if the frame's format isn't supported: the analysis
                // then still succeeds, with an empty image.
                BufferImage preview = BufferImage::empty(imageFormat);
                if (Image::isSupported(image.format()))
                    preview = ImageUtils::fixImageAspectRatio(image, frame.aspectNumerator(),
                                                              frame.aspectDenominator(), -1);
                else
                    TAVR_ERROR("Can't create Image from %s, only RGBx, RGBA, BGRx and BGRA are supported.",
                               gst_video_format_to_string(frame.videoFormat()));
                GstBuffer* buffer = frame.buffer();
                // Nanoseconds to seconds, so 2500000000 gives 2.5. A buffer without a timestamp is
                // reported as 0.
                const double time = buffer && GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1e9 : 0;
                setResult(preview, time);
                keep = selfReference;
                send = true;
            }
            else
                TAVR_DEBUG("Got video sample - %ix%i but result has already been set", image.width(), image.height());
        }
        gst_sample_unref(sample);
    }
    // Outside the lock. If an audio stream is still short of buffers nothing goes out now;
    // countProbe() sends the stored result later.
    if (send)
        sendResultIfEnoughAudioBuffers();
    return GST_FLOW_OK;
}

GstFlowReturn GstMediaAnalyzer::newGenericPreroll(GstAppSink* appSink, gpointer self)
{
    try
    {
        return static_cast<GstMediaAnalyzer*>(self)->onNewGenericPreroll(appSink);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in newGenericPreroll: %s", e.what());
    }
    return GST_FLOW_OK;
}

GstFlowReturn GstMediaAnalyzer::onNewGenericPreroll(GstAppSink* appSink)
{
    TAVR_INFO("New generic preroll");
    AutoPtr<MediaAnalyzer> keep;
    {
        Lock lock(mutex);
        if (appSink != resultAppSink)
        {
            TAVR_INFO("from wrong appsink %p %p", resultAppSink, appSink);
            return GST_FLOW_OK;
        }
        GstSample* sample = gst_app_sink_pull_preroll(appSink);
        if (resultSent)
            TAVR_DEBUG("Got generic preroll but result has already been set");
        else
        {
            TAVR_DEBUG("Got generic preroll, setting it as result");
            GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
            const double time = buffer && GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1e9 : 0;
            // A valid but empty picture: the file could be read, there is just nothing to show.
            // Failures use Image::Invalid instead.
            setResult(BufferImage::empty(Image::BGRx), time);
            // The sink has done its part. Further prerolls are turned away, and its end of stream
            // no longer counts as the result sink's, so it can't cut short the counting of audio
            // buffers.
            resultAppSink = nullptr;
            keep = selfReference;
        }
        if (sample)
            gst_sample_unref(sample);
        if (!keep)
            return GST_FLOW_OK;
    }
    sendResultIfEnoughAudioBuffers();
    return GST_FLOW_OK;
}

// Needs neither the lock nor the analyser. Pulling the sample matters all the same, since appsink
// queues what nobody takes.
GstFlowReturn GstMediaAnalyzer::newSample(GstAppSink* appSink, gpointer)
{
    GstSample* sample = gst_app_sink_pull_sample(appSink);
    if (sample)
        gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void GstMediaAnalyzer::appSinkEOS(GstAppSink* appSink, gpointer self)
{
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    try
    {
        // Declared before the lock and so destroyed after it: if eos() gives up the analyser's own
        // reference, this one keeps the mutex alive until it has been released.
        AutoPtr<MediaAnalyzer> keep;
        Lock lock(analyzer->mutex);
        if (analyzer->cancelled)
        {
            TAVR_STATIC_DEBUG("Received AppSink EOS but analysis is already cancelled");
            return;
        }
        TAVR_STATIC_DEBUG("Received AppSink EOS");
        keep = analyzer->selfReference;
        analyzer->eos(appSink == analyzer->resultAppSink);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in appSinkEOS: %s", e.what());
    }
}

// --- Bus

gboolean GstMediaAnalyzer::busCall(GstBus*, GstMessage* message, gpointer self)
{
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    // Once the analyser is being destroyed no reference can be had any more, and FALSE removes the
    // watch from the bus.
    if (!analyzer->retain())
        return FALSE;
    AutoPtr<MediaAnalyzer> keep(analyzer);
    try
    {
        analyzer->handleBusMessage(message);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in busCall: %s", e.what());
    }
    return TRUE;
}

// Reached from two sides, the bus watch and the watch on errors the decoding bin held back, so the
// same error handling serves both.
void GstMediaAnalyzer::handleBusMessage(GstMessage* message)
{
    // The last reference of the analyser may be the one a sent result gave up; it is let go
    // only after the lock, by the caller's reference.
    Lock lock(mutex);
    switch (GST_MESSAGE_TYPE(message))
    {
    case GST_MESSAGE_EOS:
        TAVR_DEBUG("Received Bus EOS (sink is %s)", resultSink ? "not null, ignoring" : "null");
        // With a result sink, that sink's own end of stream in appSinkEOS() decides. Without one,
        // the bus message is the only sign that the data has ended.
        if (!resultSink)
            eos(true);
        break;
    case GST_MESSAGE_ERROR:
    {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        if (resultSent)
        {
            // The first error ended the analysis; what follows from it (the source's own
            // "Internal data stream error.", a failed state change) is no news.
            TAVR_DEBUG("Ignoring error after the result was sent: %s", error->message);
            g_error_free(error);
            g_free(debug);
            break;
        }
        const String debugText(debug ? debug : "no debug information");
        const GQuark domain = error->domain;
        const int code = error->code;
        const bool known = domain == GST_CORE_ERROR || domain == GST_LIBRARY_ERROR || domain == GST_RESOURCE_ERROR ||
                           domain == GST_STREAM_ERROR || domain == BasePipelineSegment::errorDomain();
        // Encryption is only noted in the media info. It neither records an error nor ends the
        // analysis here.
        if (domain == GST_STREAM_ERROR && (code == GST_STREAM_ERROR_DECRYPT || code == GST_STREAM_ERROR_DECRYPT_NOKEY))
        {
            mediaInfo->setProperty(MediaInfo::PROP_ENCRYPTED, Model::Value(true));
        }
        else if (!known)
        {
            TAVR_WARNING("Unhandled error message: %s (%s)\n", error->message, debugText.c_str());
        }
        else
        {
            TAVR_ERROR("Received error message: %s (domain %s, code %i, %s)\n", error->message,
                       g_quark_to_string(domain), code, debugText.c_str());
            const bool codecNotFound = domain == GST_STREAM_ERROR && code == GST_STREAM_ERROR_CODEC_NOT_FOUND;
            const bool missingPlugin = domain == GST_CORE_ERROR && code == GST_CORE_ERROR_MISSING_PLUGIN;
            bool record = true;
            if (codecNotFound || missingPlugin)
            {
                // The decoding bin posts this from whichever streaming thread finds the stream at a
                // dead end, often before the thread that met the missing decoder has marked the
                // stream: held until the analysis ends or a missing plug-in is marked.
                heldPluginErrors->push_back(String(error->message));
                record = false;
            }
            else if (mediaInfo->hasMissingPlugins())
            {
                // With a decoder missing, errors of these kinds are taken as its consequences and
                // left out of the list. Other errors, such as a demuxer's, are still recorded.
                if (domain == GST_RESOURCE_ERROR || domain == GST_LIBRARY_ERROR ||
                    domain == BasePipelineSegment::errorDomain() ||
                    (domain == GST_STREAM_ERROR && code == GST_STREAM_ERROR_FAILED))
                    record = false;
                else if (debugText.toLowerCase().str().find("not-linked") != std::string::npos)
                {
                    TAVR_INFO("Ignoring not-linked error because of missing plugins");
                    record = false;
                }
            }
            if (record)
            {
                mediaInfo->errors->insert(String(error->message));
                checkParsingError(mediaInfo->errors);
            }
            if (!codecNotFound && !missingPlugin)
            {
                settleHeldPluginErrors();
                // A result with an Invalid picture carries the media info and its errors to the
                // waiters, where an empty future would only be cancelled. If a picture was already
                // set, it stays the answer.
                if (!mediaInfo->errors->empty() || mediaInfo->hasMissingPlugins())
                    setResult(BufferImage::empty(Image::Invalid), 0);
                eos(true);
            }
            else
                answerIfNothingIsLeftToAnalyse();
        }
        g_error_free(error);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_WARNING:
    {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(message, &error, &debug);
        TAVR_WARNING("Received warning: %s\n%s", error->message, debug ? debug : "");
        // This warning is treated like the end of the data: a result found so far is sent,
        // otherwise the future is cancelled.
        if (debug && std::string(debug).find("Failed to finish reading headers") != std::string::npos)
            eos(true);
        g_error_free(error);
        g_free(debug);
        break;
    }
    default:
        break;
    }
}

// --- Errors decodebin holds back

void GstMediaAnalyzer::watchSwallowedErrors()
{
    if (errorWatch)
        errorWatch->detach();
    if (!decoder || !decoder->decodeBin)
        return;
    // Weak, because the callback is kept in errorWatch, a member of the analyser: a strong
    // reference there would keep the analyser alive for good. The callback takes a strong one just
    // for the time it runs.
    const Foundation::WeakPtr<MediaAnalyzer> weakSelf(this);
    errorWatch = DecodeBinErrorWatch::install(pipeline, GST_BIN(decoder->decodeBin), [weakSelf](GstMessage* message) {
        AutoPtr<MediaAnalyzer> analyzer = weakSelf.get();
        if (!analyzer)
            return;
        try
        {
            // The error of an element decodebin kept is the analysis' answer.
            TAVR_STATIC_INFO("Handling an error the decoding bin held back");
            static_cast<GstMediaAnalyzer*>(analyzer.get())->handleBusMessage(message);
        }
        catch (const std::exception& e)
        {
            TAVR_STATIC_ERROR("Unexpected exception handling a held-back error: %s", e.what());
        }
    });
}

// --- Decoder callbacks (mutex held)

void GstMediaAnalyzer::durationAvailable(unsigned long durationNs)
{
    const float seconds = float(durationNs) / 1e9f;
    mediaInfo->setProperty(MediaInfo::PROP_DURATION, Model::Value(double(seconds)));
    struct stat info;
    // A zero duration or an unreadable file gives no sound bit rate; none is set then.
    if (seconds > 0 && ::stat(path.c_str(), &info) == 0)
    {
        // Bytes per second times eight: 15000000 bytes over 120 seconds give 1000000 bits per
        // second. Values an int can't hold are left out below.
        const float bitrate = float(info.st_size) / seconds * 8;
        if (std::isfinite(bitrate) && bitrate < 2147483647.0f)
        {
            // A bit rate that is already known is kept, while the average is always replaced by
            // the one calculated from the file size.
            if (!mediaInfo->hasProperty(MediaInfo::PROP_BITRATE))
                mediaInfo->setProperty(MediaInfo::PROP_BITRATE, Model::Value(int(bitrate)));
            mediaInfo->setProperty(MediaInfo::PROP_AVERAGE_BITRATE, Model::Value(int(bitrate)));
        }
    }
    // Moves a start that lies less than a minute before the end or beyond it. For a start at 600
    // s, a file of 620 s is analysed from 310 s and one of 45 s from 0. The test for an unset
    // start comes first because adding to GST_CLOCK_TIME_NONE would overflow.
    if (decoder && decoder->startTime != GST_CLOCK_TIME_NONE && durationNs < decoder->startTime + MINUTE)
    {
        const GstClockTime x = durationNs <= MINUTE ? 0 : durationNs / 2;
        decoder->startTime = decoder->adjustSeekTime(x);
    }
}

// Frees the place of the result sink for a better stream. The old stream gets a dummy instead, so
// that its data still has somewhere to go.
void GstMediaAnalyzer::moveResultSinkAside()
{
    if (!resultSink)
        return;
    GstPad* first = resultSink->firstPadReffed();
    // Has to be asked while the segment still exists. A pad has only one peer, so the old segment
    // is dropped before the dummy is linked to the feeding pad.
    GstPad* feeding = first ? gst_pad_get_peer(first) : nullptr;
    if (first)
        gst_object_unref(first);
    resultSink = AutoPtr<StraightPipelineSegment>();
    resultSinkIsVideo = false;
    if (feeding)
    {
        dummySegments->push_back(
            AutoPtr<StraightPipelineSegment>(new DummySegment(GST_BIN(pipeline), feeding, *this)));
        gst_object_unref(feeding);
    }
}

// Picks the stream that provides the result. Decoded video takes the sink from whatever has it,
// compressed video takes it from audio, and audio gets it only while it is free; other streams end
// in a dummy. If audio comes first and video/x-raw second, the audio moves to a dummy, but its
// probes sit on the pad itself and go on counting.
void GstMediaAnalyzer::padAdded(GstPad* pad, AutoPtr<Topology::Branch>)
{
    addProbe(pad, &GstMediaAnalyzer::dropGapProbe, true);
    // Before caps are negotiated a pad has no current ones; what it could produce is asked for
    // instead.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const String capsName = GstUtils::getCapsName(caps);
    const String streamName = GstUtils::getStreamName(pad);
    if (!processStream(pad, caps))
    {
        gst_caps_unref(caps);
        return;
    }
    GstElement* decoderElement = GstUtils::getDecoder(pad);
    const String decoderName =
        decoderElement ? factoryLongName(gst_element_get_factory(decoderElement)) : String("No Decoder");
    // Pads can be exposed again under the same stream name, so each name is logged just once.
    if (!loggedPads->count(streamName))
    {
        TAVR_INFO("Added pad %s - %s, %s", streamName.c_str(), decoderName.c_str(),
                  GstUtils::capsToStringDebug(caps).c_str());
        loggedPads->insert(streamName);
    }
    gst_caps_unref(caps);

    const bool audio = GstUtils::isAudio(capsName);
    if (capsName == "video/x-raw")
    {
        moveResultSinkAside();
        resultSink = AutoPtr<StraightPipelineSegment>(new VideoSinkSegment(GST_BIN(pipeline), pad, *this));
        resultSinkIsVideo = true;
    }
    else if (!GstUtils::isVideo(capsName) || Subtitles::isSubtitleType(capsName))
    {
        if (audio && !resultSink)
            resultSink = AutoPtr<StraightPipelineSegment>(new GenericSinkSegment(GST_BIN(pipeline), pad, *this));
        else
            dummySegments->push_back(
                AutoPtr<StraightPipelineSegment>(new DummySegment(GST_BIN(pipeline), pad, *this)));
    }
    else
    {
        if (resultSink && resultSinkIsVideo)
            return;
        moveResultSinkAside();
        resultSink = AutoPtr<StraightPipelineSegment>(new GenericSinkSegment(GST_BIN(pipeline), pad, *this));
    }

    if (audio)
    {
        // The entry with 0 is what makes the answer wait for this stream, even before its first
        // buffer arrives.
        CountLock count(countLock);
        (*audioBufferCounts)[streamName] = 0;
        if (requiredAudioBuffers > 0)
            addProbe(pad, &GstMediaAnalyzer::countProbe);
    }
    addProbe(pad, &GstMediaAnalyzer::tagProbe);
}

void GstMediaAnalyzer::noMorePads()
{
    TAVR_LOG("No more pads received.");
}

// Clears the flag together with the sink, so that the next pads compete for the result afresh.
void GstMediaAnalyzer::removeElements()
{
    resultSink = AutoPtr<StraightPipelineSegment>();
    resultSinkIsVideo = false;
}

void GstMediaAnalyzer::unknownType(GstPad* pad, GstCaps* caps)
{
    const String name = GstUtils::getStreamName(pad);
    // Without a stream name there is no stream to mark, so the missing plug-in is noted for the
    // file as a whole.
    if (!name.empty())
    {
        processStream(pad, caps);
        if (AutoPtr<MediaInfo::Stream> stream = getStream(name, caps))
            stream->setProperty(MediaInfo::PROP_MISSING_PLUGIN, Model::Value(true));
    }
    else
        mediaInfo->setProperty(MediaInfo::PROP_MISSING_PLUGIN, Model::Value(true));
    // The decoding bin's error for this stream may have come first.
    answerIfNothingIsLeftToAnalyse();
}

void GstMediaAnalyzer::lastCompressedPad(GstPad*, AutoPtr<Topology::Stream>)
{
}

// Tells the decoding bin whether to use a factory (TRY), pass it over for the next (SKIP) or stop
// decoding and hand out the pad as it is (EXPOSE). Audio stays compressed if a decoder would
// accept it, except for LPCM, and video stays compressed unless a picture is wanted.
GstAutoplugSelectResult GstMediaAnalyzer::autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory)
{
    if (GstUtils::isHardwareAcceleratedDecoder(factory))
        return GST_AUTOPLUG_SELECT_SKIP;
    const bool isDecoder = GstUtils::isDecoder(factory);
    if (GstUtils::isAudio(caps) && isDecoder)
    {
        // A throw-away element is asked about the exact caps, since a decoder may refuse some that
        // its factory lists. If it refuses or can't be created, TRY leaves the decision to the
        // decoding bin.
        GstElement* element = gst_element_factory_create(factory, nullptr);
        if (!element)
            return GST_AUTOPLUG_SELECT_TRY;
        gst_object_ref_sink(element);
        GstPad* sink = gst_element_get_static_pad(element, "sink");
        const bool accepts = sink && gst_pad_query_accept_caps(sink, caps);
        if (sink)
            gst_object_unref(sink);
        gst_object_unref(element);
        if (accepts && GstUtils::getCapsName(caps).str().find("lpcm") == std::string::npos)
        {
            TAVR_DEBUG("Ignoring decoder factory %s - exposing pad", factoryLongName(factory).c_str());
            return GST_AUTOPLUG_SELECT_EXPOSE;
        }
        return GST_AUTOPLUG_SELECT_TRY;
    }
    if (!decodeVideo && GstUtils::isVideo(caps) && isDecoder)
    {
        TAVR_DEBUG("Ignoring decoder factory %s - exposing pad", factoryLongName(factory).c_str());
        return GST_AUTOPLUG_SELECT_EXPOSE;
    }
    // A probe ID is never 0 once a probe is installed, so only the first video decoder's input
    // gets the probe.
    if (decodeVideo && GstUtils::isVideo(caps) && isDecoder && videoDelayProbeId == 0)
    {
        GstPad* realPad = GstUtils::getRealPad(pad);
        if (realPad)
        {
            videoDelayProbeId = gst_pad_add_probe(
                realPad,
                GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                &GstMediaAnalyzer::videoDelayProbe, this, nullptr);
            gst_object_unref(realPad);
        }
        return GST_AUTOPLUG_SELECT_TRY;
    }
    TAVR_DEBUG("Trying decoder factory %s", factoryLongName(factory).c_str());
    return GST_AUTOPLUG_SELECT_TRY;
}

// Until a demuxer shows up, the caps describe the file itself and give its MIME type, taken from
// the first call only. From the demuxer's own pads onwards they describe single streams. The
// answer FALSE makes the decoding bin stop there and expose the pad.
gboolean GstMediaAnalyzer::autoPlugContinue(GstPad* pad, GstCaps* caps)
{
    GstPad* realPad = GstUtils::getRealPad(pad);
    GstElement* element = realPad ? gst_pad_get_parent_element(realPad) : nullptr;
    const bool isDemux = element && GstUtils::isDemuxer(element);
    seenDemuxer = seenDemuxer || isDemux;
    const String capsName = GstUtils::getCapsName(caps);
    gboolean answer = TRUE;

    if (seenDemuxer)
    {
        if (!isDemux && decodeVideo && element && GstUtils::isVideo(capsName))
        {
            // Marked pads already carry the probe.
            GstPad* sink = gst_element_get_static_pad(element, "sink");
            // The flag serves as a mark on the pad, so that calls for the same element don't add
            // the probe twice.
            if (sink && !GST_OBJECT_FLAG_IS_SET(sink, GST_PAD_FLAG_LAST))
            {
                GstPad* peer = gst_pad_get_peer(sink);
                if (peer)
                {
                    addProbe(peer, &GstMediaAnalyzer::dropVideoProbe);
                    gst_object_unref(peer);
                }
                GST_OBJECT_FLAG_SET(sink, GST_PAD_FLAG_LAST);
            }
            if (sink)
                gst_object_unref(sink);
            GstPad* src = gst_element_get_static_pad(element, "src");
            if (src && !GST_OBJECT_FLAG_IS_SET(src, GST_PAD_FLAG_LAST))
            {
                addProbe(src, &GstMediaAnalyzer::dropVideoProbe);
                GST_OBJECT_FLAG_SET(src, GST_PAD_FLAG_LAST);
            }
            if (src)
                gst_object_unref(src);
        }
        answer = processStream(pad, caps) ? TRUE : FALSE;
        if (isDemux && realPad)
        {
            addProbe(realPad, &GstMediaAnalyzer::tagProbe);
            // For H.264 the delay is measured behind the H264Processor element instead, where the
            // same probe is added further down.
            if (capsName != "video/x-h264")
                addProbe(realPad, &GstMediaAnalyzer::dataDelayProbe);
        }
    }
    else if (!mediaInfo->hasProperty(MediaInfo::PROP_MIME_TYPE))
    {
        mediaInfo->setProperty(MediaInfo::PROP_MIME_TYPE, Model::Value(mimeTypeFromCapsName(capsName)));
        const String description = GstUtils::getLongCodecDescription(caps);
        if (!description.empty())
        {
            mediaInfo->setProperty(MediaInfo::PROP_FORMAT_DESCRIPTION, Model::Value(description));
            mediaInfo->setProperty(MediaInfo::PROP_FORMAT_DESCRIPTION_SHORT,
                                   Model::Value(GstUtils::getShortCodecDescription(description)));
        }
        mediaInfo->setProperty(MediaInfo::PROP_CAPS, Model::Value(GstUtils::capsToString(caps)));
    }

    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    GType type = factory ? gst_element_factory_get_element_type(factory) : G_TYPE_INVALID;
    if (type != G_TYPE_INVALID && String(g_type_name(type)) == "H264Processor")
    {
        // Setting a property an element doesn't have makes GLib log a warning, so its presence is
        // checked first.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-queued-frames"))
            g_object_set(element, "max-queued-frames", 50, nullptr);
        GstPad* src = gst_element_get_static_pad(element, "src");
        if (src)
        {
            addProbe(src, &GstMediaAnalyzer::missingTimestampsProbe);
            addProbe(src, &GstMediaAnalyzer::dataDelayProbe);
            gst_object_unref(src);
        }
    }
    if (element)
        gst_object_unref(element);
    if (realPad)
        gst_object_unref(realPad);
    return answer;
}

gboolean GstMediaAnalyzer::shouldAddPad(GstPad*)
{
    return TRUE;
}

// --- Probes

void GstMediaAnalyzer::addProbe(GstPad* pad, GstPadProbeCallback probe, bool eventsOnly)
{
    const GstPadProbeType mask =
        eventsOnly ? GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                   : GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    gst_pad_add_probe(pad, mask, probe, this, nullptr);
}

// A gap event announces that no data will come for a while. Dropping it leaves the sinks to react
// to real buffers only.
GstPadProbeReturn GstMediaAnalyzer::dropGapProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) && event && GST_EVENT_TYPE(event) == GST_EVENT_GAP)
        return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_PASS;
}

GstPadProbeReturn GstMediaAnalyzer::tagProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    if (!(info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) || !gst_pad_is_linked(pad))
        return GST_PAD_PROBE_OK;
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    try
    {
        if (GST_EVENT_TYPE(event) == GST_EVENT_TAG)
        {
            GstTagList* list = nullptr;
            gst_event_parse_tag(event, &list);
            // The event's list may be shared: read a copy, and let the event carry what is
            // left of it (nothing), as the tags are consumed here.
            GstTagList* copy = gst_tag_list_copy(list);
            const GstTagScope scope = gst_tag_list_get_scope(list);
            analyzer->processTagList(copy, pad);
            gst_tag_list_set_scope(copy, scope);
            // The new event takes over the copied list. The probe info no longer refers to the old
            // event, so its reference has to be given back here.
            GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_tag(copy);
            gst_event_unref(event);
        }
        else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS)
        {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            // Caps can change in mid-stream, so the stream's description is brought up to date
            // with each caps event.
            Lock lock(analyzer->mutex);
            analyzer->processStream(pad, caps);
        }
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in tagProbe: %s", e.what());
    }
    return GST_PAD_PROBE_OK;
}

// Counts single buffers, not buffer lists. A stream that ends early counts as complete: in precise
// mode 200 buffers followed by the end of the stream set the count to 600, as otherwise a short
// file would never be answered.
GstPadProbeReturn GstMediaAnalyzer::countProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    const bool isBuffer = info->type & GST_PAD_PROBE_TYPE_BUFFER;
    GstEvent* event = (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) ? GST_PAD_PROBE_INFO_EVENT(info) : nullptr;
    const bool isEos = event && GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    if (!isBuffer && !isEos)
        return GST_PAD_PROBE_PASS;
    try
    {
        const String name = GstUtils::getStreamName(pad);
        {
            CountLock count(analyzer->countLock);
            if (isEos)
                (*analyzer->audioBufferCounts)[name] = analyzer->requiredAudioBuffers;
            else
                (*analyzer->audioBufferCounts)[name] += 1;
        }
        analyzer->sendResultIfEnoughAudioBuffers();
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in countProbe: %s", e.what());
    }
    return GST_PAD_PROBE_PASS;
}

// Notes how late a stream's data begins, as the running time of its first buffer with a timestamp,
// then removes itself. The decoding time is preferred to the presentation time; with neither, or
// without a segment, it waits for the next buffer.
GstPadProbeReturn GstMediaAnalyzer::dataDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_PASS;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime time = GST_BUFFER_DTS(buffer);
    if (time == GST_CLOCK_TIME_NONE)
        time = GST_BUFFER_PTS(buffer);
    if (time == GST_CLOCK_TIME_NONE)
        return GST_PAD_PROBE_PASS;
    GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!segmentEvent)
        return GST_PAD_PROBE_PASS;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    // In a plain segment starting at 10 s, a buffer at 10.4 s has a running time of 0.4 s. A
    // buffer outside the segment has none and gives a delay of 0. The segment belongs to the
    // event, so this is worked out before the event is released.
    const guint64 running = segment->format == GST_FORMAT_TIME
                                ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, time)
                                : GST_CLOCK_TIME_NONE;
    gst_event_unref(segmentEvent);
    const double delay = running == GST_CLOCK_TIME_NONE ? 0 : double(running) / 1e9;
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    try
    {
        const String name = GstUtils::getStreamName(pad);
        Lock lock(analyzer->mutex);
        AutoPtr<MediaInfo::Stream> stream = analyzer->mediaInfo->streamWithName(name);
        if (stream && !stream->hasProperty(MediaInfo::PROP_DATA_DELAY))
            stream->setProperty(MediaInfo::PROP_DATA_DELAY, Model::Value(delay));
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in dataDelayProbe: %s", e.what());
    }
    return GST_PAD_PROBE_REMOVE;
}

// One buffer without a presentation time is enough to mark the stream, and the mark is not taken
// back by later buffers that have one.
GstPadProbeReturn GstMediaAnalyzer::missingTimestampsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER) || GST_BUFFER_PTS_IS_VALID(GST_PAD_PROBE_INFO_BUFFER(info)))
        return GST_PAD_PROBE_PASS;
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    try
    {
        const String name = GstUtils::getStreamName(pad);
        Lock lock(analyzer->mutex);
        if (AutoPtr<MediaInfo::Stream> stream = analyzer->mediaInfo->streamWithName(name))
            stream->setProperty(MediaInfo::PROP_MISSING_TIMESTAMPS, Model::Value(true));
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in missingTimestampsProbe: %s", e.what());
    }
    return GST_PAD_PROBE_PASS;
}

// Saves decoding more video once the picture is taken. A dropped buffer still counts as delivered
// for the element that pushed it, so the demuxer goes on feeding the audio, and events still pass.
GstPadProbeReturn GstMediaAnalyzer::dropVideoProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_OK;
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    Lock lock(analyzer->mutex);
    return analyzer->videoCaptured ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Shifts video that would be clipped at the start of its segment, so that a picture comes out
// after an inexact seek. With accurateSeek nothing is shifted, because the pictures before the
// requested position are meant to be clipped.
GstPadProbeReturn GstMediaAnalyzer::videoDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    GstMediaAnalyzer* analyzer = static_cast<GstMediaAnalyzer*>(self);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT)
        {
            Lock lock(analyzer->mutex);
            // A new segment means a new decision. GST_CLOCK_TIME_NONE stands for undecided, 0 for
            // decided that no shift is needed.
            analyzer->videoDelay = GST_CLOCK_TIME_NONE;
        }
        return GST_PAD_PROBE_OK;
    }
    if (analyzer->accurateSeek || !(info->type & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    Lock lock(analyzer->mutex);
    if (GST_BUFFER_PTS_IS_VALID(buffer) && analyzer->videoDelay == GST_CLOCK_TIME_NONE)
    {
        // Decided on the first picture of the segment only: the leading pictures of an open GOP
        // that follow a key frame lie before it, and are clipped rather than shifted into view.
        const GstClockTime delay = GstUtils::clippingDelay(pad, GST_BUFFER_PTS(buffer));
        analyzer->videoDelay = delay;
        if (delay > 0)
        {
            const GstUtils::TimeParts parts = GstUtils::timeParts(delay);
            TAVR_STATIC_DEBUG(GstUtils::clippingDelayFormat(), parts.hours, parts.minutes, parts.seconds,
                              parts.nanoseconds);
        }
    }
    // The delay found on the first picture applies to the whole segment: if it is 2 s, each
    // following buffer is shifted by the same 2 s, which keeps their distances. The undecided
    // value is the largest possible number and has to be excluded separately.
    if (analyzer->videoDelay != GST_CLOCK_TIME_NONE && analyzer->videoDelay > 0)
        GstUtils::delayProbeBuffer(info, analyzer->videoDelay);
    return GST_PAD_PROBE_OK;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
