// The "vlcaudiodecoder_" elements: one GstAudioDecoder type per audio entry of the decoder map,
// registered by the "vlccomponents" plug-in with the entry as class data.
#pragma once

#include "AudioDecoder.h"
#include "DecoderMap.h"
#include "Instance.h"

#include <gst/audio/gstaudiodecoder.h>

namespace Vantrell {
namespace VLC {

struct VLCAudioDecoder
{
    GstAudioDecoder parent;
    Instance* instance;            // held from first need until clean-up; object lock
    AudioDecoder* probeDecoder;    // made by an accept-caps query; object lock
    AudioDecoder* activeDecoder;   // the one that decodes; object lock when replaced
    GstPadQueryFunction previousSinkQuery; // the sink pad's own query function
    GstAudioInfo outputFormat;     // last set on the source side; zero until the first output
    gint heldFrames;               // input frames VLC holds back, not finished yet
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
