/* pluginosx: registers the platform audio decoders and the video decoders and encoders. */
#include "PlatformCodecPlugin.h"

#include "CoreAudioDecoder.h"
#include "VideoToolboxDecoder.h"
#include "VideoToolboxEncoder.h"

#include <gst/gst.h>

/* Each registration runs even when an earlier one failed. */
static gboolean osx_plugins_init(GstPlugin* plugin)
{
    const gboolean audio_decoders = core_audio_decoders_register(plugin);
    const gboolean video_decoders = video_toolbox_decoders_register(plugin);
    const gboolean video_encoders = video_toolbox_encoders_register(plugin);
    return audio_decoders && video_decoders && video_encoders;
}

gboolean osx_plugins_register(void)
{
    return gst_plugin_register_static(1, 5, "pluginosx", "OS X System Decoders and Ecoders", osx_plugins_init, "1",
                                      "Proprietary", "Vantrell", "Morvale", "https://pelloro.invalid/");
}
