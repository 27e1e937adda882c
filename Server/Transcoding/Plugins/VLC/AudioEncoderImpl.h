// A VLC audio encoder module ("ffmpeg") driven for one input format, written once over a VLC
// structure set. Owned by a "vlcaudioencoder_" element; used from its streaming thread.
#pragma once

#include "AudioEncoder.h"
#include "Methods.h"

struct libvlc_instance_t;

namespace Vantrell {
namespace VLC {

template <class Structures>
class AudioEncoderImpl : public AudioEncoder
{
public:
    typedef typename Structures::vlc_object_t vlc_object_t;
    typedef typename Structures::encoder_t encoder_t;
    typedef typename Structures::block_t block_t;

    // A new encoder, maybe without a VLC module; null when VLC's entry points can't be had.
    static AudioEncoder* newForConfig(const Config& config, libvlc_instance_t* instance);

    ~AudioEncoderImpl() override;

    GstAudioFormat getInputFormat() override;
    GstCaps* getOutputFormat() override;
    GstBuffer* encodeFrame(GstBuffer* buffer, gint32& samples) override;

private:
    AudioEncoderImpl(const Config& config, vlc_object_t* parent);

    Methods<Structures> _methods;
    vlc_object_t* _parent; // not owned
    encoder_t* _encoder;   // owned
    Config _config;
    gint32 _pendingSamples; // handed to VLC since its last output
};

} // namespace VLC
} // namespace Vantrell
