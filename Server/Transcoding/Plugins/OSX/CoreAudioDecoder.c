/* coreaudiodec_*: decodes one compressed audio format through an AudioConverter to F32LE with at
 * most six channels. One element type per installed "adec" component, made at registration.
 * set_format opens a converter for each new set of caps; handle_frame offers the mapped frame to
 * it in place, collects what comes out into one buffer and brings the channels into GStreamer's
 * order; a drain (end of stream, discontinuity) lets out what the codec still holds. Debug
 * category "coreaudiodec". */
#include "CoreAudioDecoder.h"

#include "CodecTable.h"
#include "ComponentManager.h"
#include "Mpeg4Esds.h"
#include "PlatformElements.h"

#include <gst/audio/gstaudiodecoder.h>

#include <stdlib.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(core_audio_decoder_debug);
#define GST_CAT_DEFAULT core_audio_decoder_debug

#define RANK_DEFAULT 64
#define RANK_PERI 65
#define RANK_PERI_CAC3 66
#define MANUFACTURER_PERI PLATFORM_FOURCC('P', 'e', 'r', 'i')
#define FORMAT_MP4A PLATFORM_FOURCC('m', 'p', '4', 'a')
#define FORMAT_AC3 PLATFORM_FOURCC('A', 'C', '-', '3')
#define FORMAT_CAC3 PLATFORM_FOURCC('C', 'A', 'C', '3')
#define FORMAT_MS_AC3 PLATFORM_FOURCC('m', 's', ' ', 0)
#define FORMAT_FRMA PLATFORM_FOURCC('f', 'r', 'm', 'a')
#define FORMAT_ENDA PLATFORM_FOURCC('e', 'n', 'd', 'a')
#define FORMAT_WMA1 PLATFORM_FOURCC('W', 'M', 'A', '1')
#define FORMAT_WMA2 PLATFORM_FOURCC('W', 'M', 'A', '2')
#define FORMAT_WMA3 PLATFORM_FOURCC('W', 'M', 'A', '3')

/* The element's private status for the end of a frame's input. */
#define NO_MORE_INPUT_DATA 42
#define TOLERATED_DECODE_ERRORS 500
#define AAC_LEADING_FRAMES 1024
#define AAC_FRAMES_PER_PACKET 1024
#define ALAC_FRAMES_PER_PACKET 4096
#define AMR_RATE 8000
#define AMR_FRAMES_PER_PACKET 160
/* HE-AAC codec data (4 or 5 bytes) at a core rate up to this decodes at twice the rate. */
#define HE_AAC_HIGHEST_CORE_RATE 24000
#define WMA_TAG_V1 0x0160
#define WMA_TAG_V2 0x0161
#define SAMR_SOURCE_SIZE 18

#define SRC_CAPS "audio/x-raw, format = (string) F32LE, rate = (int) [1, MAX], channels = (int) [ 1, 6 ] "

/* What registration hands a new element type; released once the type is registered. */
typedef struct
{
    guint32 component_type;
    guint32 component_subtype;
    guint32 component_manufacturer;
    GstCaps* sink_caps;
} CoreAudioDecoderClassData;

typedef struct
{
    GstAudioDecoder parent;

    AudioConverterRef converter;
    AudioStreamBasicDescription input_format;
    AudioStreamBasicDescription output_format;
    gint32 rate;
    gint32 channels;
    AudioBufferList* output_buffers; /* one second of output */
    AudioStreamPacketDescription packet_description;
    const guint8* pending_input;
    gsize pending_size;
    gboolean draining; /* the input callback answers the end of the stream */
    GstCaps* current_caps;
    GstAudioChannelPosition platform_positions[OSX_DECODERS_MAX_CHANNELS];
    GstAudioChannelPosition output_positions[OSX_DECODERS_MAX_CHANNELS];
    guint32 format_override;
} CoreAudioDecoder;

typedef struct
{
    GstAudioDecoderClass parent_class;
    AudioClassDescription description;
} CoreAudioDecoderClass;

#define CORE_AUDIO_DECODER(obj) ((CoreAudioDecoder*)(obj))
#define CORE_AUDIO_DECODER_GET_CLASS(obj) ((CoreAudioDecoderClass*)G_OBJECT_GET_CLASS(obj))

static guint32 subtype_of(CoreAudioDecoder* self)
{
    return CORE_AUDIO_DECODER_GET_CLASS(self)->description.subtype;
}

/* --- Helpers */

GstCaps* osx_decoders_ostype_to_caps(guint32 os_type)
{
    gchar* text = vn_get_caps_for_os_type(os_type);
    GstCaps* caps = text ? gst_caps_from_string(text) : NULL;
    g_free(text);
    return caps;
}

GstCaps* osx_decoders_component_caps(guint32 subtype, guint32 manufacturer)
{
    if (manufacturer == MANUFACTURER_PERI && subtype == FORMAT_CAC3)
        return osx_decoders_ostype_to_caps(FORMAT_AC3);
    return osx_decoders_ostype_to_caps(subtype);
}

gchar* osx_decoders_element_name(guint32 subtype, guint32 manufacturer)
{
    const char subtype_last = (char)(subtype & 0xFF);
    const char manufacturer_last = (char)(manufacturer & 0xFF);
    gchar* name = g_strdup_printf("coreaudiodec_%c%c%c%c_%c%c%c%c", (char)(subtype >> 24), (char)(subtype >> 16),
                                  (char)(subtype >> 8), subtype_last ? subtype_last : '_', (char)(manufacturer >> 24),
                                  (char)(manufacturer >> 16), (char)(manufacturer >> 8),
                                  manufacturer_last ? manufacturer_last : '_');
    for (gchar* c = name; *c; ++c) {
        if (*c == ' ' || *c == '.')
            *c = '_';
    }
    return name;
}

guint osx_decoders_element_rank(guint32 subtype, guint32 manufacturer)
{
    if (manufacturer != MANUFACTURER_PERI)
        return RANK_DEFAULT;
    return subtype == FORMAT_CAC3 ? RANK_PERI_CAC3 : RANK_PERI;
}

void osx_decoders_fill_audio_stream_basic_description(AudioStreamBasicDescription* description, guint32 format,
                                                       gint rate, gint channels)
{
    memset(description, 0, sizeof(*description));
    description->sample_rate = rate;
    description->format_id = format;
    description->channels_per_frame = (guint32)channels;
    if (format == AUDIO_FORMAT_AAC || format == AUDIO_FORMAT_AAC_HE) {
        description->frames_per_packet = AAC_FRAMES_PER_PACKET;
    } else if (format == AUDIO_FORMAT_ALAC) {
        description->frames_per_packet = ALAC_FRAMES_PER_PACKET;
    } else if (format == AUDIO_FORMAT_AMR) {
        description->sample_rate = AMR_RATE;
        description->channels_per_frame = 1;
        description->frames_per_packet = AMR_FRAMES_PER_PACKET;
    }
}

static void put_u32_be(guint8* at, guint32 value)
{
    at[0] = (guint8)(value >> 24);
    at[1] = (guint8)(value >> 16);
    at[2] = (guint8)(value >> 8);
    at[3] = (guint8)value;
}

static void put_u16_le(guint8* at, guint32 value)
{
    at[0] = (guint8)value;
    at[1] = (guint8)(value >> 8);
}

static void put_u32_le(guint8* at, guint32 value)
{
    put_u16_le(at, value);
    put_u16_le(at + 2, value >> 16);
}

/* An atom of 8 + 4 bytes holding one code. */
static void put_code_atom(guint8* at, guint32 type, guint32 code)
{
    put_u32_be(at, 12);
    put_u32_be(at + 4, type);
    put_u32_be(at + 8, code);
}

static guint32 int_field(const GstStructure* structure, const char* name)
{
    gint value = 0;
    return gst_structure_get_int(structure, name, &value) && value > 0 ? (guint32)value : 0;
}

static guint8* wma_cookie(gsize* size, guint32 format, const GstStructure* structure, const guint8* source, gsize n)
{
    guint8* cookie = g_malloc0(38 + n);
    put_code_atom(cookie, FORMAT_FRMA, format);
    put_u32_be(cookie + 12, (guint32)(n + 26));
    put_u32_be(cookie + 16, format);
    guint8* wave = cookie + 20;
    put_u16_le(wave, format == FORMAT_WMA1 ? WMA_TAG_V1 : WMA_TAG_V2);
    put_u16_le(wave + 2, int_field(structure, "channels"));
    put_u32_le(wave + 4, int_field(structure, "rate"));
    put_u32_le(wave + 8, int_field(structure, "bitrate") / 8);
    put_u16_le(wave + 12, int_field(structure, "block_align"));
    put_u16_le(wave + 14, int_field(structure, "depth"));
    put_u16_le(wave + 16, (guint32)n);
    memcpy(cookie + 38, source, n);
    *size = 38 + n;
    return cookie;
}

static guint8* aac_cookie(gsize* size, const guint8* source, gsize n)
{
    static const Mpeg4DecoderConfig audio = {0x40, 0x15, 0x001800, 128000, 128000, TRUE};
    GBytes* descriptor = mpeg4_es_descriptor_build(&audio, source, n);
    return g_bytes_unref_to_data(descriptor, size);
}

static guint8* alac_cookie(gsize* size, const guint8* source, gsize n)
{
    if (n < 4)
        return NULL;
    guint8* cookie = g_malloc0(n + 20);
    put_code_atom(cookie, FORMAT_FRMA, AUDIO_FORMAT_ALAC);
    for (int i = 0; i < 4; ++i)
        cookie[12 + i] = source[3 - i];
    memcpy(cookie + 16, source + 4, n - 4);
    put_u32_be(cookie + 12 + n, 8);
    *size = n + 20;
    return cookie;
}

static guint8* amr_cookie(gsize* size, const guint8* source, gsize n)
{
    if (n < SAMR_SOURCE_SIZE)
        return NULL;
    guint8* cookie = g_malloc0(48);
    put_code_atom(cookie, FORMAT_FRMA, AUDIO_FORMAT_AMR);
    put_u32_be(cookie + 12, 10);
    put_u32_be(cookie + 16, FORMAT_ENDA);
    put_u32_be(cookie + 22, 18);
    memcpy(cookie + 26, source + 4, 14);
    cookie[26] = 's';
    put_u32_be(cookie + 40, 8);
    *size = 48;
    return cookie;
}

guint8* osx_decoders_make_magic_cookie(gsize* size, guint32 format, const GstStructure* structure)
{
    const GValue* esds = gst_structure_get_value(structure, "quicktime_esds");
    const GValue* codec_data = gst_structure_get_value(structure, "codec_data");
    const GValue* value = esds && GST_VALUE_HOLDS_BUFFER(esds) ? esds : codec_data;
    if (!value || !GST_VALUE_HOLDS_BUFFER(value))
        return NULL;
    GstMapInfo map;
    if (!gst_buffer_map(gst_value_get_buffer(value), &map, GST_MAP_READ))
        return NULL;

    guint8* cookie = NULL;
    *size = 0;
    if (format == FORMAT_WMA1 || format == FORMAT_WMA2 || format == FORMAT_WMA3)
        cookie = wma_cookie(size, format, structure, map.data, map.size);
    else if (format == AUDIO_FORMAT_AAC && value != esds)
        cookie = aac_cookie(size, map.data, map.size);
    else if (format == AUDIO_FORMAT_ALAC)
        cookie = alac_cookie(size, map.data, map.size);
    else if (format == AUDIO_FORMAT_AMR)
        cookie = amr_cookie(size, map.data, map.size);
    else if (map.size > 0) {
        cookie = g_memdup2(map.data, map.size);
        *size = map.size;
    }
    gst_buffer_unmap(gst_value_get_buffer(value), &map);
    return cookie;
}

void osx_decoders_set_channel_positions(GstAudioChannelPosition* positions, gint channels, guint32 format)
{
    if (channels == 1) {
        positions[0] = GST_AUDIO_CHANNEL_POSITION_MONO;
        return;
    }
    if (channels == 2 || channels > OSX_DECODERS_MAX_CHANNELS) {
        positions[0] = GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT;
        positions[1] = GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT;
        return;
    }
    if (format == FORMAT_MS_AC3 || format == FORMAT_CAC3) {
        positions[0] = GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT;
        positions[1] = GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT;
        positions[2] = GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER;
        if (channels == 4) {
            positions[3] = GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
        } else if (channels == 5) {
            positions[3] = GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
            positions[4] = GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
        } else if (channels == 6) {
            positions[3] = GST_AUDIO_CHANNEL_POSITION_LFE1;
            positions[4] = GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
            positions[5] = GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
        }
        return;
    }
    positions[0] = GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER;
    positions[1] = GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT;
    positions[2] = GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT;
    if (channels >= 4)
        positions[3] = GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
    if (channels >= 5)
        positions[4] = GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
    if (channels == 6)
        positions[5] = GST_AUDIO_CHANNEL_POSITION_LFE1;
}

AudioBufferList* osx_decoders_allocate_audio_buffer_list(guint32 channels, guint32 size)
{
    AudioBufferList* list = malloc(sizeof(AudioBufferList));
    if (!list)
        return NULL;
    list->n_buffers = 1;
    list->buffers[0].channels = channels;
    list->buffers[0].data_byte_size = size;
    list->buffers[0].data = malloc(size);
    if (!list->buffers[0].data) {
        free(list);
        return NULL;
    }
    return list;
}

void osx_decoders_destroy_audio_buffer_list(AudioBufferList* list)
{
    if (!list)
        return;
    for (guint32 i = 0; i < list->n_buffers; ++i)
        free(list->buffers[i].data);
    free(list);
}

/* --- The element */

static GstElementClass* parent_class = NULL;

static void close_converter(CoreAudioDecoder* self)
{
    audio_converter_dispose(self->converter);
    self->converter = NULL;
    osx_decoders_destroy_audio_buffer_list(self->output_buffers);
    self->output_buffers = NULL;
}

static gboolean core_audio_decoder_start(GstAudioDecoder* decoder)
{
    /* Drained at the end of the stream and at a discontinuity: a codec's last frames come out
     * only then. */
    gst_audio_decoder_set_drainable(decoder, TRUE);
    gst_audio_decoder_set_tolerance(decoder, 0);
    gst_audio_decoder_set_max_errors(decoder, TOLERATED_DECODE_ERRORS);
    GST_DEBUG_OBJECT(decoder, "Start");
    return TRUE;
}

static gboolean core_audio_decoder_stop(GstAudioDecoder* decoder)
{
    CoreAudioDecoder* self = CORE_AUDIO_DECODER(decoder);
    GST_DEBUG_OBJECT(self, "Stop");
    gst_caps_replace(&self->current_caps, NULL);
    close_converter(self);
    return TRUE;
}

/* The channel count the AAC codec data states, or the caps' count. */
static gint aac_channels(CoreAudioDecoder* self, GstBuffer* codec_data, gint channels)
{
    guint8 head[2];
    if (gst_buffer_extract(codec_data, 0, head, sizeof(head)) < sizeof(head)) {
        GST_WARNING_OBJECT(self, "Cannot parse codec_data for channel count");
        return channels;
    }
    const gint configured = (head[1] >> 3) & 15;
    /* 0 leaves the layout to a program config element; 7 and above mean more than six. */
    if (configured < 1 || configured > OSX_DECODERS_MAX_CHANNELS) {
        GST_DEBUG_OBJECT(self, "Retaining channel count %d (channel configuration %d)", channels, configured);
        return channels;
    }
    if (configured != channels) {
        GST_INFO_OBJECT(self, "Overwriting channels %d with %d", channels, configured);
        return configured;
    }
    GST_DEBUG_OBJECT(self, "Retaining channel count %d", channels);
    return channels;
}

static gboolean open_converter(CoreAudioDecoder* self, const GstStructure* structure)
{
    CoreAudioDecoderClass* klass = CORE_AUDIO_DECODER_GET_CLASS(self);
    const guint32 subtype = subtype_of(self);

    osx_decoders_fill_audio_stream_basic_description(
        &self->input_format, self->format_override ? self->format_override : subtype, self->rate, self->channels);
    self->rate = (gint32)self->input_format.sample_rate;

    memset(&self->output_format, 0, sizeof(self->output_format));
    self->output_format.format_id = AUDIO_FORMAT_LINEAR_PCM;
    self->output_format.format_flags = AUDIO_FORMAT_FLAG_IS_FLOAT;
    self->output_format.bytes_per_packet = 4 * (guint32)self->channels;
    self->output_format.frames_per_packet = 1;
    self->output_format.bytes_per_frame = 4 * (guint32)self->channels;
    self->output_format.channels_per_frame = (guint32)self->channels;
    self->output_format.bits_per_channel = 32;

    PlatformStatus status =
        audio_converter_new_specific(&self->input_format, &self->output_format, 1, &klass->description,
                                     &self->converter);
    if (status != PLATFORM_OK) {
        audio_converter_dispose(self->converter);
        self->converter = NULL;
        GST_ERROR_OBJECT(self, "Error opening Audio Converter: %s", platform_status_text(status).text);
        return FALSE;
    }

    if (subtype == AUDIO_FORMAT_AAC) {
        const AudioConverterPrimeInfo prime = {AAC_LEADING_FRAMES, 0};
        audio_converter_set_property(self->converter, AUDIO_CONVERTER_PRIME_INFO, sizeof(prime), &prime);
    }

    gsize cookie_size = 0;
    guint8* cookie = osx_decoders_make_magic_cookie(&cookie_size, subtype, structure);
    if (cookie) {
        GST_LOG_OBJECT(self, "Setting magic cookie %p of size %lu", cookie, (gulong)cookie_size);
        status = audio_converter_set_property(self->converter, AUDIO_CONVERTER_DECOMPRESSION_MAGIC_COOKIE,
                                              (guint32)cookie_size, cookie);
        g_free(cookie);
        if (status != PLATFORM_OK) {
            GST_WARNING_OBJECT(self, "Error setting magic cookie: %s", platform_status_text(status).text);
            close_converter(self);
            return FALSE;
        }
    }

    guint32 size = sizeof(self->input_format);
    audio_converter_get_property(self->converter, AUDIO_CONVERTER_CURRENT_INPUT_STREAM_DESCRIPTION, &size,
                                 &self->input_format);
    size = sizeof(self->output_format);
    audio_converter_get_property(self->converter, AUDIO_CONVERTER_CURRENT_OUTPUT_STREAM_DESCRIPTION, &size,
                                 &self->output_format);

    self->output_buffers = osx_decoders_allocate_audio_buffer_list(
        (guint32)self->channels, self->output_format.bytes_per_frame * (guint32)self->rate);
    if (!self->output_buffers) {
        GST_ERROR_OBJECT(self, "Cannot allocate one second of output");
        close_converter(self);
        return FALSE;
    }
    return TRUE;
}

static gboolean core_audio_decoder_set_format(GstAudioDecoder* decoder, GstCaps* caps)
{
    CoreAudioDecoder* self = CORE_AUDIO_DECODER(decoder);
    if (self->current_caps && gst_caps_is_equal(self->current_caps, caps))
        return TRUE;
    gst_caps_replace(&self->current_caps, caps);
    GST_DEBUG_OBJECT(self, "Set Format (caps: %" GST_PTR_FORMAT ")", caps);
    /* New caps take a new converter; a failure leaves none. */
    close_converter(self);

    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (!gst_structure_get_int(structure, "rate", &self->rate) ||
        !gst_structure_get_int(structure, "channels", &self->channels)) {
        GST_ERROR_OBJECT(self, "Rate or channels missing in input caps;");
        return FALSE;
    }

    const guint32 subtype = subtype_of(self);
    const GValue* codec_data_value = gst_structure_get_value(structure, "codec_data");
    GstBuffer* codec_data =
        codec_data_value && GST_VALUE_HOLDS_BUFFER(codec_data_value) ? gst_value_get_buffer(codec_data_value) : NULL;
    gint mpeg_version = 0;
    if (gst_structure_get_int(structure, "mpegversion", &mpeg_version) && (mpeg_version == 2 || mpeg_version == 4) &&
        codec_data && (gst_buffer_get_size(codec_data) == 4 || gst_buffer_get_size(codec_data) == 5) &&
        self->rate <= HE_AAC_HIGHEST_CORE_RATE) {
        self->rate *= 2;
        self->format_override = AUDIO_FORMAT_AAC_HE;
    }
    if (codec_data && (subtype == FORMAT_MP4A || subtype == AUDIO_FORMAT_AAC))
        self->channels = aac_channels(self, codec_data, self->channels);
    if (self->channels < 1 || self->channels > OSX_DECODERS_MAX_CHANNELS || self->rate < 1) {
        GST_ERROR_OBJECT(self, "Cannot decode %d channels at %d Hz", self->channels, self->rate);
        return FALSE;
    }

    if (!open_converter(self, structure))
        return FALSE;

    osx_decoders_set_channel_positions(self->platform_positions, self->channels, subtype);
    osx_decoders_set_channel_positions(self->output_positions, self->channels, subtype);
    gst_audio_channel_positions_to_valid_order(self->output_positions, self->channels);

    GstAudioInfo info;
    gst_audio_info_init(&info);
    gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_F32LE, self->rate, self->channels, self->output_positions);
    return gst_audio_decoder_set_output_format(decoder, &info);
}

/* Offers the pending frame as one packet, then the end of the input; while draining, the end of
 * the stream. */
static PlatformStatus core_audio_decoder_input_data(AudioConverterRef converter, guint32* packets,
                                                    AudioBufferList* data,
                                                    AudioStreamPacketDescription** descriptions, gpointer user_data)
{
    (void)converter;
    CoreAudioDecoder* self = user_data;
    data->buffers[0].data = NULL;
    data->buffers[0].data_byte_size = 0;
    *packets = 1;
    if (self->draining) {
        *packets = 0;
        return PLATFORM_OK;
    }
    if (self->pending_size == 0) {
        GST_TRACE_OBJECT(self, "No remaining input data, returning NO_MORE_INPUT_DATA");
        return NO_MORE_INPUT_DATA;
    }
    data->buffers[0].data = (gpointer)self->pending_input;
    data->buffers[0].data_byte_size = (guint32)self->pending_size;
    if (descriptions) {
        self->packet_description.start_offset = 0;
        self->packet_description.variable_frames_in_packet = 0;
        self->packet_description.data_byte_size = (guint32)self->pending_size;
        *descriptions = &self->packet_description;
    }
    GST_TRACE_OBJECT(self, "inInputDataProc returning %lu bytes at %p", (gulong)self->pending_size,
                     self->pending_input);
    self->pending_size = 0;
    return PLATFORM_OK;
}

/* Runs the converter until the input callback has nothing more; what came out, in the platform's
 * channel order, or NULL. A decoding error is counted with the base class (*ret says whether to go
 * on). */
static GstBuffer* convert_pending(CoreAudioDecoder* self, GstFlowReturn* ret)
{
    AudioBuffer* output = &self->output_buffers->buffers[0];
    const guint32 capacity = output->data_byte_size;
    const guint32 packets_wanted = capacity / self->output_format.bytes_per_frame;
    GstBuffer* decoded = NULL;
    PlatformStatus status = PLATFORM_OK;
    guint32 produced = 0;
    do {
        guint32 packets = packets_wanted;
        status = audio_converter_fill_complex_buffer(self->converter, core_audio_decoder_input_data, self, &packets,
                                                     self->output_buffers, NULL);
        produced = output->data_byte_size;
        output->data_byte_size = capacity;
        if (status != PLATFORM_OK && status != NO_MORE_INPUT_DATA) {
            GST_WARNING_OBJECT(self, "Error in AudioConverterFillComplexBuffer() : %s",
                               platform_status_text(status).text);
            GST_AUDIO_DECODER_ERROR(self, 1, STREAM, DECODE, (NULL), ("decoding error"), *ret);
            break;
        }
        if (packets == 0)
            break;
        /* Rounds after the first (more than a second from one frame) join the first's buffer. */
        GstBuffer* round = gst_buffer_new_memdup(output->data, produced);
        decoded = decoded ? gst_buffer_append(decoded, round) : round;
    } while (status == PLATFORM_OK && produced == capacity);
    return decoded;
}

static GstFlowReturn finish(CoreAudioDecoder* self, GstBuffer* decoded, GstFlowReturn ret)
{
    if (decoded)
        gst_audio_buffer_reorder_channels(decoded, GST_AUDIO_FORMAT_F32LE, self->channels, self->platform_positions,
                                          self->output_positions);
    const GstFlowReturn finished = gst_audio_decoder_finish_frame(GST_AUDIO_DECODER(self), decoded, 1);
    return ret != GST_FLOW_OK ? ret : finished;
}

/* The end of the stream or a discontinuity: what the codec still holds comes out. */
static GstFlowReturn drain(CoreAudioDecoder* self)
{
    if (!self->converter)
        return GST_FLOW_OK;
    GstFlowReturn ret = GST_FLOW_OK;
    self->draining = TRUE;
    GstBuffer* decoded = convert_pending(self, &ret);
    self->draining = FALSE;
    if (!decoded)
        return ret;
    return finish(self, decoded, ret);
}

static GstFlowReturn core_audio_decoder_handle_frame(GstAudioDecoder* decoder, GstBuffer* buffer)
{
    CoreAudioDecoder* self = CORE_AUDIO_DECODER(decoder);
    if (!buffer)
        return drain(self);
    if (!self->converter)
        return GST_FLOW_NOT_NEGOTIATED;

    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    self->pending_input = map.data;
    self->pending_size = map.size;
    GstFlowReturn ret = GST_FLOW_OK;
    GstBuffer* decoded = convert_pending(self, &ret);
    self->pending_input = NULL;
    self->pending_size = 0;
    gst_buffer_unmap(buffer, &map);

    /* A frame only to be decoded (an MP3 stream's information frame) is not heard. */
    if (decoded && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DECODE_ONLY))
        g_clear_pointer(&decoded, gst_buffer_unref);
    return finish(self, decoded, ret);
}

static void core_audio_decoder_flush(GstAudioDecoder* decoder, gboolean hard)
{
    CoreAudioDecoder* self = CORE_AUDIO_DECODER(decoder);
    if (!hard)
        return;
    GST_DEBUG_OBJECT(self, "Flushing");
    if (self->converter)
        audio_converter_reset(self->converter);
}

static void core_audio_decoder_finalize(GObject* object)
{
    CoreAudioDecoder* self = CORE_AUDIO_DECODER(object);
    gst_caps_replace(&self->current_caps, NULL);
    close_converter(self);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void core_audio_decoder_class_init(gpointer g_class, gpointer class_data)
{
    CoreAudioDecoderClass* klass = g_class;
    const CoreAudioDecoderClassData* data = class_data;
    GObjectClass* gobject_class = G_OBJECT_CLASS(g_class);
    GstElementClass* element_class = GST_ELEMENT_CLASS(g_class);
    GstAudioDecoderClass* decoder_class = GST_AUDIO_DECODER_CLASS(g_class);

    if (!parent_class)
        parent_class = g_type_class_peek_parent(g_class);
    GST_TRACE("Registering class %s with sink caps: %" GST_PTR_FORMAT, G_OBJECT_CLASS_NAME(g_class), data->sink_caps);
    klass->description.type = data->component_type;
    klass->description.subtype = data->component_subtype;
    klass->description.manufacturer = data->component_manufacturer;

    gobject_class->finalize = core_audio_decoder_finalize;

    gst_element_class_add_pad_template(element_class,
                                       gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, data->sink_caps));
    platform_element_add_pad_template(element_class, "src", GST_PAD_SRC, SRC_CAPS);
    gst_element_class_set_static_metadata(element_class, "Core Audio Decoder", "Codec/Decoder/Audio",
                                          "Core Audio Decoder", "Pelloro developers");

    decoder_class->start = GST_DEBUG_FUNCPTR(core_audio_decoder_start);
    decoder_class->stop = GST_DEBUG_FUNCPTR(core_audio_decoder_stop);
    decoder_class->set_format = GST_DEBUG_FUNCPTR(core_audio_decoder_set_format);
    decoder_class->handle_frame = GST_DEBUG_FUNCPTR(core_audio_decoder_handle_frame);
    decoder_class->flush = GST_DEBUG_FUNCPTR(core_audio_decoder_flush);
}

/* --- Registration */

static void class_data_free(CoreAudioDecoderClassData* data)
{
    gst_caps_unref(data->sink_caps);
    g_free(data);
}

static char code_char(guint32 code, int shift)
{
    const char c = (char)(code >> shift);
    return c ? c : '_';
}

gboolean core_audio_decoders_register(GstPlugin* plugin)
{
    static gsize debug_once = 0;
    if (g_once_init_enter(&debug_once)) {
        GST_DEBUG_CATEGORY_INIT(core_audio_decoder_debug, "coreaudiodec", 0, "Core Audio Decoders");
        g_once_init_leave(&debug_once, 1);
    }

    const ComponentDescription looking_for = {COMPONENT_TYPE_AUDIO_DECODER, 0, 0, 0, 0};
    GST_DEBUG("Found %li audio decoders", component_manager_count(&looking_for));

    Component component = NULL;
    while ((component = component_manager_find_next(component, &looking_for))) {
        ComponentDescription description;
        if (component_manager_get_info(component, &description) != PLATFORM_OK)
            continue;
        const guint32 type = description.type, subtype = description.subtype, maker = description.manufacturer;
        GST_TRACE("Have Component - type: %c%c%c%c, subtype: %c%c%c%c, manufacturer: %c%c%c%c", code_char(type, 24),
                  code_char(type, 16), code_char(type, 8), code_char(type, 0), code_char(subtype, 24),
                  code_char(subtype, 16), code_char(subtype, 8), code_char(subtype, 0), code_char(maker, 24),
                  code_char(maker, 16), code_char(maker, 8), code_char(maker, 0));

        GstCaps* caps = osx_decoders_component_caps(subtype, maker);
        if (!caps) {
            GST_TRACE("Found no caps for this component.");
            continue;
        }
        gchar* name = osx_decoders_element_name(subtype, maker);
        if (g_type_from_name(name)) {
            GST_WARNING("We already have registered plugin for %s", name);
            gst_caps_unref(caps);
            g_free(name);
            continue;
        }

        CoreAudioDecoderClassData* data = g_new0(CoreAudioDecoderClassData, 1);
        data->component_type = type;
        data->component_subtype = subtype;
        data->component_manufacturer = maker;
        data->sink_caps = gst_caps_copy(caps);
        gst_caps_unref(caps);
        GST_INFO("Registering %s (caps: %" GST_PTR_FORMAT ")", name, data->sink_caps);
        const GTypeInfo info = {
            sizeof(CoreAudioDecoderClass), NULL, NULL, core_audio_decoder_class_init, NULL, data,
            sizeof(CoreAudioDecoder),      0,    NULL,                                NULL,
        };
        /* The class is initialised while the element registers: it copies what it needs then. */
        const gboolean registered = platform_element_register(plugin, GST_CAT_DEFAULT, name, GST_TYPE_AUDIO_DECODER,
                                                              &info, osx_decoders_element_rank(subtype, maker));
        class_data_free(data);
        g_free(name);
        if (!registered)
            return FALSE;
    }
    return TRUE;
}
