// BaseSubRenderer: the abstract element that subtitle renderers derive from. It pairs the video
// frames of "video_sink" with the subtitle buffers of "subtitle_sink" by running time, holding
// one subtitle at a time; the two streaming threads meet under the object lock and one
// condition. Subclasses give the pad templates and draw through the class slots.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

#define BASE_TYPE_SUB_RENDERER (base_sub_renderer_get_type())
#define BASE_SUB_RENDERER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), BASE_TYPE_SUB_RENDERER, BaseSubRenderer))
#define BASE_SUB_RENDERER_CLASS(klass) \
    (G_TYPE_CHECK_CLASS_CAST((klass), BASE_TYPE_SUB_RENDERER, BaseSubRendererClass))
#define BASE_SUB_RENDERER_GET_CLASS(obj) \
    (G_TYPE_INSTANCE_GET_CLASS((obj), BASE_TYPE_SUB_RENDERER, BaseSubRendererClass))
#define BASE_IS_SUB_RENDERER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), BASE_TYPE_SUB_RENDERER))

typedef struct _BaseSubRenderer BaseSubRenderer;
typedef struct _BaseSubRendererClass BaseSubRendererClass;

struct _BaseSubRenderer
{
    GstElement element;

    GstPad* video_sinkpad;
    GstPad* subtitle_sinkpad;
    GstPad* srcpad;

    /* everything below under the object lock */
    GstSegment video_segment;
    gint video_flushing;
    gint video_eos;

    GstSegment subtitle_segment;
    guint64 last_subtitle_stop; /* stream time; GST_CLOCK_TIME_NONE when nothing is recorded */
    gint subtitle_flushing;
    gint subtitle_eos;

    GstBuffer* subtitle_pending; /* the held subtitle, one reference */
    GCond cond;                  /* with the object lock: either side changed what the other waits on */

    GstVideoInfo info;
    gboolean enabled;
    gint subtitle_waiting; /* the subtitle thread waits to hand over its next buffer */
};

struct _BaseSubRendererClass
{
    GstElementClass parent_class;

    void (*init_sub_renderer)(BaseSubRenderer* renderer);
    void (*close_sub_renderer)(BaseSubRenderer* renderer);
    gboolean (*set_video_caps)(BaseSubRenderer* renderer, GstCaps* caps, GstVideoInfo* info);
    gboolean (*set_subtitle_caps)(BaseSubRenderer* renderer, GstCaps* caps);
    gboolean (*video_event)(BaseSubRenderer* renderer, GstEvent* event);
    gboolean (*subtitle_event)(BaseSubRenderer* renderer, GstEvent* event);
    void (*flush)(BaseSubRenderer* renderer);
    GstBuffer* (*process_video_buffer)(BaseSubRenderer* renderer, GstBuffer* buffer, GstClockTime start,
                                       GstClockTime stop);
    void (*process_subtitle_buffer)(BaseSubRenderer* renderer, GstBuffer* buffer, GstClockTime start,
                                    GstClockTime stop);
};

GType base_sub_renderer_get_type(void);

/* Drops the held subtitle and wakes the threads waiting on it; the object lock is held. */
void base_sub_renderer_pop_subtitle(BaseSubRenderer* renderer);

G_END_DECLS
