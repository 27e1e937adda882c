#include "Server/Transcoding/VideoSegment.h"

#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Exception.h>

#include <gst/video/video.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

bool hardwareEncodingWanted()
{
    try
    {
        return TranscodingPreferences::instance()
            .getPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING)
            .boolValue;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Where the forced key units of one encoder stand; owned by its pad probe.
struct KeyUnitSchedule
{
    KeyUnitSchedule(const SegmentBoundaries& cuts, Poco::Int64 first) : boundaries(cuts), firstSegment(first) {}
    ~KeyUnitSchedule()
    {
        if (held)
            gst_buffer_unref(held);
    }
    KeyUnitSchedule(const KeyUnitSchedule&) = delete;
    KeyUnitSchedule& operator=(const KeyUnitSchedule&) = delete;

    const SegmentBoundaries boundaries;
    const Poco::Int64 firstSegment;   // pictures of earlier segments are not encoded
    Poco::Int64 lastSegment = -1;     // the segment of the latest picture; -1 before the first
    GstBuffer* held = nullptr;        // the latest picture not encoded, while no other was
    bool releasing = false;           // the held picture is on its way to the encoder
};

void dropHeld(KeyUnitSchedule* schedule)
{
    if (schedule->held)
        gst_buffer_unref(schedule->held);
    schedule->held = nullptr;
}

GstPadProbeReturn keyUnitProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    KeyUnitSchedule* schedule = static_cast<KeyUnitSchedule*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
        {
            schedule->lastSegment = -1;
            dropHeld(schedule);
        }
        return GST_PAD_PROBE_OK;
    }
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        // Video that ends before the segment (audio that runs on past it): the encoder gets the
        // last picture all the same, or it would have nothing to end and nothing to tell
        // downstream what it makes.
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS && schedule->lastSegment < 0 &&
            schedule->held)
        {
            GstBuffer* last = schedule->held;
            schedule->held = nullptr;
            schedule->releasing = true;
            gst_pad_chain(pad, last);
            schedule->releasing = false;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime runningTime = GST_CLOCK_TIME_NONE;
    const GstClockTime streamTime = GstUtils::bufferStreamTime(pad, buffer, &runningTime);
    if (!GST_CLOCK_TIME_IS_VALID(streamTime) || !GST_CLOCK_TIME_IS_VALID(runningTime))
        return GST_PAD_PROBE_OK;

    const Poco::Int64 index = schedule->boundaries.segmentOfKeyUnit(streamTime);
    // A pipeline placed at a segment starts at the source's key frame before it. Those pictures
    // belong to the segment before, whose data is dropped, and encoded they would give the
    // encoder key-unit requests before its first output, which it cannot place: its first
    // picture is the segment's first, as when the file is read from its start.
    if (index < schedule->firstSegment && !schedule->releasing)
    {
        dropHeld(schedule);
        schedule->held = gst_buffer_ref(buffer);
        return GST_PAD_PROBE_DROP;
    }
    dropHeld(schedule);
    const bool first = schedule->lastSegment < 0;
    if (index <= schedule->lastSegment)
        return GST_PAD_PROBE_OK;
    schedule->lastSegment = index;
    // An encoder's first picture is a key unit anyway.
    if (first)
        return GST_PAD_PROBE_OK;
    GstElement* encoder = gst_pad_get_parent_element(pad);
    GstPad* output = encoder ? gst_element_get_static_pad(encoder, "src") : nullptr;
    // Sent before the picture reaches the encoder, for its running time.
    if (output)
    {
        gst_pad_send_event(output, gst_video_event_new_upstream_force_key_unit(runningTime, TRUE, guint(index)));
        gst_object_unref(output);
    }
    if (encoder)
        gst_object_unref(encoder);
    return GST_PAD_PROBE_OK;
}

void freeSchedule(gpointer data)
{
    delete static_cast<KeyUnitSchedule*>(data);
}

} // namespace

VideoSegment::VideoSegment(GstBin* bin, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& served,
                           const TranscodingOptions& options, const TranscodingQuirks& quirks)
    : BranchPipelineSegment(bin, source, served)
{
    Foundation::AutoPtr<VideoTranscodingProfile> profile =
        served ? served->profile.cast<VideoTranscodingProfile>() : Foundation::AutoPtr<VideoTranscodingProfile>();
    const VideoOrientation orientation = profile ? profile->orientation : VideoOrientation();
    GstElement* skip = createElement("bufferskip");
    applyPixelAspect(skip, options, orientation);
    addAndLinkElement(skip);
    addAndLinkElement(createElement("yv12converter"));
    bool hardware = false;
    createVideoEncoder(hardware);
    // Held until the encoder stage appends it.
    if (encoderEntry)
        gst_object_ref_sink(encoderEntry);
    addAndLinkElement(createElement("videoconvert"));

    GstCaps* caps = source ? gst_pad_get_current_caps(source) : nullptr;
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int rateNum = -1;
    int rateDen = -1;
    int width = 0;
    int height = 0;
    if (s)
    {
        if (!gst_structure_get_fraction(s, "framerate", &rateNum, &rateDen))
            rateNum = rateDen = -1;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
    }

    Foundation::AutoPtr<Topology::Stream> stream = served ? served->stream.get() : Foundation::AutoPtr<Topology::Stream>();
    Foundation::AutoPtr<Topology> topology = stream ? stream->topology.get() : Foundation::AutoPtr<Topology>();
    Foundation::AutoPtr<LiveTopology> live = topology.cast<LiveTopology>();
    VideoSettings settings(caps, profile, bool(live), live && live->segmentDuration == 0, hardware, quirks);
    // Bounds and sizes hold for the pictures as shown.
    orientation.turnSize(settings.width, settings.height);
    if (live && live->segmentDuration > 0)
    {
        settings.segmentDuration = live->segmentDuration;
        firstSegment = live->segmentIndexAt(options.position);
        segmentBoundaries = live->boundaries();
    }
    GstCaps* scaleCaps = settings.videoScaleCaps();

    const bool rateKnown = rateNum > 0 && rateDen > 0;
    if (rateKnown && (options.deinterlaceMode == 1 || options.deinterlaceMode == 2))
    {
        GstElement* deinterlace = createElement("deinterlace");
        if (deinterlace)
        {
            gst_util_set_object_arg(G_OBJECT(deinterlace), "method", "linear");
            if (scaleCaps || ((long long)width * height > 414720 && !hardware))
                g_object_set(deinterlace, "fields", 1, nullptr);
            if (options.deinterlaceMode == 2)
                g_object_set(deinterlace, "mode", 1, "tff", 1, nullptr);
        }
        GstCaps* formats = gst_caps_from_string("video/x-raw,format={YUY2,YV12,I420}");
        addAndLinkElementFiltered(deinterlace, formats);
        gst_caps_unref(formats);
    }
    else if (rateKnown && options.deinterlaceMode == 3)
    {
        addAndLinkElement(createElement("ivtc"));
    }

    GstCaps* rateCaps = settings.videoRateCaps(rateNum, rateDen);
    if (rateCaps)
    {
        addAndLinkElementFiltered(createRateElement(), rateCaps);
        TAVR_INFO("Forcing framerate to %s", GstUtils::capsToStringDebug(rateCaps).c_str());
        gst_caps_unref(rateCaps);
    }
    else if (rateKnown)
    {
        addAndLinkElement(createRateElement());
        GstElement* duplicates = createElement("bufferskip");
        if (duplicates)
            g_object_set(duplicates, "filter-duplicate-frames", TRUE, nullptr);
        addAndLinkElement(duplicates);
    }
    else
    {
        GstElement* align = createElement("bufferskip");
        if (align)
            g_object_set(align, "align-first-buffer", TRUE, nullptr);
        addAndLinkElement(align);
    }

    // Turned before scaling, so that the scaler gets the upright size it was planned for, and
    // before any subtitle renderer, so that subtitles are drawn upright.
    addAndLinkOrientationFlip(orientation, caps);
    if (scaleCaps)
    {
        scaler = createElement("videoscale");
        if (scaler)
            g_object_set(scaler, "add-borders", FALSE, nullptr);
        addAndLinkElementFiltered(scaler, scaleCaps);
        TAVR_INFO("Rescaling video to %s", GstUtils::capsToStringDebug(scaleCaps).c_str());
        gst_caps_unref(scaleCaps);
    }
    if (caps)
        gst_caps_unref(caps);

    caps = source ? gst_pad_get_current_caps(source) : nullptr;
    addAndConfigureEncoder(settings, caps, quirks);
    if (caps)
        gst_caps_unref(caps);
}

VideoSegment::~VideoSegment() = default;

GstElement* VideoSegment::createRateElement()
{
    GstElement* rate = createElement("videorate");
    // Demuxers may open a stream with a segment at its first picture and then, without a
    // flush, one at zero (Matroska does when the video starts after the audio). Filling from
    // the new start would repeat pictures at times already sent, and time would run backwards.
    if (rate)
        g_object_set(rate, "skip-to-first", TRUE, nullptr);
    return rate;
}

void VideoSegment::createVideoEncoder(bool& hardware)
{
    hardware = false;
    if (hardwareEncodingWanted())
    {
        encoderEntry = gst_element_factory_make("vtenc_h264_hw", nullptr);
        if (encoderEntry)
        {
            hardware = true;
            return;
        }
    }
    encoderEntry = createElement("strevane");
}

void VideoSegment::addAndConfigureEncoder(VideoSettings& settings, GstCaps* caps, const TranscodingQuirks& quirks)
{
    GstElement* encoder = encoderEntry;
    GstElement* mixedFix = nullptr;
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const char* interlace = s ? gst_structure_get_string(s, "interlace-mode") : nullptr;
    if (interlace && g_strcmp0(interlace, "mixed") == 0)
    {
        mixedFix = createElement("bufferskip");
        if (mixedFix)
            g_object_set(mixedFix, "framerate-override", 0, 1, nullptr);
        addAndLinkElement(mixedFix);
    }
    addAndLinkElement(encoder);
    if (encoder)
    {
        const char* factory = GST_OBJECT_NAME(gst_element_get_factory(encoder));
        if (g_strcmp0(factory, "vtenc_h264_hw") == 0)
        {
            GstStructure* properties = settings.newVideoToolboxSettings();
            GstUtils::applyStructure(properties, GST_OBJECT(encoder));
            gst_structure_free(properties);
            if (quirks.appleMediaClient())
                g_object_set(encoder, "fugly-workaround", TRUE, nullptr);
            GstElement* post = createElement("h264postprocessor");
            if (post)
                g_object_set(post, "no-queue", TRUE, "force", TRUE, nullptr);
            addAndLinkElement(post);
        }
        else if (g_strcmp0(factory, "strevane") == 0)
        {
            GstStructure* properties = settings.newX264Settings();
            g_object_set(encoder, "settings", properties, nullptr);
            gst_structure_free(properties);
        }
        if (settings.segmentDuration > 0)
            forceKeyUnitsAtSegmentStarts(encoder, segmentBoundaries, firstSegment);
        // The reference taken when it was made; the bin holds it now.
        gst_object_unref(encoder);
    }
    if (mixedFix)
        encoderEntry = mixedFix;
}

void VideoSegment::forceKeyUnitsAtSegmentStarts(GstElement* encoder, const SegmentBoundaries& boundaries,
                                                Poco::Int64 firstSegment)
{
    GstPad* input = encoder && !boundaries.empty() ? gst_element_get_static_pad(encoder, "sink") : nullptr;
    if (!input)
        return;
    gst_pad_add_probe(input,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                      GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      keyUnitProbe, new KeyUnitSchedule(boundaries, firstSegment), freeSchedule);
    gst_object_unref(input);
}

void VideoSegment::linkSubtitleSegment(const Foundation::AutoPtr<SubtitleRenderSegment>& renderSegment)
{
    Foundation::AutoPtr<SubtitleRenderSegment> subtitles = renderSegment;
    if (!subtitles)
        return;
    GstElement* target = scaler && subtitles->bitmapSubtitles ? scaler : encoderEntry;
    if (!target)
        return;
    GstPad* targetSink = gst_element_get_static_pad(target, "sink");
    GstPad* feeder = targetSink ? gst_pad_get_peer(targetSink) : nullptr;
    GstPad* videoSink = subtitles->getVideoSink();
    GstPad* rendered = subtitles->renderer ? gst_element_get_static_pad(subtitles->renderer, "src") : nullptr;
    if (!(feeder && rendered && feeder == rendered))
    {
        if (feeder && targetSink)
            gst_pad_unlink(feeder, targetSink);
        linkPads(feeder, videoSink, true);
        linkPads(rendered, targetSink, true);
    }
    for (GstPad* pad : {targetSink, feeder, videoSink, rendered})
        if (pad)
            gst_object_unref(pad);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
