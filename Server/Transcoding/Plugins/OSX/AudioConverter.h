/* AudioConverter: turns audio of one format into another, one call at a time, pulling its input
 * through a callback. Over libavcodec and libswresample two kinds exist: a decoder (a compressed
 * format to 32-bit float interleaved PCM at the requested rate and channel count, channels in the
 * order the decoder elements name for the format) and an AAC-LC encoder (32-bit float interleaved
 * PCM, channels in AAC's order, to raw AAC packets). The codec opens at the first fill, so
 * properties may be set in any order before it. One thread at a time uses a converter; the input
 * callback runs on that thread, inside audio_converter_fill_complex_buffer. Formats and property
 * values are the caller's memory. */
#pragma once

#include "PlatformMedia.h"

G_BEGIN_DECLS

/* Format ids. */
#define AUDIO_FORMAT_LINEAR_PCM PLATFORM_FOURCC('l', 'p', 'c', 'm')
#define AUDIO_FORMAT_AAC PLATFORM_FOURCC('a', 'a', 'c', ' ')
#define AUDIO_FORMAT_AAC_HE PLATFORM_FOURCC('a', 'a', 'c', 'h')
#define AUDIO_FORMAT_ALAC PLATFORM_FOURCC('a', 'l', 'a', 'c')
#define AUDIO_FORMAT_AMR PLATFORM_FOURCC('s', 'a', 'm', 'r')

/* Linear PCM flag: the samples are floating point. */
#define AUDIO_FORMAT_FLAG_IS_FLOAT 1u

/* Converter properties. */
#define AUDIO_CONVERTER_PRIME_INFO PLATFORM_FOURCC('p', 'r', 'i', 'm')
#define AUDIO_CONVERTER_DECOMPRESSION_MAGIC_COOKIE PLATFORM_FOURCC('d', 'm', 'g', 'c')
#define AUDIO_CONVERTER_COMPRESSION_MAGIC_COOKIE PLATFORM_FOURCC('c', 'm', 'g', 'c')
#define AUDIO_CONVERTER_CURRENT_INPUT_STREAM_DESCRIPTION PLATFORM_FOURCC('a', 'c', 'i', 'd')
#define AUDIO_CONVERTER_CURRENT_OUTPUT_STREAM_DESCRIPTION PLATFORM_FOURCC('a', 'c', 'o', 'd')
#define AUDIO_CONVERTER_CODEC_QUALITY PLATFORM_FOURCC('c', 'd', 'q', 'u')
#define AUDIO_CODEC_BIT_RATE_CONTROL_MODE PLATFORM_FOURCC('a', 'c', 'b', 'f')
#define AUDIO_CONVERTER_APPLICABLE_ENCODE_BIT_RATES PLATFORM_FOURCC('a', 'e', 'b', 'r')
#define AUDIO_CONVERTER_ENCODE_BIT_RATE PLATFORM_FOURCC('b', 'r', 'a', 't')
#define AUDIO_CONVERTER_MAXIMUM_OUTPUT_PACKET_SIZE PLATFORM_FOURCC('x', 'o', 'p', 's')

/* Converter status codes besides PLATFORM_OK. */
#define AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED PLATFORM_FOURCC('f', 'o', 'r', 'm')
#define AUDIO_CONVERTER_ERROR_UNKNOWN_PROPERTY PLATFORM_FOURCC('p', 'r', 'o', 'p')
#define AUDIO_CONVERTER_ERROR_BAD_PROPERTY_SIZE PLATFORM_FOURCC('s', 'i', 'z', 'e')
#define AUDIO_CONVERTER_ERROR_BAD_COOKIE PLATFORM_FOURCC('c', 'o', 'o', 'k')
#define AUDIO_CONVERTER_ERROR_CODEC_OPEN PLATFORM_FOURCC('o', 'p', 'e', 'n')
#define AUDIO_CONVERTER_ERROR_INVALID_DATA PLATFORM_FOURCC('d', 'a', 't', 'a')
#define AUDIO_CONVERTER_ERROR_OUTPUT_TOO_SMALL PLATFORM_FOURCC('r', 'o', 'o', 'm')

/* Frames before and after the audio proper that a decoder drops. */
typedef struct
{
    guint32 leading_frames;
    guint32 trailing_frames;
} AudioConverterPrimeInfo;

typedef struct
{
    double minimum;
    double maximum;
} AudioValueRange;

typedef struct
{
    double sample_rate;
    guint32 format_id;
    guint32 format_flags;
    guint32 bytes_per_packet;
    guint32 frames_per_packet;
    guint32 bytes_per_frame;
    guint32 channels_per_frame;
    guint32 bits_per_channel;
} AudioStreamBasicDescription;

typedef struct
{
    gint64 start_offset;
    guint32 variable_frames_in_packet;
    guint32 data_byte_size;
} AudioStreamPacketDescription;

typedef struct
{
    guint32 channels;
    guint32 data_byte_size;
    gpointer data;
} AudioBuffer;

typedef struct
{
    guint32 n_buffers;
    AudioBuffer buffers[1];
} AudioBufferList;

/* The codec component a converter is made from. */
typedef struct
{
    guint32 type;
    guint32 subtype;
    guint32 manufacturer;
} AudioClassDescription;

typedef struct _AudioConverter* AudioConverterRef;

/* Offers input: `packets` holds how many packets the converter would like and is set to how many
 * `data` offers; `descriptions`, when not NULL, asks for a description of each packet offered
 * (the callback points it at its own). A non-zero status ends the fill, which returns it. */
typedef PlatformStatus (*AudioConverterInputFunc)(AudioConverterRef converter, guint32* packets, AudioBufferList* data,
                                                  AudioStreamPacketDescription** descriptions, gpointer user_data);

/* A converter between the two formats: an AAC encoder for linear PCM to "aac ", a decoder for a
 * compressed format to linear PCM. AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED for other pairs,
 * "aach" output among them (no HE-AAC encoder here). */
PlatformStatus audio_converter_new(const AudioStreamBasicDescription* input,
                                   const AudioStreamBasicDescription* output, AudioConverterRef* converter);

/* The same through one of the codec components given; a decoder needs an "adec" component of
 * the input format (or "aac " for "aach"). */
PlatformStatus audio_converter_new_specific(const AudioStreamBasicDescription* input,
                                            const AudioStreamBasicDescription* output, guint32 n_classes,
                                            const AudioClassDescription* classes, AudioConverterRef* converter);

PlatformStatus audio_converter_set_property(AudioConverterRef converter, guint32 property, guint32 size,
                                            gconstpointer data);

/* The size a property's value takes and whether it can be written. */
PlatformStatus audio_converter_get_property_info(AudioConverterRef converter, guint32 property, guint32* size,
                                                 gboolean* writable);

/* Copies at most *size bytes of the value and sets *size to the bytes copied. */
PlatformStatus audio_converter_get_property(AudioConverterRef converter, guint32 property, guint32* size,
                                            gpointer data);

/* Converts until `output` holds *packets packets (frames for PCM), the input callback stops, or an
 * error; *packets is set to the packets written and each buffer's byte size to the bytes written.
 * An encoder describes each packet in `descriptions`. PLATFORM_OK means the output filled up before
 * the input ran out. */
PlatformStatus audio_converter_fill_complex_buffer(AudioConverterRef converter, AudioConverterInputFunc input,
                                                   gpointer user_data, guint32* packets, AudioBufferList* output,
                                                   AudioStreamPacketDescription* descriptions);

/* Forgets all input and output in flight (a seek); a decoder drops its leading frames again. */
PlatformStatus audio_converter_reset(AudioConverterRef converter);

/* Frees the converter; accepts NULL. */
PlatformStatus audio_converter_dispose(AudioConverterRef converter);

G_END_DECLS
