/* The static GStreamer plug-in "vlccomponents": the VLC decoder and encoder elements, registered
 * in every run whether VLC is installed or not. */
#pragma once

#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the plug-in; call once, after GStreamer is initialised. */
gboolean vlc_components_register(void);

#ifdef __cplusplus
}

namespace Vantrell {
namespace VLC {

gboolean plugin_init(GstPlugin* plugin);
void audio_decoders_register(GstPlugin* plugin);
void video_decoders_register(GstPlugin* plugin);
void audio_encoders_register(GstPlugin* plugin);

// The element ranks: decoders one below GStreamer's primary, encoders far above it.
const guint DECODER_RANK = GST_RANK_PRIMARY - 1;
const guint ENCODER_RANK = GST_RANK_PRIMARY + 100000;

} // namespace VLC
} // namespace Vantrell
#endif
