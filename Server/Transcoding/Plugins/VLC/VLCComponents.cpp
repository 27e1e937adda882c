/*
 * Registers the GStreamer element types backed by VLC, working from the entries of DecoderMap and
 * EncoderMap. Control runs from vlc_components_register through GStreamer into plugin_init, then
 * to one function per element kind, and ends in registerElement, which creates a GType and its
 * element factory for a map entry. The entry pointer travels as class data, which is how a
 * class_init shared by many types learns its codec. A failed or duplicate registration is logged
 * and skipped, so the other elements still appear.
 */
#include "VLCComponents.h"

#include "ConsoleFilters.h"
#include "DecoderMap.h"
#include "EncoderMap.h"
#include "Log.h"
#include "VLCAudioDecoder.h"
#include "VLCAudioEncoder.h"
#include "VLCVideoDecoder.h"

#include <string>

namespace Vantrell {
namespace VLC {

namespace {

// What the elements of one kind share; registerElement adds the name suffix and the map entry that
// tell them apart.
struct ElementKind
{
    const char* prefix;
    GType parent;
    guint classSize;
    GClassInitFunc classInit;
    guint instanceSize;
    GInstanceInitFunc instanceInit;
    guint rank;
};

void registerElement(GstPlugin* plugin, const ElementKind& kind, const std::string& suffix, gconstpointer entry)
{
    // The same string names the GType and the element factory: prefix "vlcvideodecoder_" with
    // short name "abc" gives "vlcvideodecoder_abc".
    const std::string name = kind.prefix + suffix;
    // GType names are unique across the process, so when two entries share a name the first one
    // registered wins.
    if (g_type_from_name(name.c_str()))
    {
        VLC_LOG_WARNING("Plugin for %s already registered", name.c_str());
        return;
    }
    GTypeInfo info = {};
    info.class_size = kind.classSize;
    info.class_init = kind.classInit;
    // GLib stores this pointer and hands it to class_init when the class is first used, so the
    // entry must outlive this call.
    info.class_data = entry;
    info.instance_size = kind.instanceSize;
    info.instance_init = kind.instanceInit;
    // A zero type means that GLib refused it; the || then skips gst_element_register.
    const GType type = g_type_register_static(kind.parent, name.c_str(), &info, GTypeFlags(0));
    if (!type || !gst_element_register(plugin, name.c_str(), kind.rank, type))
        VLC_LOG_WARNING("Failed to register %s", name.c_str());
}

void registerDecoders(GstPlugin* plugin, DecoderMap::Entry::Type type, const ElementKind& kind)
{
    for (const DecoderMap::Entry* entry : DecoderMap::instance().entries())
    {
        if (entry->type == type)
            registerElement(plugin, kind, entry->shortName, entry);
    }
}

} // namespace

gboolean plugin_init(GstPlugin* plugin)
{
    debugCategory();
    registerAudioEncoderConsolePostprocessCallback();
    registerConsolePostprocessCallback();
    audio_decoders_register(plugin);
    video_decoders_register(plugin);
    audio_encoders_register(plugin);
    return TRUE;
}

void audio_decoders_register(GstPlugin* plugin)
{
    const ElementKind kind = {"vlcaudiodecoder_",     GST_TYPE_AUDIO_DECODER,  sizeof(VLCAudioDecoderClass),
                              audio_decoder_class_init, sizeof(VLCAudioDecoder), audio_decoder_init,
                              DECODER_RANK};
    registerDecoders(plugin, DecoderMap::Entry::Audio, kind);
}

void video_decoders_register(GstPlugin* plugin)
{
    const ElementKind kind = {"vlcvideodecoder_",     GST_TYPE_VIDEO_DECODER,  sizeof(VLCVideoDecoderClass),
                              video_decoder_class_init, sizeof(VLCVideoDecoder), video_decoder_init,
                              DECODER_RANK};
    registerDecoders(plugin, DecoderMap::Entry::Video, kind);
}

// Encoders have a map of their own, so no filtering by type is needed as it is for decoders.
void audio_encoders_register(GstPlugin* plugin)
{
    const ElementKind kind = {"vlcaudioencoder_",     GST_TYPE_AUDIO_ENCODER,  sizeof(VLCAudioEncoderClass),
                              audio_encoder_class_init, sizeof(VLCAudioEncoder), audio_encoder_init,
                              ENCODER_RANK};
    for (const EncoderMap::Entry* entry : EncoderMap::instance().entries())
        registerElement(plugin, kind, entry->name, entry);
}

} // namespace VLC
} // namespace Vantrell

gboolean vlc_components_register(void)
{
    // 1 and 5 are the lowest GStreamer major and minor version the plug-in accepts.
    return gst_plugin_register_static(1, 5, "vlccomponents", "VLC based decoders and encoders",
                                      Vantrell::VLC::plugin_init, "1", "Proprietary", "Vantrell", "Morvale",
                                      "https://pelloro.invalid/");
}
