/*
 * Drives decodebin for a transcoding job and hands its delegate output pads, at the start and
 * again after a seek. Pads taken from decodebin lead through three bufferskip elements, whose pads
 * carry blocking probes that hold data back until all outputs are ready. Outputs are reported with
 * padAdded, then noMorePads closes the round; a start at a non-zero time sends a seek first.
 * doSeek works in two phases: it waits for the new position on each output and has the delegate
 * remove its elements, then reports the outputs afresh. Streaming threads and the main loop share
 * padStates under transcodingMutex.
 */
#include "Server/Transcoding/Decoder.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Subtitles/SubtitleTypes.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <gst/video/gstvideodecoder.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

typedef Poco::ScopedLock<TranscodingMutex> Lock;
typedef Poco::ScopedUnlock<TranscodingMutex> Unlock;

// "h:mm:ss.nnnnnnnnn" of a time, with the magnitude's parts.
struct TimeParts
{
    unsigned hours, minutes, seconds, nanoseconds;
};

// Splits a time for the log lines: 3723.5 s becomes 1, 2, 3 and 500000000. Hours are not wrapped
// at 24, and an invalid time shows as 99:99:99.999999999, the way GStreamer prints one.
TimeParts timeParts(GstClockTime time)
{
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return {99, 99, 99, 999999999};
    return {unsigned(time / (GST_SECOND * 3600)), unsigned((time / (GST_SECOND * 60)) % 60),
            unsigned((time / GST_SECOND) % 60), unsigned(time % GST_SECOND)};
}

// The pad's current caps, else its answer to a caps query; a new reference or null.
GstCaps* padCaps(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    return caps ? caps : gst_pad_query_caps(pad, nullptr);
}

GstPad* staticPad(GstElement* element, const char* name)
{
    if (!element)
        return nullptr;
    // The element keeps its static pads alive; the decoder only borrows them.
    GstPad* pad = gst_element_get_static_pad(element, name);
    if (pad)
        gst_object_unref(pad);
    return pad;
}

// The returned pointer is borrowed, as in staticPad: the element keeps a requested pad until it is
// released, which buildOutputs does when no decoder can be attached to it.
GstPad* requestPad(GstElement* element, const char* name)
{
    if (!element)
        return nullptr;
    GstPad* pad = gst_element_request_pad_simple(element, name);
    if (pad)
        gst_object_unref(pad);
    return pad;
}

bool factoryExists(const char* name)
{
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory)
        return false;
    gst_object_unref(factory);
    return true;
}

// Frame threads of a libav video decoder. Each one holds a picture of libav's in flight, and
// the decoder base class keeps its copy of every picture libav still references: every thread
// adds about two pictures of memory and the processor time of handing frames between threads.
// Two keep decoding up to 1080p well ahead of the encoder; larger pictures get more.
const int DECODER_THREADS = 2;
const int LARGE_PICTURE_DECODER_THREADS = 4;
// 1088 is 1080 rounded up to whole 16-line macroblocks, so a 1080p picture coded at that height
// still counts as a normal one.
const long long LARGE_PICTURE = 1920LL * 1088;

int decoderThreadsFor(long long pixels)
{
    const int wanted = pixels > LARGE_PICTURE ? LARGE_PICTURE_DECODER_THREADS : DECODER_THREADS;
    // The processor count caps the wish and 1 is the floor. 3840 x 2160 is 8294400 pixels, above
    // the limit of 2088960, and gets 4 threads on eight processors but 2 on a machine with two.
    return std::max(1, std::min(wanted, int(g_get_num_processors())));
}

// The decoder takes its thread count when the caps open it.
GstPadProbeReturn decoderThreadsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0;
    int height = 0;
    // Caps that lack either size leave the thread count as configureLibavVideoDecoder set it.
    if (s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height))
    {
        GstObject* decoder = gst_pad_get_parent(pad);
        if (decoder)
        {
            // A pad's probes run before its event function, so the count is in place when the
            // decoder handles these caps. The product is formed in long long to keep large sizes
            // from overflowing an int.
            g_object_set(decoder, "max-threads", decoderThreadsFor((long long)width * height), nullptr);
            gst_object_unref(decoder);
        }
    }
    return GST_PAD_PROBE_OK;
}

// A libav video decoder rendering straight into the buffers it pushes keeps some of them as
// reference pictures, so the decoder base class copies every picture it pushes to make it
// writable; decoding into libav's own pictures costs one copy instead of two, and less memory.
void configureLibavVideoDecoder(GstBin*, GstElement* element, gpointer)
{
    // The signal reports parsers, demuxers and queues as well, and those are left alone.
    if (!GST_IS_VIDEO_DECODER(element))
        return;
    GObjectClass* type = G_OBJECT_GET_CLASS(element);
    GParamSpec* spec = g_object_class_find_property(type, "direct-rendering");
    // Both properties are looked up by name and type before they are set, since a video decoder
    // from another plug-in may lack them or give them another type.
    if (spec && spec->value_type == G_TYPE_BOOLEAN)
        g_object_set(element, "direct-rendering", FALSE, nullptr);
    spec = g_object_class_find_property(type, "max-threads");
    if (!spec || spec->value_type != G_TYPE_INT)
        return;
    // The picture size is not known yet. Zero pixels counts as a normal picture, so this is at
    // most 2 threads; the probe on the sink pad sets the count again once caps tell the size.
    g_object_set(element, "max-threads", decoderThreadsFor(0), nullptr);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    if (sink)
    {
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, decoderThreadsProbe, nullptr, nullptr);
        gst_object_unref(sink);
    }
}

} // namespace

String Decoder::PadState::name() const
{
    // The topology's own name for the stream is preferred. The pad is asked when the state has no
    // branch or the branch no longer leads to a stream, and without a source pad the name is
    // empty.
    if (branch)
    {
        AutoPtr<Topology::Stream> stream = branch->stream.get();
        if (stream)
            return stream->name;
    }
    return sourcePad ? GstUtils::getStreamName(sourcePad) : String();
}

// --- Construction

Decoder::Decoder(GstBin* bin, GstElement* upstream, const TranscodingMutex& mutex, const AutoPtr<Topology>& jobTopology,
                 Delegate& jobDelegate, bool exposeAllStreams)
    : BasePipelineSegment(bin)
    , startTime(0)
    , accurateSeek(true)
    , updateMinimalStreamTime(false)
    , streamTimeOffset(0)
    , allowHardwareDecoders(true)
    , decodeBin(nullptr)
    , noMorePadsReceived(false)
    , _seekInProgress(true)
    , currentSeekTime(0)
    , pendingSeekTime(GST_CLOCK_TIME_NONE)
    , durationReported(false)
    , transcodingMutex(mutex)
    , topology(jobTopology)
    , delegate(&jobDelegate)
    , autoPlugDelegate(dynamic_cast<AutoPlugDelegate*>(&jobDelegate))
    , subtitleSourceAdded(false)
    , allCodecsMissingReported(false)
{
    decodeBin = createElement("decodebin");
    // Without decodebin no signal is connected, so no output can come from this object.
    if (!decodeBin)
        return;
    addElement(decodeBin);

    // A job without a topology and a live one may queue 100 MiB; others get 30 MiB. The limits of
    // 150 buffers and 300 s are the same for both. The cast to guint64 matters because
    // g_object_set reads its arguments at the width of the property.
    const bool large = !topology || dynamic_cast<LiveTopology*>(topology.get());
    g_object_set(decodeBin, "max-size-buffers", 150, "max-size-bytes", large ? 104857600 : 31457280, "max-size-time",
                 guint64(300000000000ULL), nullptr);
    g_object_set(decodeBin, "expose-all-streams", gboolean(exposeAllStreams), nullptr);
    // Decoders that may produce alternate-field video list that form apart; without it decodebin
    // would take their output for unfinished and drop the whole video stream.
    const String capsText =
        String("video/x-raw; video/x-raw(format:Interlaced); audio/x-raw;") + Subtitles::subtitleTypesConcatenated();
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    g_object_set(decodeBin, "caps", caps, nullptr);
    gst_caps_unref(caps);

    g_signal_connect(decodeBin, "pad-added", G_CALLBACK(onPadAdded), this);
    g_signal_connect(decodeBin, "no-more-pads", G_CALLBACK(onNoMorePads), this);
    g_signal_connect(decodeBin, "autoplug-continue", G_CALLBACK(onAutoPlugContinue), this);
    g_signal_connect(decodeBin, "autoplug-select", G_CALLBACK(onAutoPlugSelect), this);
    g_signal_connect(decodeBin, "autoplug-sort", G_CALLBACK(onAutoPlugSort), this);
    g_signal_connect(decodeBin, "unknown-type", G_CALLBACK(onUnknownType), this);
    g_signal_connect(decodeBin, "element-added", G_CALLBACK(configureLibavVideoDecoder), nullptr);

    // Linked last, so the accepted caps and all signal handlers are in place before data from
    // upstream can reach decodebin.
    linkElements(upstream, decodeBin, true);
}

Decoder::~Decoder()
{
    // decodebin's streaming threads filled the tables under this lock and were stopped through
    // GLib before the last reference went; taking it once orders their writes before the tables
    // go for ThreadSanitizer too, which cannot see GLib's joins.
    std::lock_guard<std::mutex> guard(tablesMutex);
}

// --- Exceptions at callback boundaries

void Decoder::reportException(const char* where, const char* what)
{
    TAVR_ERROR("Unexpected exception in %s: %s", where, what);
    sendError(g_error_new(errorDomain(), 0, "Unexpected exception in %s: %s", where, what));
}

// Runs one call to the delegate and turns an exception into a pipeline error, so that the caller's
// own steps still follow: probes are removed even if noMorePads throws. Without a delegate the
// call is skipped, which is why callers that expect an answer give their result variable a default
// first.
template <class F>
void Decoder::callDelegate(const char* what, F&& call)
{
    if (!delegate)
        return;
    try
    {
        call();
    }
    catch (const Poco::Exception& e)
    {
        reportException(what, e.displayText().c_str());
    }
    catch (const std::exception& e)
    {
        reportException(what, e.what());
    }
    catch (...)
    {
        reportException(what, "unknown exception");
    }
}

// Wraps the body of a callback, because a C++ exception must not unwind through GStreamer's C
// frames. Handlers with an answer return it from inside body; fallback is reached after an
// exception or when body returns nothing, and is left empty for void callbacks.
#define DECODER_BOUNDARY(self, where, body, fallback)                                                                  \
    try                                                                                                                \
    {                                                                                                                  \
        body;                                                                                                          \
    }                                                                                                                  \
    catch (const Poco::Exception& e)                                                                                   \
    {                                                                                                                  \
        self->reportException(where, e.displayText().c_str());                                                         \
    }                                                                                                                  \
    catch (const std::exception& e)                                                                                    \
    {                                                                                                                  \
        self->reportException(where, e.what());                                                                        \
    }                                                                                                                  \
    catch (...)                                                                                                        \
    {                                                                                                                  \
        self->reportException(where, "unknown exception");                                                             \
    }                                                                                                                  \
    return fallback;

void Decoder::onPadAdded(GstElement*, GstPad* pad, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "pad-added", decoder->padAddedHandler(pad), )
}

void Decoder::onNoMorePads(GstElement*, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "no-more-pads", decoder->noMorePadsHandler(), )
}

gboolean Decoder::onAutoPlugContinue(GstElement*, GstPad* pad, GstCaps* caps, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    // If the handler throws, TRUE lets decodebin go on plugging this pad as it would have without
    // a handler.
    DECODER_BOUNDARY(decoder, "autoplug-continue", return decoder->autoPlugContinueHandler(pad, caps), TRUE)
}

GstAutoplugSelectResult Decoder::onAutoPlugSelect(GstElement*, GstPad* pad, GstCaps* caps, GstElementFactory* factory,
                                                  gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "autoplug-select", return decoder->autoPlugSelectHandler(pad, caps, factory),
                     GST_AUTOPLUG_SELECT_TRY)
}

GValueArray* Decoder::onAutoPlugSort(GstElement*, GstPad* pad, GstCaps*, GValueArray* factories, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    // Null tells decodebin to keep its own order. The handler takes notes from the list and does
    // not sort it.
    DECODER_BOUNDARY(decoder, "autoplug-sort", decoder->autoPlugSortHandler(pad, factories), nullptr)
}

void Decoder::onUnknownType(GstElement*, GstPad* pad, GstCaps* caps, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "unknown-type", decoder->unknownTypeHandler(pad, caps), )
}

GstPadProbeReturn Decoder::onProbeStartWithoutSeek(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    // PASS as the fallback lets the item through and leaves the probe in place, so an exception
    // does not block the streaming thread.
    DECODER_BOUNDARY(decoder, "start probe", return decoder->padProbeStartWithoutSeek(pad, info), GST_PAD_PROBE_PASS)
}

GstPadProbeReturn Decoder::onProbeStartWithSeek(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "start probe", return decoder->padProbeStartWithSeek(pad, info), GST_PAD_PROBE_PASS)
}

GstPadProbeReturn Decoder::onProbeFlushed(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "flush probe", return decoder->padProbeFlushed(pad, info), GST_PAD_PROBE_PASS)
}

GstPadProbeReturn Decoder::onSeekProbe1(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "seek probe", return decoder->seekPadProbe1(pad, info), GST_PAD_PROBE_PASS)
}

GstPadProbeReturn Decoder::onSeekProbe2(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    DECODER_BOUNDARY(decoder, "seek probe", return decoder->seekPadProbe2(pad, info), GST_PAD_PROBE_PASS)
}

gboolean Decoder::onSeekNextTimeout(gpointer self)
{
    Decoder* decoder = static_cast<Decoder*>(self);
    try
    {
        decoder->seekNextTimeout();
    }
    catch (const Poco::Exception& e)
    {
        decoder->reportException("scheduled seek", e.displayText().c_str());
    }
    catch (const std::exception& e)
    {
        decoder->reportException("scheduled seek", e.what());
    }
    // Gives back the reference that seekFinished took for this timeout, also after a caught
    // exception. The decoder may be gone afterwards, so nothing below touches it; FALSE makes the
    // timeout run once.
    decoder->release();
    return FALSE;
}

// --- Queries

bool Decoder::isTranscodingBranch(const AutoPtr<Topology::Branch>& branch)
{
    // A branch without a profile is neither transcoding nor passthrough. buildOutputs asks for
    // "not transcoding" and so feeds such a branch undecoded data, while autoPlugSelectHandler
    // asks for passthrough and does not expose a stream on its account.
    return branch && branch->profile && !branch->profile->passthrough();
}

bool Decoder::isPassthroughBranch(const AutoPtr<Topology::Branch>& branch)
{
    return branch && branch->profile && branch->profile->passthrough();
}

// The order of the tests counts: subtitles come first, and the exact raw names are compared before
// the wider video and audio tests, so whatever reaches those is taken for encoded.
Decoder::PadType Decoder::padTypeFromCaps(GstCaps* caps)
{
    const String name = GstUtils::getCapsName(caps);
    if (name.empty())
        return Unknown;
    if (Subtitles::isSubtitleType(name))
        return Subtitle;
    if (name == "video/x-raw")
        return RawVideo;
    if (GstUtils::isVideo(name))
        return EncodedVideo;
    if (name == "audio/x-raw")
        return RawAudio;
    if (GstUtils::isAudio(name))
        return EncodedAudio;
    return Unknown;
}

// Goes down into nested bins, since decodebin may keep its queues in groups below itself. The
// multiqueue is recognised by its type name because its class is private to a plug-in.
void Decoder::setMultiQueueSize(GstBin* bin, int buffers)
{
    GstIterator* it = gst_bin_iterate_elements(bin);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
    {
        GstElement* element = GST_ELEMENT(g_value_get_object(&item));
        if (GST_IS_BIN(element))
            setMultiQueueSize(GST_BIN(element), buffers);
        if (g_strcmp0(G_OBJECT_TYPE_NAME(element), "GstMultiQueue") == 0)
            g_object_set(element, "max-size-buffers", guint(buffers), nullptr);
        // The iterator puts a new reference into the value on each round; resetting it drops the
        // previous one.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// One output is found by any of its four pads, because the start probes sit on the output pad and
// the seek probes on the first and second proxy pads. The caller holds transcodingMutex, as the
// result points into padStates.
Decoder::PadState* Decoder::stateForPad(GstPad* pad)
{
    for (PadState& state : padStates)
        if (state.sourcePad == pad || state.outputPad == pad || state.firstProxyPad == pad ||
            state.secondProxyPad == pad)
            return &state;
    TAVR_ERROR("Did not find state for pad!");
    return nullptr;
}

Decoder::PadState* Decoder::stateForPadLocked(GstPad* pad)
{
    Lock lock(transcodingMutex);
    return stateForPad(pad);
}

bool Decoder::seekInProgress()
{
    Lock lock(transcodingMutex);
    return _seekInProgress;
}

Foundation::Map<String, Foundation::List<String>> Decoder::decoderFactories() const
{
    // A copy leaves the lock, so callers can walk it while streaming threads go on filling the
    // table. The tables have a mutex of their own, which lets them be read without waiting for a
    // holder of transcodingMutex.
    std::lock_guard<std::mutex> guard(tablesMutex);
    return _decoderFactories;
}

Foundation::Set<String> Decoder::missingCodecs() const
{
    std::lock_guard<std::mutex> guard(tablesMutex);
    return _missingCodecs;
}

Foundation::Set<String> Decoder::waitForMissingCodecs(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(tablesMutex);
    // Returns at once if a codec has been noted already, otherwise when unknownTypeHandler notes
    // one. After the timeout the set comes back empty, and the predicate sends a spurious wake-up
    // back to waiting.
    missingCodecNoted.wait_for(lock, timeout, [this] { return !_missingCodecs.empty(); });
    return _missingCodecs;
}

// --- Duration

void Decoder::clearDelegate()
{
    // From here on callDelegate does nothing, and sendSeekEvent takes the pipeline for one that is
    // being torn down and leaves its pads alone.
    delegate = nullptr;
    autoPlugDelegate = nullptr;
}

// Reports the stream's duration, in nanoseconds, at most once per decoder. A failed query or a
// negative answer leaves the question open for the next pad; zero is taken as an answer only if
// acceptZero says so.
void Decoder::checkDuration(GstPad* pad, bool acceptZero)
{
    if (durationReported || !pad)
        return;
    gint64 duration = 0;
    if (!gst_pad_query_duration(pad, GST_FORMAT_TIME, &duration) || duration < 0)
        return;
    if (duration == 0 && !acceptZero)
        return;
    if (delegate)
        callDelegate("durationAvailable", [&] { delegate->durationAvailable((unsigned long)duration); });
    durationReported = true;
}

void Decoder::checkDuration()
{
    Lock lock(transcodingMutex);
    // Asks the outputs in turn and stops at the first one that knows, for streams whose length was
    // not known when their pads appeared.
    for (PadState& state : padStates)
    {
        if (durationReported)
            break;
        checkDuration(state.sourcePad, true);
    }
}

// --- decodebin's signals

gboolean Decoder::autoPlugContinueHandler(GstPad* pad, GstCaps* caps)
{
    // A delegate that implements the auto-plug interface decides alone, and the topology is then
    // not consulted. If its call throws, the default TRUE stands.
    if (autoPlugDelegate)
    {
        Lock lock(transcodingMutex);
        gboolean result = TRUE;
        callDelegate("autoPlugContinue", [&] { result = autoPlugDelegate.load()->autoPlugContinue(pad, caps); });
        return result;
    }
    const String name = GstUtils::getStreamName(pad);
    TAVR_DEBUG("Autoplug continue %s - caps: %s", name.c_str(), GstUtils::capsToStringDebug(caps).c_str());
    // A pad without a stream name goes on being plugged, since it cannot be matched with a
    // requested stream yet.
    if (name.empty())
        return TRUE;
    // FALSE makes decodebin expose the pad as it is, without decoding it. If there is a topology,
    // padAddedHandler then ignores that pad; if there is none, this applies to every named stream,
    // which comes out encoded.
    if (!topology || !topology->findStream(name))
    {
        TAVR_DEBUG("Autoplug continue - stream %s not requested, skipping", name.c_str());
        return FALSE;
    }
    return TRUE;
}

GstAutoplugSelectResult Decoder::autoPlugSelectHandler(GstPad* pad, GstCaps* caps, GstElementFactory* factory)
{
    if (autoPlugDelegate)
    {
        Lock lock(transcodingMutex);
        GstAutoplugSelectResult result = GST_AUTOPLUG_SELECT_TRY;
        callDelegate("autoPlugSelect", [&] { result = autoPlugDelegate.load()->autoPlugSelect(pad, caps, factory); });
        return result;
    }
    // Skipping this factory sends decodebin on to the next candidate, which may be a software
    // decoder.
    if (!allowHardwareDecoders && GstUtils::isHardwareAcceleratedDecoder(factory))
        return GST_AUTOPLUG_SELECT_SKIP;
    AutoPtr<Topology::Stream> stream = topology ? topology->findStream(GstUtils::getStreamName(pad)) : AutoPtr<Topology::Stream>();
    if (!stream)
        return GST_AUTOPLUG_SELECT_TRY;
    // Parsers and demuxers are plugged as usual. What follows is meant for the moment when a
    // decoder is about to be attached and the pad still carries compressed data.
    if (!GstUtils::isDecoder(factory))
        return GST_AUTOPLUG_SELECT_TRY;
    {
        Lock lock(transcodingMutex);
        // The real pad comes with a reference, which is dropped after the delegate has seen it.
        // The delegate can be told more than once for a stream, as each candidate decoder passes
        // here.
        GstPad* realPad = GstUtils::getRealPad(pad);
        callDelegate("lastCompressedPad", [&] { delegate->lastCompressedPad(realPad, stream); });
        if (realPad)
            gst_object_unref(realPad);
    }
    // One passthrough branch is enough to expose the stream encoded. Transcoding branches of the
    // same stream then get their decoder in buildOutputs, so the stream is still decoded for them.
    for (const AutoPtr<Topology::Branch>& branch : stream->branches)
        if (isPassthroughBranch(branch))
            return GST_AUTOPLUG_SELECT_EXPOSE;
    return GST_AUTOPLUG_SELECT_TRY;
}

// Notes, by stream name, the names of the decoders decodebin would try, in its order. decoderFor
// reads them when a stream was exposed encoded but a branch needs it decoded. A later call for the
// same stream replaces the list.
void Decoder::autoPlugSortHandler(GstPad* pad, GValueArray* factories)
{
    Foundation::List<String> names;
    for (guint i = 0; factories && i < factories->n_values; ++i)
    {
        // decodebin's signal still hands over a GValueArray.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GValue* value = g_value_array_get_nth(factories, i);
        G_GNUC_END_IGNORE_DEPRECATIONS
        GstElementFactory* factory = GST_ELEMENT_FACTORY(g_value_get_object(value));
        if (factory && GstUtils::isDecoder(factory))
            names->push_back(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
    }
    const String name = GstUtils::getStreamName(pad);
    std::lock_guard<std::mutex> guard(tablesMutex);
    (*_decoderFactories)[name] = names;
}

void Decoder::unknownTypeHandler(GstPad* pad, GstCaps* caps)
{
    // Noted before anything that may wait: another streaming thread of decodebin can already post
    // its missing-plug-in error, and the error's text names the codecs noted here.
    {
        std::lock_guard<std::mutex> guard(tablesMutex);
        _missingCodecs.insert(GstUtils::capsToString(caps));
        missingCodecNoted.notify_all();
    }
    {
        Lock lock(transcodingMutex);
        callDelegate("unknownType", [&] { delegate->unknownType(pad, caps); });
    }
    // decodebin may announce its pads from another streaming thread before this report.
    Lock lock(transcodingMutex);
    // Whichever comes second makes the check: this handler if the pads were complete first,
    // noMorePadsHandler if the codec was reported first. The flag keeps the error from being
    // posted again here.
    if (noMorePadsReceived && !allCodecsMissingReported)
        reportAllCodecsMissing();
}

// Serves jobs without a topology; with one, noMorePadsHandler looks for branches that got no
// output. A single audio or video output is enough to suppress the error, while subtitle and
// unknown outputs do not count. Called with transcodingMutex held.
void Decoder::reportAllCodecsMissing()
{
    if (topology)
        return;
    bool media = false;
    for (const PadState& state : padStates)
        media = media || (state.padType != Unknown && state.padType != Subtitle);
    if (media || missingCodecs().empty())
        return;
    allCodecsMissingReported = true;
    sendError(g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "All codecs are missing."));
}

void Decoder::padAddedHandler(GstPad* pad)
{
    Lock lock(transcodingMutex);
    // The start checks take padStates for complete once no-more-pads has come, and the delegate
    // may have been told so already. A pad added now would come after that report.
    if (noMorePadsReceived)
    {
        TAVR_WARNING("Adding pad after no-more-pads is not supported, ignoring %s",
                     GstUtils::getStreamName(pad).c_str());
        return;
    }
    // Asked before the pad can be refused below, so an unrequested stream can supply the duration
    // too.
    checkDuration(pad, true);
    if (autoPlugDelegate)
    {
        gboolean add = TRUE;
        callDelegate("shouldAddPad", [&] { add = autoPlugDelegate.load()->shouldAddPad(pad); });
        if (!add)
            return;
    }
    AutoPtr<Topology::Stream> stream;
    if (topology)
    {
        const String name = GstUtils::getStreamName(pad);
        stream = topology->findStream(name);
        if (!stream)
        {
            TAVR_LOG("Got pad from stream: %s that is not requested, ignoring", name.c_str());
            return;
        }
    }
    // Without a topology the stream is null here, and the output is later reported with a null
    // branch.
    buildOutputs(pad, stream);
}

void Decoder::noMorePadsHandler()
{
    Lock lock(transcodingMutex);
    // Lowers the limit of decodebin's queues from the 150 buffers set in the constructor to 10,
    // now that all its pads are out.
    if (decodeBin)
        setMultiQueueSize(GST_BIN(decodeBin), 10);

    const Foundation::Set<String> missing = missingCodecs();
    if (topology)
    {
        bool posted = false;
        for (const AutoPtr<Topology::Stream>& stream : topology->streams)
        {
            for (const AutoPtr<Topology::Branch>& branch : stream->branches)
            {
                // A branch is served if one of the states carries the same branch object. Of a
                // stream with two branches where one got no decoder, the second is found unserved
                // and the job gets an error, even though the stream has a pad.
                bool served = false;
                for (const PadState& state : padStates)
                    served = served || state.branch.get() == branch.get();
                if (served)
                    continue;
                if (!missing.empty())
                    sendError(g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Some codecs are missing."));
                else
                    sendError(g_error_new(errorDomain(), 0,
                                          "No pad was found for stream %s. Thumbnail cache may need to be reset.",
                                          stream->name.c_str()));
                // One error is enough: the flag ends the outer loop after the first unserved
                // branch.
                posted = true;
                break;
            }
            if (posted)
                break;
        }
    }
    else
        reportAllCodecsMissing();

    if (noMorePadsReceived)
    {
        TAVR_DEBUG("Received no-more-pads from decodebin again. Ignoring.");
        return;
    }
    TAVR_DEBUG("Received no-more-pads from decodebin.");
    // Set before the checks, which return at once while it is false. They have to run here as
    // well, because outputs that had their caps earlier may bring no further event to trigger
    // them.
    noMorePadsReceived = true;
    // The check must match the probes the pad states got: a start at 0 has the probes of a
    // start without seek.
    if (startTime == GST_CLOCK_TIME_NONE || startTime == 0)
        checkStartWithoutSeek();
    else
        checkStartWithSeek();
}

// --- Building outputs

GstElement* Decoder::addProxy()
{
    // Each output has three of these in a row to give the probes separate places: the start probes
    // sit behind the third, the first seek phase behind the first, the second seek phase behind
    // the second. If one cannot be made, staticPad turns the null element into a null pad.
    GstElement* proxy = createElement("bufferskip");
    if (!proxy)
        return nullptr;
    g_object_set(proxy, "amount", 0, "dummy-event-after-segment", TRUE, nullptr);
    addElement(proxy);
    return proxy;
}

void Decoder::applyTimeOffset(GstElement* firstProxy, const AutoPtr<Topology::Stream>& stream)
{
    if (streamTimeOffset == 0 || !firstProxy)
        return;
    // The magnitude is split and the sign printed apart: an offset of -1.5 s shows as
    // -0:00:01.500000000. The property itself gets the signed value.
    const TimeParts parts = timeParts(GstClockTime(std::llabs(streamTimeOffset)));
    TAVR_INFO("Adjusting stream %s time by %s%u:%02u:%02u.%09u", stream ? stream->name.c_str() : "null",
              streamTimeOffset < 0 ? "-" : "", parts.hours, parts.minutes, parts.seconds, parts.nanoseconds);
    g_object_set(firstProxy, "delay", streamTimeOffset, nullptr);
}

// Attaches a decoder to teePad: tries the factories noted by autoPlugSortHandler in decodebin's
// order and keeps the first that can be created, accepts the caps and links. Candidates that fail
// are taken out of the bin again. A stream without noted decoders gives null.
GstElement* Decoder::decoderFor(GstPad* teePad, GstCaps* caps, const String& streamName)
{
    Foundation::List<String> names;
    {
        std::lock_guard<std::mutex> guard(tablesMutex);
        // Copied so that tablesMutex is free again before elements are created, which can take a
        // while.
        names = _decoderFactories.get(streamName, Foundation::List<String>());
    }
    for (const String& name : names)
    {
        GstElementFactory* factory = gst_element_factory_find(name.c_str());
        if (!factory)
            continue;
        GstElement* element = gst_element_factory_create(factory, nullptr);
        gst_object_unref(factory);
        if (!element)
            continue;
        // GStreamer links elements only within a common parent, so the candidate has to be in the
        // bin before it can be tried.
        addElement(element);
        GstPad* sink = staticPad(element, "sink");
        bool accepted = false;
        if (sink && caps)
        {
            // An accept-caps query needs fixed caps. Caps that still hold ranges or alternatives
            // are compared with what the sink could take, and any overlap is enough.
            if (gst_caps_is_fixed(caps))
                accepted = gst_pad_query_accept_caps(sink, caps);
            else
            {
                GstCaps* sinkCaps = gst_pad_query_caps(sink, nullptr);
                accepted = sinkCaps && gst_caps_can_intersect(sinkCaps, caps);
                if (sinkCaps)
                    gst_caps_unref(sinkCaps);
            }
        }
        if (accepted && linkPads(teePad, sink, true))
            return element;
        removeElement(element);
    }
    return nullptr;
}

void Decoder::buildOutputs(GstPad* exposedPad, const AutoPtr<Topology::Stream>& stream)
{
    // The subtitle check comes first, because it puts its elements into the video path and can
    // build further outputs; the H.264 parser then works on the pad that comes out of it.
    GstPad* pad = h264Check(subtitleCheck(exposedPad));

    // Several branches share one exposed pad. With a passthrough branch and two transcoding ones
    // on encoded video, the first tee gets two pads, one for the passthrough branch and one for a
    // decoder, and the second tee behind that decoder feeds both transcoding branches: the stream
    // is decoded once for three outputs.
    if (stream && stream->branches.size() > 1)
    {
        GstElement* tee = createElement("tee");
        addElement(tee);
        linkPads(pad, staticPad(tee, "sink"), true);
        GstElement* multiQueue = createElement("multiqueue");
        addElement(multiQueue);
        GstElement* decodingTee = nullptr;

        for (const AutoPtr<Topology::Branch>& branch : stream->branches)
        {
            PadState state;
            GstCaps* caps = padCaps(pad);
            // The type describes the data at the first tee. A branch fed through the decoder keeps
            // its encoded type in the state, although its output carries raw data.
            const PadType type = padTypeFromCaps(caps);
            GstPad* feeding = nullptr;
            // Passthrough branches take the data as it came, and so do transcoding ones if it is
            // not encoded audio or video, for instance when decodebin has decoded it already.
            if (!isTranscodingBranch(branch) || (type != EncodedVideo && type != EncodedAudio))
            {
                feeding = requestPad(tee, "src_%u");
            }
            else if (decodingTee)
            {
                feeding = requestPad(decodingTee, "src_%u");
            }
            else
            {
                GstPad* teePad = requestPad(tee, "src_%u");
                GstElement* decoder = teePad ? decoderFor(teePad, caps, stream->name) : nullptr;
                if (decoder)
                {
                    decodingTee = createElement("tee");
                    addElement(decodingTee);
                    linkElements(decoder, decodingTee, true);
                    feeding = requestPad(decodingTee, "src_%u");
                }
                else
                {
                    // A tee pad without a peer would only confuse the tee's flow results.
                    if (teePad)
                        gst_element_release_request_pad(tee, teePad);
                    {
                        // unknownTypeHandler takes transcodingMutex itself, so it is given up for
                        // the call. The codec is then reported as if decodebin had missed it. This
                        // branch gets no state, so noMorePadsHandler finds it unserved and posts
                        // the error.
                        Unlock unlock(transcodingMutex);
                        unknownTypeHandler(pad, caps);
                    }
                    if (caps)
                        gst_caps_unref(caps);
                    continue;
                }
            }
            if (feeding && multiQueue)
            {
                GstPad* queueSink = nullptr;
                GstPad* queueSource = nullptr;
                // A tee pushes to its pads one after another on one thread. The queue gives each
                // branch its own thread, so an output blocked by a probe does not keep data from
                // the others while the queue has room.
                GstUtils::requestMultiQueuePads(multiQueue, queueSink, queueSource);
                GstElement* first = addProxy();
                GstElement* second = addProxy();
                GstElement* third = addProxy();
                linkElements(first, second, true);
                linkElements(second, third, true);
                state.branch = branch;
                // Seeks and duration queries enter at the source pad: here the queue's output,
                // from which they travel upstream to the demuxer.
                state.sourcePad = queueSource;
                state.firstProxyPad = staticPad(first, "src");
                state.secondProxyPad = staticPad(second, "src");
                state.outputPad = staticPad(third, "src");
                state.padType = type;
                // The start probe and the time offset go on before anything can flow (see below).
                addPadState(state);
                applyTimeOffset(first, stream);
                // The part next to the output is linked first and the tee last, so no data enters
                // a chain that is still incomplete.
                linkPads(queueSource, staticPad(first, "sink"), true);
                linkPads(feeding, queueSink, true);
                // Unlike the pads from requestPad, these two came with references. The multiqueue
                // keeps the pads alive after they are dropped, and the state goes on pointing at
                // its source pad.
                if (queueSink)
                    gst_object_unref(queueSink);
                if (queueSource)
                    gst_object_unref(queueSource);
            }
            if (caps)
                gst_caps_unref(caps);
        }
    }
    else
    {
        // A stream with one branch, or a job without a topology, needs neither tee nor queue: the
        // exposed pad feeds the three proxies directly.
        GstElement* first = addProxy();
        GstElement* second = addProxy();
        GstElement* third = addProxy();
        linkElements(first, second, true);
        linkElements(second, third, true);
        PadState state;
        GstCaps* caps = padCaps(pad);
        state.padType = padTypeFromCaps(caps);
        if (caps)
            gst_caps_unref(caps);
        state.sourcePad = pad;
        state.firstProxyPad = staticPad(first, "src");
        state.secondProxyPad = staticPad(second, "src");
        state.outputPad = staticPad(third, "src");
        if (stream && !stream->branches.empty())
            state.branch = stream->branches->front();
        // decodebin lets sticky events through its exposed pads before it unblocks them: linked
        // first, a tag or segment could carry the caps past the output before its start probe
        // was there, and the probe would then hold the first buffer for caps that never come.
        // The time offset, too, must be set before the first segment passes.
        addPadState(state);
        applyTimeOffset(first, stream);
        linkPads(pad, staticPad(first, "sink"), true);
    }
}

void Decoder::addPadState(PadState& state)
{
    if (state.outputPad)
    {
        // The same condition as in noMorePadsHandler, where the matching check is chosen: with a
        // start at 30 s the output gets the seeking probe, with 0 or no start time the plain one.
        if (startTime != 0 && startTime != GST_CLOCK_TIME_NONE)
        {
            currentSeekTime = startTime;
            state.probeId = gst_pad_add_probe(state.outputPad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                                              onProbeStartWithSeek, this, nullptr);
        }
        else
        {
            state.probeId = gst_pad_add_probe(state.outputPad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                                              onProbeStartWithoutSeek, this, nullptr);
        }
        // Flush events are left out of the downstream probe types and need a probe that names
        // them. It stays on the pad for good, which is why its id is not kept.
        gst_pad_add_probe(state.outputPad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, onProbeFlushed, this, nullptr);
    }
    // The state is copied into the list with its probe id set. A probe that fires before this line
    // waits for transcodingMutex, held by the caller, and so finds the state.
    padStates->push_back(state);
}

GstPad* Decoder::subtitleCheck(GstPad* pad)
{
    // The subtitle elements go into the first video pad that comes by. Later pads, and the nested
    // buildOutputs calls below, leave here at once.
    if (subtitleSourceAdded || !topology)
        return pad;
    GstCaps* caps = padCaps(pad);
    const bool video = caps && GstUtils::isVideo(caps);
    if (caps)
        gst_caps_unref(caps);
    if (!video)
        return pad;
    if (!factoryExists("subtitlesource"))
        return pad;

    GstPad* current = pad;
    for (const AutoPtr<Topology::Stream>& stream : topology->streams)
    {
        // Each subtitle stream with data gets an element of its own, and the video runs through
        // all of them: with two such streams the path is pad, first source, second source, and the
        // second one's video output is returned.
        AutoPtr<Topology::SubtitleStream> subtitle = stream.cast<Topology::SubtitleStream>();
        if (!subtitle || !subtitle->subtitleData)
            continue;
        GstElement* source = createElement("subtitlesource");
        if (!source)
            continue;
        g_object_set(source, "subtitle", subtitle->subtitleData.get(), nullptr);
        addElement(source);
        linkPads(current, staticPad(source, "video_sink"), true);
        current = staticPad(source, "video_src");
        // Set before buildOutputs, which calls this method again for the subtitle pad.
        subtitleSourceAdded = true;
        buildOutputs(staticPad(source, "subtitle_src"), stream);
    }
    return current;
}

// Puts a parser and a caps filter behind H.264 video, so that later elements get whole access
// units with length-prefixed NAL units whichever framing the file used. Other pads are returned
// unchanged, raw video included, and the returned pad is the one to link on from.
GstPad* Decoder::h264Check(GstPad* pad)
{
    GstCaps* caps = pad ? padCaps(pad) : nullptr;
    if (!caps)
        return pad;
    GstCaps* h264 = gst_caps_from_string("video/x-h264");
    const bool isH264 = gst_caps_can_intersect(caps, h264);
    gst_caps_unref(h264);
    gst_caps_unref(caps);
    if (!isH264)
        return pad;
    GstElement* parser = createElement("h264parse");
    GstElement* filter = createElement("capsfilter");
    if (filter)
    {
        GstCaps* filterCaps = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
        g_object_set(filter, "caps", filterCaps, nullptr);
        gst_caps_unref(filterCaps);
    }
    addElement(parser);
    addElement(filter);
    linkPads(staticPad(parser, "src"), staticPad(filter, "sink"), true);
    // The input is linked after the parser and the filter are joined, so the parser has somewhere
    // to push its first output.
    linkPads(pad, staticPad(parser, "sink"), true);
    return staticPad(filter, "src");
}

// --- Seek targets and events

GstClockTime Decoder::adjustSeekTime(GstClockTime time) const
{
    // Targets below 100 ms count as the beginning. Otherwise the offset that applyTimeOffset gives
    // the streams is taken off again: 10 s with an offset of 2 s seeks to 8 s, and 1 s would give
    // -1 s and becomes 0. The signed type is needed, as the unsigned difference would wrap to a
    // huge time.
    if (time < 100 * GST_MSECOND)
        return 0;
    const gint64 adjusted = gint64(time) - streamTimeOffset;
    return adjusted < 0 ? 0 : GstClockTime(adjusted);
}

bool Decoder::sendSeekEvent(GstClockTime time)
{
    // An accurate seek asks for the exact time, the other kind for a key frame; SNAP_BEFORE makes
    // it the one at or before the target.
    const GstSeekFlags flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SNAP_BEFORE |
                                            (accurateSeek ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT));
    GstPad* target = nullptr;
    String name;
    std::vector<GstElement*> secondProxies;
    {
        Lock lock(transcodingMutex);
        // Without a delegate the owner is tearing the pipeline down: the pads may be gone.
        if (padStates.empty() || !delegate)
            return true;
        // References are collected under the lock and the event is sent without it. The seek
        // flushes the pipeline, and the probes it sets off, such as padProbeFlushed, need the
        // mutex on whichever thread they run.
        target = GST_PAD(gst_object_ref(padStates->front().sourcePad));
        name = padStates->front().name();
        // gst_pad_get_parent returns a reference, so these elements stay valid after the lock is
        // gone, until the loop at the end releases them.
        for (const PadState& state : padStates)
            if (state.secondProxyPad)
                secondProxies.push_back(GST_ELEMENT(gst_pad_get_parent(state.secondProxyPad)));
    }
    GstEvent* event = gst_event_new_seek(1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, gint64(time),
                                         GST_SEEK_TYPE_NONE, 0);
    TAVR_DEBUG("Sending seek event to %s (%p) (decoder %p)", name.c_str(), target, this);
    const bool result = gst_pad_send_event(target, event);
    TAVR_DEBUG("Seek event to %s (%p) sent (decoder %p)", name.c_str(), target, this);
    gst_object_unref(target);
    for (GstElement* proxy : secondProxies)
    {
        if (proxy && updateMinimalStreamTime)
            g_object_set(proxy, "minimal-stream-time", guint64(time), nullptr);
        if (proxy)
            gst_object_unref(proxy);
    }
    return result;
}

// True the first time a sequence number shows up on this output. A blocking probe can see one
// event repeatedly and related events share a number, so this keeps the log short. It has no say
// in how the event is handled, and doSeek empties the set.
bool Decoder::logNewEvent(PadState& state, GstEvent* event)
{
    const int seqnum = int(gst_event_get_seqnum(event));
    if (state.eventSeqnums.get().count(seqnum))
        return false;
    state.eventSeqnums.insert(seqnum);
    return true;
}

// Zeroes the id along with the probe, so a second call does nothing. The seek probes also read a
// zero id as a sign that their phase is over for the output.
void Decoder::removeProbe(GstPad* pad, gulong& id)
{
    if (pad && id)
        gst_pad_remove_probe(pad, id);
    id = 0;
}

// --- Start without seek

GstPadProbeReturn Decoder::padProbeStartWithoutSeek(GstPad* pad, GstPadProbeInfo* info)
{
    Lock lock(transcodingMutex);
    PadState* state = stateForPad(pad);
    if (!state)
        return GST_PAD_PROBE_PASS;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    {
        TAVR_DEBUG("Decoder::padProbeStartWithoutSeek for pad %s (%p) with downstream buffer - blocking",
                   state->name().c_str(), pad);
        // OK keeps the pad blocked on this buffer until checkStartWithoutSeek removes the probe;
        // PASS, used for the events, lets an item through and keeps the probe. The mutex is
        // released on return, so other outputs can get ready while this one waits.
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_PASS;
    if (logNewEvent(*state, event))
        TAVR_DEBUG("Decoder::padProbeStartWithoutSeek for pad %s (%p) with downstream event %s", state->name().c_str(),
                   pad, GST_EVENT_TYPE_NAME(event));
    const bool caps = GST_EVENT_TYPE(event) == GST_EVENT_CAPS;
    const bool subtitleSegment = GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && state->padType == Subtitle;
    // Caps make an output ready, for subtitles a segment does too, and the flag keeps padAdded to
    // one call per output. The delegate can link its elements while the event is still held here,
    // and the PASS below then carries it into them.
    if ((caps || subtitleSegment) && !state->capsReceived)
    {
        AutoPtr<Topology::Branch> branch = state->branch;
        GstPad* output = state->outputPad;
        callDelegate("padAdded", [&] { delegate->padAdded(output, branch); });
        state->capsReceived = TRUE;
        checkStartWithoutSeek();
    }
    else if (GST_EVENT_TYPE(event) != GST_EVENT_GAP && !GST_EVENT_IS_STICKY(event))
    {
        TAVR_WARNING("Event is not sticky! Passing anyway.");
    }
    return GST_PAD_PROBE_PASS;
}

// Starts the flow once decodebin has no more pads and each output has been reported. The delegate
// hears noMorePads before the probes go, so no held buffer moves until its elements are complete.
// Without any outputs there is nothing to wait for and noMorePads goes out at once.
void Decoder::checkStartWithoutSeek()
{
    if (!noMorePadsReceived)
    {
        TAVR_TRACE("Decoder::checkStartWithoutSeek() failed - noMorePadsReceived = false");
        return;
    }
    for (const PadState& state : padStates)
    {
        if (!state.capsReceived)
        {
            if (state.sourcePad)
                TAVR_TRACE("Decoder::checkStartWithoutSeek() failed - pad %s (%p) has no caps", state.name().c_str(),
                           state.sourcePad);
            return;
        }
    }
    callDelegate("noMorePads", [&] { delegate->noMorePads(); });
    for (PadState& state : padStates)
        removeProbe(state.outputPad, state.probeId);
    // _seekInProgress is true from construction, so a seek requested during the start has been
    // queued; this either clears the flag or schedules that seek.
    seekFinished();
}

// --- Start with seek

GstPadProbeReturn Decoder::padProbeStartWithSeek(GstPad* pad, GstPadProbeInfo* info)
{
    Lock lock(transcodingMutex);
    PadState* state = stateForPad(pad);
    if (!state)
        return GST_PAD_PROBE_PASS;
    // Data from before the seek is dropped rather than held: the streams have to keep moving until
    // each output has had its caps and segment, and a blocked one could stall the demuxer for the
    // others.
    if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST))
    {
        TAVR_DEBUG("Decoder::padProbeStartWithSeek for pad %s (%p) with downstream buffer - dropping",
                   state->name().c_str(), pad);
        checkStartWithSeek();
        return GST_PAD_PROBE_DROP;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_PASS;
    if (logNewEvent(*state, event))
        TAVR_DEBUG("Decoder::padProbeStartWithSeek for pad %s (%p) with downstream event %s (%i)",
                   state->name().c_str(), pad, GST_EVENT_TYPE_NAME(event), int(gst_event_get_seqnum(event)));
    const GstEventType type = GST_EVENT_TYPE(event);
    // Once the seek is on its way, its flush overtakes what this thread pushes on into the
    // branch: an element whose output is already flushing refuses a sticky event, and the
    // demuxer takes that for a stream error. Held back here, they follow after the flush.
    if (state->initialSeekSent && !state->flushed && GST_EVENT_IS_STICKY(event) && type != GST_EVENT_EOS)
        return GST_PAD_PROBE_DROP;
    if (type == GST_EVENT_CAPS || (type == GST_EVENT_SEGMENT && state->padType == Subtitle))
    {
        if (!state->capsReceived)
        {
            state->capsReceived = TRUE;
            checkStartWithSeek();
            // checkStartWithSeek may just have marked all outputs as sent. This event then belongs
            // to the time before the flush and is held back like those above.
            if (state->initialSeekSent)
                return GST_PAD_PROBE_DROP;
        }
    }
    // A segment means two things here. Before the seek it shows that the output is ready to be
    // seeked; checkStartWithSeek then resets the flag, and the first segment after the flush
    // announces the new position, on which the output is reported to the delegate.
    if (type == GST_EVENT_SEGMENT)
    {
        if (state->initialSeekSent)
        {
            if (state->segmentReceived)
                return GST_PAD_PROBE_PASS;
            state->segmentReceived = TRUE;
            TAVR_LOG("Calling padAddedCallback for %s (%p)", state->name().c_str(), pad);
            AutoPtr<Topology::Branch> branch = state->branch;
            GstPad* output = state->outputPad;
            callDelegate("padAdded", [&] { delegate->padAdded(output, branch); });
            // The last output to get its new segment removes its own probe through REMOVE. The
            // earlier ones answer OK and stay blocked on their segment until that moment, so all
            // outputs start together.
            if (checkInitialSeekDone(state))
                return GST_PAD_PROBE_REMOVE;
            return GST_PAD_PROBE_OK;
        }
        if (!state->segmentReceived)
        {
            state->segmentReceived = TRUE;
            checkStartWithSeek();
            if (state->initialSeekSent)
                return GST_PAD_PROBE_DROP;
        }
        return GST_PAD_PROBE_PASS;
    }
    if (!GST_EVENT_IS_STICKY(event) && type != GST_EVENT_FLUSH_START && type != GST_EVENT_FLUSH_STOP &&
        type != GST_EVENT_GAP)
        TAVR_WARNING("Event %s is not sticky! Passing anyway.", GST_EVENT_TYPE_NAME(event));
    return GST_PAD_PROBE_PASS;
}

void Decoder::checkStartWithSeek()
{
    // The start time is cleared when the seek is sent, which ends these checks.
    if (startTime == GST_CLOCK_TIME_NONE || !noMorePadsReceived)
        return;
    for (const PadState& state : padStates)
        if (!state.capsReceived || !state.segmentReceived || state.initialSeekSent)
            return;
    for (PadState& state : padStates)
    {
        // Marked before the seek is scheduled, so the next buffer or event on another output does
        // not schedule a second one. segmentReceived goes back to false because from now on it
        // stands for the segment after the seek.
        state.initialSeekSent = TRUE;
        state.segmentReceived = FALSE;
    }
    AutoPtr<Decoder> self(this);
    self->retain();
    // The seek is sent from the main loop: this is a streaming thread inside a probe with the
    // mutex held, and a flushing seek waits for such threads to let go. The extra reference keeps
    // the decoder alive until the call has run.
    Foundation::RunLoop::defaultRunLoop().perform(Foundation::Callback<void>([self]() mutable { self->sendSeekEventDelayed(); }));
}

void Decoder::sendSeekEventDelayed()
{
    GstClockTime time;
    {
        // The start time is taken and cleared in one step under the lock, which ends before
        // sendSeekEvent because that takes the lock itself and must send without it.
        Lock lock(transcodingMutex);
        time = startTime;
        startTime = GST_CLOCK_TIME_NONE;
        _seekInProgress = true;
        currentSeekTime = time;
    }
    if (sendSeekEvent(time))
        return;
    TAVR_WARNING("Seeking failed.");
    startWithoutSeekAfterRefusal();
}

void Decoder::startWithoutSeekAfterRefusal()
{
    // The start probes would otherwise drop every buffer for good: report the outputs where
    // they stand and let the data flow from there.
    Lock lock(transcodingMutex);
    for (PadState& state : padStates)
    {
        // No probe id means there is no output pad to report or the output has been released
        // already.
        if (!state.probeId)
            continue;
        AutoPtr<Topology::Branch> branch = state.branch;
        GstPad* output = state.outputPad;
        callDelegate("padAdded", [&] { delegate->padAdded(output, branch); });
    }
    callDelegate("noMorePads", [&] { delegate->noMorePads(); });
    for (PadState& state : padStates)
        removeProbe(state.outputPad, state.probeId);
    seekFinished();
}

GstPadProbeReturn Decoder::padProbeFlushed(GstPad* pad, GstPadProbeInfo* info)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
    {
        Lock lock(transcodingMutex);
        PadState* state = stateForPad(pad);
        if (state)
        {
            // Tells both kinds of seek that old data is gone: padProbeStartWithSeek lets sticky
            // events through again, and seekPadProbe1 accepts a segment as the new one's sign.
            // doSeek resets it before each seek.
            state->flushed = TRUE;
            TAVR_DEBUG("Decoder::padProbeFlushed for pad %s (%p)", state->name().c_str(), pad);
        }
    }
    return GST_PAD_PROBE_PASS;
}

// Called as each output gets its segment after the initial seek, and true for the last one. It
// then releases the other outputs and leaves the current probe to its caller, which must return
// REMOVE on true. Mutex held.
bool Decoder::checkInitialSeekDone(PadState* current)
{
    TAVR_DEBUG("Initial Seek Done %p", this);
    for (const PadState& state : padStates)
        if (!state.initialSeekSent || !state.segmentReceived)
            return false;
    for (PadState& state : padStates)
    {
        // The current probe goes away through its own result.
        if (&state == current)
            state.probeId = 0;
        else
            removeProbe(state.outputPad, state.probeId);
    }
    AutoPtr<Decoder> self(this);
    self->retain();
    // noMorePads follows from the main loop, not from this streaming thread, whose probe has yet
    // to return.
    Foundation::RunLoop::defaultRunLoop().perform(Foundation::Callback<void>([self]() mutable { self->seekFinishedDelayed(); }));
    return true;
}

void Decoder::seekFinishedDelayed()
{
    Lock lock(transcodingMutex);
    // If a seek is queued, this merely schedules it. seekNextTimeout needs the mutex held here, so
    // noMorePads still goes out before that seek begins.
    seekFinished();
    callDelegate("noMorePads", [&] { delegate->noMorePads(); });
}

// --- Finishing and pending seeks

void Decoder::seekFinished()
{
    // With a seek queued, _seekInProgress stays true until seekNextTimeout runs; a further doSeek
    // in between just replaces the queued time.
    if (pendingSeekTime == GST_CLOCK_TIME_NONE)
    {
        TAVR_DEBUG("Decoder::seekFinished %p", this);
        _seekInProgress = false;
        return;
    }
    TAVR_DEBUG("Decoder::seekFinished - Another seek was requested in the meanwhile - scheduling timeout %p", this);
    // The queued seek runs from the main loop, because callers hold the mutex and may be inside a
    // pad probe, where a flushing seek would wait for its own thread. onSeekNextTimeout releases
    // this reference.
    retain();
    GSource* source = g_timeout_source_new(0);
    g_source_set_callback(source, onSeekNextTimeout, this, nullptr);
    g_source_attach(source, g_main_context_default());
    // The main context holds its own reference to the attached source.
    g_source_unref(source);
}

void Decoder::seekNextTimeout()
{
    GstClockTime time;
    {
        Lock lock(transcodingMutex);
        // Taken and cleared under the lock, which is gone before doSeek, since that sends its
        // event unlocked.
        time = pendingSeekTime;
        pendingSeekTime = GST_CLOCK_TIME_NONE;
        _seekInProgress = false;
        TAVR_DEBUG("Decoder::seekNextTimeout - setting _seekInProgress to false");
    }
    if (time != GST_CLOCK_TIME_NONE)
    {
        TAVR_DEBUG("Decoder::seekNextTimeout - doing scheduled seek");
        doSeek(time);
    }
}

// Seeks a running pipeline. Probes go onto the first proxies before the event is sent, then
// seekPadProbe1, seekContinue1 and seekPadProbe2 carry the seek through on the streaming threads.
// The result tells whether it was started, queued behind another one or refused.
Decoder::SeekResult Decoder::doSeek(GstClockTime time)
{
    const TimeParts parts = timeParts(time);
    TAVR_LOG("Decoder::doSeek(%u:%02u:%02u.%09u)", parts.hours, parts.minutes, parts.seconds, parts.nanoseconds);
    {
        Lock lock(transcodingMutex);
        if (_seekInProgress)
        {
            TAVR_DEBUG("Seek in progress, scheduling after current seek finishes");
            // One request is remembered: seeks to 10 s, 20 s and 30 s during a running seek end in
            // a single one to 30 s.
            pendingSeekTime = time;
            return SeekScheduled;
        }
        _seekInProgress = true;
        currentSeekTime = time;
        for (PadState& state : padStates)
        {
            state.eventSeqnums->clear();
            state.segmentReceived = FALSE;
            state.readyToDisconnect = FALSE;
            state.flushed = FALSE;
            state.probeId = gst_pad_add_probe(state.firstProxyPad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, onSeekProbe1,
                                              this, nullptr);
            TAVR_LOG("Added pad probe to %s (%p, %s)", state.name().c_str(), state.firstProxyPad,
                     GstUtils::capsToStringDebug(state.sourcePad).c_str());
        }
    }
    if (sendSeekEvent(time))
        return SeekStarted;

    // A refused seek must not leave the outputs blocked and the next seek waiting forever.
    TAVR_WARNING("Seeking failed.");
    Lock lock(transcodingMutex);
    for (PadState& state : padStates)
    {
        removeProbe(state.firstProxyPad, state.probeId);
        // A probe kept from the previous seek for this one has to go as well, or the second proxy
        // would stay blocked.
        removeProbe(state.secondProxyPad, state.heldProbeId);
        state.readyToDisconnect = FALSE;
        state.segmentReceived = FALSE;
    }
    seekFinished();
    return SeekFailed;
}

// --- First seek phase: wait for flush and new segment on every output

GstPadProbeReturn Decoder::seekPadProbe1(GstPad* pad, GstPadProbeInfo* info)
{
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BLOCK))
        return GST_PAD_PROBE_OK;
    Lock lock(transcodingMutex);
    PadState* state = stateForPad(pad);
    // A zero id means seekContinue1 has taken this output on to the second phase; its probe is
    // about to be removed and has nothing more to do.
    if (!state || !state->probeId)
        return GST_PAD_PROBE_OK;
    const String name = state->name();
    // After flush and segment, the first further item shows the output has arrived at the new
    // position. OK holds the item here, behind the first proxy, and the last output to get this
    // far runs seekContinue1 for all of them.
    if (state->flushed && state->segmentReceived)
    {
        state->readyToDisconnect = TRUE;
        TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) - calling seekContinue", name.c_str(), pad);
        const gulong id = state->probeId;
        seekContinue1();
        TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) - returning PROBE_OK (%i)", name.c_str(), pad, int(id));
        return GST_PAD_PROBE_OK;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST))
    {
        // Buffers ahead of the new segment are dropped instead of held, so the stream can run on
        // to it.
        TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) - dropping %i", name.c_str(), pad,
                   int(GST_PAD_PROBE_INFO_TYPE(info)));
        return GST_PAD_PROBE_DROP;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_DROP;
    if (logNewEvent(*state, event))
        TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) with downstream event %s", name.c_str(), pad,
                   GST_EVENT_TYPE_NAME(event));
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    {
        // A stream that ends at the new position may have no further item to offer. Its end counts
        // as ready, otherwise the other outputs would wait for it for ever; the event itself is
        // held like a first buffer.
        state->readyToDisconnect = TRUE;
        removeProbe(state->secondProxyPad, state->heldProbeId);
        TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) - calling seekContinue after EOS", name.c_str(), pad);
        const gulong id = state->probeId;
        seekContinue1();
        TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) - returning PROBE_OK (%i)", name.c_str(), pad, int(id));
        return GST_PAD_PROBE_OK;
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
    {
        state->segmentReceived = TRUE;
        // seekPadProbe2 leaves this probe on the second proxy when another seek is queued. That
        // seek's segment has now come and has to get past it.
        removeProbe(state->secondProxyPad, state->heldProbeId);
        TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) - received segment event, passing", name.c_str(), pad);
        return GST_PAD_PROBE_PASS;
    }
    TAVR_DEBUG("Decoder::seekPadProbe1 for pad %s (%p) - dropping event %s", name.c_str(), pad,
               GST_EVENT_TYPE_NAME(event));
    return GST_PAD_PROBE_DROP;
}

// Runs with the mutex held each time an output gets ready, and goes past the loop when all are. At
// that point data is held behind each first proxy, so the old elements can be unlinked and removed
// while nothing flows into them.
void Decoder::seekContinue1()
{
    for (const PadState& state : padStates)
    {
        if (!state.readyToDisconnect)
        {
            TAVR_DEBUG("Decoder::seekContinue1 - pad %s (%p) can not be disconnected yet.", state.name().c_str(),
                       state.outputPad);
            return;
        }
    }
    TAVR_DEBUG("Decoder::seekContinue1 - unlinking");
    std::vector<gulong> firstProbes;
    for (PadState& state : padStates)
    {
        GstPad* peer = state.outputPad ? gst_pad_get_peer(state.outputPad) : nullptr;
        if (peer)
        {
            // Unlinking is also what seekPadProbe2 looks at: an output without a peer still has to
            // be reported.
            gst_pad_unlink(state.outputPad, peer);
            gst_object_unref(peer);
        }
        // The ids move to a local list and the states get zero, so that a first-phase probe called
        // from now on leaves its item alone. The list follows the order of padStates and is read
        // back with index below.
        firstProbes.push_back(state.probeId);
        state.probeId = 0;
    }
    TAVR_DEBUG("Decoder::seekContinue1 - calling removeElementsCallback");
    callDelegate("removeElements", [&] { delegate->removeElements(); });
    TAVR_DEBUG("Decoder::seekContinue1 - calling removeElementsCallback done");
    for (PadState& state : padStates)
        state.segmentReceived = FALSE;
    size_t index = 0;
    for (PadState& state : padStates)
    {
        TAVR_DEBUG("Decoder::seekContinue1 - adding probe to %s (%p)", state.name().c_str(), state.outputPad);
        // The new probe is set before the old one is removed: the held item moves one proxy
        // further and blocks there, instead of running on to an output that has no peer.
        state.secondProbeId = gst_pad_add_probe(state.secondProxyPad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                                                onSeekProbe2, this, nullptr);
        gulong first = firstProbes[index++];
        removeProbe(state.firstProxyPad, first);
    }
}

// --- Second seek phase: report every output again once it has its first item

GstPadProbeReturn Decoder::seekPadProbe2(GstPad* pad, GstPadProbeInfo* info)
{
    Lock lock(transcodingMutex);
    PadState* state = stateForPad(pad);
    // With no second probe id the pad belongs to a probe held for a queued seek, and OK keeps it
    // blocked.
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BLOCK) || !state || !state->secondProbeId)
        return GST_PAD_PROBE_OK;
    const String name = state->name();
    GstPadProbeReturn result = GST_PAD_PROBE_OK;
    GstEvent* event = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) ?
                          GST_PAD_PROBE_INFO_EVENT(info) :
                          nullptr;
    if (event)
    {
        if (logNewEvent(*state, event))
            TAVR_DEBUG("Decoder::seekPadProbe2 for pad %s (%p) - %s event (seq %i)", name.c_str(), pad,
                       GST_EVENT_TYPE_NAME(event), int(gst_event_get_seqnum(event)));
        // Sticky events such as caps go on into the elements the delegate links, while buffers
        // wait until the probe is removed.
        result = GST_EVENT_IS_STICKY(event) ? GST_PAD_PROBE_PASS : GST_PAD_PROBE_OK;
    }
    else
    {
        TAVR_DEBUG("Decoder::seekPadProbe2 for pad %s (%p) - buffer", name.c_str(), pad);
    }
    state->segmentReceived = TRUE;
    // Reports an output once per seek: after the delegate has linked it, later items skip this.
    if (!gst_pad_is_linked(state->outputPad))
    {
        TAVR_DEBUG("Decoder::seekPadProbe2 for pad %s (%p) - calling padAddedCallback", name.c_str(), pad);
        AutoPtr<Topology::Branch> branch = state->branch;
        GstPad* output = state->outputPad;
        callDelegate("padAdded", [&] { delegate->padAdded(output, branch); });
    }
    // With video and audio, a first buffer on video reports that output and then waits here,
    // blocked, because audio has had nothing. The first item on audio reports audio, finds both
    // arrived and goes on to noMorePads.
    for (const PadState& other : padStates)
    {
        if (!other.segmentReceived)
        {
            TAVR_DEBUG("Decoder::seekPadProbe2 for pad %s (%p) - pad %p haven't received seekPadProbe2 yet",
                       name.c_str(), pad, other.secondProxyPad);
            return result;
        }
    }
    TAVR_DEBUG("Decoder::seekPadProbe2 for pad %s (%p) - calling noMorePadsCallback", name.c_str(), pad);
    callDelegate("noMorePads", [&] { delegate->noMorePads(); });
    // Without a queued seek the probes go and data flows into the finished elements.
    if (pendingSeekTime == GST_CLOCK_TIME_NONE)
    {
        for (PadState& other : padStates)
        {
            TAVR_DEBUG("Decoder::seekPadProbe2 for pad %s (%p) - removing probe from pad %p", name.c_str(), pad,
                       other.secondProxyPad);
            removeProbe(other.secondProxyPad, other.secondProbeId);
        }
    }
    else
    {
        for (PadState& other : padStates)
        {
            // With a seek queued the outputs stay blocked, so the new elements get no buffers from
            // a position about to be left. The id moves to heldProbeId, and seekPadProbe1 removes
            // the probe when the next segment or end of stream arrives, or doSeek does if that
            // seek is refused.
            other.heldProbeId = other.secondProbeId;
            other.secondProbeId = 0;
        }
    }
    seekFinished();
    return result;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
