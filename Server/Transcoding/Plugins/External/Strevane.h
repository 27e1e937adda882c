// strevane: H.264 encoding delegated to the encoder program. Each element is one protocol
// stream of the process-wide client; raw frames go out from the upstream streaming thread,
// encoded frames come back on a task of the source pad.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define STREVANE_TYPE (strevane_get_type())
#define STREVANE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), STREVANE_TYPE, Strevane))
#define STREVANE_IS(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), STREVANE_TYPE))

typedef struct _Strevane Strevane;
typedef struct _StrevaneClass StrevaneClass;

struct _Strevane
{
    GstElement element;

    GstPad* sinkpad;
    GstPad* srcpad;
    GstStructure* settings;   /* owned; NULL when unset; guarded by the object lock */
    GstCaps* last_caps;       /* last caps set on the source pad; streaming threads only */
    GstSegment* last_segment; /* last segment pushed on the source pad; likewise */
    gchar* stream_name;       /* the protocol stream: a UUID made at initialisation */
    gint flushing;            /* guarded by the object lock */
    guint64 push_count;       /* successful pushes; guarded by the object lock */
};

struct _StrevaneClass
{
    GstElementClass parent_class;
};

GType strevane_get_type(void);

/* Makes and starts the process-wide encoder client (the program runs from now on) and
 * registers the static plugin with the element "strevane". The plugin is registered once;
 * a client is made again after strevane_deregister. */
gboolean strevane_register(void);

/* Marks the client as quitting, so the program's coming end does not restart it. */
void strevane_quit(void);

/* Kills the program, waits for its end and destroys the client. Call once no pipeline with
 * a strevane element is left. */
void strevane_deregister(void);

G_END_DECLS
