// The structure set of VLC 3.0 (plug-in ABI "3-0-0f", libvlccore.so.9): the types the decoders
// and encoders are written against, with the layouts of VLC's own plug-in headers. Only code
// that builds VLC objects includes this header (it needs the vlcheaders target).
#pragma once

#include <vlc_common.h>
#include <vlc_block.h>
#include <vlc_codec.h>
#include <vlc_es.h>
#include <vlc_filter.h>
#include <vlc_input.h>
#include <vlc_meta.h>
#include <vlc_modules.h>
#include <vlc_picture.h>
#include <vlc_picture_pool.h>

// The headers wrap these entry points in macros of the same names; the bridge calls them
// through resolved pointers and casts its objects itself.
#undef vlc_object_create
#undef vlc_object_release
#undef module_need
#undef module_unneed
#undef vlc_module_load
#undef vlc_module_unload

#include <cstddef>

struct libvlc_instance_t;

namespace Vantrell {
namespace VLC {

struct Structures_3_0
{
    typedef ::vlc_object_t vlc_object_t;
    typedef ::module_t module_t;
    typedef ::es_format_t es_format_t;
    typedef ::video_format_t video_format_t;
    typedef ::block_t block_t;
    typedef ::picture_t picture_t;
    typedef ::picture_pool_t picture_pool_t;
    typedef ::decoder_t decoder_t;
    typedef ::filter_t filter_t;
    typedef ::encoder_t encoder_t;
    typedef ::vlc_fourcc_t vlc_fourcc_t;
    typedef ::vlc_activate_t vlc_activate_t;
    typedef ::vlc_deactivate_t vlc_deactivate_t;
    typedef ::decoder_owner_sys_t decoder_owner_sys_t;
    typedef ::decoder_cc_desc_t decoder_cc_desc_t;
    typedef ::input_attachment_t input_attachment_t;
    typedef ::subpicture_t subpicture_t;
    typedef ::subpicture_updater_t subpicture_updater_t;
    typedef ::vlc_meta_t vlc_meta_t;
    typedef ::vlc_tick_t vlc_tick_t;

    static const int SUCCESS = VLC_SUCCESS;
    static constexpr vlc_tick_t TICK_INVALID = VLC_TS_INVALID;
    static const int RATE_DEFAULT = INPUT_RATE_DEFAULT;
    // Room for what libvlccore reads behind a decoder's p_owner (its input decoder's state,
    // read within the first 1 KiB in 3.0), of which the bridge's owner offers a zeroed view.
    static const size_t DECODER_OWNER_VIEW_SIZE = 4096;

    // The sizes handed to vlc_object_create.
    static const size_t DECODER_SIZE = 744;
    static const size_t FILTER_SIZE = 672;
    static const size_t ENCODER_SIZE = 632;

    // VLC 3.0 asks for decoders by the kind of stream they decode.
    static constexpr const char* AUDIO_DECODER = "audio decoder";
    static constexpr const char* VIDEO_DECODER = "video decoder";
    static constexpr const char* ENCODER = "encoder";

    // The internal VLC object of a libvlc instance (its first member): the parent of every
    // decoder, filter and encoder object.
    static vlc_object_t* internalObject(libvlc_instance_t* instance)
    {
        return instance ? *reinterpret_cast<vlc_object_t**>(instance) : nullptr;
    }
};

static_assert(sizeof(::decoder_t) == Structures_3_0::DECODER_SIZE, "decoder_t differs from VLC 3.0's");
static_assert(sizeof(::filter_t) == Structures_3_0::FILTER_SIZE, "filter_t differs from VLC 3.0's");
static_assert(sizeof(::encoder_t) == Structures_3_0::ENCODER_SIZE, "encoder_t differs from VLC 3.0's");
// The bridge's decoder owner offers libvlccore zeroed bytes as an unlocked mutex.
static_assert(sizeof(::vlc_mutex_t) == sizeof(pthread_mutex_t), "VLC's mutex is not a POSIX one here");

} // namespace VLC
} // namespace Vantrell
