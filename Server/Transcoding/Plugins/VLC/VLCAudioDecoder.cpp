// vlcaudiodecoder_*: decodes compressed audio with VLC's decoder modules. Until the decoder is
// driven, the element declines every format, so automatic plugging passes it by.
#include "VLCAudioDecoder.h"

namespace Vantrell {
namespace VLC {

namespace {

gboolean vlc_audio_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(parent);
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS)
    {
        gst_query_set_accept_caps_result(query, FALSE);
        return TRUE;
    }
    return self->previousSinkQuery(pad, parent, query);
}

gboolean vlc_audio_decoder_set_format(GstAudioDecoder*, GstCaps*)
{
    return FALSE;
}

} // namespace

void audio_decoder_class_init(gpointer klass, gpointer classData)
{
    VLCAudioDecoderClass* decoderClass = static_cast<VLCAudioDecoderClass*>(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    const DecoderMap::Entry* entry = static_cast<const DecoderMap::Entry*>(classData);
    decoderClass->entry = entry;

    gst_element_class_set_static_metadata(elementClass, "VLCAudioDecoder", "Codec/Decoder/Audio",
                                          "Decode Audio using VLC", "Pelloro developers");
    GstCaps* raw = gst_caps_new_empty_simple("audio/x-raw");
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, raw));
    gst_caps_unref(raw);
    gst_element_class_add_pad_template(elementClass,
                                       gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, entry->caps));
    decoderClass->parent.set_format = vlc_audio_decoder_set_format;
}

void audio_decoder_init(GTypeInstance* instance, gpointer)
{
    VLCAudioDecoder* self = reinterpret_cast<VLCAudioDecoder*>(instance);
    GstPad* sink = GST_AUDIO_DECODER_SINK_PAD(instance);
    self->previousSinkQuery = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, vlc_audio_decoder_sink_query);
}

} // namespace VLC
} // namespace Vantrell
