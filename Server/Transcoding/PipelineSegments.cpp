/*
 * Builds the element chains that carry one branch from its source pad towards the muxer:
 * passthrough for video, audio and subtitles, subtitle rendering, and the video of I-frame
 * playlists. Most of the work happens in the constructors, which create, configure and append
 * elements in the order data flows through them. The live video chain and the encoding I-frame
 * chain throw when the branch has no live topology. SubtitleRenderSegment keeps its elements in
 * members, so that its input can be connected and disconnected later and its renderer can offer a
 * second input for video.
 */
#include "Server/Transcoding/PipelineSegments.h"

#include "Server/Subtitles/ASSStyle.h"
#include "Server/Subtitles/Color.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/VideoIFrameProfile.h"

#include <Poco/Exception.h>

#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// The live topology of the branch's stream; throws when there is none, as the chains that
// need it cannot be built otherwise.
Foundation::AutoPtr<LiveTopology> liveTopologyOf(const Foundation::AutoPtr<Topology::Branch>& branch)
{
    // A missing branch, stream or topology falls through as an empty pointer, and a topology of
    // another kind fails the cast, so each case ends in the one throw below.
    Foundation::AutoPtr<Topology::Stream> stream = branch ? branch->stream.get() : Foundation::AutoPtr<Topology::Stream>();
    Foundation::AutoPtr<Topology> topology = stream ? stream->topology.get() : Foundation::AutoPtr<Topology>();
    Foundation::AutoPtr<LiveTopology> live = topology.cast<LiveTopology>();
    if (!live)
        throw Poco::NullPointerException("The branch has no live topology");
    return live;
}

// An integer "mpegversion" other than 1: AAC.
bool isAac(GstCaps* caps)
{
    // Only the first structure is read. MP3 carries mpegversion 1, AAC 2 or 4; caps without the
    // field, such as those of AC-3, count as not AAC, as do null or empty caps.
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int version = 0;
    return s && gst_structure_get_int(s, "mpegversion", &version) && version != 1;
}

Foundation::String structureName(GstCaps* caps)
{
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    return s ? gst_structure_get_name(s) : "";
}

// The pad comes back with a reference the caller must drop, or null when neither name exists. Two
// names are tried because dvdspu and assrenderer name the same input differently.
GstPad* firstStaticPad(GstElement* element, const char* name, const char* otherName)
{
    if (!element)
        return nullptr;
    GstPad* pad = gst_element_get_static_pad(element, name);
    return pad ? pad : gst_element_get_static_pad(element, otherName);
}

// Drops pictures until the first key frame at or after the start of the pad's segment; owns
// nothing but its flag.
GstPadProbeReturn startAtKeyFrameInSegment(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    gboolean* started = static_cast<gboolean*>(data);
    // A flush discards the old position, so the search for a key frame starts over at FLUSH_STOP.
    // Events are handled before the buffer is read because the same info field carries either.
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
            *started = FALSE;
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Once started, later buffers pass unchecked, including reordered pictures whose PTS lies
    // before the key frame's.
    if (*started || !buffer)
        return GST_PAD_PROBE_OK;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        return GST_PAD_PROBE_DROP;
    // With a segment starting at 10 s, a key frame at 8 s is dropped, the delta pictures after it
    // go too, and the key frame at 10 s opens the gate. A key frame without a PTS, or without a
    // segment in time format to compare with, opens it at once.
    GstEvent* event = GST_BUFFER_PTS_IS_VALID(buffer) ? gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0) : nullptr;
    if (event)
    {
        const GstSegment* segment = nullptr;
        // The parsed segment points into the event, so the comparison has to come before the
        // unref.
        gst_event_parse_segment(event, &segment);
        const bool before = segment->format == GST_FORMAT_TIME && GST_BUFFER_PTS(buffer) < segment->start;
        gst_event_unref(event);
        if (before)
            return GST_PAD_PROBE_DROP;
    }
    *started = TRUE;
    return GST_PAD_PROBE_OK;
}

} // namespace

// --- Video passthrough

VideoPassthroughLiveSegment::VideoPassthroughLiveSegment(GstBin* bin, GstPad* source,
                                                         const Foundation::AutoPtr<Topology::Branch>& served,
                                                         const TranscodingOptions& options)
    : BranchPipelineSegment(bin, source, served)
{
    // Fetched first, so that a branch without a live topology throws before any element is created
    // here.
    Foundation::AutoPtr<LiveTopology> live = liveTopologyOf(served);
    GstElement* skip = createElement("bufferskip");
    applyPixelAspect(skip, options);
    addAndLinkElement(skip);
    // The probe's flag starts as zeroed memory, meaning not started, and belongs to the probe:
    // g_free releases it when the probe goes.
    GstPad* entry = skip && live->segmentDuration > 0 ? gst_element_get_static_pad(skip, "sink") : nullptr;
    if (entry)
    {
        // A demuxer placed by a key-unit seek may start a whole picture group before its
        // segment (MP4 snaps the position to an audio frame before the asked key frame). Those
        // pictures belong to the segment before, whose data is dropped; let through, the
        // post-processor would squeeze them into the segment's first milliseconds and the
        // following key frame's pictures with them. A progressive stream keeps them: it has no
        // segment before.
        gst_pad_add_probe(entry, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          startAtKeyFrameInSegment, g_new0(gboolean, 1), g_free);
        gst_object_unref(entry);
    }
    GstElement* post = createElement("h264postprocessor");
    if (post && live->segmentDuration == 0)
        g_object_set(post, "force", TRUE, nullptr);
    addAndLinkElement(post);
}

VideoPassthroughLiveSegment::~VideoPassthroughLiveSegment() = default;

VideoPassthroughOfflineSegment::VideoPassthroughOfflineSegment(GstBin* bin, GstPad* source, GstCaps* caps,
                                                               const Foundation::AutoPtr<Topology::Branch>& served,
                                                               const TranscodingOptions& options)
    : BranchPipelineSegment(bin, source, served)
{
    GstElement* skip = createElement("bufferskip");
    applyPixelAspect(skip, options);
    addAndLinkElement(skip);
    // Any name other than exactly video/x-h264 selects mpeg4postprocessor.
    addAndLinkElement(
        createElement(structureName(caps) == "video/x-h264" ? "h264postprocessor" : "mpeg4postprocessor"));
}

VideoPassthroughOfflineSegment::~VideoPassthroughOfflineSegment() = default;

// --- Audio passthrough

AudioPassthroughLiveSegment::AudioPassthroughLiveSegment(GstBin* bin, GstPad* source, GstCaps* caps,
                                                         const Foundation::AutoPtr<Topology::Branch>& served)
    : BranchPipelineSegment(bin, source, served)
{
    GstElement* skip = createElement("bufferskip");
    if (skip)
        g_object_set(skip, "clip", TRUE, nullptr);
    addAndLinkElement(skip);
    if (!isAac(caps))
        return;
    addAndLinkElement(createElement("aactransform"));
    GstElement* merge = createElement("buffermerge");
    if (merge)
        g_object_set(merge, "amount", 1, nullptr);
    addAndLinkElement(merge);
}

AudioPassthroughLiveSegment::~AudioPassthroughLiveSegment() = default;

AudioPassthroughOfflineSegment::AudioPassthroughOfflineSegment(GstBin* bin, GstPad* source, GstCaps* caps,
                                                               const Foundation::AutoPtr<Topology::Branch>& served)
    : BranchPipelineSegment(bin, source, served)
{
    // For audio that is not AAC no element is added at all, not even the bufferskip of the live
    // chain.
    if (isAac(caps))
        addAndLinkElement(createElement("aactransform"));
}

AudioPassthroughOfflineSegment::~AudioPassthroughOfflineSegment() = default;

// --- Subtitles

SubtitlePassthroughSegment::SubtitlePassthroughSegment(GstBin* bin, GstPad* source,
                                                       const Foundation::AutoPtr<Topology::Branch>& served,
                                                       const TranscodingOptions& options)
    : BranchPipelineSegment(bin, source, served)
{
    if (options.subtitleDelay != 0)
    {
        GstElement* skip = createElement("bufferskip");
        if (skip)
            g_object_set(skip, "delay", gint64(options.subtitleDelay), nullptr);
        addAndLinkElement(skip);
    }
    addAndLinkElement(createElement("subtitletransformer"));
}

SubtitlePassthroughSegment::~SubtitlePassthroughSegment() = default;

SubtitleRenderSegment::SubtitleRenderSegment(GstBin* bin, GstPad* source,
                                             const Foundation::AutoPtr<Topology::Branch>& served,
                                             const TranscodingOptions& options)
    : BranchPipelineSegment(bin, source, served)
{
    // The current caps pick the renderer, so the source pad should have them by now; without caps
    // the choice falls on assrenderer.
    GstCaps* caps = source ? gst_pad_get_current_caps(source) : nullptr;
    Foundation::String mediaType = structureName(caps);
    if (caps)
        gst_caps_unref(caps);
    addElements(mediaType, options);
    connect(source);
}

SubtitleRenderSegment::~SubtitleRenderSegment() = default;

void SubtitleRenderSegment::addElements(const Foundation::String& mediaType, const TranscodingOptions& options)
{
    // Made even for a delay of 0, unlike in the passthrough chain, because connect and disconnect
    // need a fixed entry element.
    inputElement = createElement("bufferskip");
    if (inputElement)
    {
        g_object_set(inputElement, "delay", gint64(options.subtitleDelay), nullptr);
        addElement(inputElement);
    }
    transformer = createElement("subtitletransformer");
    if (transformer)
    {
        // The element copies the style.
        Subtitles::ASSStyle style;
        Subtitles::Color colour;
        // A colour that fails to parse leaves the style's default primary colour in place.
        if (colour.parse(options.subtitleColor))
            style.primaryColour = colour;
        g_object_set(transformer, "ass-style", &style, nullptr);
        addElement(transformer);
    }
    // DVD and PGS subtitles arrive as pictures and need dvdspu to overlay them; every other type
    // goes to assrenderer.
    bitmapSubtitles = mediaType == "subpicture/x-dvd" || mediaType == "subpicture/x-pgs";
    renderer = createElement(bitmapSubtitles ? "dvdspu" : "assrenderer");
    if (renderer)
    {
        // The property is looked up first because g_object_set warns about a name the class does
        // not have. A scale of 0 or less leaves the renderer's own setting.
        if (!bitmapSubtitles && options.subtitleScale > 0 &&
            g_object_class_find_property(G_OBJECT_GET_CLASS(renderer), "scale-adjustment"))
            g_object_set(renderer, "scale-adjustment", double(options.subtitleScale), nullptr);
        addElement(renderer);
    }
    link();
}

void SubtitleRenderSegment::link()
{
    linkElements(inputElement, transformer, true);
    // Linked by pad, not by element, because the renderer has two inputs and the transformer must
    // land on the subtitle one. The other is handed out by getVideoSink.
    GstPad* source = transformer ? gst_element_get_static_pad(transformer, "src") : nullptr;
    GstPad* sink = firstStaticPad(renderer, "subtitle_sink", "subpicture");
    linkPads(source, sink, true);
    if (source)
        gst_object_unref(source);
    if (sink)
        gst_object_unref(sink);
}

void SubtitleRenderSegment::connect(GstPad* pad)
{
    GstPad* sink = inputElement ? gst_element_get_static_pad(inputElement, "sink") : nullptr;
    linkPads(pad, sink, true);
    if (sink)
        gst_object_unref(sink);
}

void SubtitleRenderSegment::disconnect()
{
    // The peer is asked for instead of remembered, so this works for whichever pad is connected
    // and does nothing when none is. The inner links stay, so connect can attach another pad
    // afterwards.
    GstPad* sink = inputElement ? gst_element_get_static_pad(inputElement, "sink") : nullptr;
    GstPad* peer = sink ? gst_pad_get_peer(sink) : nullptr;
    if (peer)
    {
        gst_pad_unlink(peer, sink);
        gst_object_unref(peer);
    }
    if (sink)
        gst_object_unref(sink);
}

GstPad* SubtitleRenderSegment::getVideoSink()
{
    return firstStaticPad(renderer, "video_sink", "video");
}

// --- I-frame playlists

VideoIFrameSegment::VideoIFrameSegment(GstBin* bin, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& served,
                                       const TranscodingOptions& options)
    : BranchPipelineSegment(bin, source, served)
{
    Foundation::AutoPtr<LiveTopology> live = liveTopologyOf(served);
    Foundation::AutoPtr<VideoIFrameProfile> profile =
        served ? served->profile.cast<VideoIFrameProfile>() : Foundation::AutoPtr<VideoIFrameProfile>();
    const VideoOrientation orientation = profile ? profile->orientation : VideoOrientation();
    GstElement* skip = createElement("bufferskip");
    applyPixelAspect(skip, options, orientation);
    addAndLinkElement(skip);

    // With drop-only set, videorate does not duplicate frames to fill gaps.
    GstElement* rate = createElement("videorate");
    if (rate)
        g_object_set(rate, "drop-only", TRUE, nullptr);
    // One frame per segment.
    const int perSegment = std::max(1, int(std::floor(live->segmentDuration)));
    // Rounding down keeps the frame interval within the segment: 6.4 s gives one frame every 6 s.
    // Durations under 1 s, which would floor to a zero denominator, are raised to 1.
    GstCaps* rateCaps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, 1, perSegment, nullptr);
    addAndLinkElementFiltered(rate, rateCaps);
    gst_caps_unref(rateCaps);
    addAndLinkElement(createElement("yv12converter"));
    addAndLinkElement(createElement("videoconvert"));

    int width = 0;
    int height = 0;
    GstCaps* caps = source ? gst_pad_get_current_caps(source) : nullptr;
    if (caps && gst_caps_get_size(caps) > 0)
    {
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
    }
    addAndLinkOrientationFlip(orientation, caps);
    if (caps)
        gst_caps_unref(caps);
    // The scaler sits behind the flip, so the size has to be turned as well before its caps are
    // computed. Without source caps both sides are still 0 and scaling is skipped.
    orientation.turnSize(width, height);
    const long long pixels = (long long)width * height;
    if (pixels >= 720000)
    {
        // The threshold is twice 360000, so k is at least 2. Both sides are divided by k:
        // 1920x1080 has 2073600 pixels, which gives k 5 and 384x216; 1280x720 gives k 2 and
        // 640x360, while 1024x576 stays as it is.
        const int k = int(pixels / 360000);
        GstCaps* scaleCaps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, int(double(width) / k), "height",
                                                 G_TYPE_INT, int(double(height) / k), nullptr);
        addAndLinkElementFiltered(createElement("videoscale"), scaleCaps);
        gst_caps_unref(scaleCaps);
    }

    GstElement* encoder = createElement("strevane");
    addAndLinkElement(encoder);
    if (encoder)
    {
        // A key-int-max of 1 makes every picture a key frame, as an I-frame playlist needs. The
        // structure stays owned here after g_object_set, hence the free.
        GstStructure* settings = gst_structure_new("settings", "threads", G_TYPE_UINT, 4u, "speed-preset", G_TYPE_UINT,
                                                   3u, "key-int-max", G_TYPE_UINT, 1u, "subme", G_TYPE_UINT, 2u,
                                                   "cabac", G_TYPE_BOOLEAN, FALSE, "pass", G_TYPE_UINT, 4u,
                                                   "quantizer", G_TYPE_UINT, 15u, nullptr);
        g_object_set(encoder, "settings", settings, nullptr);
        gst_structure_free(settings);
    }
}

VideoIFrameSegment::~VideoIFrameSegment() = default;

VideoIFramePassthroughSegment::VideoIFramePassthroughSegment(GstBin* bin, GstPad* source,
                                                             const Foundation::AutoPtr<Topology::Branch>& served,
                                                             const TranscodingOptions& options)
    : BranchPipelineSegment(bin, source, served)
{
    // The pictures stay encoded, so the chain has no rate, scale or encoder elements and asks for
    // no live topology.
    GstElement* skip = createElement("bufferskip");
    applyPixelAspect(skip, options);
    addAndLinkElement(skip);
    GstElement* post = createElement("h264postprocessor");
    if (post)
        g_object_set(post, "no-queue", TRUE, nullptr);
    addAndLinkElement(post);
}

VideoIFramePassthroughSegment::~VideoIFramePassthroughSegment() = default;

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
