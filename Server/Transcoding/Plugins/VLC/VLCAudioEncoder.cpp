// vlcaudioencoder_*: encodes AAC and AC-3 with VLC's encoder modules. An element is only made
// when it can encode; callers that find none fall back to another encoder.
#include "VLCAudioEncoder.h"

namespace Vantrell {
namespace VLC {

namespace {

GObject* vlc_audio_encoder_constructor(GType, guint, GObjectConstructParam*)
{
    // No VLC encoder can be driven yet: no element, so "vlcaudioencoder_ac3" is passed over.
    return nullptr;
}

} // namespace

void audio_encoder_class_init(gpointer klass, gpointer classData)
{
    VLCAudioEncoderClass* encoderClass = static_cast<VLCAudioEncoderClass*>(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    const EncoderMap::Entry* entry = static_cast<const EncoderMap::Entry*>(classData);
    encoderClass->entry = entry;

    gst_element_class_set_static_metadata(elementClass, "VLCAudioEncoder", "Codec/Encoder/Audio",
                                          "Encode Audio using VLC", "Pelloro developers");
    GstCaps* raw = gst_caps_new_empty_simple("audio/x-raw");
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, raw));
    gst_caps_unref(raw);
    gst_element_class_add_pad_template(elementClass,
                                       gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, entry->caps));
    G_OBJECT_CLASS(klass)->constructor = vlc_audio_encoder_constructor;
}

void audio_encoder_init(GTypeInstance*, gpointer) {}

} // namespace VLC
} // namespace Vantrell
