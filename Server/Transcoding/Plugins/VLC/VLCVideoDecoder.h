// The "vlcvideodecoder_" elements: one GstVideoDecoder type per video entry of the decoder map,
// registered by the "vlccomponents" plug-in with the entry as class data.
#pragma once

#include "DecoderMap.h"
#include "Instance.h"
#include "VideoDecoder.h"

#include <gst/video/gstvideodecoder.h>

namespace Vantrell {
namespace VLC {

struct VLCVideoDecoder
{
    GstVideoDecoder parent;
    Instance* instance;           // held from first need until clean-up; object lock
    VideoDecoder* probeDecoder;   // made by an accept-caps query; object lock
    VideoDecoder* activeDecoder;  // the one that decodes; object lock when replaced
    GstPadQueryFunction previousSinkQuery; // the sink pad's own query function
};

struct VLCVideoDecoderClass
{
    GstVideoDecoderClass parent;
    const DecoderMap::Entry* entry;
};

void video_decoder_class_init(gpointer klass, gpointer classData);
void video_decoder_init(GTypeInstance* instance, gpointer klass);

} // namespace VLC
} // namespace Vantrell
