/* The lowest layer of the transport-stream demuxer: finds the packet size,
 * cuts the input into transport packets, reassembles PSI sections per PID,
 * watches the PCRs and converts between byte offsets, PCR times and PES
 * timestamps. Owned by the TS base element and used on its streaming thread
 * (or, during a pull-mode seek, with the sink pad's stream lock held).
 */
#ifndef __MPEGTS_PACKETIZER_H__
#define __MPEGTS_PACKETIZER_H__

#include <gst/gst.h>
#include <gst/base/gstadapter.h>
#include <gst/mpegts/mpegts.h>

G_BEGIN_DECLS

#define MPEGTS_NORMAL_PACKETSIZE  188
#define MPEGTS_M2TS_PACKETSIZE    192
#define MPEGTS_DVB_ASI_PACKETSIZE 204
#define MPEGTS_ATSC_PACKETSIZE    208

#define MPEGTS_MAX_PACKETSIZE MPEGTS_ATSC_PACKETSIZE

#define MPEGTS_MAX_PID 0x1FFF
#define MPEGTS_PID_NONE 0xFFFF

/* Header byte 3: scrambling control, adaptation field control, continuity */
#define FLAGS_SCRAMBLED(f)            ((f) & 0xC0)
#define FLAGS_HAS_AFC(f)              ((f) & 0x20)
#define FLAGS_HAS_PAYLOAD(f)          ((f) & 0x10)
#define FLAGS_CONTINUITY_COUNTER(f)   ((f) & 0x0F)

/* Adaptation field flags */
#define MPEGTS_AFC_DISCONTINUITY_FLAG     0x80
#define MPEGTS_AFC_RANDOM_ACCESS_FLAG     0x40
#define MPEGTS_AFC_ELEMENTARY_PRIORITY    0x20
#define MPEGTS_AFC_PCR_FLAG               0x10
#define MPEGTS_AFC_OPCR_FLAG              0x08
#define MPEGTS_AFC_SPLICING_POINT_FLAG    0x04
#define MPEGTS_AFC_TRANSPORT_PRIVATE_DATA 0x02
#define MPEGTS_AFC_EXTENSION_FLAG         0x01

/* The PCR range (2^33 x 300 + 298, in 27 MHz units) and its length in ns */
#define PCR_MAX_VALUE G_GUINT64_CONSTANT (2576980377898)
#define PCR_GST_MAX_VALUE G_GUINT64_CONSTANT (95443717699925)
/* 2^33 ticks of 90 kHz, in ns */
#define PTS_DTS_MAX_VALUE G_GUINT64_CONSTANT (95443717688888)

#define PCRTIME_TO_GSTTIME(t) ((guint64) (t) * 1000 / 27)
#define MPEGTIME_TO_GSTTIME(t) ((guint64) (t) * 100000 / 9)
#define GSTTIME_TO_PCRTIME(t) ((guint64) (t) * 27 / 1000)

#define GST_TYPE_MPEGTS_PACKETIZER (mpegts_packetizer_get_type ())
#define GST_MPEGTS_PACKETIZER(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_MPEGTS_PACKETIZER, MpegTSPacketizer2))

typedef struct _MpegTSPacketizer2 MpegTSPacketizer2;
typedef struct _MpegTSPacketizer2Class MpegTSPacketizer2Class;

/* A subtable seen on a PID, with the section numbers delivered for its
 * current version. */
typedef struct
{
  guint8 table_id;
  guint16 subtable_extension;
  guint8 version_number;
  guint8 last_section_number;
  guint8 seen_section[32];
} MpegTSPacketizerStreamSubtable;

/* The section stream of one PID that carries sections. */
typedef struct
{
  guint16 pid;
  /* of the last packet appended to the section in progress; 255: none */
  guint continuity_counter;
  guint8 *section_data;
  guint16 section_offset;       /* bytes already in section_data */
  guint8 table_id;              /* 255: none in progress */
  guint section_length;         /* section_length + 3 */
  guint8 version_number;
  guint16 subtable_extension;
  guint8 section_number;
  guint8 last_section_number;
  GSList *subtables;            /* newest first */
  guint64 offset;               /* of the packet the section began in */
} MpegTSPacketizerStream;

#define MAX_WINDOW 512

/* The PCR observations of one PCR PID: the clock-skew estimator (live input)
 * and the first and last PCRs with their offsets (files). */
typedef struct
{
  guint16 pid;

  GstClockTime base_time;
  GstClockTime base_pcrtime;
  GstClockTime prev_out_time;
  GstClockTime prev_in_time;
  GstClockTime last_pcrtime;
  gint64 window[MAX_WINDOW];
  guint window_pos;
  guint window_size;
  gboolean window_filling;
  gint64 window_min;
  gint64 skew;
  GstClockTimeDiff prev_send_diff;      /* GST_CLOCK_STIME_NONE: none */
  gint64 pcroffset;

  guint64 first_offset;
  guint64 first_pcr;
  GstClockTime first_pcr_ts;
  guint64 last_offset;
  guint64 last_pcr;
  GstClockTime last_pcr_ts;
} MpegTSPCR;

/* At most this many PCR PIDs get a track; the index 0xFF means none. */
#define MAX_PCR_OBS_CHANNELS 255
#define PCR_TRACK_NONE 0xFF

struct _MpegTSPacketizer2
{
  GObject object;

  GstAdapter *adapter;
  /* one per PID, NULL for PIDs without sections */
  MpegTSPacketizerStream **streams;
  gboolean disposed;
  guint16 packet_size;

  /* upstream offset of the next packet to cut */
  guint64 offset;
  /* the next pushed buffer's offset becomes the offset */
  gboolean empty;

  gboolean calculate_skew;
  gboolean calculate_offset;

  guint available;
  guint8 *map_data;
  gsize map_offset;
  gsize map_size;

  guint64 refoffset;
  guint nb_seen_offsets;
  GstClockTime last_in_time;

  guint8 pcrtablelut[0x2000];
  MpegTSPCR *observations[MAX_PCR_OBS_CHANNELS + 1];
  guint8 lastobsid;
  /* a PCR PID beyond the tracks is reported once */
  gboolean pcr_tracks_exhausted;
};

struct _MpegTSPacketizer2Class
{
  GObjectClass object_class;
};

/* One transport packet, read in place from the packetizer's mapping; valid
 * until mpegts_packetizer_clear_packet(). */
typedef struct
{
  guint16 pid;
  guint8 payload_unit_start_indicator;  /* 0x40 or 0 */
  guint8 scram_afc_cc;                  /* header byte 3 */
  guint8 *payload;                      /* NULL without payload */
  guint8 *data_start;                   /* the sync byte */
  guint8 *data_end;                     /* data_start + 188 */
  guint8 *data;                         /* after header and adaptation field */
  guint8 afc_flags;
  guint64 pcr;                          /* 27 MHz; valid with the PCR flag */
  guint64 offset;
} MpegTSPacketizerPacket;

typedef enum
{
  PACKET_BAD = 0,
  PACKET_OK = 1,
  PACKET_NEED_MORE = 2
} MpegTSPacketizerPacketReturn;

GType mpegts_packetizer_get_type (void);

MpegTSPacketizer2 *mpegts_packetizer_new (void);
void mpegts_packetizer_clear (MpegTSPacketizer2 * packetizer);
void mpegts_packetizer_flush (MpegTSPacketizer2 * packetizer, gboolean hard);
void mpegts_packetizer_push (MpegTSPacketizer2 * packetizer, GstBuffer * buffer);
gboolean mpegts_packetizer_has_packets (MpegTSPacketizer2 * packetizer);
MpegTSPacketizerPacketReturn mpegts_packetizer_next_packet (MpegTSPacketizer2 *
    packetizer, MpegTSPacketizerPacket * packet);
MpegTSPacketizerPacketReturn
mpegts_packetizer_process_next_packet (MpegTSPacketizer2 * packetizer);
void mpegts_packetizer_clear_packet (MpegTSPacketizer2 * packetizer,
    MpegTSPacketizerPacket * packet);
void mpegts_packetizer_remove_stream (MpegTSPacketizer2 * packetizer,
    guint16 pid);

/* The first section this packet completes; further ones are appended to
 * *others (the caller frees the list and owns every section). */
GstMpegtsSection *mpegts_packetizer_push_section (MpegTSPacketizer2 *
    packetizer, MpegTSPacketizerPacket * packet, GList ** others);

guint mpegts_packetizer_get_seen_pcr (MpegTSPacketizer2 * packetizer);
GstClockTime mpegts_packetizer_offset_to_ts (MpegTSPacketizer2 * packetizer,
    guint64 offset, guint16 pcr_pid);
guint64 mpegts_packetizer_ts_to_offset (MpegTSPacketizer2 * packetizer,
    GstClockTime ts, guint16 pcr_pid);
GstClockTime mpegts_packetizer_pts_to_ts (MpegTSPacketizer2 * packetizer,
    GstClockTime pts, guint16 pcr_pid);
void mpegts_packetizer_set_reference_offset (MpegTSPacketizer2 * packetizer,
    guint64 refoffset);

/* Looks for the packet size in the adapter; TRUE once it is known. */
gboolean mpegts_try_discover_packet_size (MpegTSPacketizer2 * packetizer);

G_END_DECLS

#endif /* __MPEGTS_PACKETIZER_H__ */
