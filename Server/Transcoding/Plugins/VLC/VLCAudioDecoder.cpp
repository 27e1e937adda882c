// vlcaudiodecoder_*: decodes compressed audio with VLC's decoder modules into interleaved raw
// audio in GStreamer's channel order. An accept-caps query opens a probe decoder, which the
// caps that follow take over, so VLC's modules open once per caps; without VLC the element
// declines every format and automatic plugging moves on.
#include "VLCAudioDecoder.h"

#include "DecoderSlots.h"

#include "Log.h"

#include <cstring>

namespace Vantrell {
namespace VLC {

namespace {

// Gives the base class's own function table, used to chain up. Peeking takes no reference; the
// class exists as long as a class derived from it does.
GstAudioDecoderClass* parentClass()
{
    return static_cast<GstAudioDecoderClass*>(g_type_class_peek(GST_TYPE_AUDIO_DECODER));
}

typedef DecoderSlots<AudioDecoder> Slots;

gboolean vlc_audio_decoder_accept_caps(VLCAudioDecoder* self, GstCaps* caps)
{
    // Queries can arrive on another thread than the data, so the slots are examined and changed
    // under the object lock. The lambda captures self, not the instance, and so reads
    // self->instance at the moment a decoder is made.
    GST_OBJECT_LOCK(self);
    auto make = [self](GstCaps* c) { return self->instance->newAudioDecoderForCaps(c); };
    const gboolean accepted = Slots::acceptCaps(self->instance, self->probeDecoder, self->activeDecoder, caps, make);
    GST_OBJECT_UNLOCK(self);
    return accepted;
}

gboolean vlc_audio_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(parent);
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS)
    {
        GstCaps* caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        gst_query_set_accept_caps_result(query, vlc_audio_decoder_accept_caps(self, caps));
        // TRUE means the query was answered; whether the caps are accepted is in the result stored
        // above. The parsed caps still belong to the query and aren't released here.
        return TRUE;
    }
    return self->previousSinkQuery(pad, parent, query);
}

gboolean vlc_audio_decoder_start(GstAudioDecoder* decoder)
{
    gst_audio_decoder_set_tolerance(decoder, 0);
    gst_audio_decoder_set_max_errors(decoder, 500);
    // Drained at the end of the stream: VLC's FFmpeg decoders hold frames back.
    gst_audio_decoder_set_drainable(decoder, TRUE);
    return TRUE;
}

gboolean vlc_audio_decoder_set_format(GstAudioDecoder* decoder, GstCaps* caps)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(decoder);
    // Same lock as in the accept-caps query, which works on the same two slots.
    GST_OBJECT_LOCK(self);
    auto make = [self](GstCaps* c) { return self->instance->newAudioDecoderForCaps(c); };
    const gboolean result = Slots::setFormat(self->instance, self->probeDecoder, self->activeDecoder, caps, make);
    GST_OBJECT_UNLOCK(self);
    return result;
}

GstFlowReturn vlc_audio_decoder_handle_frame(GstAudioDecoder* decoder, GstBuffer* buffer)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(decoder);
    AudioDecoder* active = self->activeDecoder;
    // A null buffer is the base class's request to drain. Without a usable decoder there is
    // nothing to drain, which is fine, while real input in that state is an error.
    if (!buffer && (!active || !active->isValid()))
        return GST_FLOW_OK;
    if (!active || !active->isValid())
        return GST_FLOW_ERROR;

    GByteArray* bytes = active->decodeBuffer(buffer);
    if (!bytes && buffer)
    {
        // VLC's decoder holds this input back; it is finished with the output that follows.
        ++self->heldFrames;
        return GST_FLOW_OK;
    }
    GstBuffer* output = nullptr;
    if (bytes && bytes->len > 0)
    {
        GstAudioInfo info;
        // The structures are compared byte by byte, so bytes that getAudioInfo leaves alone must
        // be zero. The stored format starts zeroed too, so the first valid format counts as a
        // change.
        std::memset(&info, 0, sizeof(info));
        if (active->getAudioInfo(&info) && std::memcmp(&info, &self->outputFormat, sizeof(info)) != 0)
        {
            // Has to come before the allocation and finish_frame, which rely on the negotiated
            // output format.
            gst_audio_decoder_set_output_format(decoder, &info);
            self->outputFormat = info;
        }
        output = gst_audio_decoder_allocate_output_buffer(decoder, bytes->len);
        if (output)
            gst_buffer_fill(output, 0, bytes->data, bytes->len);
    }
    if (bytes)
        g_byte_array_free(bytes, TRUE);
    // An empty result leaves output null, and finish_frame then drops the one input frame without
    // pushing audio. It takes ownership of a buffer it is given.
    if (buffer)
        return gst_audio_decoder_finish_frame(decoder, output, 1);
    // The drain at the end: what comes out stands for every input still held back.
    const gint held = self->heldFrames;
    self->heldFrames = 0;
    // With no input pending there is no frame to finish, so the buffer is released here instead of
    // being handed over.
    if (held == 0)
    {
        if (output)
            gst_buffer_unref(output);
        return GST_FLOW_OK;
    }
    return gst_audio_decoder_finish_frame(decoder, output, held);
}

gboolean vlc_audio_decoder_sink_event(GstAudioDecoder* decoder, GstEvent* event)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(decoder);
    // A gap before the first output would make the base class negotiate a format it doesn't know.
    if (GST_EVENT_TYPE(event) == GST_EVENT_GAP && GST_AUDIO_INFO_FORMAT(&self->outputFormat) == 0)
    {
        gst_event_unref(event);
        return TRUE;
    }
    return parentClass()->sink_event(decoder, event);
}

void vlc_audio_decoder_flush(GstAudioDecoder* decoder, gboolean hard)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(decoder);
    // The base class forgets its pending frames on a flush; a stale count would make the next
    // drain finish more frames than exist. VLC's decoder itself is reset only on a hard flush.
    self->heldFrames = 0;
    if (hard && self->activeDecoder)
        self->activeDecoder->flush();
}

gboolean vlc_audio_decoder_close(GstAudioDecoder* decoder)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(decoder);
    GST_OBJECT_LOCK(self);
    Slots::cleanUp(self->instance, self->probeDecoder, self->activeDecoder);
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

void vlc_audio_decoder_finalize(GObject* object)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(object);
    GST_OBJECT_LOCK(self);
    // Repeats the clean-up of close, because an accept-caps query can make a probe decoder in an
    // element that is never opened or closed. cleanUp must therefore cope with slots that are
    // already empty.
    Slots::cleanUp(self->instance, self->probeDecoder, self->activeDecoder);
    GST_OBJECT_UNLOCK(self);
    // Chained last, since the base class's finalize ends in the object's memory being freed.
    G_OBJECT_CLASS(parentClass())->finalize(object);
}

} // namespace

void audio_decoder_class_init(gpointer klass, gpointer classData)
{
    VLCAudioDecoderClass* decoderClass = static_cast<VLCAudioDecoderClass*>(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    const DecoderMap::Entry* entry = static_cast<const DecoderMap::Entry*>(classData);
    // Only the pointer is kept, so the map entry has to outlive the class.
    decoderClass->entry = entry;

    gst_element_class_set_static_metadata(elementClass, "VLCAudioDecoder", "Codec/Decoder/Audio",
                                          "Decode Audio using VLC", "Pelloro developers");
    GstCaps* raw = gst_caps_new_empty_simple("audio/x-raw");
    // The base class looks its templates up by the names "src" and "sink" when it creates the
    // pads. The template takes its own reference to the caps, so the local one is dropped
    // afterwards.
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, raw));
    gst_caps_unref(raw);
    gst_element_class_add_pad_template(elementClass,
                                       gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, entry->caps));
    G_OBJECT_CLASS(klass)->finalize = vlc_audio_decoder_finalize;
    decoderClass->parent.start = vlc_audio_decoder_start;
    decoderClass->parent.set_format = vlc_audio_decoder_set_format;
    decoderClass->parent.handle_frame = vlc_audio_decoder_handle_frame;
    decoderClass->parent.flush = vlc_audio_decoder_flush;
    decoderClass->parent.close = vlc_audio_decoder_close;
    decoderClass->parent.sink_event = vlc_audio_decoder_sink_event;
}

void audio_decoder_init(GTypeInstance* instance, gpointer)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(instance);
    GstPad* sink = GST_AUDIO_DECODER_SINK_PAD(instance);
    // The base class's instance initializer has already run, so the pad exists and carries the
    // base class's query function; it is saved before being replaced. The remaining fields start
    // as zero because GObject clears instance memory.
    self->previousSinkQuery = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, vlc_audio_decoder_sink_query);
}

} // namespace VLC
} // namespace Vantrell
