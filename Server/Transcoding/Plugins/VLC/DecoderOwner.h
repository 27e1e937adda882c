// The owner of a VLC decoder object as VLC 3.0's codec modules reach it: the owner callbacks of
// decoder_t that the bridge does not answer itself, and the structure behind p_owner. One per
// decoder object, owned by the bridge's decoder that created it; the callbacks run on whichever
// thread the module calls from and touch nothing but their arguments.
#pragma once

#include <cstddef>

namespace Vantrell {
namespace VLC {

template <class Structures>
class DecoderOwner
{
public:
    typedef typename Structures::decoder_t decoder_t;
    typedef typename Structures::block_t block_t;

    explicit DecoderOwner(void* bridge) : _vlcView(), _bridge(bridge) {}

    // Makes this the decoder's owner and answers the calls of a stream without an input
    // behind it: no attachments, no display clock (nothing is late), the normal rate, no
    // subpictures, closed captions dropped. The bridge sets the output callbacks itself.
    void attach(decoder_t* decoder)
    {
        decoder->p_owner = reinterpret_cast<typename Structures::decoder_owner_sys_t*>(this);
        decoder->pf_get_attachments = &DecoderOwner::noAttachments;
        decoder->pf_get_display_date = &DecoderOwner::noDisplayDate;
        decoder->pf_get_display_rate = &DecoderOwner::normalRate;
        decoder->pf_spu_buffer_new = &DecoderOwner::noSubpicture;
        decoder->pf_queue_cc = &DecoderOwner::dropClosedCaptions;
    }

    // The bridge's decoder that owns the decoder object.
    static void* bridge(decoder_t* decoder) { return reinterpret_cast<DecoderOwner*>(decoder->p_owner)->_bridge; }

    // Frees the stream description a module may leave for its owner (Vorbis and Theora
    // comments); deleteMeta may be null when libvlccore lacks it.
    template <class DeleteMeta>
    static void dropDescription(decoder_t* decoder, DeleteMeta deleteMeta)
    {
        if (decoder->p_description && deleteMeta)
            deleteMeta(decoder->p_description);
        decoder->p_description = nullptr;
    }

private:
    DecoderOwner(const DecoderOwner&) = delete;
    DecoderOwner& operator=(const DecoderOwner&) = delete;

    static int noAttachments(decoder_t*, typename Structures::input_attachment_t*** attachments, int* count)
    {
        *attachments = nullptr;
        *count = 0;
        return Structures::SUCCESS;
    }
    static typename Structures::vlc_tick_t noDisplayDate(decoder_t*, typename Structures::vlc_tick_t)
    {
        return Structures::TICK_INVALID;
    }
    static int normalRate(decoder_t*) { return Structures::RATE_DEFAULT; }
    static typename Structures::subpicture_t* noSubpicture(decoder_t*, const typename Structures::subpicture_updater_t*)
    {
        return nullptr;
    }
    static int dropClosedCaptions(decoder_t*, block_t* block, const typename Structures::decoder_cc_desc_t*)
    {
        block->pf_release(block);
        return 0;
    }

    // What libvlccore reads behind p_owner is its own input decoder's state:
    // decoder_AbortPictures, which FFmpeg's module calls on every flush, locks a mutex in it and
    // cancels its video output when it has one. The bridge has no video output and never blocks
    // for a picture, so there is nothing to abort: all zero bytes are an unlocked default mutex
    // (glibc's initialiser is all zeros) and no video output, wherever VLC 3.0 places the two.
    // Larger than that state and first, so that libvlccore's reads stay inside it.
    unsigned char _vlcView[Structures::DECODER_OWNER_VIEW_SIZE];
    void* _bridge;
};

} // namespace VLC
} // namespace Vantrell
