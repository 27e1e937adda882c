/* The decoding converter: one packet from the input callback at a time into libavcodec; decoded
 * frames through libswresample to planar float at the output's rate and channel layout, then
 * interleaved in the decoder elements' channel order straight into the caller's buffer. Frames
 * that do not fit wait for the next fill. The magic cookie is taken apart into what libavcodec
 * wants: the AudioSpecificConfig of an ES descriptor, ALAC's configuration atom, WMA's
 * WAVEFORMATEX fields and extra bytes. */
#include "AudioConverterPrivate.h"

#include "CoreAudioDecoder.h"
#include "LibavSupport.h"
#include "Mpeg4Esds.h"

#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>

#include <string.h>

/* Sizes the position and plane arrays below. audio_converter_is_float_pcm lets up to 6 channels
   through, so this must not be less than 6. */
#define MAX_CHANNELS OSX_DECODERS_MAX_CHANNELS
#define ATOM_HEADER_SIZE 8
#define FRMA_ATOM_SIZE 12
#define ALAC_CONFIG_SIZE 24
/* 8 bytes of atom header, 4 bytes left zero and 24 of configuration make 36. */
#define ALAC_ATOM_SIZE (ATOM_HEADER_SIZE + 4 + ALAC_CONFIG_SIZE)
#define WAVEFORMATEX_SIZE 18
/* 12 + 8 + 18 = 38 bytes come before the codec's extra bytes. */
#define WMA_COOKIE_HEADER_SIZE (FRMA_ATOM_SIZE + ATOM_HEADER_SIZE + WAVEFORMATEX_SIZE)
#define TAG_ES_DESCRIPTOR 0x03

typedef struct
{
    /* Must stay the first member: the calls receive a pointer to the base and cast it to this
       type. */
    struct _AudioConverter base;
    guint32 codec_format; /* the component's format: "aac " also for "aach" */
    enum AVCodecID codec_id;

    /* What the cookie gave; applied when the codec opens. */
    GBytes* extradata;
    /* These four stay 0 unless a WMA cookie sets them. For the rate and the channels, 0 means that
       the input description's value is used. */
    gint cookie_rate;
    gint cookie_channels;
    gint block_align;
    gint64 bit_rate;

    AVCodecContext* context; /* NULL until the first fill */
    AVPacket* packet;
    AVFrame* frame;

    /* NULL has two meanings, told apart by resampler_ready: not yet prepared, or prepared with
       nothing to convert. */
    struct SwrContext* resampler; /* NULL while frames need no conversion */
    AVChannelLayout resampler_input;
    enum AVSampleFormat resampler_format;
    gint resampler_rate;
    gboolean resampler_ready;
    guint8** converted; /* planar float, converted_capacity frames per channel */
    /* Counted in frames per channel, and grown only when a decoded frame may need more. */
    gint converted_capacity;

    AVChannelLayout output_layout; /* native order */
    gint plane_of[MAX_CHANNELS];   /* output channel -> plane of output_layout */

    AudioConverterPrimeInfo prime;
    /* What is left of prime.leading_frames; it counts down over as many decoded frames as it
       takes. */
    guint32 frames_to_drop;
    gboolean drained; /* nothing sent since the codec gave its last frames */

    /* Written only when a decoded frame overfills the caller's buffer. held_offset and held_frames
       are both in frames, not floats. */
    float* held; /* interleaved frames that did not fit the last fill */
    gsize held_frames;
    gsize held_offset;
    gsize held_capacity;
} AudioDecodingConverter;

static enum AVChannel av_channel_of(GstAudioChannelPosition position)
{
    /* MONO and FRONT_CENTER share one channel, so a single-channel output gets libav's ordinary
       mono layout. */
    switch (position) {
    case GST_AUDIO_CHANNEL_POSITION_MONO:
    case GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER:
        return AV_CHAN_FRONT_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT:
        return AV_CHAN_FRONT_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT:
        return AV_CHAN_FRONT_RIGHT;
    case GST_AUDIO_CHANNEL_POSITION_LFE1:
        return AV_CHAN_LOW_FREQUENCY;
    case GST_AUDIO_CHANNEL_POSITION_REAR_LEFT:
        return AV_CHAN_BACK_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT:
        return AV_CHAN_BACK_RIGHT;
    case GST_AUDIO_CHANNEL_POSITION_REAR_CENTER:
        return AV_CHAN_BACK_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT:
        return AV_CHAN_SIDE_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT:
        return AV_CHAN_SIDE_RIGHT;
    default:
        return AV_CHAN_NONE;
    }
}

/* The layout the resampler writes and where each output channel finds its plane in it. */
static gboolean choose_output_layout(AudioDecodingConverter* self)
{
    const gint channels = (gint)self->base.output.channels_per_frame;
    GstAudioChannelPosition positions[MAX_CHANNELS];
    osx_decoders_set_channel_positions(positions, channels, self->base.input.format_id);
    /* A native layout is a bit mask, so the order of the positions is lost here and plane_of has
       to bring it back. Two channels at the same position would set a single bit, which the count
       check below turns into a failure. */
    guint64 mask = 0;
    for (gint c = 0; c < channels; ++c)
        mask |= (guint64)1 << av_channel_of(positions[c]);
    if (av_channel_layout_from_mask(&self->output_layout, mask) < 0 ||
        self->output_layout.nb_channels != channels)
        return FALSE;
    /* Planes follow the bit order of the mask, not the order of the elements. If the positions
       were centre, left, right, the planes would be left, right, centre, and plane_of would become
       2, 0, 1. */
    for (gint c = 0; c < channels; ++c)
        self->plane_of[c] = av_channel_layout_index_from_channel(&self->output_layout, av_channel_of(positions[c]));
    return TRUE;
}

/* --- The magic cookie */

static guint32 read_u32_be(const guint8* data)
{
    return ((guint32)data[0] << 24) | ((guint32)data[1] << 16) | ((guint32)data[2] << 8) | data[3];
}

static guint32 read_u32_le(const guint8* data)
{
    return ((guint32)data[3] << 24) | ((guint32)data[2] << 16) | ((guint32)data[1] << 8) | data[0];
}

static guint16 read_u16_le(const guint8* data)
{
    return (guint16)(data[0] | (data[1] << 8));
}

static gboolean has_type_at(const guint8* data, gsize size, gsize at, guint32 type)
{
    /* Reads only when all four bytes lie inside the data, so callers may probe a cookie of any
       length. An atom has its size first, which is why a type is looked for at offset 4. */
    return at + 4 <= size && read_u32_be(data + at) == type;
}

/* The AudioSpecificConfig of an ES descriptor, bare or as an "esds" atom body or atom. */
static GBytes* aac_config_of(const guint8* data, gsize size)
{
    /* The first byte tells the bare descriptor apart, as an atom begins with the high byte of its
       size. A whole "esds" atom loses its 8-byte header; anything else is taken as the atom's
       body. */
    if (size > 0 && data[0] == TAG_ES_DESCRIPTOR)
        return mpeg4_es_descriptor_decoder_specific_info(data, size);
    if (has_type_at(data, size, 4, PLATFORM_FOURCC('e', 's', 'd', 's')))
        return mpeg4_esds_decoder_specific_info(data + ATOM_HEADER_SIZE, size - ATOM_HEADER_SIZE);
    return mpeg4_esds_decoder_specific_info(data, size);
}

/* libavcodec's ALAC extradata (the 36-byte "alac" atom) out of the cookie's "alac" atom, whose
 * size field may come in either byte order. */
static GBytes* alac_config_of(const guint8* data, gsize size)
{
    /* With a leading "frma" atom the "alac" type is expected at 12 + 4 = 16 and the cookie must
       have at least 48 bytes; without one, the type is at 4 and 36 bytes are enough. */
    gsize at = has_type_at(data, size, 4, PLATFORM_FOURCC('f', 'r', 'm', 'a')) ? FRMA_ATOM_SIZE : 0;
    if (!has_type_at(data, size, at + 4, AUDIO_FORMAT_ALAC) || at + ALAC_ATOM_SIZE > size)
        return NULL;
    /* The header is built anew with a big-endian size of 36, so the cookie's own size field is
       never read. Bytes 8 to 11 stay zero, and the 24 configuration bytes go in at 12. */
    guint8 atom[ALAC_ATOM_SIZE] = {0, 0, 0, ALAC_ATOM_SIZE, 'a', 'l', 'a', 'c'};
    memcpy(atom + ATOM_HEADER_SIZE + 4, data + at + ATOM_HEADER_SIZE + 4, ALAC_CONFIG_SIZE);
    return g_bytes_new(atom, sizeof(atom));
}

/* The WAVEFORMATEX behind the "frma" atom and the atom header: its fields and extra bytes. */
static gboolean take_wma_cookie(AudioDecodingConverter* self, const guint8* data, gsize size)
{
    if (size < WMA_COOKIE_HEADER_SIZE)
        return FALSE;
    /* Fields are little-endian at fixed offsets: channels at 2, rate at 4, average bytes per
       second at 8, block alignment at 12, length of the extra bytes at 16. The format tag at 0 is
       not read, as the codec was already chosen from the component's format. */
    const guint8* wave = data + FRMA_ATOM_SIZE + ATOM_HEADER_SIZE;
    self->cookie_channels = read_u16_le(wave + 2);
    self->cookie_rate = (gint)read_u32_le(wave + 4);
    /* The header counts bytes per second and libavcodec wants bits: 16000 becomes 128000. */
    self->bit_rate = (gint64)read_u32_le(wave + 8) * 8;
    self->block_align = read_u16_le(wave + 12);
    /* The stated length is cut to what the cookie really has: a 48-byte cookie that claims 20
       extra bytes gives 48 - 38 = 10. With none, extradata is an empty GBytes rather than NULL, so
       the cookie still counts as accepted. */
    const gsize extra = MIN((gsize)read_u16_le(wave + 16), size - WMA_COOKIE_HEADER_SIZE);
    self->extradata = g_bytes_new(data + WMA_COOKIE_HEADER_SIZE, extra);
    return TRUE;
}

static PlatformStatus set_cookie(AudioDecodingConverter* self, const guint8* data, gsize size)
{
    /* The old configuration goes first, so a cookie that cannot be read leaves none behind. */
    g_clear_pointer(&self->extradata, g_bytes_unref);
    switch (self->codec_id) {
    case AV_CODEC_ID_AAC:
        self->extradata = aac_config_of(data, size);
        break;
    case AV_CODEC_ID_ALAC:
        self->extradata = alac_config_of(data, size);
        break;
    case AV_CODEC_ID_WMAV1:
    case AV_CODEC_ID_WMAV2:
    case AV_CODEC_ID_WMAPRO:
        /* The result needs no check here: a cookie that is too short leaves extradata NULL, which
           the return below reports as a bad cookie. */
        take_wma_cookie(self, data, size);
        break;
    case AV_CODEC_ID_AMR_NB:
        /* The decoder needs no configuration. */
        return PLATFORM_OK;
    default:
        self->extradata = g_bytes_new(data, size);
        break;
    }
    return self->extradata ? PLATFORM_OK : AUDIO_CONVERTER_ERROR_BAD_COOKIE;
}

/* --- Opening and closing the codec */

static void close_codec(AudioDecodingConverter* self)
{
    /* Both calls set their pointer to NULL. That makes the next fill open the codec again, and
       clearing resampler_ready makes its first frame prepare the resampler anew. The conversion
       buffer is kept for reuse. */
    avcodec_free_context(&self->context);
    swr_free(&self->resampler);
    self->resampler_ready = FALSE;
}

static PlatformStatus open_codec(AudioDecodingConverter* self)
{
    const AVCodec* codec = avcodec_find_decoder(self->codec_id);
    if (!codec)
        return AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return PLATFORM_ERROR_ALLOCATION;
    /* The cookie's rate and channel count win over the input description, which serves when the
       cookie gave none. */
    context->sample_rate = self->cookie_rate > 0 ? self->cookie_rate : (int)self->base.input.sample_rate;
    av_channel_layout_default(&context->ch_layout, self->cookie_channels > 0
                                                       ? self->cookie_channels
                                                       : (int)self->base.input.channels_per_frame);
    context->block_align = self->block_align;
    context->bit_rate = self->bit_rate;
    /* One packet in, its samples out: frame threads would hold packets back. */
    context->thread_count = 1;
    /* Leading frames are dropped by the prime info alone, so that output stays in step with the
     * input's packets (a codec's own skip would shift every time stamp after it). */
    context->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    gsize size = 0;
    const guint8* extradata = self->extradata ? g_bytes_get_data(self->extradata, &size) : NULL;
    if (size > 0) {
        /* The context owns this copy and frees it itself, so it must come from libav's allocator
           and not point into the GBytes. The zeroed padding is required because libavcodec's bit
           readers may read past the end. */
        context->extradata = av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!context->extradata) {
            avcodec_free_context(&context);
            return PLATFORM_ERROR_ALLOCATION;
        }
        memcpy(context->extradata, extradata, size);
        context->extradata_size = (int)size;
    }
    if (avcodec_open2(context, codec, NULL) < 0) {
        avcodec_free_context(&context);
        return AUDIO_CONVERTER_ERROR_CODEC_OPEN;
    }
    /* Stored only after a successful open. After a failure self->context stays NULL and the next
       fill tries again. */
    self->context = context;
    return PLATFORM_OK;
}

/* --- Output */

/* Makes the resampler fit the frame; FALSE when it cannot be made. */
static gboolean prepare_resampler(AudioDecodingConverter* self, const AVFrame* frame)
{
    /* A frame whose layout is not in native order, such as one with just a channel count, is given
       the default layout for that count, so that the comparison and the resampler have named
       channels to work with. */
    AVChannelLayout input = {0};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        av_channel_layout_copy(&input, &frame->ch_layout);
    else
        av_channel_layout_default(&input, frame->ch_layout.nb_channels);
    /* The usual path: the format, rate and layout are those of the last frame, so the earlier
       decision stands, whether that was a resampler or none. */
    if (self->resampler_ready && frame->format == self->resampler_format &&
        frame->sample_rate == self->resampler_rate && !av_channel_layout_compare(&input, &self->resampler_input)) {
        av_channel_layout_uninit(&input);
        return TRUE;
    }

    /* The format changed in mid-stream or this is the first frame. The old resampler is dropped
       together with any samples it still kept. */
    swr_free(&self->resampler);
    av_channel_layout_uninit(&self->resampler_input);
    /* The layout passes to self here, so `input` must not be released on the paths below. */
    self->resampler_input = input;
    self->resampler_format = frame->format;
    self->resampler_rate = frame->sample_rate;
    self->resampler_ready = TRUE;
    const gint rate = (gint)self->base.output.sample_rate;
    if (frame->format == AV_SAMPLE_FMT_FLTP && frame->sample_rate == rate &&
        !av_channel_layout_compare(&input, &self->output_layout))
        return TRUE; /* the frame's planes are used as they come */
    if (swr_alloc_set_opts2(&self->resampler, &self->output_layout, AV_SAMPLE_FMT_FLTP, rate, &input, frame->format,
                            frame->sample_rate, 0, NULL) < 0 ||
        swr_init(self->resampler) < 0) {
        swr_free(&self->resampler);
        /* Forgets the decision, so that the next frame does not take the NULL resampler for "no
           conversion needed". */
        self->resampler_ready = FALSE;
        return FALSE;
    }
    return TRUE;
}

/* The frame's samples as planes of the output layout; the number of frames, or -1. */
static gint convert(AudioDecodingConverter* self, const AVFrame* frame, const float* const** planes)
{
    /* The planes returned belong either to the frame or to self->converted. They last only until
       the frame is released or the next call, so whatever must outlive that is copied by hold(). */
    if (!prepare_resampler(self, frame))
        return -1;
    if (!self->resampler) {
        *planes = (const float* const*)frame->extended_data;
        return frame->nb_samples;
    }
    /* An upper bound that counts samples the resampler still keeps from earlier frames, so the
       output of swr_convert fits and does not pile up inside. */
    const gint wanted = swr_get_out_samples(self->resampler, frame->nb_samples);
    if (wanted > self->converted_capacity) {
        /* The samples of all channels are one block that starts at converted[0], and converted is
           the array of plane pointers. The block must be freed first, while the array can still be
           read. */
        if (self->converted)
            av_freep(&self->converted[0]);
        av_freep(&self->converted);
        if (av_samples_alloc_array_and_samples(&self->converted, NULL, self->output_layout.nb_channels, wanted,
                                               AV_SAMPLE_FMT_FLTP, 0) < 0) {
            /* The old buffer is gone, so a capacity of 0 makes the next call allocate again. */
            self->converted_capacity = 0;
            return -1;
        }
        self->converted_capacity = wanted;
    }
    /* May be negative on an error; emit() treats that like the -1 above. */
    const gint frames = swr_convert(self->resampler, self->converted, self->converted_capacity,
                                    (const guint8**)frame->extended_data, frame->nb_samples);
    *planes = (const float* const*)self->converted;
    return frames;
}

static void interleave(AudioDecodingConverter* self, const float* const* planes, gsize first, gsize frames,
                       float* destination)
{
    /* `first` and `frames` count frames within each plane, while `destination` takes frames *
       channels floats. */
    const guint32 channels = self->base.output.channels_per_frame;
    if (channels == 1) {
        memcpy(destination, planes[0] + first, frames * sizeof(float));
        return;
    }
    /* Gives the same result as the general loop below, in one pass over both planes. */
    if (channels == 2) {
        const float* left = planes[self->plane_of[0]] + first;
        const float* right = planes[self->plane_of[1]] + first;
        for (gsize i = 0; i < frames; ++i) {
            destination[2 * i] = left[i];
            destination[2 * i + 1] = right[i];
        }
        return;
    }
    for (guint32 c = 0; c < channels; ++c) {
        const float* source = planes[self->plane_of[c]] + first;
        /* Writes one channel at a time: with 6 channels, channel 1 fills floats 1, 7, 13 and so
           on. */
        float* out = destination + c;
        for (gsize i = 0; i < frames; ++i, out += channels)
            *out = source[i];
    }
}

static void hold(AudioDecodingConverter* self, const float* const* planes, gsize first, gsize frames)
{
    const gsize channels = self->base.output.channels_per_frame;
    /* Replaces what was held instead of adding to it. That loses nothing: decoding_fill decodes
       only while the output has room, and room is left only after take_held has emptied the
       buffer. */
    if (frames > self->held_capacity) {
        self->held = g_realloc_n(self->held, frames * channels, sizeof(float));
        self->held_capacity = frames;
    }
    interleave(self, planes, first, frames, self->held);
    self->held_frames = frames;
    self->held_offset = 0;
}

/* Writes held frames to the output; the frames written. */
static gsize take_held(AudioDecodingConverter* self, float* destination, gsize room)
{
    const gsize channels = self->base.output.channels_per_frame;
    const gsize frames = MIN(room, self->held_frames);
    memcpy(destination, self->held + self->held_offset * channels, frames * channels * sizeof(float));
    /* The read position moves on and the rest stays in place, so one large decoded frame can feed
       several small fills without being shifted. */
    self->held_offset += frames;
    self->held_frames -= frames;
    return frames;
}

/* Writes a decoded frame's samples (the leading frames still to drop left out) to the output,
 * holding back what does not fit; the frames written, or -1. */
static gssize emit(AudioDecodingConverter* self, const AVFrame* frame, float* destination, gsize room)
{
    const float* const* planes = NULL;
    const gint converted = convert(self, frame, &planes);
    if (converted < 0)
        return -1;
    /* With 2112 frames to drop and decoded frames of 1024, the first two are dropped whole,
       leaving 1088 and then 64. The third gives 1024 - 64 = 960 frames from index 64 on. */
    gsize first = MIN((gsize)converted, self->frames_to_drop);
    self->frames_to_drop -= (guint32)first;
    const gsize frames = (gsize)converted - first;
    /* With 960 frames and room for 512, 512 are written and the other 448, from index 64 + 512 =
       576, are held. Frames are held only when the room is used up, which also ends the loop in
       decoding_fill. */
    const gsize written = MIN(frames, room);
    interleave(self, planes, first, written, destination);
    if (written < frames)
        hold(self, planes, first + written, frames - written);
    return (gssize)written;
}

/* --- The converter's calls */

static PlatformStatus decoding_fill(AudioConverterRef converter, AudioConverterInputFunc input, gpointer user_data,
                                    guint32* packets, AudioBufferList* output,
                                    AudioStreamPacketDescription* descriptions)
{
    (void)descriptions;
    AudioDecodingConverter* self = (AudioDecodingConverter*)converter;
    const gsize bytes_per_frame = self->base.output.bytes_per_frame;
    /* The smaller of the two limits counts: 1024 frames asked for with a 4096-byte stereo buffer,
       at 8 bytes a frame, gives 512. */
    const gsize capacity = MIN((gsize)*packets, output->buffers[0].data_byte_size / bytes_per_frame);
    float* destination = output->buffers[0].data;
    PlatformStatus status = self->context ? PLATFORM_OK : open_codec(self);
    gsize written = 0;
    /* Local to one fill. If the output fills up while the codec is being drained, the next fill
       goes on receiving: the codec then gives its remaining frames or end of file, not EAGAIN, so
       no input is asked for in between. */
    gboolean draining = FALSE;

    /* Held frames are older than anything still in the codec, so they must go out first. */
    if (status == PLATFORM_OK)
        written = take_held(self, destination, capacity);
    while (status == PLATFORM_OK && written < capacity) {
        /* Output is asked for before input, since one packet may give several frames and the codec
           may still hold some from the last fill. A packet is fetched only on EAGAIN, when the
           codec is ready to take one. */
        const int received = avcodec_receive_frame(self->context, self->frame);
        if (received == 0) {
            /* `destination` points to floats, so the frame count is multiplied by the channels. */
            const gssize emitted = emit(self, self->frame, destination + written * self->base.output.channels_per_frame,
                                        capacity - written);
            /* Only after emit(), because without a resampler the planes it reads are the frame's
               own. */
            av_frame_unref(self->frame);
            if (emitted < 0)
                status = AUDIO_CONVERTER_ERROR_INVALID_DATA;
            else
                written += (gsize)emitted;
            continue;
        }
        if (received == AVERROR_EOF) {
            /* Drained at the end of the input: ready for a new run of data. */
            avcodec_flush_buffers(self->context);
            /* Set after the flush, which lets the codec take packets again. If the callback still
               has nothing at the next fill, the loop ends without a second drain. */
            self->drained = TRUE;
            break;
        }
        if (received != AVERROR(EAGAIN)) {
            status = AUDIO_CONVERTER_ERROR_INVALID_DATA;
            break;
        }
        if (draining)
            break;

        /* One packet per call, so that no offered packet is left over when the output fills up;
           there is no place to keep one. */
        guint32 offered = 1;
        AudioBufferList data = {1, {{self->base.input.channels_per_frame, 0, NULL}}};
        AudioStreamPacketDescription* description = NULL;
        /* A non-zero status ends the fill and is returned as it came, but the frames written
           before it are still reported below. */
        status = input(converter, &offered, &data, &description, user_data);
        if (status != PLATFORM_OK)
            break;
        /* No packet and no data both mean the end of the input. A NULL packet then makes the codec
           give up the frames it keeps back, and the loop goes round to collect them. */
        if (offered == 0 || !data.buffers[0].data) {
            /* A codec drained twice would give its last frame again. */
            if (self->drained)
                break;
            draining = TRUE;
            avcodec_send_packet(self->context, NULL);
            continue;
        }
        /* Without a usable description the whole buffer is sent as one packet. A description is
           followed only if it lies inside the buffer: offset 100 with size 200 fits 300 bytes but
           not 299, and then the whole buffer is sent. */
        self->packet->data = data.buffers[0].data;
        self->packet->size = (int)data.buffers[0].data_byte_size;
        if (description && description->start_offset >= 0 &&
            (guint64)description->start_offset + description->data_byte_size <= data.buffers[0].data_byte_size) {
            self->packet->data += description->start_offset;
            self->packet->size = (int)description->data_byte_size;
        }
        if (avcodec_send_packet(self->context, self->packet) < 0)
            status = AUDIO_CONVERTER_ERROR_INVALID_DATA;
        /* From here on the codec may hold frames, so the next end of input has to drain it. */
        self->drained = FALSE;
        /* The data is the callback's memory. The packet has no reference to it, so
           avcodec_send_packet makes its own copy, and the pointer is cleared to keep none past
           this round. */
        self->packet->data = NULL;
        self->packet->size = 0;
    }

    *packets = (guint32)written;
    /* Set on errors too, so the caller can use the frames written before the failure. */
    output->buffers[0].data_byte_size = (guint32)(written * bytes_per_frame);
    return status;
}

static PlatformStatus decoding_set_property(AudioConverterRef converter, guint32 property, guint32 size,
                                            gconstpointer data)
{
    AudioDecodingConverter* self = (AudioDecodingConverter*)converter;
    switch (property) {
    case AUDIO_CONVERTER_PRIME_INFO:
        if (size != sizeof(AudioConverterPrimeInfo))
            return AUDIO_CONVERTER_ERROR_BAD_PROPERTY_SIZE;
        memcpy(&self->prime, data, sizeof(self->prime));
        /* Starts the count over, so the full number of leading frames is dropped from what is
           decoded next, even in the middle of a stream. */
        self->frames_to_drop = self->prime.leading_frames;
        return PLATFORM_OK;
    case AUDIO_CONVERTER_DECOMPRESSION_MAGIC_COOKIE: {
        /* The codec is closed even when the cookie is refused. The next fill then opens one with
           no extradata. */
        const PlatformStatus status = set_cookie(self, data, size);
        /* A new configuration takes a fresh codec. */
        close_codec(self);
        return status;
    }
    default:
        return AUDIO_CONVERTER_ERROR_UNKNOWN_PROPERTY;
    }
}

static PlatformStatus decoding_get_property_info(AudioConverterRef converter, guint32 property, guint32* size,
                                                 gboolean* writable)
{
    AudioDecodingConverter* self = (AudioDecodingConverter*)converter;
    guint32 value_size = 0;
    switch (property) {
    case AUDIO_CONVERTER_PRIME_INFO:
        value_size = sizeof(AudioConverterPrimeInfo);
        break;
    case AUDIO_CONVERTER_DECOMPRESSION_MAGIC_COOKIE:
        /* This is the size of the configuration taken out of the cookie, which can differ from the
           size that was set: a 48-byte ALAC cookie reports 36. It is 0 while there is none. */
        value_size = self->extradata ? (guint32)g_bytes_get_size(self->extradata) : 0;
        break;
    default:
        return AUDIO_CONVERTER_ERROR_UNKNOWN_PROPERTY;
    }
    if (size)
        *size = value_size;
    if (writable)
        *writable = TRUE;
    return PLATFORM_OK;
}

static PlatformStatus decoding_get_property(AudioConverterRef converter, guint32 property, guint32* size,
                                            gpointer data)
{
    AudioDecodingConverter* self = (AudioDecodingConverter*)converter;
    if (property == AUDIO_CONVERTER_PRIME_INFO)
        return audio_converter_copy_value(&self->prime, sizeof(self->prime), size, data);
    /* The cookie reads back as the configuration the codec takes. */
    if (property == AUDIO_CONVERTER_DECOMPRESSION_MAGIC_COOKIE) {
        gsize length = 0;
        const guint8* bytes = self->extradata ? g_bytes_get_data(self->extradata, &length) : NULL;
        return audio_converter_copy_value(bytes, (guint32)length, size, data);
    }
    return AUDIO_CONVERTER_ERROR_UNKNOWN_PROPERTY;
}

static void decoding_reset(AudioConverterRef converter)
{
    AudioDecodingConverter* self = (AudioDecodingConverter*)converter;
    /* Before the first fill there is no codec to flush. The flush keeps the codec open with its
       configuration, so a seek does not need the cookie again. */
    if (self->context)
        avcodec_flush_buffers(self->context);
    if (self->resampler)
        swr_init(self->resampler); /* drops the samples it keeps for its filter */
    /* Held frames come from before the seek and would otherwise be the first thing the next fill
       writes. */
    self->held_frames = 0;
    self->held_offset = 0;
    self->frames_to_drop = self->prime.leading_frames;
    /* The flushed codec has nothing to give, so an end of input right after a reset must not drain
       it. */
    self->drained = TRUE;
}

static void decoding_free(AudioConverterRef converter)
{
    AudioDecodingConverter* self = (AudioDecodingConverter*)converter;
    /* Every member may still be NULL or zero here, because the constructor calls this for a
       converter it could not finish. */
    close_codec(self);
    av_channel_layout_uninit(&self->resampler_input);
    av_channel_layout_uninit(&self->output_layout);
    if (self->converted)
        av_freep(&self->converted[0]);
    av_freep(&self->converted);
    av_packet_free(&self->packet);
    av_frame_free(&self->frame);
    if (self->extradata)
        g_bytes_unref(self->extradata);
    g_free(self->held);
    g_free(self);
}

static const AudioConverterKind decoding_kind = {
    decoding_set_property, decoding_get_property_info, decoding_get_property,
    decoding_fill,         decoding_reset,             decoding_free,
};

PlatformStatus audio_decoding_converter_new(const AudioStreamBasicDescription* input,
                                            const AudioStreamBasicDescription* output, guint32 codec_format,
                                            AudioConverterRef* converter)
{
    libav_support_init();
    const enum AVCodecID codec_id = libav_codec_for_type(codec_format);
    /* Checks all that later code divides by or sizes arrays with: a float output has a
       bytes_per_frame above 0 and at most 6 channels. An output rate of 0 is let through and
       replaced below. */
    if (codec_id == AV_CODEC_ID_NONE || !audio_converter_is_float_pcm(output) || input->sample_rate <= 0 ||
        input->channels_per_frame == 0)
        return AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED;

    /* Zeroed memory is part of the design: NULL pointers and zero counts mean no codec, no
       resampler, no cookie and nothing held. */
    AudioDecodingConverter* self = g_new0(AudioDecodingConverter, 1);
    self->base.kind = &decoding_kind;
    self->base.input = *input;
    self->base.output = *output;
    /* No requested rate means keeping the input's. The base's copy is changed, so the current
       output description reads back the rate really used. */
    if (self->base.output.sample_rate <= 0)
        self->base.output.sample_rate = input->sample_rate;
    self->codec_format = codec_format;
    self->codec_id = codec_id;
    /* A new codec has been sent nothing, so input that is empty from the start ends the first fill
       without a drain. */
    self->drained = TRUE;
    self->packet = av_packet_alloc();
    self->frame = av_frame_alloc();
    /* choose_output_layout reads the base's input and output, so it must come after they are
       filled in. */
    if (!self->packet || !self->frame || !choose_output_layout(self)) {
        decoding_free(&self->base);
        return AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED;
    }
    *converter = &self->base;
    return PLATFORM_OK;
}
