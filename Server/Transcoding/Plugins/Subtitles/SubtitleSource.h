// subtitlesource: passes video through from "video_sink" to "video_src" and, from a task on
// "subtitle_src", pushes the cues of a loaded subtitle track clipped to the video's segment,
// with GAP events between them, never more than 5 s of running time ahead of the video.
// Video buffers and events arrive on the video streaming thread; the task runs on its own.
#pragma once

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {
class SubtitleData;
}
} // namespace Halvern
} // namespace Vantrell

G_BEGIN_DECLS

#define SUBTITLE_TYPE_SOURCE (subtitle_source_get_type())
#define SUBTITLE_SOURCE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), SUBTITLE_TYPE_SOURCE, SubtitleSource))
#define SUBTITLE_IS_SOURCE(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), SUBTITLE_TYPE_SOURCE))

typedef struct _SubtitleSource SubtitleSource;
typedef struct _SubtitleSourceClass SubtitleSourceClass;

struct _SubtitleSource
{
    GstElement element;

    GstPad* video_sinkpad;
    GstPad* video_srcpad;
    GstPad* subtitle_srcpad;

    /* one reference of its own; object lock */
    Vantrell::Halvern::Subtitles::SubtitleData* subtitle;

    /* the rest under the object lock */
    GstSegment video_segment;
    GstSegment subtitle_segment; /* TIME, start and time at the video segment's time */
    gint restart;                /* a new video segment: the task starts over */
    gint flush_stop_pending;
    gboolean flush_stop_reset_time;
    GCond cond; /* with the object lock: the video moved on, flushed or ended */
    guint64 video_running_time; /* GST_CLOCK_TIME_NONE: unknown, nothing is held back */
    gint eos;
    gboolean warned_no_data;
    guint segment_count; /* video segments so far: one that arrives as a run ends restarts it */
    gint fresh; /* downstream holds nothing of ours (start, flush, READY): send from the first cue */
    gint awaiting_segment; /* flushed, and the segment after the flush has not come: no run starts */

    /* The task's own: what downstream has had since it was last fresh. A run that starts
     * without a flush before it goes on from there instead of sending those cues again. */
    guint next_cue;           /* index in the track of the first cue not yet sent */
    GstClockTime sent_until;  /* stream time the cues and GAPs sent reach; NONE: nothing sent */
};

struct _SubtitleSourceClass
{
    GstElementClass parent_class;
};

GType subtitle_source_get_type(void);

/* Registers the static plug-in and the element "subtitlesource"; later calls repeat the first
 * result. */
gboolean subtitle_source_register(void);

G_END_DECLS
