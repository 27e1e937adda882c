/*
 * Runs one live pipeline that can be repositioned, paused for a time and torn down. The first
 * setPosition builds the pipeline and its decoder, later ones seek; newMuxerSegment ties the
 * output of a branch to the delegate if it belongs to the position now wanted. transcodingMutex
 * guards the state shared with the streaming threads and is released around seeks and state
 * changes, which can call back into this class. Pauses block pads through probes kept in
 * pauseProbes until resume. A process-wide list, with a mutex of its own, lets one transcoder
 * pause others of the same client.
 */
#include "Server/Transcoding/GstLiveTranscoder.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/AudioMuxerSegment.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/MatroskaMuxerSegment.h"
#include "Server/Transcoding/SimpleWebVTTMuxerSegment.h"
#include "Server/Transcoding/TsMuxerSegment.h"
#include "Server/Transcoding/WebVTTMuxerSegment.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <exception>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

typedef Poco::ScopedLock<TranscodingMutex> Lock;
typedef Poco::ScopedUnlock<TranscodingMutex> Unlock;

// The largest 64-bit value, so an ordinary "less than" comparison does not treat it as unset; it
// is tested for separately.
const Poco::UInt64 NONE = GST_CLOCK_TIME_NONE;
// The I-frame branch receives at most one key frame in this much stream time.
const Poco::UInt64 KEY_FRAME_INTERVAL = 10000000000ULL;

GstPadProbeReturn holdData(GstPad*, GstPadProbeInfo*, gpointer)
{
    // For a blocking probe, OK means that the pad stays blocked until the probe is removed.
    return GST_PAD_PROBE_OK;
}

} // namespace

// List and mutex are never freed, so transcoders that go away during process exit can still take
// themselves off the list.
Foundation::List<GstLiveTranscoder*>& GstLiveTranscoder::_allLiveTranscoders = *new Foundation::List<GstLiveTranscoder*>;
Poco::FastMutex& GstLiveTranscoder::_allLiveTranscodersMutex = *new Poco::FastMutex;

GstLiveTranscoder::GstLiveTranscoder(const Logging::Tag& tag_, const String& clientId_,
                                     const AutoPtr<LiveTopology>& topology_, const String& path_,
                                     const TranscodingOptions& options_)
    : BaseGstTranscoder(AutoPtr<Topology>(topology_), options_)
    , Transcoder()
    , iFrameOnly(false)
    , tag(tag_)
    , clientId(clientId_)
    , source(nullptr)
    , path(path_)
    , duration(NONE)
    , lastKeyFrameTime(NONE)
    , resumePerformId(0)
    , seekTime(0)
    , errorReported(false)
{
    Poco::FastMutex::ScopedLock lock(_allLiveTranscodersMutex);
    // The list holds plain pointers and no references; whoever walks it has to retain an entry
    // before using it.
    _allLiveTranscoders->push_back(this);
}

GstLiveTranscoder::~GstLiveTranscoder()
{
    // cleanup has normally done this; a transcoder deleted some other way must not stay listed.
    Poco::FastMutex::ScopedLock lock(_allLiveTranscodersMutex);
    _allLiveTranscoders->remove(this);
}

TranscodingMutex& GstLiveTranscoder::mutex()
{
    return transcodingMutex;
}

TranscodingQuirks& GstLiveTranscoder::transcodingQuirks()
{
    return quirks;
}

// --- Position

void GstLiveTranscoder::setPosition(double seconds)
{
    // Pads still blocked by a pause would hold back the data of the new position. resume takes the
    // mutex itself, so it comes before the lock.
    resume();
    Lock lock(transcodingMutex);
    outputDisabled = false;
    // Otherwise a key frame at 42 s after a seek could be dropped because one at 40 s was let
    // through before it.
    lastKeyFrameTime = NONE;
    errorReported = false;
    // The branches built for this position read it.
    options.position = seconds > 0 ? seconds : 0;
    // Seconds to nanoseconds: 2.5 becomes 2500000000. Negative positions, and NaN, count as 0.
    const Poco::UInt64 t = seconds > 0 ? Poco::UInt64(seconds * 1e9) : 0;
    if (pipeline)
    {
        TAVR_INFO("Seeking to %fs", seconds);
        // Keeps the decoder alive while the lock is released below.
        AutoPtr<Decoder> seeking = decoder;
        if (seeking)
        {
            // The adjusted time is stored, not the one asked for, because newMuxerSegment compares
            // it with the time the decoder is reaching. The copy in target is needed since another
            // setPosition may change seekTime once the lock is released.
            seekTime = seeking->adjustSeekTime(t);
            const GstClockTime target = seekTime;
            Unlock unlock(transcodingMutex);
            seeking->doSeek(target);
        }
    }
    else
    {
        pipeline = gst_pipeline_new("Transcoder Pipeline");
        // Turns the floating reference into one this object owns.
        gst_object_ref_sink(pipeline);
        GstUtils::setLoggingTag(GST_PIPELINE(pipeline), tag);
        TAVR_INFO("Creating transcoder for '%s' with initial offset %fs", path.c_str(), seconds);
        source = GstUtils::createSource();
        if (source)
        {
            g_object_set(source, "location", path.c_str(), nullptr);
            gst_bin_add(GST_BIN(pipeline), source);
        }
        addBusWatch();
        decoder = AutoPtr<Decoder>(new Decoder(GST_BIN(pipeline), source, transcodingMutex, topology, *this, false));
        watchSwallowedErrors();
        decoder->streamTimeOffset = options.timeOffset;
        decoder->accurateSeek = quirks.seekAccurately();
        decoder->updateMinimalStreamTime = quirks.setMinimalStreamTime();
        // The first position is handed over as the decoder's start time, not as a seek; there is
        // nothing running yet that could be flushed.
        decoder->startTime = decoder->adjustSeekTime(t);
        seekTime = decoder->startTime;
        if (iFrameOnly)
            decoder->allowHardwareDecoders = false;
    }
    // Starting may find the stream type on this thread, and the decoder takes the lock for
    // the pads that follows.
    GstElement* starting = GST_ELEMENT(gst_object_ref(pipeline));
    {
        // The extra reference in starting keeps the pipeline valid while the lock is released.
        Unlock unlock(transcodingMutex);
        gst_element_set_state(starting, GST_STATE_PLAYING);
    }
    gst_object_unref(starting);
}

void GstLiveTranscoder::disableOutputUntilPositionIsSet()
{
    Lock lock(transcodingMutex);
    // Also for the muxer segments that a seek still under way builds before the next position
    // is set: their output is of the position the caller no longer wants.
    outputDisabled = true;
    // Segments that exist lose their delegate here, and setPosition does not give it back: it
    // clears the flag, and segments built after that get a delegate from newMuxerSegment.
    for (AutoPtr<MuxerSegment>& segment : muxerSegments)
    {
        AutoPtr<LiveMuxerSegment> live = segment.cast<LiveMuxerSegment>();
        if (live)
            live->delegate = Foundation::WeakPtr<Transcoder::Delegate>();
    }
}

void GstLiveTranscoder::pipelineDidAdvance(Poco::UInt64 position)
{
    for (AutoPtr<MuxerSegment>& segment : muxerSegments)
    {
        AutoPtr<LiveMuxerSegment> live = segment.cast<LiveMuxerSegment>();
        if (!live)
            continue;
        // A segment hears just of positions that grow: after 5 s, another 5 s or a 4 s is not
        // passed on.
        if (live->lastAdvancePosition == NONE || live->lastAdvancePosition < position)
        {
            live->lastAdvancePosition = position;
            live->onPipelineDidAdvance(position);
        }
    }
}

void GstLiveTranscoder::durationAvailable(unsigned long d)
{
    // Kept for segments that are built later; newMuxerSegment hands it to them.
    duration = d;
    for (AutoPtr<MuxerSegment>& segment : muxerSegments)
    {
        if (AutoPtr<WebVTTMuxerSegment> vtt = segment.cast<WebVTTMuxerSegment>())
            vtt->duration = duration;
        else if (AutoPtr<MatroskaMuxerSegment> mkv = segment.cast<MatroskaMuxerSegment>())
            mkv->setDuration(duration);
    }
}

// --- Segments

AutoPtr<MuxerSegment> GstLiveTranscoder::newMuxerSegment(AutoPtr<Topology::Muxer> muxer)
{
    AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
    if (!live)
        return AutoPtr<MuxerSegment>();
    GstBin* bin = GST_BIN(pipeline);
    // Segments built for a position that is no longer wanted deliver nothing: a start or a seek
    // still finishing after a new position was asked for (which the decoder keeps pending).
    const bool wanted = !outputDisabled && decoder && decoder->seekTimeBeingReached() == seekTime;
    // An unwanted segment is still built, so the branch is complete, but its delegate is empty.
    // This is the case when seekTime has moved to 90 s while the decoder is still reaching 30 s.
    const Foundation::WeakPtr<Transcoder::Delegate> target =
        wanted ? delegate() : Foundation::WeakPtr<Transcoder::Delegate>();
    const String& extension = live->extension;
    // Gets both times, since the adjusted seek time can differ from the position asked for.
    if (extension == "ts")
        return AutoPtr<MuxerSegment>(
            new TsMuxerSegment(bin, live, target, transcodingMutex, seekTime, options.position));
    if (extension == "vtt")
    {
        AutoPtr<LiveTopology> liveTopology = live->topology();
        // A topology with a segment duration gets the segmenting WebVTT muxer, one with 0 the
        // simple one.
        if (liveTopology && liveTopology->segmentDuration != 0)
        {
            AutoPtr<WebVTTMuxerSegment> vtt(new WebVTTMuxerSegment(bin, live, target, transcodingMutex, seekTime));
            vtt->duration = duration;
            return vtt;
        }
        return AutoPtr<MuxerSegment>(new SimpleWebVTTMuxerSegment(bin, live, target, transcodingMutex, seekTime, quirks));
    }
    if (extension == "mkv")
    {
        AutoPtr<MatroskaMuxerSegment> mkv(new MatroskaMuxerSegment(bin, live, target, transcodingMutex, seekTime, quirks));
        mkv->setDuration(duration);
        return mkv;
    }
    // Any other extension is taken to be an audio format.
    return AutoPtr<MuxerSegment>(new AudioMuxerSegment(bin, live, target, transcodingMutex, seekTime));
}

AutoPtr<BranchPipelineSegment> GstLiveTranscoder::newVideoPassthroughSegment(GstBin*, GstPad* pad, GstCaps*,
                                                                             AutoPtr<Topology::Branch> branch)
{
    // Goes into the pipeline itself; the bin passed in is not used.
    return AutoPtr<BranchPipelineSegment>(new VideoPassthroughLiveSegment(GST_BIN(pipeline), pad, branch, options));
}

AutoPtr<BranchPipelineSegment> GstLiveTranscoder::newAudioPassthroughSegment(GstBin*, GstPad* pad, GstCaps* caps,
                                                                             AutoPtr<Topology::Branch> branch)
{
    return AutoPtr<BranchPipelineSegment>(new AudioPassthroughLiveSegment(GST_BIN(pipeline), pad, caps, branch));
}

// --- I-frame filter

void GstLiveTranscoder::lastCompressedPad(GstPad* pad, AutoPtr<Topology::Stream>)
{
    // Before negotiation a pad has no current caps, so the caps it could carry are asked for
    // instead. Either call returns a reference, released at the end.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    if (!caps)
        return;
    if (GstUtils::isVideo(caps))
    {
        // Installed whether or not iFrameOnly is set, as the probe tests the flag for each buffer.
        // The callback casts the untyped pointer straight back to GstLiveTranscoder, so exactly
        // that pointer type must go in: a base class pointer can have another address. The probe
        // holds no reference to the transcoder.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstLiveTranscoder::_compressedPadProbe,
                          static_cast<GstLiveTranscoder*>(this), nullptr);
    }
    gst_caps_unref(caps);
}

GstPadProbeReturn GstLiveTranscoder::_compressedPadProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    return static_cast<GstLiveTranscoder*>(self)->compressedPadProbe(pad, info);
}

// Runs on the streaming thread, hence the lock around lastKeyFrameTime.
GstPadProbeReturn GstLiveTranscoder::compressedPadProbe(GstPad*, GstPadProbeInfo* info)
{
    if (!iFrameOnly || !(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER))
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        return GST_PAD_PROBE_DROP;
    const bool hasPts = GST_BUFFER_PTS_IS_VALID(buffer);
    const Poco::UInt64 t = hasPts ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    // Without any timestamp the interval cannot be judged, so the key frame passes.
    if (t == NONE)
        return GST_PAD_PROBE_OK;
    {
        Lock lock(transcodingMutex);
        // With 20 s as the last time, 24 s is dropped and 30 s passes. A time at or before the
        // last one passes as well, so a jump back is not starved.
        if (lastKeyFrameTime != NONE && lastKeyFrameTime < t && t - lastKeyFrameTime < KEY_FRAME_INTERVAL)
            return GST_PAD_PROBE_DROP;
        // Dropped frames must not move this time. With a key frame every 4 s, 0 passes, 4 and 8
        // are dropped and 12 passes; if dropped ones counted, none after the first would get
        // through.
        lastKeyFrameTime = t;
    }
    // With the delta frames gone nothing is reordered any more, so the decoding time can equal the
    // presentation time.
    if (hasPts && GST_BUFFER_DTS(buffer) != GST_BUFFER_PTS(buffer))
    {
        // The buffer may be shared with other holders (a tee, a queue): write to our own copy and
        // let that one travel on.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
        // gst_buffer_make_writable consumed the old reference and may have returned another
        // buffer, so the probe info must point at the result.
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

// --- Pauses

void GstLiveTranscoder::pause()
{
    // The caller holds transcodingMutex. A second pause adds no probes; pauseForTimeInternal
    // merely moves the resume.
    if (!pauseProbes.empty())
    {
        TAVR_TRACE("Pipeline already paused");
        return;
    }
    TAVR_DEBUG("Pausing pipeline");
    for (AutoPtr<BranchPipelineSegment>& segment : branchSegments)
    {
        GstPad* pad = segment->firstPadReffed();
        if (!pad)
            continue;
        // Two segments may share their first pad. One probe is enough, and the second reference is
        // given back.
        if (pauseProbes->count(pad))
        {
            gst_object_unref(pad);
            continue;
        }
        // On success the pad's reference stays with the map until resume releases it; an id of 0
        // means that no probe was added.
        const gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, &holdData, nullptr, nullptr);
        if (id)
            (*pauseProbes)[pad] = id;
        else
            gst_object_unref(pad);
    }
    // Also blocks the pad that the source feeds, looked up through ghost pads, so that reading
    // stops too. PULL is included because an element may fetch its data from the source instead of
    // being pushed to.
    if (source)
    {
        GstPad* sourcePad = gst_element_get_static_pad(source, "src");
        GstPad* peer = sourcePad ? gst_pad_get_peer(sourcePad) : nullptr;
        GstPad* real = peer ? GstUtils::getRealPad(peer) : nullptr;
        if (real && !pauseProbes->count(real))
        {
            const gulong id = gst_pad_add_probe(
                real, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL), &holdData,
                nullptr, nullptr);
            if (id)
            {
                (*pauseProbes)[real] = id;
                // The map owns the reference now; clearing the pointer keeps the unref below from
                // releasing it.
                real = nullptr;
            }
        }
        if (real)
            gst_object_unref(real);
        if (peer)
            gst_object_unref(peer);
        if (sourcePad)
            gst_object_unref(sourcePad);
    }
}

void GstLiveTranscoder::resume()
{
    Lock lock(transcodingMutex);
    // Nothing is blocked, so setPosition, cleanup and a late timer can call this without knowing
    // whether there was a pause.
    if (pauseProbes.empty())
        return;
    TAVR_DEBUG("Resuming pipeline");
    for (auto& entry : pauseProbes)
    {
        gst_pad_remove_probe(entry.first, entry.second);
        // Gives back the reference that pause left in the map.
        gst_object_unref(entry.first);
    }
    pauseProbes->clear();
}

void GstLiveTranscoder::pauseForTime(int milliseconds)
{
    // Fails for a transcoder that is already being deleted. Otherwise the AutoPtr takes over this
    // reference, and the callback's copy keeps the object alive until the run loop has run it.
    if (!retain())
        return;
    AutoPtr<GstLiveTranscoder> self(this);
    try
    {
        Foundation::RunLoop::defaultRunLoop().perform(
            Foundation::Callback<void>([self, milliseconds]() mutable { self->pauseForTimeInternal(milliseconds); }),
            true);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Pipeline not paused: %s", e.displayText().c_str());
    }
}

void GstLiveTranscoder::cancelResume()
{
    // 0 stands for no scheduled resume. Callers hold transcodingMutex, which guards the id.
    if (resumePerformId == 0)
        return;
    try
    {
        Foundation::RunLoop::defaultRunLoop().cancelPerform(resumePerformId);
    }
    catch (const std::exception&)
    {
        // No run loop any more: nothing can run the resume either.
    }
    resumePerformId = 0;
}

void GstLiveTranscoder::pauseForTimeInternal(int milliseconds)
{
    Lock lock(transcodingMutex);
    // The newest pause decides: 500 ms asked for at 0 and 1000 ms at 300 resume at 1300, not at
    // 500.
    cancelResume();
    pause();
    // The scheduled resume does not keep the transcoder alive; releasing it cancels the resume.
    Foundation::WeakPtr<GstLiveTranscoder> weak(this);
    std::uint64_t id = 0;
    Foundation::RunLoop::defaultRunLoop().performAfterDelay(Foundation::Callback<void>([weak]() {
                                                                // Holds the transcoder for the length of the call,
                                                                // or is null if it has gone meanwhile.
                                                                AutoPtr<GstLiveTranscoder> strong = weak.get();
                                                                if (strong)
                                                                    strong->resume();
                                                            }),
                                                            std::uint32_t(milliseconds > 0 ? milliseconds : 0), &id);
    resumePerformId = id;
}

void GstLiveTranscoder::temporarilyPauseOtherTranscodersFromSameClient(int milliseconds)
{
    Poco::FastMutex::ScopedLock lock(_allLiveTranscodersMutex);
    for (GstLiveTranscoder* transcoder : _allLiveTranscoders)
    {
        // The list mutex keeps a listed pointer from being destroyed, as the destructor needs it
        // too, but deletion may already have begun; retain then fails and the entry is skipped.
        if (!transcoder->retain())
            continue;
        AutoPtr<GstLiveTranscoder> held(transcoder);
        if (transcoder != this && transcoder->clientId == clientId)
            transcoder->pauseForTime(milliseconds);
    }
}

void GstLiveTranscoder::temporarilyPauseTranscodersFromClient(const String& clientId, int milliseconds)
{
    Poco::FastMutex::ScopedLock lock(_allLiveTranscodersMutex);
    for (GstLiveTranscoder* transcoder : _allLiveTranscoders)
    {
        if (!transcoder->retain())
            continue;
        AutoPtr<GstLiveTranscoder> held(transcoder);
        // The static variant has no transcoder of its own to spare, so all matches are paused.
        if (transcoder->clientId == clientId)
            transcoder->pauseForTime(milliseconds);
    }
}

// --- Errors and tear-down

void GstLiveTranscoder::onError(const String& text)
{
    {
        Lock lock(transcodingMutex);
        // The end of stream sent for the first error makes some demuxers post theirs again;
        // the delegate hears of a failed run once.
        if (errorReported)
        {
            TAVR_DEBUG("Further pipeline error not reported: %s", text.c_str());
            return;
        }
        // Set before the delegate is called, so an error that comes up during that call is not
        // reported as well.
        errorReported = true;
        AutoPtr<Transcoder::Delegate> target = delegate().get();
        if (target)
            target->error(text);
    }
    // Sent after the lock is released, since the end of stream can lead to another onError.
    if (source)
        gst_element_send_event(source, gst_event_new_eos());
}

void GstLiveTranscoder::cleanup()
{
    TAVR_INFO("Destroying transcoder");
    {
        Lock lock(transcodingMutex);
        // Comes first, so that no timer fires into the tear-down.
        cancelResume();
    }
    // Blocked pads would keep streaming threads waiting, and the pipeline could not stop. This
    // also releases the pad references, and is outside the lock because resume takes it.
    resume();
    {
        Poco::FastMutex::ScopedLock lock(_allLiveTranscodersMutex);
        // From here on other transcoders can no longer find this one to pause it again.
        _allLiveTranscoders->remove(this);
    }
    if (source)
    {
        GstPad* sourcePad = gst_element_get_static_pad(source, "src");
        GstPad* peer = sourcePad ? gst_pad_get_peer(sourcePad) : nullptr;
        // Wakes the streaming thread reading from the source; the pipeline goes down next.
        if (peer)
        {
            // Goes to the pad after the source, so everything downstream turns data away and a
            // waiting thread returns.
            gst_pad_send_event(peer, gst_event_new_flush_start());
            gst_object_unref(peer);
        }
        if (sourcePad)
            gst_object_unref(sourcePad);
    }
    // Comes last, as the steps above still use the source and the pads of the pipeline.
    BaseGstTranscoder::cleanup();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
