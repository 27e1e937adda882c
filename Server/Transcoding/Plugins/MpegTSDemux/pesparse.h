/* Reading the header of a PES packet from the first bytes of its payload:
 * stream id, length, where the elementary data begins and the timestamps.
 * Stateless; callable from any thread once init_pes_parser() has run.
 */
#ifndef __PES_PARSE_H__
#define __PES_PARSE_H__

#include <gst/gst.h>

G_BEGIN_DECLS

typedef enum
{
  PES_PARSING_OK = 0,
  PES_PARSING_BAD = 1,
  PES_PARSING_NEED_MORE = 2
} PESParsingResult;

typedef struct
{
  guint8 stream_id;
  /* PES_packet_length + 6, or 0 for an unbounded packet */
  guint16 packet_length;
  /* bytes from the start code to the first payload byte */
  guint16 header_size;
  /* 33-bit 90 kHz values, or -1 when absent */
  guint64 PTS;
  guint64 DTS;
} PESHeader;

/* Creates the "pesparser" debug category; call once before parsing. */
void init_pes_parser (void);

/* data points at the packet_start_code_prefix, length is the number of bytes
 * available from there. Every field of res is cleared first. */
PESParsingResult mpegts_parse_pes_header (const guint8 * data, gsize length,
    PESHeader * res);

G_END_DECLS

#endif /* __PES_PARSE_H__ */
