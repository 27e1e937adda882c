// The "vlcaudioencoder_" elements: one GstAudioEncoder type per entry of the encoder map,
// registered by the "vlccomponents" plug-in with the entry as class data.
#pragma once

#include "EncoderMap.h"

#include <gst/audio/gstaudioencoder.h>

namespace Vantrell {
namespace VLC {

struct VLCAudioEncoder
{
    GstAudioEncoder parent;
};

struct VLCAudioEncoderClass
{
    GstAudioEncoderClass parent;
    const EncoderMap::Entry* entry;
};

void audio_encoder_class_init(gpointer klass, gpointer classData);
void audio_encoder_init(GTypeInstance* instance, gpointer klass);

} // namespace VLC
} // namespace Vantrell
