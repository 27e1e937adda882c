// What a "vlcaudiodecoder_" element asks of the VLC decoder behind it: decoded bytes per input
// buffer in GStreamer's channel order, and the format they are in. One object per set of caps,
// owned by the element and driven from its streaming thread.
#pragma once

#include <gst/audio/audio.h>

namespace Vantrell {
namespace VLC {

class AudioDecoder
{
public:
    virtual bool getAudioInfo(GstAudioInfo* info) = 0;
    // The decoded bytes (the caller frees the array); an empty array when the output was
    // dropped; null when nothing came out (the decoder holds the input back). A null buffer
    // drains what the decoder still holds.
    virtual GByteArray* decodeBuffer(GstBuffer* buffer) = 0;
    virtual void flush() = 0;
    virtual bool matchesCaps(GstCaps* caps) = 0;
    virtual bool isValid() = 0;
    virtual ~AudioDecoder() = default;
};

} // namespace VLC
} // namespace Vantrell
