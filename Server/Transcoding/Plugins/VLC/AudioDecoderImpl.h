// A VLC audio decoder module (and, when it only passes the compressed stream through, an audio
// converter to float) driven for one set of caps, written once over a VLC structure set. Owned
// by a "vlcaudiodecoder_" element; used from its streaming thread.
#pragma once

#include "AudioDecoder.h"
#include "DecoderOwner.h"
#include "Methods.h"

#include <vector>

struct libvlc_instance_t;

namespace Vantrell {
namespace VLC {

template <class Structures>
class AudioDecoderImpl : public AudioDecoder
{
public:
    typedef typename Structures::vlc_object_t vlc_object_t;
    typedef typename Structures::decoder_t decoder_t;
    typedef typename Structures::filter_t filter_t;
    typedef typename Structures::block_t block_t;

    // A new decoder, maybe invalid; null when VLC's entry points can't be had.
    static AudioDecoder* newForCaps(GstCaps* caps, libvlc_instance_t* instance);

    ~AudioDecoderImpl() override;

    bool getAudioInfo(GstAudioInfo* info) override;
    GByteArray* decodeBuffer(GstBuffer* buffer) override;
    void flush() override;
    bool matchesCaps(GstCaps* caps) override;
    bool isValid() override;

private:
    AudioDecoderImpl(GstCaps* caps, vlc_object_t* parent);

    bool openDecoder(const char* moduleName);
    bool openConverter();
    void releaseDecoder();
    void resetSkipCount();
    bool holdsInputBack();
    // Runs one block (null drains) through the decoder and gives what it queued.
    std::vector<block_t*> decode(block_t* block);

    static int _aoutFormatUpdate(decoder_t* decoder);
    static int _queueAudio(decoder_t* decoder, block_t* block);

    GstCaps* _caps; // owned
    Methods<Structures> _methods;
    vlc_object_t* _parent;      // not owned
    DecoderOwner<Structures> _owner;
    decoder_t* _decoder;        // owned
    filter_t* _converter;       // owned
    gint32 _skipCount;
    std::vector<block_t*> _queued; // what the decoder gave during the current call
};

} // namespace VLC
} // namespace Vantrell
