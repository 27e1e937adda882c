/* The abstract element under the transport-stream demuxer (and parser): owns
 * the sink pad and the packetizer, reads in push or pull mode, learns programs
 * and streams from the PAT and the PMTs and hands packets, events and program
 * changes to its subclass through the class operations. Owned by its
 * pipeline; data and program changes run on the streaming thread, seeks come
 * from source pads on the application's thread.
 */
#ifndef __MPEGTS_BASE_H__
#define __MPEGTS_BASE_H__

#include <gst/gst.h>

#include "mpegtspacketizer.h"

G_BEGIN_DECLS

#define GST_TYPE_MPEGTS_BASE (mpegts_base_get_type ())
#define GST_MPEGTS_BASE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_MPEGTS_BASE, MpegTSBase))
#define GST_MPEGTS_BASE_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), GST_TYPE_MPEGTS_BASE, MpegTSBaseClass))
#define GST_IS_MPEGTS_BASE(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_MPEGTS_BASE))
#define GST_MPEGTS_BASE_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), GST_TYPE_MPEGTS_BASE, MpegTSBaseClass))

typedef struct _MpegTSBase MpegTSBase;
typedef struct _MpegTSBaseClass MpegTSBaseClass;
typedef struct _MpegTSBaseStream MpegTSBaseStream;
typedef struct _MpegTSBaseProgram MpegTSBaseProgram;

/* Stream type of the entry that only carries a program's PCR. */
#define MPEGTS_BASE_PCR_STREAM_TYPE 0xFF

struct _MpegTSBaseStream
{
  guint16 pid;
  guint8 stream_type;
  /* format_identifier of the stream's registration descriptor, or 0 */
  guint32 registration_id;
  /* NULL for the PCR-only entry */
  GstMpegtsPMTStream *stream;
};

struct _MpegTSBaseProgram
{
  gint program_number;
  guint16 pmt_pid;
  guint16 pcr_pid;              /* 0xFFFF until a PMT was applied */
  guint32 registration_id;
  GstMpegtsSection *section;
  const GstMpegtsPMT *pmt;
  /* later PMTs of the same program whose streams were added to it */
  GList *extra_sections;
  MpegTSBaseStream **streams;   /* by PID */
  GList *stream_list;           /* in order of addition */
  gint patcount;
  gboolean active;
  gboolean initial_program;
};

typedef enum
{
  BASE_MODE_SCANNING,
  BASE_MODE_SEEKING,
  BASE_MODE_STREAMING,
  BASE_MODE_PUSHING
} MpegTSBaseMode;

struct _MpegTSBase
{
  GstElement element;

  GstPad *sinkpad;

  MpegTSBaseMode mode;
  /* pull mode: where reading goes on; -1 until the first sync point */
  guint64 seek_offset;
  guint16 packetsize;

  GHashTable *programs;
  GPtrArray *pat;
  MpegTSPacketizer2 *packetizer;

  /* bitmaps of 8192 bits: PES PIDs and PIDs whose sections are read */
  guint8 *is_pes;
  guint8 *known_psi;

  gboolean disposed;
  gsize program_size;
  gsize stream_size;

  gboolean seen_pat;
  gboolean upstream_live;
  gboolean queried_latency;

  GstSegment segment;
  guint32 last_seek_seqnum;

  gboolean parse_private_sections;
  /* the subclass wants PES packets, section packets */
  gboolean push_data;
  gboolean push_section;
};

struct _MpegTSBaseClass
{
  GstElementClass parent_class;

  void (*reset) (MpegTSBase * base);
  GstFlowReturn (*push) (MpegTSBase * base, MpegTSPacketizerPacket * packet,
      GstMpegtsSection * section);
  gboolean (*push_event) (MpegTSBase * base, GstEvent * event);
  void (*program_started) (MpegTSBase * base, MpegTSBaseProgram * program);
  void (*program_stopped) (MpegTSBase * base, MpegTSBaseProgram * program);
  void (*stream_added) (MpegTSBase * base, MpegTSBaseStream * stream,
      MpegTSBaseProgram * program);
  void (*stream_removed) (MpegTSBase * base, MpegTSBaseStream * stream);
  GstFlowReturn (*seek) (MpegTSBase * base, GstEvent * event);
  void (*flush) (MpegTSBase * base, gboolean hard);
  GstFlowReturn (*input_done) (MpegTSBase * base, GstBuffer * buffer);
};

#define MPEGTS_BIT_SET(field, offs)    ((field)[(offs) >> 3] |=  (1 << ((offs) & 0x7)))
#define MPEGTS_BIT_UNSET(field, offs)  ((field)[(offs) >> 3] &= ~(1 << ((offs) & 0x7)))
#define MPEGTS_BIT_IS_SET(field, offs) ((field)[(offs) >> 3] &   (1 << ((offs) & 0x7)))

GType mpegts_base_get_type (void);

/* Creates the "mpegtsbase" debug category (once). */
void mpegts_base_init_debug (void);

MpegTSBaseProgram *mpegts_base_get_program (MpegTSBase * base,
    gint program_number);
MpegTSBaseProgram *mpegts_base_add_program (MpegTSBase * base,
    gint program_number, guint16 pmt_pid);
void mpegts_base_remove_program (MpegTSBase * base, gint program_number);
void mpegts_base_program_remove_stream (MpegTSBase * base,
    MpegTSBaseProgram * program, guint16 pid);

/* The first descriptor with the tag, or NULL. */
const GstMpegtsDescriptor *mpegts_get_descriptor_from_stream (MpegTSBaseStream
    * stream, guint8 tag);
const GstMpegtsDescriptor *mpegts_get_descriptor_from_program
    (MpegTSBaseProgram * program, guint8 tag);

gboolean mpegts_base_handle_seek_event (MpegTSBase * base, GstPad * pad,
    GstEvent * event);

/* Answers a source pad's latency query from upstream; live input gets
 * 700 ms more for its PCR jitter. */
gboolean mpegts_base_query_src_latency (MpegTSBase * base, GstQuery * query);

/* The group id of the input's stream-start into *group_id, or one made
 * once per element while *have_group_id is FALSE. */
void mpegts_base_update_group_id (MpegTSBase * base, gboolean * have_group_id,
    guint * group_id);

G_END_DECLS

#endif /* __MPEGTS_BASE_H__ */
