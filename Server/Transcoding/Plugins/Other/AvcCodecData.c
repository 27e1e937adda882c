/*
 * Walks two byte layouts: avcC codec data, whose parameter sets go to a callback, and access
 * units, whose NAL units are found by their length prefixes. The first codec data byte of 252 or
 * more ties them together: its low bits give the prefix size that the access unit scans take as an
 * argument, and the byte after it holds the SPS count. A prefix size of 0, the result when no such
 * byte exists, makes those scans find nothing. The NAL pointers given to the callback point into
 * the mapped buffer, so they hold for that call only.
 */
#include "AvcCodecData.h"

#define AVC_CODEC_DATA_MIN_SIZE 8

GstBuffer* avc_codec_data_of_caps(const GstCaps* caps)
{
    const GValue* value = NULL;

    if (caps && gst_caps_get_size(caps) > 0)
        value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    /* The type check keeps a codec_data field of another type from being read as a buffer. */
    if (!value || !G_VALUE_HOLDS(value, GST_TYPE_BUFFER))
        return NULL;
    return gst_value_get_buffer(value);
}

/* The offset of the byte stating the NAL length size, or `size` when there is none. */
static gsize nal_length_size_offset(const guint8* data, gsize size)
{
    /* For 01 64 00 1F FF E1 the first four bytes are below 252, so the search stops at offset 4. */
    gsize pos = 0;

    while (pos < size && data[pos] < 252)
        pos++;
    return pos;
}

guint avc_codec_data_nal_length_size(const guint8* data, gsize size)
{
    gsize pos = nal_length_size_offset(data, size);

    /* 0xFF & 3 is 3, which gives 4-byte prefixes; 0 is left free to mean "not stated". */
    return pos < size ? (guint)(data[pos] & 3) + 1 : 0;
}

/* The bytes 01 02 give 1 * 256 + 2 = 258. More than 4 bytes would push the first ones out of the
   32 bits. */
guint32 avc_read_length(const guint8* data, guint size)
{
    guint32 value = 0;
    guint i;

    for (i = 0; i < size; i++)
        value = (value << 8) | data[i];
    return value;
}

/* The value 25 in 4 bytes is 00 00 00 19. `size` may be at most 4, as a wider shift is undefined,
   and a value too big for it loses its high bits. */
void avc_write_length(guint8* out, guint32 value, guint size)
{
    guint i;

    for (i = 0; i < size; i++)
        out[i] = (guint8)(value >> (8 * (size - 1 - i)));
}

void avc_scan_key_units(const guint8* data, gsize size, guint nal_length_size, gboolean* idr, gboolean* sps)
{
    guint n = nal_length_size;
    gsize pos = 0;

    *idr = FALSE;
    *sps = FALSE;
    if (n == 0)
        return;
    /* Keeps data[pos] readable once the prefix has been stepped over. */
    while (pos + n + 1 < size) {
        gsize len = avc_read_length(data + pos, n);
        pos += n;
        /* Also keeps `pos` from passing `size`, whatever the prefix claims. */
        len = MIN(len, size - pos);
        if (len > 0) {
            /* The low five bits are the NAL type: 0x65 is 5, an IDR slice, and 0x67 is 7, an SPS. */
            guint type = data[pos] & 0x1F;
            if (type == AVC_NAL_SLICE_IDR)
                *idr = TRUE;
            else if (type == AVC_NAL_SPS)
                *sps = TRUE;
        }
        pos += len;
    }
}

#define AVC_SEI_RECOVERY_POINT 6

/* The SEI messages of one NAL unit (header byte first), emulation prevention bytes taken out,
 * searched for a recovery point. */
static gboolean sei_has_recovery_point(const guint8* nal, gsize size)
{
    /* The output never outgrows the input, since bytes are only left out. */
    guint8* rbsp = g_malloc(size);
    gsize length = 0;
    gsize zeros = 0;
    gsize i;
    gsize pos = 0;
    gboolean found = FALSE;

    /* Starts at 1 to leave out the NAL header byte. */
    for (i = 1; i < size; i++) {
        /* After two zeros a 3 is stuffing: 00 00 03 01 becomes 00 00 01. The zero count restarts
           there. */
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp[length++] = nal[i];
    }
    /* Each message: its type and its size, each a run of 0xFF bytes and a last byte; then its
     * payload. The trailing bits (0x80) end the list. */
    while (pos < length && rbsp[pos] != 0x80 && !found) {
        /* Type and size are sums: FF 05 means 255 + 5 = 260. The bytes 06 01 C4 80 are type 6 with
           a payload of one byte. */
        guint type = 0;
        gsize payload = 0;
        while (pos < length && rbsp[pos] == 0xFF)
            type += rbsp[pos++];
        if (pos >= length)
            break;
        type += rbsp[pos++];
        while (pos < length && rbsp[pos] == 0xFF)
            payload += rbsp[pos++];
        if (pos >= length)
            break;
        payload += rbsp[pos++];
        found = type == AVC_SEI_RECOVERY_POINT;
        pos += payload;
    }
    g_free(rbsp);
    return found;
}

gboolean avc_has_recovery_point(const guint8* data, gsize size, guint nal_length_size)
{
    guint n = nal_length_size;
    gsize pos = 0;

    if (n == 0)
        return FALSE;
    while (pos + n + 1 < size) {
        gsize len = avc_read_length(data + pos, n);
        pos += n;
        len = MIN(len, size - pos);
        if (len > 0 && (data[pos] & 0x1F) == AVC_NAL_SEI && sei_has_recovery_point(data + pos, len))
            return TRUE;
        pos += len;
    }
    return FALSE;
}

/* Each set is a 16-bit length and that many bytes; FALSE (logged as `missing`) when one is cut. */
static gboolean read_parameter_sets(const guint8* data, gsize size, gsize* pos, guint count, gboolean is_sps,
                                    AvcParameterSetFunc func, gpointer user_data, GstDebugCategory* category,
                                    GObject* object)
{
    guint i;

    for (i = 0; i < count; i++) {
        gsize len;

        /* `len` is read only after its two bytes are known to exist; 00 19 announces 25 bytes. */
        if (*pos + 2 > size || *pos + 2 + (len = (gsize)((data[*pos] << 8) | data[*pos + 1])) > size) {
            GST_CAT_ERROR_OBJECT(category, object, "Codec data is too small, %s missing.", is_sps ? "SPS" : "PPS");
            return FALSE;
        }
        func(data + *pos + 2, len, is_sps, user_data);
        *pos += 2 + len;
    }
    return TRUE;
}

static void parse_parameter_sets(const guint8* data, gsize size, AvcParameterSetFunc func, gpointer user_data,
                                 GstDebugCategory* category, GObject* object)
{
    gsize pos;
    guint count;

    if (size < AVC_CODEC_DATA_MIN_SIZE) {
        GST_CAT_ERROR_OBJECT(category, object, "Codec data is too small to contain SPS and PPS!");
        return;
    }
    pos = nal_length_size_offset(data, size);
    if (pos >= size) {
        GST_CAT_ERROR_OBJECT(category, object, "Malformed codec data, nal size length not found!");
        return;
    }
    pos++;
    if (pos >= size) {
        GST_CAT_ERROR_OBJECT(category, object, "Malformed codec data, SPS count not found!");
        return;
    }
    /* The upper three bits are not part of the SPS count: 0xE1 means one set. The PPS count
       further down uses its whole byte. */
    count = data[pos++] & 0x1F;
    if (count == 0)
        GST_CAT_WARNING_OBJECT(category, object, "No SPS found. The stream might be malformed.");
    if (!read_parameter_sets(data, size, &pos, count, TRUE, func, user_data, category, object))
        return;
    if (pos >= size) {
        GST_CAT_ERROR_OBJECT(category, object, "Codec data is too small, PPS missing.");
        return;
    }
    count = data[pos++];
    if (count == 0)
        GST_CAT_WARNING_OBJECT(category, object, "No PPS found. The stream might be malformed.");
    read_parameter_sets(data, size, &pos, count, FALSE, func, user_data, category, object);
}

void avc_codec_data_parameter_sets(GstBuffer* codec_data, AvcParameterSetFunc func, gpointer user_data,
                                   GstDebugCategory* category, GObject* object)
{
    GstMapInfo map;

    /* A buffer that cannot be mapped yields no callback and no log line. */
    if (!gst_buffer_map(codec_data, &map, GST_MAP_READ))
        return;
    parse_parameter_sets(map.data, map.size, func, user_data, category, object);
    gst_buffer_unmap(codec_data, &map);
}
