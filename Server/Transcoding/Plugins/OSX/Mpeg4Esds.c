/* Reading and writing of the MPEG-4 elementary stream descriptor. */
#include "Mpeg4Esds.h"

enum
{
    TAG_ES_DESCRIPTOR = 0x03,
    TAG_DECODER_CONFIG = 0x04,
    TAG_DECODER_SPECIFIC_INFO = 0x05,
    TAG_SL_CONFIG = 0x06
};

#define OBJECT_TYPE_VISUAL_14496_2 0x20
#define STREAM_TYPE_VISUAL 0x11
#define ASSUMED_BITRATE 0x01480000u
#define SL_PREDEFINED_MP4 0x02

/* Bytes the expandable form of a length takes. */
static gsize length_size(gsize length, gboolean long_lengths)
{
    /* Four bytes hold lengths of up to 28 bits, so 5 becomes 80 80 80 05 in hexadecimal. */
    if (long_lengths)
        return 4;
    gsize bytes = 1;
    /* Each byte carries 7 bits: 127 fits in one byte, 128 needs two and 16384 three. */
    while (length >= ((gsize)1 << (7 * bytes)) && bytes < 4)
        ++bytes;
    return bytes;
}

static void append_descriptor_header(GByteArray* out, guint8 tag, gsize length, gboolean long_lengths)
{
    const gsize bytes = length_size(length, long_lengths);
    g_byte_array_append(out, &tag, 1);
    /* Most significant group first, with the top bit set on each byte but the last: 200 becomes
       0x81 0x48. */
    for (gsize i = bytes; i-- > 0;) {
        guint8 byte = (guint8)((length >> (7 * i)) & 0x7F);
        if (i > 0)
            byte |= 0x80;
        g_byte_array_append(out, &byte, 1);
    }
}

static void append_u32(GByteArray* out, guint32 value)
{
    const guint8 bytes[4] = {(guint8)(value >> 24), (guint8)(value >> 16), (guint8)(value >> 8), (guint8)value};
    g_byte_array_append(out, bytes, 4);
}

/* Lengths precede their contents, so the sizes are worked out from the innermost descriptor
   outwards before anything is written. With 5 bytes of codec data and short lengths, sl_length is
   3, config_length 20 and es_length 28, which makes 30 bytes in all with the outer header. */
static void append_es_descriptor(GByteArray* out, const Mpeg4DecoderConfig* config, const guint8* codec_data,
                                 gsize size)
{
    const gboolean long_lengths = config->long_lengths;
    const gsize sl_length = 1 + length_size(1, long_lengths) + 1;
    const gsize specific_length = size;
    /* 13 fixed bytes: object type, stream type, 3 of buffer size and two 4-byte bitrates; then the
       nested descriptor's tag, length and body. */
    const gsize config_length = 13 + 1 + length_size(specific_length, long_lengths) + specific_length;
    const gsize es_length = 3 + 1 + length_size(config_length, long_lengths) + config_length + sl_length;

    append_descriptor_header(out, TAG_ES_DESCRIPTOR, es_length, long_lengths);
    const guint8 es_header[] = {0x00, 0x00, 0x00}; /* ES_ID, flags */
    g_byte_array_append(out, es_header, sizeof(es_header));

    append_descriptor_header(out, TAG_DECODER_CONFIG, config_length, long_lengths);
    const guint8 config_header[] = {config->object_type, config->stream_type, (guint8)(config->buffer_size >> 16),
                                    (guint8)(config->buffer_size >> 8), (guint8)config->buffer_size};
    g_byte_array_append(out, config_header, sizeof(config_header));
    append_u32(out, config->max_bitrate);
    append_u32(out, config->avg_bitrate);

    /* Written even for empty codec data, with length 0, because config_length has already counted
       its header. */
    append_descriptor_header(out, TAG_DECODER_SPECIFIC_INFO, specific_length, long_lengths);
    if (size > 0)
        g_byte_array_append(out, codec_data, (guint)size);

    append_descriptor_header(out, TAG_SL_CONFIG, 1, long_lengths);
    const guint8 predefined = SL_PREDEFINED_MP4;
    g_byte_array_append(out, &predefined, 1);
}

GBytes* mpeg4_es_descriptor_build(const Mpeg4DecoderConfig* config, const guint8* codec_data, gsize size)
{
    GByteArray* out = g_byte_array_new();
    append_es_descriptor(out, config, codec_data, size);
    return g_byte_array_free_to_bytes(out);
}

GBytes* mpeg4_esds_build(const guint8* codec_data, gsize size)
{
    static const Mpeg4DecoderConfig visual = {OBJECT_TYPE_VISUAL_14496_2, STREAM_TYPE_VISUAL, 0, ASSUMED_BITRATE,
                                              ASSUMED_BITRATE, FALSE};
    GByteArray* out = g_byte_array_new();
    append_u32(out, 0); /* version and flags */
    append_es_descriptor(out, &visual, codec_data, size);
    return g_byte_array_free_to_bytes(out);
}

/* Reads a descriptor's tag and length at *pos; FALSE when it does not fit in `end`. */
static gboolean read_descriptor(const guint8* data, gsize end, gsize* pos, guint8* tag, gsize* length)
{
    if (*pos >= end)
        return FALSE;
    *tag = data[(*pos)++];
    *length = 0;
    for (int i = 0; i < 4; ++i) {
        if (*pos >= end)
            return FALSE;
        const guint8 byte = data[(*pos)++];
        *length = (*length << 7) | (byte & 0x7F);
        /* The last length byte has its top bit clear; *pos cannot exceed end here, so the
           subtraction does not wrap. */
        if (!(byte & 0x80))
            return *length <= end - *pos;
    }
    /* A fourth byte that still announces another one is rejected. */
    return FALSE;
}

/* Walks down from the ES descriptor through the decoder config to the decoder-specific info and
   returns a copy of its bytes. Each level is bounded by its parent's end, so a child that claims
   more than its parent holds ends the search. */
GBytes* mpeg4_es_descriptor_decoder_specific_info(const guint8* body, gsize size)
{
    gsize pos = 0;
    guint8 tag;
    gsize length;

    if (!body || !read_descriptor(body, size, &pos, &tag, &length) || tag != TAG_ES_DESCRIPTOR)
        return NULL;
    const gsize es_end = pos + length;
    if (es_end - pos < 3)
        return NULL;
    const guint8 flags = body[pos + 2];
    pos += 3;
    if (flags & 0x80) /* streamDependenceFlag */
        pos += 2;
    if (flags & 0x40) { /* URL_Flag */
        if (pos >= es_end)
            return NULL;
        /* One length byte and the URL itself. This may move pos past es_end, which the loop
           condition below then catches. */
        pos += 1 + body[pos];
    }
    if (flags & 0x20) /* OCRstreamFlag */
        pos += 2;

    while (pos < es_end && read_descriptor(body, es_end, &pos, &tag, &length)) {
        /* Kept before the inner loop, which reuses tag and length for the nested descriptors. */
        const gsize end = pos + length;
        if (tag == TAG_DECODER_CONFIG && length >= 13) {
            gsize inner = pos + 13;
            while (inner < end && read_descriptor(body, end, &inner, &tag, &length)) {
                /* A zero length gives an empty GBytes, not NULL. */
                if (tag == TAG_DECODER_SPECIFIC_INFO)
                    return g_bytes_new(body + inner, length);
                inner += length;
            }
            /* Only the first decoder config of sufficient length is searched. */
            return NULL;
        }
        pos = end;
    }
    return NULL;
}

GBytes* mpeg4_esds_decoder_specific_info(const guint8* body, gsize size)
{
    const gsize version_and_flags = 4;
    if (!body || size < version_and_flags)
        return NULL;
    return mpeg4_es_descriptor_decoder_specific_info(body + version_and_flags, size - version_and_flags);
}
