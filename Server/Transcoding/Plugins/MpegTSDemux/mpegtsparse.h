/* The "tsparse" element: passes a transport stream through unchanged on
 * "src" and hands out the packets of single programs on request pads
 * "program_%u". Owned by its pipeline; packets flow on the TS base's
 * streaming thread, program pads are requested and released from any thread.
 */
#ifndef __GST_MPEGTS_PARSE_H__
#define __GST_MPEGTS_PARSE_H__

#include <gst/gst.h>

#include "mpegtsbase.h"

G_BEGIN_DECLS

#define GST_TYPE_MPEGTS_PARSE (mpegts_parse_get_type ())
#define GST_MPEGTS_PARSE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_MPEGTS_PARSE, MpegTSParse2))
#define GST_IS_MPEGTS_PARSE(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_MPEGTS_PARSE))

typedef struct _MpegTSParse2 MpegTSParse2;
typedef struct _MpegTSParse2Class MpegTSParse2Class;

struct _MpegTSParse2
{
  MpegTSBase parent;

  GstPad *srcpad;
  /* the program pads in order of creation; walked under the object lock */
  GList *srcpads;
  /* until "src" has had its stream-start, caps and segment */
  gboolean first;
  /* input that came before the packet size was known, in order */
  GList *pending;

  gboolean have_group_id;
  guint group_id;
};

struct _MpegTSParse2Class
{
  MpegTSBaseClass parent_class;
};

GType mpegts_parse_get_type (void);

/* Registers "tsparse" with the plugin. */
gboolean gst_mpegtsparse_plugin_init (GstPlugin * plugin);

G_END_DECLS

#endif /* __GST_MPEGTS_PARSE_H__ */
