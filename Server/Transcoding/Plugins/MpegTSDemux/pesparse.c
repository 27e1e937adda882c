/* PES header parsing for the transport-stream demuxer: checks the start code
 * and the markers, reads PTS and DTS and tells where the elementary data
 * begins. The optional fields after the timestamps are walked only to check
 * their markers.
 */
#include "pesparse.h"
#include "mpegtsbytes.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC (pes_parser_debug);
#define GST_CAT_DEFAULT pes_parser_debug

/* Any thread may call this more than once: g_once_init_enter lets a single caller through to
   create the category and holds the others until g_once_init_leave, so nobody logs to a category
   that is half set up. */
void
init_pes_parser (void)
{
  static gsize done = 0;

  if (g_once_init_enter (&done)) {
    GST_DEBUG_CATEGORY_INIT (pes_parser_debug, "pesparser", 0,
        "MPEG PES parser");
    g_once_init_leave (&done, 1);
  }
}

/* Reads a 33-bit timestamp whose three marker bits must be set. */
static gboolean
read_timestamp (const guint8 * data, guint64 * ts)
{
  /* The 33 bits lie in pieces of 3, 15 and 15, each closed by a marker bit, which the shifts leave
     out. For 21 00 05 BF 21 the pieces add up to 65536 + 24448 + 16 = 90000, one second at 90 kHz.
     On failure *ts stays as it was. */
  if ((data[0] & 0x01) != 0x01 || (data[2] & 0x01) != 0x01
      || (data[4] & 0x01) != 0x01)
    return FALSE;

  *ts = ((guint64) (data[0] & 0x0E) << 29) | ((guint64) data[1] << 22)
      | ((guint64) (data[2] >> 1) << 15) | ((guint64) data[3] << 7)
      | ((guint64) data[4] >> 1);
  return TRUE;
}

/* Walks the PES extension; data points at its flag byte. */
static PESParsingResult
parse_extension (const guint8 * data, gsize length)
{
  guint8 flags;

  if (length < 1)
    return PES_PARSING_NEED_MORE;
  flags = *data++;
  length--;

  if (flags & 0x80) {
    /* PES_private_data */
    if (length < 16)
      return PES_PARSING_NEED_MORE;
    data += 16;
    length -= 16;
  }

  if (flags & 0x40) {
    guint8 pack_length;

    if (length < 1)
      return PES_PARSING_NEED_MORE;
    pack_length = *data++;
    length--;
    if (length < pack_length)
      return PES_PARSING_NEED_MORE;
    data += pack_length;
    length -= pack_length;
  }

  if (flags & 0x20) {
    if (length < 2)
      return PES_PARSING_NEED_MORE;
    if ((data[0] & 0x80) != 0x80 || (data[1] & 0x80) != 0x80) {
      GST_WARNING ("Invalid program_packet_sequence_counter marker 0x%0x",
          mpegts_read_uint16_be (data));
      return PES_PARSING_BAD;
    }
    data += 2;
    length -= 2;
  }

  if (flags & 0x10) {
    if (length < 2)
      return PES_PARSING_NEED_MORE;
    /* The top two bits must be 01: 0x5A & 0xC0 gives 0x40 and passes, 0xDA gives 0xC0 and is
       refused. */
    if ((data[0] & 0xC0) != 0x40) {
      GST_WARNING ("Invalid P-STD_buffer marker 0x%0x",
          mpegts_read_uint16_be (data));
      return PES_PARSING_BAD;
    }
    data += 2;
    length -= 2;
  }

  if (flags & 0x01) {
    guint8 field_length;

    if (length < 1)
      return PES_PARSING_NEED_MORE;
    if ((data[0] & 0x80) != 0x80) {
      GST_WARNING ("Invalid extension_field_2 marker 0x%0x", data[0]);
      return PES_PARSING_BAD;
    }
    /* The low seven bits count the bytes after this one, so 0x81 announces one more. */
    field_length = data[0] & 0x7F;
    data++;
    length--;
    if (length < field_length)
      return PES_PARSING_NEED_MORE;
    /* With a length of 0 the input may end right here, so data[0] is read only when at least one
       byte was announced and found. */
    if (field_length > 0) {
      if ((data[0] & 0x80) == 0)
        GST_LOG ("stream_id_extension 0x%02x", data[0] & 0x7F);
      else if ((data[0] & 0x01) == 0)
        GST_LOG ("TREF present, passed over");
    }
  }

  return PES_PARSING_OK;
}

/* Walks the optional fields after the timestamps; data points at the first
 * byte after the DTS (or PTS), length is what is left in the input. */
static PESParsingResult
parse_optional_fields (guint8 flags, const guint8 * data, gsize length)
{
  /* The fields lie in the header in the order of their flags, from the high bit down. The tests
     must keep that order, since each one moves data to where the next field begins, and a skipped
     or swapped step would check markers in the wrong bytes. */
  if (flags & 0x20) {
    /* ESCR */
    if (length < 6)
      return PES_PARSING_NEED_MORE;
    if ((data[0] & 0x04) != 0x04 || (data[2] & 0x04) != 0x04
        || (data[4] & 0x04) != 0x04 || (data[5] & 0x01) != 0x01) {
      GST_WARNING ("bad ESCR value");
      return PES_PARSING_BAD;
    }
    data += 6;
    length -= 6;
  }

  if (flags & 0x10) {
    /* ES_rate */
    if (length < 3)
      return PES_PARSING_NEED_MORE;
    if ((data[0] & 0x80) != 0x80 || (data[2] & 0x01) != 0x01) {
      GST_WARNING ("Invalid ES_rate markers 0x%0x",
          (data[0] << 16) | (data[1] << 8) | data[2]);
      return PES_PARSING_BAD;
    }
    data += 3;
    length -= 3;
  }

  if (flags & 0x08) {
    /* DSM_trick_mode */
    if (length < 1)
      return PES_PARSING_NEED_MORE;
    data += 1;
    length -= 1;
  }

  if (flags & 0x04) {
    if (length < 1)
      return PES_PARSING_NEED_MORE;
    if ((data[0] & 0x80) != 0x80) {
      GST_WARNING ("Invalid original_copy_info marker bit: 0x%0x", data[0]);
      return PES_PARSING_BAD;
    }
    data += 1;
    length -= 1;
  }

  if (flags & 0x02) {
    /* previous_PES_packet_CRC */
    if (length < 2)
      return PES_PARSING_NEED_MORE;
    data += 2;
    length -= 2;
  }

  /* The extension is the last optional field, so its result is the result of the whole walk. */
  if (flags & 0x01)
    return parse_extension (data, length);

  return PES_PARSING_OK;
}

/* The fixed part is checked first, then the timestamps, then the other optional fields. Only
   PES_PARSING_OK makes res fit for use: a bad DTS, for instance, returns PES_PARSING_BAD with
   stream id, header size and PTS already filled in. */
PESParsingResult
mpegts_parse_pes_header (const guint8 * data, gsize length, PESHeader * res)
{
  PESParsingResult ret;
  guint32 start_code;
  guint8 flags;
  guint8 header_data_length;

  g_return_val_if_fail (res != NULL, PES_PARSING_BAD);

  memset (res, 0, sizeof (PESHeader));
  res->PTS = -1;
  res->DTS = -1;

  if (length < 6)
    goto need_more;

  start_code = mpegts_read_uint32_be (data);
  if ((start_code & 0xFFFFFF00) != 0x00000100) {
    GST_WARNING ("Wrong packet start code 0x%x != 0x000001xx", start_code);
    return PES_PARSING_BAD;
  }
  res->stream_id = start_code & 0xFF;
  res->packet_length = mpegts_read_uint16_be (data + 4);
  if (res->packet_length)
    res->packet_length += 6;

  /* These stream ids carry no optional header. Their data begins right after the six fixed bytes,
     and PTS and DTS stay at -1. */
  switch (res->stream_id) {
    case 0xBC:                 /* program_stream_map */
    case 0xBE:                 /* padding_stream */
    case 0xBF:                 /* private_stream_2 */
    case 0xF0:                 /* ECM */
    case 0xF1:                 /* EMM */
    case 0xF2:                 /* DSMCC */
    case 0xF8:                 /* ITU-T H.222.1 type E */
    case 0xFF:                 /* program_stream_directory */
      res->header_size = 6;
      return PES_PARSING_OK;
    default:
      break;
  }

  if (length < 9)
    goto need_more;

  if ((data[6] & 0xC0) != 0x80) {
    GST_WARNING ("Wrong '0x10' marker before PES_scrambling_control (0x%02x)",
        data[6]);
    return PES_PARSING_BAD;
  }
  flags = data[7];
  header_data_length = data[8];
  data += 9;
  length -= 9;
  /* All announced header bytes must be in the input. That way header_size never exceeds length
     when the result is OK, and callers may skip the header without checking again. */
  if (length < header_data_length)
    goto need_more;
  /* A header_data_length of 10, enough for PTS and DTS at five bytes each, gives a header size of
     19. */
  res->header_size = 9 + header_data_length;

  if ((flags & 0xC0) == 0x40)
    GST_WARNING ("Invalid PTS_DTS_flag (0x01 is forbidden)");

  if (flags & 0x80) {
    if (length < 5)
      goto need_more;
    if (!read_timestamp (data, &res->PTS)) {
      GST_WARNING ("bad PTS value");
      res->PTS = -1;
      return PES_PARSING_BAD;
    }
    data += 5;
    length -= 5;
  }

  /* The DTS follows the PTS, so this relies on data having been moved past the PTS above. */
  if (flags & 0x40) {
    if (length < 5)
      goto need_more;
    if (!read_timestamp (data, &res->DTS)) {
      GST_WARNING ("bad DTS value");
      res->DTS = -1;
      return PES_PARSING_BAD;
    }
    data += 5;
    length -= 5;
  }

  ret = parse_optional_fields (flags, data, length);
  if (ret == PES_PARSING_NEED_MORE)
    goto need_more;
  return ret;

need_more:
  GST_DEBUG ("Not enough data to parse PES header");
  return PES_PARSING_NEED_MORE;
}
