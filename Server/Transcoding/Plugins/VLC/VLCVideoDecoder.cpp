// vlcvideodecoder_*: decodes compressed video with VLC's decoder modules. An accept-caps query
// opens a probe decoder, which the caps that follow take over, so VLC's modules open once per
// caps; without VLC the element declines every format and automatic plugging moves on.
#include "VLCVideoDecoder.h"

#include "DecoderSlots.h"

namespace Vantrell {
namespace VLC {

// The element's side of the decoder: the base class calls the decoder makes from the
// streaming thread.
class Delegate : public VideoDecoder::Delegate
{
public:
    explicit Delegate(GstVideoDecoder* element) : _element(element) {}

    // Goes through the base class so that the buffer fits the output state, which is negotiated
    // first if it has changed.
    GstBuffer* allocateOutputBuffer() override { return gst_video_decoder_allocate_output_buffer(_element); }

    // With A filled and B and C still empty this gives B; with all three filled it gives C; with
    // nothing pending it gives null. Skipping filled frames lets several pictures from one decode
    // call land on successive frames.
    GstVideoCodecFrame* getOldestFrame() override
    {
        GList* frames = gst_video_decoder_get_frames(_element);
        GstVideoCodecFrame* oldest = nullptr;
        for (GList* item = frames; item && !oldest; item = item->next)
        {
            GstVideoCodecFrame* frame = static_cast<GstVideoCodecFrame*>(item->data);
            // The list's own references are dropped below, so the chosen frame needs one of its
            // own.
            if (!frame->output_buffer)
                oldest = gst_video_codec_frame_ref(frame);
        }
        if (!oldest && frames)
            oldest = gst_video_codec_frame_ref(static_cast<GstVideoCodecFrame*>(g_list_last(frames)->data));
        g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
        return oldest;
    }

    GList* getFrames() override { return gst_video_decoder_get_frames(_element); }

    // The null reference state means that nothing is copied from the input caps; frame rate, pixel
    // aspect ratio and interlacing are left for the decoder to fill in.
    GstVideoCodecState* setOutputFormat(guint width, guint height, GstVideoFormat format) override
    {
        return gst_video_decoder_set_output_state(_element, format, width, height, nullptr);
    }

    GstVideoCodecState* getOutputState() override { return gst_video_decoder_get_output_state(_element); }

    // Points into the element itself, so the values follow later segment changes and the pointer
    // must not be kept beyond the element's life.
    const GstSegment* getOutputSegment() override { return &_element->output_segment; }

private:
    GstVideoDecoder* _element; // not owned
};

namespace {

// All the element types made from this code derive directly from GstVideoDecoder, so one lookup
// serves them all. Peeking takes no reference; it works because a live subclass keeps its parent
// class loaded.
GstVideoDecoderClass* parentClass()
{
    return static_cast<GstVideoDecoderClass*>(g_type_class_peek(GST_TYPE_VIDEO_DECODER));
}

typedef DecoderSlots<VideoDecoder> Slots;

// Queries can arrive from other threads than the streaming one, so the slots are read and changed
// under the object lock. A decoder built here goes to the probe slot, where set_format can pick it
// up.
gboolean vlc_video_decoder_accept_caps(VLCVideoDecoder* self, GstCaps* caps)
{
    GST_OBJECT_LOCK(self);
    auto make = [self](GstCaps* c) {
        return self->instance->newVideoDecoderForCaps(c, new Delegate(reinterpret_cast<GstVideoDecoder*>(self)));
    };
    const gboolean accepted = Slots::acceptCaps(self->instance, self->probeDecoder, self->activeDecoder, caps, make);
    GST_OBJECT_UNLOCK(self);
    return accepted;
}

// Answers accept-caps by trying VLC itself instead of comparing with the pad template; other
// queries go to the function that was installed before.
gboolean vlc_video_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VLCVideoDecoder* self = reinterpret_cast<VLCVideoDecoder*>(parent);
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS)
    {
        GstCaps* caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        // The verdict travels inside the query. The TRUE returned below means that the query was
        // handled, even when the caps were declined.
        gst_query_set_accept_caps_result(query, vlc_video_decoder_accept_caps(self, caps));
        return TRUE;
    }
    return self->previousSinkQuery(pad, parent, query);
}

GstFlowReturn vlc_video_decoder_handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame);

// Drains the old decoder if the caps differ, then lets the slots choose or build the decoder for
// the new ones. Draining comes before the object lock is taken: finishing frames pushes data
// downstream, where GStreamer may take that same non-recursive lock.
gboolean vlc_video_decoder_set_format(GstVideoDecoder* decoder, GstVideoCodecState* state)
{
    VLCVideoDecoder* self = reinterpret_cast<VLCVideoDecoder*>(decoder);
    GstCaps* caps = state->caps;
    // New caps replace the decoder: the pictures of the old stream it still holds come out first
    // (only the streaming thread, this one, changes the active decoder).
    if (self->activeDecoder && self->activeDecoder->isValid() && !self->activeDecoder->matchesCaps(caps))
        vlc_video_decoder_handle_frame(decoder, nullptr);
    GST_OBJECT_LOCK(self);
    auto make = [self](GstCaps* c) {
        return self->instance->newVideoDecoderForCaps(c, new Delegate(reinterpret_cast<GstVideoDecoder*>(self)));
    };
    const gboolean result = Slots::setFormat(self->instance, self->probeDecoder, self->activeDecoder, caps, make);
    GST_OBJECT_UNLOCK(self);
    return result;
}

// Feeds one frame, or null to drain, and finishes whatever came out. The base class passes in a
// reference that must be dropped on each path, the error path included.
GstFlowReturn vlc_video_decoder_handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    VLCVideoDecoder* self = reinterpret_cast<VLCVideoDecoder*>(decoder);
    VideoDecoder* active = self->activeDecoder;
    if (!active || !active->isValid())
    {
        if (frame)
            gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }
    const std::vector<GstVideoCodecFrame*> ready = active->decodeFrame(frame);
    // Drops just this call's reference. The base class keeps the frame in its pending list until
    // it is finished, which is what keeps alive the frame that the decoder holds back without a
    // reference.
    if (frame)
        gst_video_codec_frame_unref(frame);
    GstFlowReturn result = GST_FLOW_OK;
    // Each returned frame carries a reference that finish_frame consumes, so the loop goes on
    // after a failure instead of leaking the rest. The last failure is reported: OK, FLUSHING, OK
    // returns FLUSHING.
    for (GstVideoCodecFrame* done : ready)
    {
        const GstFlowReturn flow = gst_video_decoder_finish_frame(decoder, done);
        if (flow != GST_FLOW_OK)
            result = flow;
    }
    return result;
}

// At the end of the stream the null frame pushes out the held-back input and the pictures VLC
// still has.
GstFlowReturn vlc_video_decoder_finish(GstVideoDecoder* decoder)
{
    return vlc_video_decoder_handle_frame(decoder, nullptr);
}

// Drops the decoder's stream state but keeps its VLC module open, so decoding can go on with the
// same caps.
gboolean vlc_video_decoder_flush(GstVideoDecoder* decoder)
{
    VLCVideoDecoder* self = reinterpret_cast<VLCVideoDecoder*>(decoder);
    if (self->activeDecoder)
        self->activeDecoder->flush();
    return TRUE;
}

gboolean vlc_video_decoder_stop(GstVideoDecoder* decoder)
{
    VLCVideoDecoder* self = reinterpret_cast<VLCVideoDecoder*>(decoder);
    GST_OBJECT_LOCK(self);
    Slots::cleanUp(self->instance, self->probeDecoder, self->activeDecoder);
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

// Cleans up again because an accept-caps query can leave a probe decoder in an element that was
// never started, for which stop never runs. The parent's finalize comes last, after the unlock,
// since it tears down the object that holds the lock.
void vlc_video_decoder_finalize(GObject* object)
{
    VLCVideoDecoder* self = reinterpret_cast<VLCVideoDecoder*>(object);
    GST_OBJECT_LOCK(self);
    Slots::cleanUp(self->instance, self->probeDecoder, self->activeDecoder);
    GST_OBJECT_UNLOCK(self);
    G_OBJECT_CLASS(parentClass())->finalize(object);
}

} // namespace

// Runs once for each registered type, with that type's map entry as class data; the entry supplies
// the sink caps.
void video_decoder_class_init(gpointer klass, gpointer classData)
{
    VLCVideoDecoderClass* decoderClass = static_cast<VLCVideoDecoderClass*>(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    const DecoderMap::Entry* entry = static_cast<const DecoderMap::Entry*>(classData);
    decoderClass->entry = entry;

    gst_element_class_set_static_metadata(elementClass, "VLCVideoDecoder", "Codec/Decoder/Video",
                                          "Decode Video using VLC", "Pelloro developers");
    GstCaps* raw = gst_caps_new_empty_simple("video/x-raw");
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, raw));
    // The pad template took its own reference to the caps.
    gst_caps_unref(raw);
    gst_element_class_add_pad_template(elementClass,
                                       gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, entry->caps));
    G_OBJECT_CLASS(klass)->finalize = vlc_video_decoder_finalize;
    decoderClass->parent.set_format = vlc_video_decoder_set_format;
    decoderClass->parent.handle_frame = vlc_video_decoder_handle_frame;
    decoderClass->parent.finish = vlc_video_decoder_finish;
    decoderClass->parent.flush = vlc_video_decoder_flush;
    decoderClass->parent.stop = vlc_video_decoder_stop;
}

// GObject zero-fills new instances, so the instance and both decoder slots start out null and need
// no setting here.
void video_decoder_init(GTypeInstance* instance, gpointer)
{
    VLCVideoDecoder* self = reinterpret_cast<VLCVideoDecoder*>(instance);
    GstPad* sink = GST_VIDEO_DECODER_SINK_PAD(instance);
    // Saved before it is replaced, because vlc_video_decoder_sink_query forwards to it.
    self->previousSinkQuery = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, vlc_video_decoder_sink_query);
}

} // namespace VLC
} // namespace Vantrell
