/* The "mpegtsmux2" element: muxes elementary streams into an MPEG transport
 * stream with stream-time stamps and decode times carried as offsets. The
 * instance is owned by its pipeline; buffers are handled on the collect pads'
 * streaming thread. mpegts_mux_register() adds the element to the registry.
 */
#ifndef __MPEGTSMUX_H__
#define __MPEGTSMUX_H__

#include <gst/gst.h>
#include <gst/base/gstadapter.h>
#include <gst/base/gstcollectpads.h>

#include "tsmux.h"

G_BEGIN_DECLS

/* Registers the static plugin "mpegtsmux2" with its element of the same
 * name; call once after gst_init(). */
gboolean mpegts_mux_register (void);

#define GST_TYPE_MPEG_TSMUX (mpegtsmux_get_type ())
#define GST_MPEG_TSMUX(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_MPEG_TSMUX, MpegTsMux))

typedef struct MpegTsMux MpegTsMux;
typedef struct MpegTsMuxClass MpegTsMuxClass;
typedef struct MuxPadData MuxPadData;

/* Turns one input buffer into what the stream carries (an ADTS frame, a
 * teletext payload filling whole packets); NULL after posting an error. */
typedef GstBuffer *(*MpegTsPadDataPrepareFunction) (GstBuffer * buf,
    void *data, MpegTsMux * mux);
typedef void (*MpegTsPadDataFreePrepareDataFunction) (gpointer prepare_data);

/* Where the packets of an output block change their PTS or key-unit flag:
 * an output buffer takes both from its first packet. */
typedef struct
{
  gsize offset;
  GstClockTime pts;
  gboolean delta;
} MpegTsMuxBlockMark;

#define MPEGTSMUX_MAX_PROG_NUMBER 32
#define MPEGTSMUX_DEFAULT_PROG_ID 0

struct MpegTsMux
{
  GstElement parent;

  GstPad *srcpad;
  GstCollectPads *collect;
  /* the collect pads' own event function on the sink pads */
  GstPadEventFunction collect_event;

  TsCore *tsmux;
  TsProgram *programs[MPEGTSMUX_MAX_PROG_NUMBER];

  /* properties */
  gboolean m2ts_mode;
  GstStructure *prog_map;
  guint pat_interval;
  guint pmt_interval;
  gint alignment;
  guint si_interval;

  /* TRUE until the streams are created from the first collected buffer */
  gboolean first;

  GstClockTime pending_key_unit_ts;
  GstEvent *force_key_unit_event;

  GstFlowReturn last_flow_ret;

  /* output stage */
  GList *streamheader;
  gboolean streamheader_sent;
  gboolean is_delta;
  GstClockTime last_ts;
  gboolean pcr_ts_known;        /* last_ts comes from the PCR stream */

  gint64 previous_pcr;
  gint64 previous_offset;
  gint64 pcr_rate_num;
  gint64 pcr_rate_den;
  GstAdapter *adapter;          /* M2TS packets waiting for their time */
  GstAdapter *out_adapter;      /* finished M2TS packets */

  /* TS mode: the core writes packets straight into the next output buffer */
  GstBuffer *block;
  GstMapInfo block_map;
  gsize block_used;
  gsize block_hint;             /* bytes the collected buffer will need */
  GArray *block_marks;          /* MpegTsMuxBlockMark, by offset */

  /* keeps output times at or above the PCR pad's smallest PTS */
  gint64 ts_correction;
};

struct MpegTsMuxClass
{
  GstElementClass parent_class;
};

struct MuxPadData
{
  GstCollectData collect;       /* must be first */

  gint pid;
  TsStream *stream;

  /* smallest stream-time PTS seen on the pad */
  GstClockTime min_pts;

  GstBuffer *codec_data;

  void *prepare_data;
  MpegTsPadDataPrepareFunction prepare_func;
  MpegTsPadDataFreePrepareDataFunction free_func;

  gint prog_id;
  TsProgram *prog;

  gchar *language;
};

GType mpegtsmux_get_type (void);

/* Output stage: the core's callbacks and what turns packets into output. */
void alloc_packet_cb (GstBuffer ** buf, void *user_data);
gboolean new_packet_cb (GstBuffer * buf, void *user_data, gint64 new_pcr);
void new_packet_m2ts (MpegTsMux * mux, GstBuffer * buf, gint64 new_pcr);
void mpegtsmux_collect_packet (MpegTsMux * mux, GstBuffer * buf);
guint8 *mpegtsmux_packet_space (void *user_data);
gboolean mpegtsmux_packet_done (void *user_data, gint64 new_pcr);
void mpegtsmux_clear_block (MpegTsMux * mux);
GstFlowReturn mpegtsmux_push_packets (MpegTsMux * mux, gboolean force);
void mpegtsdemux_prepare_srcpad (MpegTsMux * mux);

G_END_DECLS

#endif /* __MPEGTSMUX_H__ */
