/* caaac: encodes F32LE interleaved PCM to raw AAC access units (no ADTS) through one
 * AudioConverter, one packet of 1024 samples per call. HE-AAC where the platform offers it and the
 * bit rate is low, AAC-LC otherwise. Channels are brought into AAC's order before encoding. The
 * encoder's tail is not drained at the end of the stream. Debug category "caaac". */
#include "CoreAudioAacEncoder.h"

#include "Server/Transcoding/Plugins/OSX/AudioConverter.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudioencoder.h>
#include <gst/pbutils/codec-utils.h>

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(ca_aac_encoder_debug);
#define GST_CAT_DEFAULT ca_aac_encoder_debug

#define DEFAULT_BITRATE 128000
/* Exclusive: HE-AAC is tried for bit rates below this, so 96000 itself gives AAC-LC. */
#define HE_HIGHEST_BITRATE 96000
#define MAX_CHANNELS 6
#define MAXIMUM_QUALITY 127u
#define BIT_RATE_CONTROL_CONSTANT 0u
/* The room offered to the converter for its cookie; the query in set_output_caps replaces it with
   the true length. */
#define COOKIE_ROOM 8192
/* Differs from PLATFORM_OK so that the converter takes an empty answer as a pause in the input.
   Success with no packets would tell it that the stream has ended. */
#define NOT_ENOUGH_DATA 1
#define PROBE_RATE 48000
#define PROBE_CHANNELS 2

#define TAG_ES_DESCRIPTOR 0x03
#define TAG_DECODER_CONFIG 0x04
#define TAG_DECODER_SPECIFIC_INFO 0x05
/* The fields ahead of the nested descriptor: object type 1, stream type 1, buffer size 3, maximum
   and average bit rate 4 each. */
#define DECODER_CONFIG_FIXED_BYTES 13

#define RATES "{ 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000}"

enum
{
    PROP_0,
    PROP_BITRATE,
    PROP_RECOMMENDED_SAMPLERATE,
    PROP_RECOMMENDED_CHANNELS
};

/* Admits 1 to 6 channels without saying which positions they take; getcaps answers with the
   narrower caps of make_sink_caps. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) F32LE, layout = (string) interleaved, rate = (int) " RATES
                    ", channels = (int) [ 1, 6 ] "));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/mpeg, mpegversion = (int) 4, channels = (int) [ 1, 6 ], rate = "
                                            "(int) " RATES ", stream-format = (string) { raw } "));

/* The positions the encoder expects, by channel count. */
static const GstAudioChannelPosition aac_layouts[MAX_CHANNELS][MAX_CHANNELS] = {
    {GST_AUDIO_CHANNEL_POSITION_MONO},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
     GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
     GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_REAR_CENTER},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
     GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,
     GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
     GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,
     GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT, GST_AUDIO_CHANNEL_POSITION_LFE1},
};

/* State of one encoder element. set_format builds the converter and fills in the fields that
   describe it, handle_frame relies on them for each buffer, and stop or a failed set_format takes
   the converter away again. */
typedef struct
{
    GstAudioEncoder parent;

    /* Together with channels, the format last taken up by set_format, or 0 after stop. A match
       with new caps lets the converter be kept. */
    gint32 rate;
    gint32 channels;
    gint32 bitrate; /* guarded by the object lock */
    /* Owned. NULL while no format is in force, in which case handle_frame answers that nothing was
       negotiated. */
    AudioConverterRef converter;
    AudioStreamBasicDescription input_format;
    /* Read back from the converter in configure, because compressed leaves the number of frames
       per packet at 0 for the codec to settle. */
    AudioStreamBasicDescription output_format;
    guint32 max_output_packet_size;
    /* Owned. The converter still reads this block after the input callback has returned, so it has
       to live until the next callback or close_encoder. */
    gpointer input_copy;
    /* Borrowed from handle_frame and set only while that is inside the converter call; NULL there
       means that the frame has been handed over. */
    GstBuffer* pending_input;
} GstCAAACEncoder;

typedef struct
{
    GstAudioEncoderClass parent_class;
    /* Found out once in class_init and shared by the instances, so a new stream need not probe
       again. */
    gboolean he_supported;
} GstCAAACEncoderClass;

G_DEFINE_TYPE(GstCAAACEncoder, gst_ca_aac_encoder, GST_TYPE_AUDIO_ENCODER)

#define GST_CA_AAC_ENCODER(obj) ((GstCAAACEncoder*)(obj))
#define GST_CA_AAC_ENCODER_GET_CLASS(obj) ((GstCAAACEncoderClass*)G_OBJECT_GET_CLASS(obj))

static void ensure_debug_category(void)
{
    /* Both the registration and class_init come through here; the guard keeps the category from
       being set up twice, even from two threads. */
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        GST_DEBUG_CATEGORY_INIT(ca_aac_encoder_debug, "caaac", 0, "Core Audio AAC encoding");
        g_once_init_leave(&once, 1);
    }
}

/* Describes interleaved 32-bit float samples. In PCM a packet is a single frame, so with 2
   channels both sizes are 8 bytes, and the converter counts its input packets in frames. */
static void float_pcm(AudioStreamBasicDescription* format, gint rate, gint channels)
{
    memset(format, 0, sizeof(*format));
    format->sample_rate = rate;
    format->format_id = AUDIO_FORMAT_LINEAR_PCM;
    format->format_flags = AUDIO_FORMAT_FLAG_IS_FLOAT;
    format->bytes_per_packet = 4 * (guint32)channels;
    format->frames_per_packet = 1;
    format->bytes_per_frame = 4 * (guint32)channels;
    format->channels_per_frame = (guint32)channels;
    format->bits_per_channel = 32;
}

/* Fills in what the caller decides. The fields left at 0 are for the codec, and configure reads
   the finished description back. */
static void compressed(AudioStreamBasicDescription* format, gint rate, guint32 format_id, gint channels)
{
    memset(format, 0, sizeof(*format));
    format->sample_rate = rate;
    format->format_id = format_id;
    format->channels_per_frame = (guint32)channels;
}

/* Whether a converter to HE-AAC can be made at all. */
static gboolean probe_he_aac(void)
{
    AudioStreamBasicDescription input, output;
    float_pcm(&input, PROBE_RATE, PROBE_CHANNELS);
    compressed(&output, PROBE_RATE, AUDIO_FORMAT_AAC_HE, PROBE_CHANNELS);
    AudioConverterRef converter = NULL;
    const PlatformStatus status = audio_converter_new(&input, &output, &converter);
    audio_converter_dispose(converter);
    return status == PLATFORM_OK;
}

static void close_encoder(GstCAAACEncoder* self)
{
    audio_converter_dispose(self->converter);
    /* Cleared so that a later close does not dispose of the same converter again and handle_frame
       refuses buffers until a new one is made. */
    self->converter = NULL;
    /* Freed after the converter, which may still hold a pointer to this block. */
    g_clear_pointer(&self->input_copy, g_free);
}

/* --- Properties */

static gint recommended_samplerate(gint bitrate)
{
    /* -1 stands for no recommendation. A bound belongs to the step above it: 12000 gives 32000,
       18000 gives 44100 and 112000 gives -1. */
    if (bitrate <= 0)
        return -1;
    if (bitrate < 12000)
        return 24000;
    if (bitrate < 18000)
        return 32000;
    if (bitrate < 112000)
        return 44100;
    return -1;
}

static void gst_ca_aac_encoder_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(object);
    switch (prop_id) {
    case PROP_BITRATE:
        /* The application may set this while the streaming thread is in set_format. The new value
           counts when a converter is next built; a running one keeps its rate. */
        GST_OBJECT_LOCK(self);
        self->bitrate = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_ca_aac_encoder_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(object);
    switch (prop_id) {
    case PROP_BITRATE:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->bitrate);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_RECOMMENDED_SAMPLERATE:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, recommended_samplerate(self->bitrate));
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_RECOMMENDED_CHANNELS:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, -1);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* --- Caps */

static guint64 mask_of(const GstAudioChannelPosition* positions, gint channels)
{
    guint64 mask = 0;
    /* FALSE accepts positions that are not in GStreamer's own order, which the center-first rows
       of aac_layouts need. The mask tells which positions are present, not how they are ordered. */
    gst_audio_channel_positions_to_mask(positions, channels, FALSE, &mask);
    return mask;
}

/* The target layout with side positions for the surround pair, or FALSE when it has none. */
static gboolean side_layout(gint channels, GstAudioChannelPosition* positions)
{
    gboolean changed = FALSE;
    /* The row is channels - 1, so channels must be from 1 to 6. Entries of the row past that count
       are filler and are not copied. */
    memcpy(positions, aac_layouts[channels - 1], sizeof(GstAudioChannelPosition) * (gsize)channels);
    for (gint c = 0; c < channels; ++c) {
        /* Found in the rows for 5 and 6 channels. The row for 4 has a rear center instead, which
           stays, so that count has no side variant. */
        if (positions[c] == GST_AUDIO_CHANNEL_POSITION_REAR_LEFT) {
            positions[c] = GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT;
            changed = TRUE;
        } else if (positions[c] == GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT) {
            positions[c] = GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT;
            changed = TRUE;
        }
    }
    return changed;
}

/* Builds one structure per channel count, each with the mask that belongs to it, and a second one
   with side positions where side_layout finds a surround pair. That makes 8: one for each count
   from 1 to 6, and the extra ones for 5 and 6. */
static GstCaps* make_sink_caps(void)
{
    GstCaps* template_caps = gst_static_pad_template_get_caps(&sink_template);
    GstStructure* base = gst_structure_copy(gst_caps_get_structure(template_caps, 0));
    gst_caps_unref(template_caps);
    gst_structure_remove_field(base, "channels");

    GstCaps* caps = gst_caps_new_empty();
    for (gint channels = 1; channels <= MAX_CHANNELS; ++channels) {
        GstStructure* structure = gst_structure_copy(base);
        gst_structure_set(structure, "channels", G_TYPE_INT, channels, NULL);
        /* Mono has no channel mask. */
        if (channels >= 2)
            gst_structure_set(structure, "channel-mask", GST_TYPE_BITMASK,
                              mask_of(aac_layouts[channels - 1], channels), NULL);
        /* The caps take the structure over, so it must not be freed here; base remains ours and is
           freed at the end. */
        gst_caps_append_structure(caps, structure);

        GstAudioChannelPosition sides[MAX_CHANNELS];
        if (side_layout(channels, sides)) {
            structure = gst_structure_copy(base);
            gst_structure_set(structure, "channels", G_TYPE_INT, channels, "channel-mask", GST_TYPE_BITMASK,
                              mask_of(sides, channels), NULL);
            gst_caps_append_structure(caps, structure);
        }
    }
    gst_structure_free(base);
    return caps;
}

static GstCaps* gst_ca_aac_encoder_getcaps(GstAudioEncoder* encoder, GstCaps* filter)
{
    static GstCaps* sink_caps = NULL;
    /* Built by the first caller and kept for the life of the process; the flag tells leak checks
       that this is intended. */
    if (g_once_init_enter(&sink_caps)) {
        GstCaps* made = make_sink_caps();
        GST_MINI_OBJECT_FLAG_SET(made, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
        g_once_init_leave(&sink_caps, made);
    }
    /* Narrows the caps to the rates and channel counts that downstream can take, and then by
       filter. */
    return gst_audio_encoder_proxy_getcaps(encoder, sink_caps, filter);
}

/* --- Format */

/* Raises the bit rate to the first applicable rate or lowers it to the last one. */
static guint32 applicable_bitrate(GstCAAACEncoder* self, guint32 requested)
{
    guint32 size = 0;
    /* Without a list of rates the request goes through unchanged. */
    if (audio_converter_get_property_info(self->converter, AUDIO_CONVERTER_APPLICABLE_ENCODE_BIT_RATES, &size, NULL) !=
            PLATFORM_OK ||
        size < sizeof(AudioValueRange))
        return requested;
    AudioValueRange* ranges = g_malloc(size);
    guint32 result = requested;
    if (audio_converter_get_property(self->converter, AUDIO_CONVERTER_APPLICABLE_ENCODE_BIT_RATES, &size, ranges) ==
            PLATFORM_OK &&
        size >= sizeof(AudioValueRange)) {
        const guint32 count = size / sizeof(AudioValueRange);
        /* The list is taken to run upwards, so its first and last entries are the limits. With a
           first rate of 64000 and a last of 320000, 32000 becomes 64000, 500000 becomes 320000 and
           100000 stays as it is. */
        if (result < ranges[0].minimum)
            result = (guint32)ranges[0].minimum;
        if (result > ranges[count - 1].minimum)
            result = (guint32)ranges[count - 1].minimum;
        if (result != requested)
            GST_WARNING_OBJECT(self, "Correcting bitate from %u to %u", requested, result);
    }
    g_free(ranges);
    return result;
}

/* Skips a descriptor length of up to four bytes at *pos; FALSE past the end. */
static gboolean skip_length(const guint8* data, gsize size, gsize* pos)
{
    for (int i = 0; i < 4; ++i) {
        if (*pos >= size)
            return FALSE;
        /* The high bit says that another length byte follows: 80 80 80 22 takes four bytes, 22
           alone takes one. */
        if (!(data[(*pos)++] & 0x80))
            break;
    }
    return TRUE;
}

/* The AudioSpecificConfig inside the cookie's ES descriptor, or NULL. */
static GstBuffer* audio_specific_config(const guint8* cookie, gsize size)
{
    /* Take 03 16 00 00 00 04 11, then 13 fixed bytes, then 05 02 12 10. The first tag is at 0, its
       length at 1, the id at 2 and 3, the flags at 4 and the next tag at 5. The fixed bytes run
       from 7 to 19, tag 05 is at 20, its length at 21, and the two bytes from 22 on are the
       result. */
    gsize pos = 0;
    if (size < 1)
        return NULL;
    const guint8 tag = cookie[pos++];
    if (!skip_length(cookie, size, &pos))
        return NULL;
    pos += 2; /* ES_ID */
    if (tag == TAG_ES_DESCRIPTOR)
        pos += 1; /* flags */
    /* The fixed steps above can carry pos past the end, so it is compared with size before the
       next read. */
    if (pos >= size || cookie[pos++] != TAG_DECODER_CONFIG || !skip_length(cookie, size, &pos))
        return NULL;
    pos += DECODER_CONFIG_FIXED_BYTES;
    if (pos >= size || cookie[pos++] != TAG_DECODER_SPECIFIC_INFO)
        return NULL;
    gsize length = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= size)
            return NULL;
        const guint8 byte = cookie[pos++];
        /* Seven bits per byte, highest first: 81 02 gives 1 * 128 + 2 = 130. */
        length = (length << 7) | (byte & 0x7F);
        if (!(byte & 0x80))
            break;
    }
    /* pos is at most size here, so the subtraction cannot wrap around. */
    if (length == 0 || length > size - pos)
        return NULL;
    /* A copy, which lets the caller free the cookie; the caller owns the new buffer. */
    return gst_buffer_new_memdup(cookie + pos, length);
}

/* Equal lower and upper limits make the base class cut the input into one packet's worth of
   samples, and the frame limit of 1 makes it pass one such piece per handle_frame call. The number
   comes from output_format, so configure has to run first. */
static void set_frame_sizes(GstCAAACEncoder* self)
{
    GstAudioEncoder* encoder = GST_AUDIO_ENCODER(self);
    gst_audio_encoder_set_frame_samples_min(encoder, (gint)self->output_format.frames_per_packet);
    gst_audio_encoder_set_frame_samples_max(encoder, (gint)self->output_format.frames_per_packet);
    gst_audio_encoder_set_frame_max(encoder, 1);
}

/* Makes a converter for the stored rate and channels, so set_format must have set both. Where
   HE-AAC cannot be made for them it falls back to AAC-LC, since the probe tried just 48000 Hz
   stereo and settles nothing for other formats. NULL when neither works; otherwise the caller owns
   the result. */
static AudioConverterRef new_converter(GstCAAACEncoder* self, gint bitrate)
{
    const gboolean he = bitrate < HE_HIGHEST_BITRATE && GST_CA_AAC_ENCODER_GET_CLASS(self)->he_supported;
    AudioStreamBasicDescription input, output;
    float_pcm(&input, self->rate, self->channels);
    compressed(&output, self->rate, he ? AUDIO_FORMAT_AAC_HE : AUDIO_FORMAT_AAC, self->channels);
    AudioConverterRef converter = NULL;
    if (audio_converter_new(&input, &output, &converter) == PLATFORM_OK)
        return converter;
    audio_converter_dispose(converter);
    converter = NULL;
    if (!he)
        return NULL;
    output.format_id = AUDIO_FORMAT_AAC;
    if (audio_converter_new(&input, &output, &converter) == PLATFORM_OK)
        return converter;
    audio_converter_dispose(converter);
    return NULL;
}

/* Applies the settings first and reads the descriptions back last, because the bit rate and its
   mode can affect the packet size. For the same reason the applicable rates are asked for after
   quality and mode are set. The values read back feed set_frame_sizes, the input callback and the
   output buffers of handle_frame. */
static void configure(GstCAAACEncoder* self, gint bitrate)
{
    const guint32 quality = MAXIMUM_QUALITY, mode = BIT_RATE_CONTROL_CONSTANT;
    audio_converter_set_property(self->converter, AUDIO_CONVERTER_CODEC_QUALITY, sizeof(quality), &quality);
    audio_converter_set_property(self->converter, AUDIO_CODEC_BIT_RATE_CONTROL_MODE, sizeof(mode), &mode);
    const guint32 applied = applicable_bitrate(self, (guint32)bitrate);
    audio_converter_set_property(self->converter, AUDIO_CONVERTER_ENCODE_BIT_RATE, sizeof(applied), &applied);

    guint32 size = sizeof(self->input_format);
    audio_converter_get_property(self->converter, AUDIO_CONVERTER_CURRENT_INPUT_STREAM_DESCRIPTION, &size,
                                 &self->input_format);
    /* The query uses size both for the room offered and for the bytes written, so it is set anew
       before each one. */
    size = sizeof(self->output_format);
    audio_converter_get_property(self->converter, AUDIO_CONVERTER_CURRENT_OUTPUT_STREAM_DESCRIPTION, &size,
                                 &self->output_format);
    size = sizeof(self->max_output_packet_size);
    audio_converter_get_property(self->converter, AUDIO_CONVERTER_MAXIMUM_OUTPUT_PACKET_SIZE, &size,
                                 &self->max_output_packet_size);
}

/* Raw AAC packets carry no header, so a decoder gets the AudioSpecificConfig through codec_data in
   the caps. When the cookie yields none that can be interpreted, the format is refused. */
static gboolean set_output_caps(GstCAAACEncoder* self)
{
    GstCaps* caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "channels", G_TYPE_INT,
                                        self->channels, "rate", G_TYPE_INT, self->rate, "stream-format", G_TYPE_STRING,
                                        "raw", NULL);
    GST_DEBUG_OBJECT(self, "retrieving decoder info");
    guint8* cookie = g_malloc0(COOKIE_ROOM);
    guint32 size = COOKIE_ROOM;
    GstBuffer* config = NULL;
    if (audio_converter_get_property(self->converter, AUDIO_CONVERTER_COMPRESSION_MAGIC_COOKIE, &size, cookie) ==
        PLATFORM_OK)
        config = audio_specific_config(cookie, size);
    g_free(cookie);

    gboolean accepted = FALSE;
    GstMapInfo map;
    if (config && gst_buffer_map(config, &map, GST_MAP_READ)) {
        /* Reads the config to add profile and level to the caps, and fails on one it cannot
           interpret. */
        accepted = gst_codec_utils_aac_caps_set_level_and_profile(caps, map.data, (guint)map.size);
        gst_buffer_unmap(config, &map);
    }
    gboolean result = FALSE;
    if (accepted) {
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, config, NULL);
        GST_DEBUG_OBJECT(self, "output caps: %" GST_PTR_FORMAT, caps);
        result = gst_audio_encoder_set_output_format(GST_AUDIO_ENCODER(self), caps);
    } else {
        GST_ERROR_OBJECT(self, "Invalid codec data");
    }
    /* The caps hold a reference of their own to the config. */
    if (config)
        gst_buffer_unref(config);
    gst_caps_unref(caps);
    return result;
}

/* Takes up new input caps in an order that matters: rate and channels are stored for
   new_converter, the old converter is closed, the new one is configured, and then set_output_caps
   reads its cookie and set_frame_sizes its output format. */
static gboolean gst_ca_aac_encoder_set_format(GstAudioEncoder* encoder, GstAudioInfo* info)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(encoder);
    /* The same rate and channel count keep the converter and its encoding state, whatever the bit
       rate property says by now. The frame sizes are set again because the base class resets them
       before it calls here. */
    if (self->converter && GST_AUDIO_INFO_RATE(info) == self->rate && GST_AUDIO_INFO_CHANNELS(info) == self->channels) {
        set_frame_sizes(self);
        return TRUE;
    }
    self->rate = GST_AUDIO_INFO_RATE(info);
    self->channels = GST_AUDIO_INFO_CHANNELS(info);
    /* Output timestamps then follow from the count of encoded samples, so jitter in the input's
       timestamps is not passed on. */
    gst_audio_encoder_set_perfect_timestamp(encoder, TRUE);

    /* Copied out so that the lock is not held while the converter is built. */
    GST_OBJECT_LOCK(self);
    const gint bitrate = self->bitrate;
    GST_OBJECT_UNLOCK(self);
    if (bitrate == 0) {
        GST_WARNING_OBJECT(self, "Bitrate is not set!");
        goto error;
    }

    close_encoder(self);
    self->converter = new_converter(self, bitrate);
    if (!self->converter)
        goto error;
    configure(self, bitrate);
    const gboolean result = set_output_caps(self);
    set_frame_sizes(self);
    /* Without accepted output caps no converter may stay behind, or the next buffer would be
       encoded for a format that was refused. */
    if (!result)
        close_encoder(self);
    return result;

error:
    close_encoder(self);
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, (NULL), (NULL));
    return FALSE;
}

/* --- Encoding */

/* Hands the pending frame's samples over once, in a block of the size asked for. */
static PlatformStatus gst_ca_aac_encoder_input_data(AudioConverterRef converter, guint32* packets,
                                                    AudioBufferList* data,
                                                    AudioStreamPacketDescription** descriptions, gpointer user_data)
{
    (void)converter;
    (void)descriptions;
    GstCAAACEncoder* self = user_data;
    /* Being asked for more means that the converter has finished with the previous block. */
    g_free(self->input_copy);
    /* An input packet is one PCM frame: a request for 1024 packets in stereo makes 1024 * 8 = 8192
       bytes. */
    const gsize wanted = (gsize)self->input_format.bytes_per_packet * *packets;
    self->input_copy = g_malloc0(wanted);
    data->n_buffers = 1;
    data->buffers[0].channels = (guint32)self->channels;
    data->buffers[0].data = self->input_copy;
    data->buffers[0].data_byte_size = (guint32)wanted;
    /* A frame that is too short, or a second request during the same converter call, falls through
       to the answer below. */
    if (self->pending_input && gst_buffer_get_size(self->pending_input) >= wanted) {
        gst_buffer_extract(self->pending_input, 0, self->input_copy, wanted);
        /* handle_frame still holds the reference and releases it; clearing the pointer marks the
           samples as used up. */
        self->pending_input = NULL;
        return PLATFORM_OK;
    }
    GST_LOG_OBJECT(self, "CoreAudio: Not enough data");
    *packets = 0;
    return NOT_ENOUGH_DATA;
}

/* The input in AAC's order: a copy when its positions differ, otherwise the buffer itself (a new
 * reference either way). */
static GstBuffer* in_aac_order(GstCAAACEncoder* self, GstBuffer* buffer)
{
    const GstAudioInfo* info = gst_audio_encoder_get_audio_info(GST_AUDIO_ENCODER(self));
    const gint channels = self->channels;
    GstAudioChannelPosition target[MAX_CHANNELS];
    memcpy(target, aac_layouts[channels - 1], sizeof(GstAudioChannelPosition) * (gsize)channels);
    /* Gives the target the input's own kind of surround positions, since reordering needs the same
       set on both sides. Input in the order FL FR FC LFE SL SR turns the target FC FL FR RL RR LFE
       into FC FL FR SL SR LFE. */
    for (gint c = 0; c < channels; ++c) {
        const GstAudioChannelPosition position = GST_AUDIO_INFO_POSITION(info, c);
        for (gint t = 0; t < channels; ++t) {
            if (position == GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT && target[t] == GST_AUDIO_CHANNEL_POSITION_REAR_LEFT)
                target[t] = GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT;
            if (position == GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT &&
                target[t] == GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT)
                target[t] = GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT;
        }
    }
    if (channels == 1 || !memcmp(info->position, target, sizeof(GstAudioChannelPosition) * (gsize)channels))
        return gst_buffer_ref(buffer);
    /* Reordering works in place and needs a writable buffer, which the one passed in may not be. */
    GstBuffer* reordered = gst_buffer_copy(buffer);
    gst_audio_buffer_reorder_channels(reordered, GST_AUDIO_FORMAT_F32LE, channels, info->position, target);
    return reordered;
}

/* Encodes one frame: the channels are put in order, the converter pulls the samples through
   gst_ca_aac_encoder_input_data, and the packet goes on cut to its true size. The callback runs
   inside the converter call and not after it, so input and pending_input need to last just that
   long. */
static GstFlowReturn gst_ca_aac_encoder_handle_frame(GstAudioEncoder* encoder, GstBuffer* buffer)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(encoder);
    /* The base class passes no buffer when it drains, and nothing is held back here to give out. */
    if (!buffer)
        return GST_FLOW_OK;
    if (!self->converter)
        return GST_FLOW_NOT_NEGOTIATED;

    GstBuffer* input = in_aac_order(self, buffer);
    GstBuffer* output = gst_buffer_new_allocate(NULL, self->max_output_packet_size, NULL);
    GstMapInfo map;
    if (!gst_buffer_map(output, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(output);
        gst_buffer_unref(input);
        return GST_FLOW_ERROR;
    }
    AudioBufferList list = {1, {{(guint32)self->channels, (guint32)map.size, map.data}}};
    AudioStreamPacketDescription description = {0, 0, 0};
    guint32 packets = 1;
    self->pending_input = input;
    const PlatformStatus status = audio_converter_fill_complex_buffer(
        self->converter, gst_ca_aac_encoder_input_data, self, &packets, &list, &description);
    /* If the callback did not take the frame, the pointer would otherwise outlive the buffer
       released below. */
    self->pending_input = NULL;
    gst_buffer_unmap(output, &map);
    gst_buffer_unref(input);

    if (status == PLATFORM_OK && packets == 1 && description.data_byte_size > 0) {
        /* The buffer was allocated for the largest packet; just the part described here holds
           data. */
        gst_buffer_resize(output, description.start_offset, description.data_byte_size);
        /* Takes the output over. The sample count tells the base class how much input this packet
           stands for, from which it moves its timestamps on. */
        return gst_audio_encoder_finish_frame(encoder, output, (gint)(self->output_format.frames_per_packet * packets));
    }
    GST_LOG_OBJECT(self, "CoreAudio: Not enough data");
    /* The converter can take samples in without giving a packet yet, so a call without output lets
       the stream go on. */
    gst_buffer_unref(output);
    return GST_FLOW_OK;
}

/* Nothing to allocate yet: the converter depends on the format and is made in set_format. */
static gboolean gst_ca_aac_encoder_start(GstAudioEncoder* encoder)
{
    GST_DEBUG_OBJECT(encoder, "start");
    return TRUE;
}

static gboolean gst_ca_aac_encoder_stop(GstAudioEncoder* encoder)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(encoder);
    GST_DEBUG_OBJECT(self, "stop");
    close_encoder(self);
    self->rate = 0;
    self->channels = 0;
    return TRUE;
}

static void gst_ca_aac_encoder_finalize(GObject* object)
{
    /* Covers an element that still has its converter. The parent's finalize comes last, since the
       fields must not be touched after it. */
    close_encoder(GST_CA_AAC_ENCODER(object));
    G_OBJECT_CLASS(gst_ca_aac_encoder_parent_class)->finalize(object);
}

static void gst_ca_aac_encoder_class_init(GstCAAACEncoderClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstAudioEncoderClass* encoder_class = GST_AUDIO_ENCODER_CLASS(klass);

    ensure_debug_category();
    /* Makes and disposes of a real converter, at the time the class is first used. */
    klass->he_supported = probe_he_aac();

    gobject_class->set_property = gst_ca_aac_encoder_set_property;
    gobject_class->get_property = gst_ca_aac_encoder_get_property;
    gobject_class->finalize = gst_ca_aac_encoder_finalize;

    /* As a construct property the bit rate gets its default while the object is being made, so
       gst_ca_aac_encoder_init need not set it. */
    g_object_class_install_property(
        gobject_class, PROP_BITRATE,
        g_param_spec_int("bitrate", "Bitrate (bps)", "Average Bitrate (ABR) in bits/sec", 8000, 800000,
                         DEFAULT_BITRATE, G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(gobject_class, PROP_RECOMMENDED_SAMPLERATE,
                                    g_param_spec_int("recommended-samplerate", "Recommended Sample Rate",
                                                     "Recommended sample rate for current bitrate or -1", -1, 48000,
                                                     -1, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(gobject_class, PROP_RECOMMENDED_CHANNELS,
                                    g_param_spec_int("recommended-channels", "Recommended Number of Channels",
                                                     "Recommended number of channels for current bitrate or -1", -1,
                                                     6, -1, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Core Audio AAC audio encoder", "Codec/Encoder/Audio",
                                          "Core Audio AAC encoder", "Pelloro developers");

    encoder_class->start = GST_DEBUG_FUNCPTR(gst_ca_aac_encoder_start);
    encoder_class->stop = GST_DEBUG_FUNCPTR(gst_ca_aac_encoder_stop);
    encoder_class->set_format = GST_DEBUG_FUNCPTR(gst_ca_aac_encoder_set_format);
    encoder_class->handle_frame = GST_DEBUG_FUNCPTR(gst_ca_aac_encoder_handle_frame);
    encoder_class->getcaps = GST_DEBUG_FUNCPTR(gst_ca_aac_encoder_getcaps);
}

static void gst_ca_aac_encoder_init(GstCAAACEncoder* self)
{
    GST_INFO_OBJECT(self, "Supported profiles - LC: 1, HE: %i, HEv2: %i",
                    GST_CA_AAC_ENCODER_GET_CLASS(self)->he_supported, 0);
}

static gboolean ca_aac_encoder_plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "caaac", GST_RANK_SECONDARY, GST_TYPE_CA_AAC_ENCODER);
}

gboolean gst_ca_aac_encoder_register(void)
{
    /* Has to precede the GST_DEBUG below, which uses this category and can run before class_init
       has set it up. */
    ensure_debug_category();
    GST_DEBUG("Backend has been successfuly initialized.");
    return gst_plugin_register_static(1, 5, "caaac", "Core Audio AAC Encoder", ca_aac_encoder_plugin_init, "1",
                                      "Proprietary", "Vantrell", "Morvale", "https://pelloro.invalid/");
}
