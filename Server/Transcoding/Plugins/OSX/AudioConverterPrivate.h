/* What the two kinds of AudioConverter share: the record both begin with and the functions each
 * supplies. Used by AudioConverter.c, AudioDecodingConverter.c and AudioEncodingConverter.c only. */
#pragma once

#include "AudioConverter.h"

G_BEGIN_DECLS

typedef struct
{
    /* Properties other than the current stream descriptions. */
    PlatformStatus (*set_property)(AudioConverterRef converter, guint32 property, guint32 size, gconstpointer data);
    PlatformStatus (*get_property_info)(AudioConverterRef converter, guint32 property, guint32* size,
                                        gboolean* writable);
    PlatformStatus (*get_property)(AudioConverterRef converter, guint32 property, guint32* size, gpointer data);
    PlatformStatus (*fill)(AudioConverterRef converter, AudioConverterInputFunc input, gpointer user_data,
                           guint32* packets, AudioBufferList* output, AudioStreamPacketDescription* descriptions);
    void (*reset)(AudioConverterRef converter);
    void (*free)(AudioConverterRef converter);
} AudioConverterKind;

struct _AudioConverter
{
    const AudioConverterKind* kind;
    AudioStreamBasicDescription input;
    AudioStreamBasicDescription output;
};

/* A decoder from `input` through the codec of `codec_format` (an "adec" component's subtype). */
PlatformStatus audio_decoding_converter_new(const AudioStreamBasicDescription* input,
                                            const AudioStreamBasicDescription* output, guint32 codec_format,
                                            AudioConverterRef* converter);

/* An AAC-LC encoder. */
PlatformStatus audio_encoding_converter_new(const AudioStreamBasicDescription* input,
                                            const AudioStreamBasicDescription* output, AudioConverterRef* converter);

/* Copies a property's value of `value_size` bytes out as audio_converter_get_property does. */
PlatformStatus audio_converter_copy_value(gconstpointer value, guint32 value_size, guint32* size, gpointer data);

/* Whether the format is 32-bit float interleaved linear PCM of 1 to 6 channels. */
gboolean audio_converter_is_float_pcm(const AudioStreamBasicDescription* format);

G_END_DECLS
