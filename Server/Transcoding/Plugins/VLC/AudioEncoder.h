// What a "vlcaudioencoder_" element asks of the VLC encoder behind it: the sample format VLC
// takes, the caps of what comes out, and one encoded buffer per call when VLC gives one. Owned
// by the element, driven from its streaming thread.
#pragma once

#include "EncoderMap.h"

#include <gst/audio/audio.h>

namespace Vantrell {
namespace VLC {

class AudioEncoder
{
public:
    struct Config
    {
        GstAudioInfo format;
        const EncoderMap::Entry* entry; // not owned
        gint32 bitrate;                 // bits per second
    };

    virtual GstAudioFormat getInputFormat() = 0;
    virtual GstCaps* getOutputFormat() = 0;
    // An encoded buffer, with samples set to every sample handed over since the last one; or
    // null while VLC holds the samples back.
    virtual GstBuffer* encodeFrame(GstBuffer* buffer, gint32& samples) = 0;
    virtual ~AudioEncoder() = default;
};

} // namespace VLC
} // namespace Vantrell
