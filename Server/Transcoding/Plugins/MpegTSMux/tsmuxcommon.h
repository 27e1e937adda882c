/* Types and constants shared by the transport-stream multiplexer core and its
 * elementary streams: the per-packet header description and the time units.
 * Plain data; used on the muxer element's streaming thread only.
 */
#ifndef __TSMUX_COMMON_H__
#define __TSMUX_COMMON_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* Time stamps are signed counts of the 90 kHz clock (PCR values of the 27 MHz
 * clock); the smallest value means "none", so negative stamps stay usable. */
#define TSMUX_TS_NONE G_MININT64
#define TSMUX_TS_IS_VALID(ts) ((ts) != TSMUX_TS_NONE)

/* One hour at 90 kHz: every PTS and DTS is written relative to this base, and
 * the PCR runs 125 ms behind it. */
#define TSMUX_CLOCK_BASE G_GINT64_CONSTANT (324000000)
#define TSMUX_PCR_OFFSET G_GINT64_CONSTANT (11250)
/* A PCR goes out once 40 ms of 27 MHz time passed since the last. */
#define TSMUX_PCR_SPACING G_GINT64_CONSTANT (1080000)
/* Frames of the PCR stream further apart than this (100 ms at 90 kHz) leave
 * the PCR to the program's other streams; they bring one once 60 ms passed:
 * their packets come at least every 40 ms, so that no two PCRs lie more than
 * 100 ms apart. */
#define TSMUX_RARE_FRAME_STEP G_GINT64_CONSTANT (9000)
#define TSMUX_PCR_STAND_IN_SPACING G_GINT64_CONSTANT (1620000)

#define TSMUX_PACKET_LENGTH 188
#define TSMUX_M2TS_PACKET_LENGTH 192
#define TSMUX_HEADER_LENGTH 4
#define TSMUX_PAYLOAD_LENGTH (TSMUX_PACKET_LENGTH - TSMUX_HEADER_LENGTH)
#define TSMUX_SYNC_BYTE 0x47
#define TSMUX_NULL_PID 0x1FFF

#define TSMUX_START_PROGRAM_ID 0x0001
#define TSMUX_START_PMT_PID 0x0020
#define TSMUX_START_ES_PID 0x0040
#define TSMUX_MAX_PROGRAMS 253

#define TSMUX_DEFAULT_PAT_INTERVAL 9000
#define TSMUX_DEFAULT_PMT_INTERVAL 9000
#define TSMUX_DEFAULT_SI_INTERVAL 9000

typedef enum
{
  TSMUX_PACKET_FLAG_NONE = 0,
  TSMUX_PACKET_FLAG_ADAPTATION = (1 << 0),
  TSMUX_PACKET_FLAG_DISCONT = (1 << 1),
  TSMUX_PACKET_FLAG_RANDOM_ACCESS = (1 << 2),
  TSMUX_PACKET_FLAG_PRIORITY = (1 << 3),
  TSMUX_PACKET_FLAG_WRITE_PCR = (1 << 4),
  TSMUX_PACKET_FLAG_WRITE_OPCR = (1 << 5),
  TSMUX_PACKET_FLAG_WRITE_SPLICE = (1 << 6),
  TSMUX_PACKET_FLAG_WRITE_ADAPT_EXT = (1 << 7),

  /* Stream properties, kept for the stream's whole life. */
  TSMUX_PACKET_FLAG_PES_FULL_HEADER = (1 << 8),
  TSMUX_PACKET_FLAG_PES_WRITE_PTS = (1 << 9),
  TSMUX_PACKET_FLAG_PES_WRITE_PTS_DTS = (1 << 10),
  TSMUX_PACKET_FLAG_PES_EXT_STREAMID = (1 << 12),
  TSMUX_PACKET_FLAG_PES_DATA_ALIGNMENT = (1 << 13)
} TsPacketFlags;

/* Flags that describe one transport packet and are cleared after it. */
#define TSMUX_PACKET_FLAGS_PER_PACKET \
  (TSMUX_PACKET_FLAG_ADAPTATION | TSMUX_PACKET_FLAG_DISCONT | \
   TSMUX_PACKET_FLAG_RANDOM_ACCESS | TSMUX_PACKET_FLAG_PRIORITY | \
   TSMUX_PACKET_FLAG_WRITE_PCR | TSMUX_PACKET_FLAG_WRITE_OPCR | \
   TSMUX_PACKET_FLAG_WRITE_SPLICE | TSMUX_PACKET_FLAG_WRITE_ADAPT_EXT | \
   TSMUX_PACKET_FLAG_PES_WRITE_PTS | TSMUX_PACKET_FLAG_PES_WRITE_PTS_DTS)

typedef struct
{
  guint16 pid;
  guint32 flags;
  /* fixed length of the optional PES header fields; 0 when not fixed */
  guint8 pes_header_length;

  gboolean packet_start_unit_indicator;
  /* continuity counter, written modulo 16 */
  guint8 packet_count;

  /* bytes still to come in the current PES packet or section */
  guint32 stream_avail;

  gint64 pcr;
  gint64 opcr;
  guint8 splice_countdown;

  guint8 private_data_len;
  guint8 private_data[256];
} TsPacketInfo;

/* Big-endian field access without assuming aligned pointers. */
static inline void
tsmux_put_uint16_be (guint8 * data, guint16 value)
{
  data[0] = value >> 8;
  data[1] = value & 0xFF;
}

static inline void
tsmux_put_uint32_be (guint8 * data, guint32 value)
{
  data[0] = value >> 24;
  data[1] = (value >> 16) & 0xFF;
  data[2] = (value >> 8) & 0xFF;
  data[3] = value & 0xFF;
}

static inline guint16
tsmux_get_uint16_be (const guint8 * data)
{
  return (guint16) ((data[0] << 8) | data[1]);
}

static inline guint32
tsmux_get_uint32_be (const guint8 * data)
{
  return ((guint32) data[0] << 24) | ((guint32) data[1] << 16) |
      ((guint32) data[2] << 8) | data[3];
}

/* The muxer's one debug category, shared by the element, the core and the
 * streams; created on first use. */
GST_DEBUG_CATEGORY_EXTERN (mpegtsmux_debug);
void tsmux_debug_init (void);

G_END_DECLS

#endif /* __TSMUX_COMMON_H__ */
