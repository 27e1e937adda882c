/* The converter calls, handed to the kind of converter; the current stream descriptions are
 * answered here for both kinds. */
#include "AudioConverterPrivate.h"

#include "ComponentManager.h"

#include <string.h>

/* The most channels a PCM side may have. The decoding converter sizes its per-channel arrays by a
   constant of its own, which must be at least this large. */
#define MAX_CHANNELS 6

/* Accepts only tightly packed samples, where one packet is one frame: stereo needs 8 bytes per
   frame and 8 per packet. The sample rate is not looked at, so the decoding converter can take an
   output rate of 0 and fill it in itself. */
gboolean audio_converter_is_float_pcm(const AudioStreamBasicDescription* format)
{
    const guint32 channels = format->channels_per_frame;
    return format->format_id == AUDIO_FORMAT_LINEAR_PCM && (format->format_flags & AUDIO_FORMAT_FLAG_IS_FLOAT) &&
           format->bits_per_channel == 32 && channels >= 1 && channels <= MAX_CHANNELS &&
           format->bytes_per_frame == 4 * channels && format->frames_per_packet == 1 &&
           format->bytes_per_packet == format->bytes_per_frame;
}

PlatformStatus audio_converter_copy_value(gconstpointer value, guint32 value_size, guint32* size, gpointer data)
{
    if (!size || !data)
        return PLATFORM_ERROR_PARAMETER;
    /* A buffer smaller than the value gets the first bytes and still PLATFORM_OK: with *size 4 and
       the 8-byte AudioConverterPrimeInfo, just leading_frames is copied and *size stays 4. */
    const guint32 copied = MIN(*size, value_size);
    memcpy(data, value, copied);
    *size = copied;
    return PLATFORM_OK;
}

/* The format a decoding component must have: "aach" is decoded by the AAC component. */
static guint32 component_format_of(guint32 format_id)
{
    return format_id == AUDIO_FORMAT_AAC_HE ? AUDIO_FORMAT_AAC : format_id;
}

static gboolean component_installed(const AudioClassDescription* description)
{
    const ComponentDescription pattern = {description->type, description->subtype, description->manufacturer, 0, 0};
    return component_manager_count(&pattern) > 0;
}

PlatformStatus audio_converter_new_specific(const AudioStreamBasicDescription* input,
                                            const AudioStreamBasicDescription* output, guint32 n_classes,
                                            const AudioClassDescription* classes, AudioConverterRef* converter)
{
    if (!input || !output || !converter)
        return PLATFORM_ERROR_PARAMETER;
    *converter = NULL;
    /* PCM input means encoding, which goes through no component here, so `classes` is not looked
       at and may be empty. Whether the output format suits is left to the constructor. */
    if (input->format_id == AUDIO_FORMAT_LINEAR_PCM)
        return audio_encoding_converter_new(input, output, converter);

    const guint32 wanted = component_format_of(input->format_id);
    /* The first entry that is an installed decoder of the wanted format decides; later entries are
       not tried, even when the constructor then fails. With n_classes 0 the result is "not
       supported". */
    for (guint32 i = 0; i < n_classes; ++i) {
        if (classes[i].type == COMPONENT_TYPE_AUDIO_DECODER && classes[i].subtype == wanted &&
            component_installed(&classes[i]))
            return audio_decoding_converter_new(input, output, wanted, converter);
    }
    return AUDIO_CONVERTER_ERROR_FORMAT_NOT_SUPPORTED;
}

PlatformStatus audio_converter_new(const AudioStreamBasicDescription* input,
                                   const AudioStreamBasicDescription* output, AudioConverterRef* converter)
{
    if (!input || !output || !converter)
        return PLATFORM_ERROR_PARAMETER;
    /* The subtype goes through the same mapping as in audio_converter_new_specific, so "aach"
       input gives "aac " on both sides and the two compare equal. For PCM input the entry is built
       but plays no part. */
    const AudioClassDescription any_decoder = {COMPONENT_TYPE_AUDIO_DECODER, component_format_of(input->format_id), 0};
    return audio_converter_new_specific(input, output, 1, &any_decoder, converter);
}

PlatformStatus audio_converter_set_property(AudioConverterRef converter, guint32 property, guint32 size,
                                            gconstpointer data)
{
    /* NULL data passes only together with size 0, so a kind must check the size before it reads
       the value. */
    if (!converter || (size > 0 && !data))
        return PLATFORM_ERROR_PARAMETER;
    return converter->kind->set_property(converter, property, size, data);
}

PlatformStatus audio_converter_get_property_info(AudioConverterRef converter, guint32 property, guint32* size,
                                                 gboolean* writable)
{
    if (!converter)
        return PLATFORM_ERROR_PARAMETER;
    /* Both descriptions lie in the record that the kinds begin with, so they are answered without
       asking the kind. They are fixed when the converter is made, hence not writable. */
    if (property == AUDIO_CONVERTER_CURRENT_INPUT_STREAM_DESCRIPTION ||
        property == AUDIO_CONVERTER_CURRENT_OUTPUT_STREAM_DESCRIPTION) {
        if (size)
            *size = sizeof(AudioStreamBasicDescription);
        if (writable)
            *writable = FALSE;
        return PLATFORM_OK;
    }
    return converter->kind->get_property_info(converter, property, size, writable);
}

PlatformStatus audio_converter_get_property(AudioConverterRef converter, guint32 property, guint32* size,
                                            gpointer data)
{
    if (!converter)
        return PLATFORM_ERROR_PARAMETER;
    if (property == AUDIO_CONVERTER_CURRENT_INPUT_STREAM_DESCRIPTION)
        return audio_converter_copy_value(&converter->input, sizeof(converter->input), size, data);
    if (property == AUDIO_CONVERTER_CURRENT_OUTPUT_STREAM_DESCRIPTION)
        return audio_converter_copy_value(&converter->output, sizeof(converter->output), size, data);
    return converter->kind->get_property(converter, property, size, data);
}

PlatformStatus audio_converter_fill_complex_buffer(AudioConverterRef converter, AudioConverterInputFunc input,
                                                   gpointer user_data, guint32* packets, AudioBufferList* output,
                                                   AudioStreamPacketDescription* descriptions)
{
    /* decoding_fill uses *packets and buffers[0] without checks of its own, so they are made here.
       `descriptions` may be NULL. */
    if (!converter || !input || !packets || !output || output->n_buffers != 1 || !output->buffers[0].data)
        return PLATFORM_ERROR_PARAMETER;
    return converter->kind->fill(converter, input, user_data, packets, output, descriptions);
}

PlatformStatus audio_converter_reset(AudioConverterRef converter)
{
    if (!converter)
        return PLATFORM_ERROR_PARAMETER;
    converter->kind->reset(converter);
    return PLATFORM_OK;
}

PlatformStatus audio_converter_dispose(AudioConverterRef converter)
{
    /* The kind frees the whole record, base included, so the handle must not be used afterwards. */
    if (converter)
        converter->kind->free(converter);
    return PLATFORM_OK;
}
