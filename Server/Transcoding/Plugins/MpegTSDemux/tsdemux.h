/* The "tsdemux" element: demultiplexes one program of a transport stream into
 * one source pad per elementary stream, with PES packets timed against the
 * PCR. Owned by its pipeline; data flows on the TS base's streaming thread,
 * queries and seeks arrive on the source pads from any thread.
 */
#ifndef __GST_TS_DEMUX_H__
#define __GST_TS_DEMUX_H__

#include <gst/gst.h>

#include "mpegtsbase.h"

G_BEGIN_DECLS

#define GST_TYPE_TS_DEMUX (gst_ts_demux_get_type ())
#define GST_TS_DEMUX(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_TS_DEMUX, GstTSDemux))
#define GST_TS_DEMUX_CAST(obj) ((GstTSDemux *) (obj))
#define GST_IS_TS_DEMUX(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_TS_DEMUX))

typedef struct _GstTSDemux GstTSDemux;
typedef struct _GstTSDemuxClass GstTSDemuxClass;
typedef struct _TSDemuxStream TSDemuxStream;

typedef enum
{
  PENDING_PACKET_EMPTY = 0,     /* no PES being collected */
  PENDING_PACKET_HEADER,        /* the next packet starts a PES */
  PENDING_PACKET_BUFFER,        /* collecting the PES payload */
  PENDING_PACKET_DISCONT        /* dropping until the next PES start */
} PendingPacketState;

struct _TSDemuxStream
{
  MpegTSBaseStream stream;

  GstPad *pad;
  /* the pad has been added to the element */
  gboolean active;
  GstFlowReturn flow_return;

  PendingPacketState state;
  guint8 *data;
  /* payload bytes the PES header announced; 0: unbounded */
  guint expected_size;
  guint current_size;
  guint allocated_size;

  /* output times of the PES being collected */
  GstClockTime pts;
  GstClockTime dts;
  /* where the stream has delivered buffers or gaps up to */
  GstClockTime pos;
  /* the lowest output time seen on the stream */
  GstClockTime first_pts;

  gboolean need_newsegment;
  GstTagList *taglist;
  gint continuity_counter;
  gboolean sparse;
};

struct _GstTSDemux
{
  MpegTSBase parent;

  gint requested_program_number;
  gint program_number;
  MpegTSBaseProgram *program;
  gboolean emit_statistics;

  GstSegment segment;
  GstEvent *segment_event;
  gboolean calculate_update_segment;
  GstEvent *update_segment;
  gdouble rate;

  gboolean have_group_id;
  guint group_id;
};

struct _GstTSDemuxClass
{
  MpegTSBaseClass parent_class;
};

GType gst_ts_demux_get_type (void);

/* TRUE when the elementary-stream bytes hold the start code of an H.264 IDR
 * slice or SPS, or of an MPEG video sequence header: where decoding can
 * begin after a seek. */
gboolean check_keyframe_h264 (const guint8 * data, gsize length);
gboolean check_keyframe_mpeg2 (const guint8 * data, gsize length);

/* Registers "tsdemux" with the plugin. */
gboolean gst_ts_demux_plugin_init (GstPlugin * plugin);

G_END_DECLS

#endif /* __GST_TS_DEMUX_H__ */
