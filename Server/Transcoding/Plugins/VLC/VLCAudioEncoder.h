// The "vlcaudioencoder_" elements: one GstAudioEncoder type per entry of the encoder map,
// registered by the "vlccomponents" plug-in with the entry as class data.
#pragma once

#include "AudioEncoder.h"
#include "EncoderMap.h"
#include "Instance.h"

#include <gst/audio/gstaudioencoder.h>

namespace Vantrell {
namespace VLC {

struct VLCAudioEncoder
{
    GstAudioEncoder parent;
    Instance* instance;     // held while an encoder is open
    AudioEncoder* encoder;
    GstCaps* sinkCaps;      // cached answer of getcaps
    gint rate;              // of the open encoder; 0 when none is open
    gint channels;
    gint bitrate;           // the "bitrate" property
    gboolean outputFormatSet;
};

struct VLCAudioEncoderClass
{
    GstAudioEncoderClass parent;
    const EncoderMap::Entry* entry;
    Instance* formatInstance;     // the instance the input format was found with; compared only
    GstAudioFormat inputFormat;   // the sample format VLC's encoder takes
};

void audio_encoder_class_init(gpointer klass, gpointer classData);
void audio_encoder_init(GTypeInstance* instance, gpointer klass);

} // namespace VLC
} // namespace Vantrell
