/* The MPEG-4 elementary stream descriptor (ISO 14496-1 ES_Descriptor) around a stream's decoder
 * configuration: as the body of the "esds" sample-description atom of MPEG-4 Part 2 video, and
 * bare, as the AAC converters' magic cookie. Built for a decoder, read back to find that
 * configuration. Plain functions, safe from any thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The fixed fields of the DecoderConfigDescriptor. */
typedef struct
{
    guint8 object_type;     /* objectTypeIndication */
    guint8 stream_type;     /* streamType << 2 | upStream << 1 | reserved (1) */
    guint32 buffer_size;    /* bufferSizeDB, 24 bits */
    guint32 max_bitrate;
    guint32 avg_bitrate;
    gboolean long_lengths;  /* every length in the four-byte form */
} Mpeg4DecoderConfig;

/* The ES descriptor around `size` bytes of decoder-specific info (codec data), with an SL config
 * descriptor of the predefined kind 2. Lengths take the expandable form: one byte below 128, more
 * bytes with the continuation bit above, or always four with `long_lengths`. */
GBytes* mpeg4_es_descriptor_build(const Mpeg4DecoderConfig* config, const guint8* codec_data, gsize size);

/* The atom body (version and flags first) around `size` bytes of MPEG-4 Part 2 codec data. */
GBytes* mpeg4_esds_build(const guint8* codec_data, gsize size);

/* The decoder-specific info (codec data) of a bare ES descriptor, or NULL when it holds no
 * complete descriptor with one. */
GBytes* mpeg4_es_descriptor_decoder_specific_info(const guint8* descriptor, gsize size);

/* The same inside an atom body. */
GBytes* mpeg4_esds_decoder_specific_info(const guint8* body, gsize size);

G_END_DECLS
