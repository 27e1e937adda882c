// bufferskip: a one-in, one-out element that drops, delays, clips, aligns and re-stamps
// buffers and tidies the caps, each feature switched by a property. Buffers and serialized
// events are handled on the sink pad's streaming thread; properties may be set from any thread.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_BUFFER_SKIP (gst_buffer_skip_get_type())
#define GST_BUFFER_SKIP(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_BUFFER_SKIP, GstBufferSkip))
#define GST_IS_BUFFER_SKIP(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_BUFFER_SKIP))

typedef struct _GstBufferSkip GstBufferSkip;
typedef struct _GstBufferSkipClass GstBufferSkipClass;

struct _GstBufferSkip
{
    GstElement element;

    GstPad* sinkpad;
    GstPad* srcpad;

    /* properties */
    gint amount;
    gint pass; /* -2 once the pass limit has been reached */
    guint64 duration;
    gint64 delay;
    gboolean force_monotone_timestamps;
    gboolean reset_segment_stop;
    gboolean align_first_buffer;
    gboolean clip;
    gint par_override_n;
    gint par_override_d;
    gboolean fix_pixel_aspect_ratio;
    gint framerate_override_n;
    gint framerate_override_d;
    gboolean keep_original_segment;
    gboolean dummy_event_after_segment;
    gboolean allow_not_linked_result;
    gboolean filter_duplicate_frames;
    guint64 minimal_stream_time; /* object lock */

    /* streaming state */
    GstSegment segment;
    GstSegment first_segment;
    guint64 buffer_count;
    GstBuffer* held_buffer;
    GstBuffer* previous_buffer;
    GstClockTime last_end;
};

struct _GstBufferSkipClass
{
    GstElementClass parent_class;
};

GType gst_buffer_skip_get_type(void);

/* Registers the static plugin and the element "bufferskip"; later calls only repeat the
 * first result. */
gboolean gst_buffer_skip_register(void);

G_END_DECLS
