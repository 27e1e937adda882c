/* The encoding converter: libavcodec's AAC encoder (AAC-LC) fed with one frame of 1024 samples
 * from the input callback at a time, de-interleaved from AAC's channel order (centre first, then
 * the front pair, the surround pair or back centre, LFE last) into the encoder's planes. Packets
 * come out one encoder delay after their input. Its cookie is an ES descriptor around the
 * AudioSpecificConfig. */
#include "AudioConverterPrivate.h"

#include "LibavSupport.h"
#include "Mpeg4Esds.h"

#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>

#include <string.h>

#define MAX_CHANNELS 6
/* The callback is asked for this many frames, the output format announces it, and open_codec
   refuses an encoder whose frame_size differs, so the three agree. */
#define FRAMES_PER_PACKET 1024
/* An AAC frame carries at most 6144 bits per channel. */
#define MAX_BITS_PER_CHANNEL_FRAME 6144
/* 6144 / 8 = 768 bytes, so a stereo packet is reported as at most 1536 bytes and a six-channel one
   as at most 4608. */
#define MAX_PACKET_BYTES_PER_CHANNEL (MAX_BITS_PER_CHANNEL_FRAME / 8)
#define DEFAULT_BIT_RATE_PER_CHANNEL 64000
#define BIT_RATE_CONTROL_CONSTANT 0u
#define MAXIMUM_QUALITY 127u

#define OBJECT_TYPE_AUDIO_14496_3 0x40
#define STREAM_TYPE_AUDIO 0x15
#define COOKIE_BUFFER_SIZE 0x001800

/* Bit rates an encoder offers, per channel; those above 6144 bits per channel and frame at the
 * stream's rate are left out. */
static const guint32 bit_rates_per_channel[] = {8000,  12000, 16000,  20000,  24000,  28000,  32000,  40000,
                                                48000, 56000, 64000,  72000,  80000,  96000,  112000, 128000,
                                                144000, 160000, 192000, 224000, 256000, 288000};

static const int aac_sample_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

/* AAC's channel order by channel count, as libavcodec's channels. */
static const enum AVChannel aac_order[MAX_CHANNELS][MAX_CHANNELS] = {
    {AV_CHAN_FRONT_CENTER},
    {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_CENTER},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_LEFT, AV_CHAN_BACK_RIGHT},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_LEFT, AV_CHAN_BACK_RIGHT,
     AV_CHAN_LOW_FREQUENCY},
};

/* State of one encoder. The settings and the channel map last for the converter's life, while the
   context and the four fields that follow it belong to the stream being encoded. A NULL context
   means that no stream is open. */
typedef struct
{
    /* Must stay the first member: the methods cast between AudioConverterRef and this struct. */
    struct _AudioConverter base;
    /* Kept, like the control mode, so that a caller reads back what it set; open_codec takes only
       bit_rate. */
    guint32 quality;
    guint32 bit_rate_control_mode;
    /* Total for all channels in bits per second, not per channel. It outlives a reset, so a
       reopened encoder starts with the last rate set. */
    guint32 bit_rate;

    AVChannelLayout layout;        /* native order */
    /* For six channels this is {2, 0, 1, 4, 5, 3}: the centre comes first in the input but is
       plane 2 in native order, and the LFE comes last but is plane 3. */
    gint plane_of[MAX_CHANNELS];   /* input channel -> encoder plane */
    AVCodecContext* context;       /* NULL until first needed */
    AVFrame* frame;
    AVPacket* packet;
    /* Counted in samples, as the time base is 1 / sample_rate: 0, 1024, 2048 and so on for full
       frames. */
    gint64 next_pts;
    gboolean packet_waiting;       /* `packet` holds one that did not fit */
    /* Set once the callback has no more samples. From then on the callback isn't asked again until
       a reset leads to a new context. */
    gboolean draining;
} AudioEncodingConverter;

/* Exact comparison is enough, because these whole numbers are represented exactly in a double. A
   rate such as 44100.5 is refused rather than rounded. */
static gboolean is_aac_rate(double rate)
{
    for (gsize i = 0; i < G_N_ELEMENTS(aac_sample_rates); ++i) {
        if (rate == aac_sample_rates[i])
            return TRUE;
    }
    return FALSE;
}

static guint32 channels_of(const AudioEncodingConverter* self)
{
    return self->base.input.channels_per_frame;
}

/* The total bit rate at which each frame would be full: 6144 bits per channel, sample_rate / 1024
   times a second. Stereo at 44100 Hz gives 6144 * 2 * 44100 / 1024 = 529200. The double sample
   rate makes the division a floating-point one, and only the result is truncated. */
static guint32 highest_bit_rate(const AudioEncodingConverter* self)
{
    return (guint32)(MAX_BITS_PER_CHANNEL_FRAME * channels_of(self) * self->base.input.sample_rate /
                     FRAMES_PER_PACKET);
}

/* The applicable rates, lowest first, in `ranges` (room for all); their number. */
static guint applicable_bit_rates(const AudioEncodingConverter* self, AudioValueRange* ranges)
{
    guint count = 0;
    for (gsize i = 0; i < G_N_ELEMENTS(bit_rates_per_channel); ++i) {
        const guint32 rate = bit_rates_per_channel[i] * channels_of(self);
        /* The table ascends, so the first rate over the limit ends the list. Mono at 8000 Hz has a
           limit of 48000 and gets nine rates, 8000 to 48000; a rate equal to the limit is kept. */
        if (rate > highest_bit_rate(self))
            break;
        /* Each entry is one discrete rate, written as a range whose two ends are equal. */
        ranges[count].minimum = rate;
        ranges[count].maximum = rate;
        ++count;
    }
    return count;
}

/* Creates the context from the current settings and starts a new stream. self->context is set only
   after everything has succeeded, so after a failure it is still NULL and the next ensure_open
   tries again. */
static PlatformStatus open_codec(AudioEncodingConverter* self)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return PLATFORM_ERROR_ALLOCATION;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = (int)self->base.input.sample_rate;
    /* Makes one pts unit equal one sample, which is how send_samples counts. */
    context->time_base = (AVRational){1, context->sample_rate};
    av_channel_layout_copy(&context->ch_layout, &self->layout);
    context->bit_rate = self->bit_rate;
    context->profile = FF_PROFILE_AAC_LOW;
    /* Has the encoder put its AudioSpecificConfig into extradata, which magic_cookie wraps;
       without the flag the cookie would lack it. */
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    /* The frame size is known only once the codec is open. Another size would contradict both the
       1024 frames pull_input asks for and the frames_per_packet given to the caller. */
    if (avcodec_open2(context, codec, NULL) < 0 || context->frame_size != FRAMES_PER_PACKET) {
        avcodec_free_context(&context);
        return AUDIO_CONVERTER_ERROR_CODEC_OPEN;
    }
    self->context = context;
    /* The stream state is cleared here, not only in encoding_reset: a converter that had drained
       can take input again once its new context is open. */
    self->next_pts = 0;
    self->packet_waiting = FALSE;
    self->draining = FALSE;
    return PLATFORM_OK;
}

static PlatformStatus ensure_open(AudioEncodingConverter* self)
{
    return self->context ? PLATFORM_OK : open_codec(self);
}

/* Opens the encoder if needed, since extradata exists only after that; a cookie can therefore be
   read before the first fill. The caller owns the returned GBytes and must unref it. */
static PlatformStatus magic_cookie(AudioEncodingConverter* self, GBytes** cookie)
{
    const PlatformStatus status = ensure_open(self);
    if (status != PLATFORM_OK)
        return status;
    /* Taken from the context rather than from self->bit_rate, as libavcodec may adjust the rate
       when it opens. It is passed twice, for the maximum and the average rate of an MPEG-4 decoder
       configuration. */
    const guint32 bit_rate = (guint32)self->context->bit_rate;
    const Mpeg4DecoderConfig config = {OBJECT_TYPE_AUDIO_14496_3, STREAM_TYPE_AUDIO, COOKIE_BUFFER_SIZE, bit_rate,
                                       bit_rate, FALSE};
    *cookie = mpeg4_es_descriptor_build(&config, self->context->extradata, (gsize)self->context->extradata_size);
    return PLATFORM_OK;
}

/* --- Filling */

/* Copies `frames` interleaved frames into a new encoder frame and sends it. */
static PlatformStatus send_samples(AudioEncodingConverter* self, const float* samples, guint32 frames)
{
    AVFrame* frame = self->frame;
    /* Drops the previous buffers, which the encoder may still reference, and resets the frame's
       fields. That is why format, rate, count and layout are set again each time before
       av_frame_get_buffer, which sizes the planes from them. */
    av_frame_unref(frame);
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = self->context->sample_rate;
    frame->nb_samples = (int)frames;
    if (av_channel_layout_copy(&frame->ch_layout, &self->layout) < 0 || av_frame_get_buffer(frame, 0) < 0)
        return PLATFORM_ERROR_ALLOCATION;
    const guint32 channels = channels_of(self);
    for (guint32 c = 0; c < channels; ++c) {
        float* plane = (float*)frame->extended_data[self->plane_of[c]];
        /* Channel c starts at sample c and recurs every `channels` samples: in stereo, channel 1
           reads samples 1, 3, 5 and so on. */
        const float* in = samples + c;
        for (guint32 i = 0; i < frames; ++i, in += channels)
            plane[i] = *in;
    }
    frame->pts = self->next_pts;
    self->next_pts += frames;
    return avcodec_send_frame(self->context, frame) < 0 ? AUDIO_CONVERTER_ERROR_INVALID_DATA : PLATFORM_OK;
}

/* Asks the callback for one frame of samples and sends it; at the end of the input the encoder
 * drains. */
static PlatformStatus pull_input(AudioEncodingConverter* self, AudioConverterInputFunc input, gpointer user_data)
{
    guint32 frames = FRAMES_PER_PACKET;
    /* One interleaved buffer, empty until the callback points it at its own samples. A callback
       that leaves it untouched thus signals the end of the input. */
    AudioBufferList data = {1, {{channels_of(self), 0, NULL}}};
    const PlatformStatus status = input(&self->base, &frames, &data, NULL, user_data);
    if (status != PLATFORM_OK)
        return status;
    /* The callback's frame count is trusted only as far as its byte count covers it: 1024 stereo
       float frames claimed with 4096 bytes give 4096 / 8 = 512. The next line caps it at one
       encoder frame. libavcodec takes a shorter frame only as the last one, so the callback must
       deliver full frames until its input ends. */
    frames = MIN(frames, data.buffers[0].data_byte_size / self->base.input.bytes_per_frame);
    frames = MIN(frames, FRAMES_PER_PACKET);
    if (frames == 0 || !data.buffers[0].data) {
        self->draining = TRUE;
        /* A NULL frame tells libavcodec that the input is over; encoding_fill then receives the
           packets still held back by the encoder delay. */
        avcodec_send_frame(self->context, NULL);
        return PLATFORM_OK;
    }
    return send_samples(self, data.buffers[0].data, frames);
}

/* Takes packets from the encoder until `wanted` are written, the buffer is full, the stream ends
   or something fails. Input is pulled only when the encoder has no packet ready. On return,
   *packets and the buffer's byte size hold what was written, even with an error status, so packets
   finished before the error still count. */
static PlatformStatus encoding_fill(AudioConverterRef converter, AudioConverterInputFunc input, gpointer user_data,
                                    guint32* packets, AudioBufferList* output,
                                    AudioStreamPacketDescription* descriptions)
{
    AudioEncodingConverter* self = (AudioEncodingConverter*)converter;
    const guint32 wanted = *packets;
    const gsize room = output->buffers[0].data_byte_size;
    guint8* destination = output->buffers[0].data;
    gsize used = 0;
    guint32 written = 0;
    PlatformStatus status = ensure_open(self);

    while (status == PLATFORM_OK && written < wanted) {
        if (!self->packet_waiting) {
            const int received = avcodec_receive_packet(self->context, self->packet);
            /* The encoder needs more samples before it can give a packet. One frame is sent and
               the loop tries again; because of the delay, this can happen several times before the
               first packet. */
            if (received == AVERROR(EAGAIN) && !self->draining) {
                status = pull_input(self, input, user_data);
                continue;
            }
            /* The end of the stream isn't an error: the caller sees fewer packets than it asked
               for, and zero on later calls. */
            if (received == AVERROR_EOF || received == AVERROR(EAGAIN))
                break;
            if (received < 0) {
                status = AUDIO_CONVERTER_ERROR_INVALID_DATA;
                break;
            }
            self->packet_waiting = TRUE;
        }
        const gsize size = (gsize)self->packet->size;
        /* The packet stays in self->packet for the next call, as the encoder won't give it again.
           With room for 1000 bytes and packets of 400 each, two are written and the third waits.
           Only when not even the first fits is it an error, and a retry with a larger buffer then
           gets that same packet. */
        if (used + size > room) {
            if (written == 0)
                status = AUDIO_CONVERTER_ERROR_OUTPUT_TOO_SMALL;
            break;
        }
        memcpy(destination + used, self->packet->data, size);
        if (descriptions) {
            descriptions[written].start_offset = (gint64)used;
            /* Zero because the packets don't vary in frames: each stands for the format's constant
               1024. */
            descriptions[written].variable_frames_in_packet = 0;
            descriptions[written].data_byte_size = (guint32)size;
        }
        used += size;
        ++written;
        av_packet_unref(self->packet);
        self->packet_waiting = FALSE;
    }

    *packets = written;
    output->buffers[0].data_byte_size = (guint32)used;
    return status;
}

/* --- Properties */

static PlatformStatus read_u32(guint32 size, gconstpointer data, guint32* value)
{
    /* The size must match exactly; otherwise the stored setting is left as it was. */
    if (size != sizeof(guint32))
        return AUDIO_CONVERTER_ERROR_BAD_PROPERTY_SIZE;
    memcpy(value, data, sizeof(guint32));
    return PLATFORM_OK;
}

static PlatformStatus encoding_set_property(AudioConverterRef converter, guint32 property, guint32 size,
                                            gconstpointer data)
{
    AudioEncodingConverter* self = (AudioEncodingConverter*)converter;
    switch (property) {
    case AUDIO_CONVERTER_CODEC_QUALITY:
        /* libavcodec's encoder has one quality: its best search. */
        return read_u32(size, data, &self->quality);
    case AUDIO_CODEC_BIT_RATE_CONTROL_MODE:
        return read_u32(size, data, &self->bit_rate_control_mode);
    case AUDIO_CONVERTER_ENCODE_BIT_RATE: {
        guint32 bit_rate = 0;
        const PlatformStatus status = read_u32(size, data, &bit_rate);
        if (status != PLATFORM_OK)
            return status;
        self->bit_rate = bit_rate;
        /* The encoder takes a new rate at its next frame. */
        if (self->context)
            self->context->bit_rate = bit_rate;
        return PLATFORM_OK;
    }
    default:
        return AUDIO_CONVERTER_ERROR_UNKNOWN_PROPERTY;
    }
}

/* Gives the size of a property's value and whether it can be set; either result pointer may be
   NULL. Asking about the cookie builds one just to measure it, so this call can open the encoder
   and can fail as opening does. */
static PlatformStatus encoding_get_property_info(AudioConverterRef converter, guint32 property, guint32* size,
                                                 gboolean* writable)
{
    AudioEncodingConverter* self = (AudioEncodingConverter*)converter;
    AudioValueRange ranges[G_N_ELEMENTS(bit_rates_per_channel)];
    guint32 value_size = sizeof(guint32);
    gboolean can_write = FALSE;
    switch (property) {
    case AUDIO_CONVERTER_CODEC_QUALITY:
    case AUDIO_CODEC_BIT_RATE_CONTROL_MODE:
    case AUDIO_CONVERTER_ENCODE_BIT_RATE:
        can_write = TRUE;
        break;
    case AUDIO_CONVERTER_MAXIMUM_OUTPUT_PACKET_SIZE:
        break;
    case AUDIO_CONVERTER_APPLICABLE_ENCODE_BIT_RATES:
        /* The list is built only for its length, which depends on the format: stereo at 44100 Hz
           has 21 of the 22 rates, as 576000 is over the limit of 529200. */
        value_size = applicable_bit_rates(self, ranges) * sizeof(AudioValueRange);
        break;
    case AUDIO_CONVERTER_COMPRESSION_MAGIC_COOKIE: {
        GBytes* cookie = NULL;
        const PlatformStatus status = magic_cookie(self, &cookie);
        if (status != PLATFORM_OK)
            return status;
        value_size = (guint32)g_bytes_get_size(cookie);
        g_bytes_unref(cookie);
        break;
    }
    default:
        return AUDIO_CONVERTER_ERROR_UNKNOWN_PROPERTY;
    }
    if (size)
        *size = value_size;
    if (writable)
        *writable = can_write;
    return PLATFORM_OK;
}

static PlatformStatus encoding_get_property(AudioConverterRef converter, guint32 property, guint32* size,
                                            gpointer data)
{
    AudioEncodingConverter* self = (AudioEncodingConverter*)converter;
    switch (property) {
    case AUDIO_CONVERTER_CODEC_QUALITY:
        return audio_converter_copy_value(&self->quality, sizeof(guint32), size, data);
    case AUDIO_CODEC_BIT_RATE_CONTROL_MODE:
        return audio_converter_copy_value(&self->bit_rate_control_mode, sizeof(guint32), size, data);
    case AUDIO_CONVERTER_ENCODE_BIT_RATE:
        return audio_converter_copy_value(&self->bit_rate, sizeof(guint32), size, data);
    case AUDIO_CONVERTER_MAXIMUM_OUTPUT_PACKET_SIZE: {
        const guint32 maximum = MAX_PACKET_BYTES_PER_CHANNEL * channels_of(self);
        return audio_converter_copy_value(&maximum, sizeof(maximum), size, data);
    }
    case AUDIO_CONVERTER_APPLICABLE_ENCODE_BIT_RATES: {
        AudioValueRange ranges[G_N_ELEMENTS(bit_rates_per_channel)];
        const guint count = applicable_bit_rates(self, ranges);
        return audio_converter_copy_value(ranges, count * sizeof(AudioValueRange), size, data);
    }
    case AUDIO_CONVERTER_COMPRESSION_MAGIC_COOKIE: {
        GBytes* cookie = NULL;
        const PlatformStatus status = magic_cookie(self, &cookie);
        if (status != PLATFORM_OK)
            return status;
        gsize length = 0;
        const guint8* bytes = g_bytes_get_data(cookie, &length);
        const PlatformStatus copied = audio_converter_copy_value(bytes, (guint32)length, size, data);
        /* Released only after the copy, because `bytes` points into the cookie. */
        g_bytes_unref(cookie);
        return copied;
    }
    default:
        return AUDIO_CONVERTER_ERROR_UNKNOWN_PROPERTY;
    }
}

static void encoding_reset(AudioConverterRef converter)
{
    AudioEncodingConverter* self = (AudioEncodingConverter*)converter;
    /* libavcodec's encoders cannot be flushed: the next fill opens a fresh one. */
    avcodec_free_context(&self->context);
    /* A packet still waiting belongs to the old stream and must not appear at the start of the new
       one. */
    av_packet_unref(self->packet);
    self->packet_waiting = FALSE;
}

/* Also used by the constructor when it fails halfway, so it has to cope with a frame, packet or
   context that is still NULL; the libav free functions accept that. */
static void encoding_free(AudioConverterRef converter)
{
    AudioEncodingConverter* self = (AudioEncodingConverter*)converter;
    avcodec_free_context(&self->context);
    av_channel_layout_uninit(&self->layout);
    av_frame_free(&self->frame);
    av_packet_free(&self->packet);
    g_free(self);
}

/* The entries are positional and must follow the member order of AudioConverterKind. */
static const AudioConverterKind encoding_kind = {
    encoding_set_property, encoding_get_property_info, encoding_get_property,
    encoding_fill,         encoding_reset,             encoding_free,
};

/* Builds the native-order layout from the set of channels in AAC's order, then looks up where each
   input channel landed. The index lookup must come after the layout exists, since a plane's number
   depends on which other channels are present: the back centre is plane 3 of four. */
static gboolean choose_layout(AudioEncodingConverter* self)
{
    const guint32 channels = channels_of(self);
    guint64 mask = 0;
    for (guint32 c = 0; c < channels; ++c)
        mask |= (guint64)1 << aac_order[channels - 1][c];
    if (av_channel_layout_from_mask(&self->layout, mask) < 0)
        return FALSE;
    for (guint32 c = 0; c < channels; ++c)
        self->plane_of[c] = av_channel_layout_index_from_channel(&self->layout, aac_order[channels - 1][c]);
    return TRUE;
}

/* Accepts float PCM at an AAC rate and AAC output. A zero output rate or channel count means the
   same as the input; other values must equal the input's, as nothing here resamples or mixes.
   *converter is written only on success. The encoder itself opens later, at the first fill or
   cookie request. */
PlatformStatus audio_encoding_converter_new(const AudioStreamBasicDescription* input,
                                            const AudioStreamBasicDescription* output, AudioConverterRef* converter)
{
    libav_support_init();
    if (!audio_converter_is_float_pcm(input) || output->format_id != AUDIO_FORMAT_AAC ||
        !is_aac_rate(input->sample_rate) || (output->sample_rate != 0 && output->sample_rate != input->sample_rate) ||
        (output->channels_per_frame != 0 && output->channels_per_frame != input->channels_per_frame) ||
        !avcodec_find_encoder(AV_CODEC_ID_AAC))
        return AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED;

    AudioEncodingConverter* self = g_new0(AudioEncodingConverter, 1);
    self->base.kind = &encoding_kind;
    /* Must be set before highest_bit_rate and choose_layout run, as both read the rate or channel
       count from it. */
    self->base.input = *input;
    memset(&self->base.output, 0, sizeof(self->base.output));
    self->base.output.sample_rate = input->sample_rate;
    self->base.output.format_id = AUDIO_FORMAT_AAC;
    self->base.output.frames_per_packet = FRAMES_PER_PACKET;
    self->base.output.channels_per_frame = input->channels_per_frame;
    self->quality = MAXIMUM_QUALITY;
    self->bit_rate_control_mode = BIT_RATE_CONTROL_CONSTANT;
    /* Stereo at 44100 Hz starts at 128000. At low sample rates the frame limit wins: mono at 8000
       Hz starts at 48000 instead of 64000. */
    self->bit_rate = MIN(DEFAULT_BIT_RATE_PER_CHANNEL * input->channels_per_frame, highest_bit_rate(self));
    self->frame = av_frame_alloc();
    self->packet = av_packet_alloc();
    if (!self->frame || !self->packet || !choose_layout(self)) {
        encoding_free(&self->base);
        return AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED;
    }
    *converter = &self->base;
    return PLATFORM_OK;
}
