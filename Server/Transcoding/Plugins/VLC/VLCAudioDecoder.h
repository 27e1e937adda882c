// The "vlcaudiodecoder_" elements: one GstAudioDecoder type per audio entry of the decoder map,
// registered by the "vlccomponents" plug-in with the entry as class data.
#pragma once

#include "DecoderMap.h"

#include <gst/audio/gstaudiodecoder.h>

namespace Vantrell {
namespace VLC {

struct VLCAudioDecoder
{
    GstAudioDecoder parent;
    GstPadQueryFunction previousSinkQuery; // the sink pad's own query function
};

struct VLCAudioDecoderClass
{
    GstAudioDecoderClass parent;
    const DecoderMap::Entry* entry;
};

void audio_decoder_class_init(gpointer klass, gpointer classData);
void audio_decoder_init(GTypeInstance* instance, gpointer klass);

} // namespace VLC
} // namespace Vantrell
