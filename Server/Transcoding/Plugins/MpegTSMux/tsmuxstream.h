/* One elementary stream inside the transport-stream multiplexer: queues the
 * stream's input chunks without copying them, cuts them into PES packets and
 * hands out transport-packet payload. Owned by its TsCore; used on the muxer
 * element's streaming thread only.
 */
#ifndef __TSMUX_STREAM_H__
#define __TSMUX_STREAM_H__

#include <glib.h>
#include <gst/mpegts/mpegts.h>

#include "tsmuxcommon.h"

G_BEGIN_DECLS

typedef struct TsStream TsStream;
typedef struct TsStreamChunk TsStreamChunk;

/* Called with a chunk's data and owner handle once its last byte is used. */
typedef void (*TsStreamBufferReleaseFunc) (guint8 * data, void *user_data);

typedef enum
{
  TSMUX_STREAM_STATE_HEADER,
  TSMUX_STREAM_STATE_PACKET
} TsStreamState;

/* Stream types as written into the PMT, plus the private codes this muxer
 * accepts for DVB subpictures and teletext. */
typedef enum
{
  TSMUX_ST_RESERVED = 0x00,
  TSMUX_ST_VIDEO_MPEG1 = 0x01,
  TSMUX_ST_VIDEO_MPEG2 = 0x02,
  TSMUX_ST_AUDIO_MPEG1 = 0x03,
  TSMUX_ST_AUDIO_MPEG2 = 0x04,
  TSMUX_ST_PRIVATE_DATA = 0x06,
  TSMUX_ST_AUDIO_AAC = 0x0F,
  TSMUX_ST_VIDEO_MPEG4 = 0x10,
  TSMUX_ST_VIDEO_H264 = 0x1B,

  TSMUX_ST_PS_AUDIO_AC3 = 0x81,
  TSMUX_ST_PS_AUDIO_DTS = 0x8A,
  TSMUX_ST_PS_AUDIO_LPCM = 0x8B,
  TSMUX_ST_PS_DVB_SUBPICTURE = 0x8C,
  TSMUX_ST_PS_TELETEXT = 0x8D,

  TSMUX_ST_VIDEO_DIRAC = 0xD1
} TsStreamType;

struct TsStreamChunk
{
  guint8 *data;
  guint32 size;
  gint64 pts;
  /* PTS minus DTS in 90 kHz ticks, or none */
  gint64 decode_offset;
  gboolean random_access;
  void *user_data;
};

struct TsStream
{
  TsStreamState state;
  TsPacketInfo pi;
  TsStreamType stream_type;
  guint8 id;
  guint8 id_extended;
  gboolean is_video_stream;

  GList *buffers;               /* TsStreamChunk, oldest first */
  guint32 bytes_avail;

  TsStreamChunk *cur_buffer;
  guint32 cur_buffer_consumed;

  TsStreamBufferReleaseFunc buffer_release;

  guint16 pes_payload_size;     /* fixed size; 0 here */
  guint16 cur_pes_payload_size; /* 0 = unbounded */
  guint16 pes_bytes_written;

  gint64 pts;
  gint64 dts;
  gint64 last_pts;
  gint64 last_dts;              /* decoding time of last_pts' chunk */
  gint64 clock_offset;          /* PTS - DTS of the first chunk that had both */
  gint64 last_queued_dts;       /* decoding time of the newest chunk queued */
  gint64 queued_step;           /* the larger of the steps between the three
                                 * newest chunks (an encoder's decoding times
                                 * may come unevenly); 0 unknown */
  gint64 previous_step;

  gint pcr_ref;
  gint64 last_pcr;

  gint audio_sampling;
  gint audio_channels;
  gint audio_bitrate;

  gboolean is_dvb_sub;
  gchar language[4];
};

TsStream *tsmux_stream_new (guint16 pid, TsStreamType stream_type);
void tsmux_stream_free (TsStream * stream);

guint16 tsmux_stream_get_pid (TsStream * stream);

void tsmux_stream_set_buffer_release_func (TsStream * stream,
    TsStreamBufferReleaseFunc func);

void tsmux_stream_add_data (TsStream * stream, guint8 * data, guint len,
    void *user_data, gint64 pts, gint64 decode_offset, gboolean random_access);

guint tsmux_stream_bytes_in_buffer (TsStream * stream);
guint tsmux_stream_bytes_avail (TsStream * stream);
gboolean tsmux_stream_at_pes_start (TsStream * stream);
void tsmux_stream_initialize_pes_packet (TsStream * stream);
void tsmux_stream_find_pts_dts_within (TsStream * stream, guint bound,
    gint64 * pts, gint64 * dts);
guint tsmux_stream_pes_header_length (TsStream * stream);

gboolean tsmux_stream_get_data (TsStream * stream, guint8 * buf, guint len);
void tsmux_stream_consume (TsStream * stream, guint len);

void tsmux_stream_get_es_descrs (TsStream * stream,
    GstMpegtsPMTStream * pmt_stream);

void tsmux_stream_pcr_ref (TsStream * stream);
void tsmux_stream_pcr_unref (TsStream * stream);
gboolean tsmux_stream_is_pcr (TsStream * stream);

gint64 tsmux_stream_get_pts (TsStream * stream);

/* The first presentation time the stream knows: its last PTS, or the first
 * time stamp still queued when nothing with a time stamp went out yet. */
gint64 tsmux_stream_get_first_known_pts (TsStream * stream);
/* The stream's clock for PCRs: its decoding time, which only grows, moved by
 * the reordering delay of its first picture, so that it keeps pace with
 * presentation times (and with other streams) without standing still over
 * reordered pictures. TSMUX_TS_NONE until a time stamp is known. */
gint64 tsmux_stream_get_clock_time (TsStream * stream);

G_END_DECLS

#endif /* __TSMUX_STREAM_H__ */
