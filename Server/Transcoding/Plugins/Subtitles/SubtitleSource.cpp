// subtitlesource: a subtitle file as a stream paced against the video it sits beside. Video
// flows through unchanged; the task on "subtitle_src" sends caps, the subtitle segment, then
// every cue clipped to it, covering the time between cues (and after the last) with GAP
// events of at most 0.5 s. Before each item it waits while that item would start more than
// 5 s of running time after the last video buffer. A seek (a flush, then a new video segment)
// makes the task start over from the first cue; a new segment without a flush before it goes on
// after the cues already sent, which downstream still has.

#include "SubtitleSource.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleTypes.h"

#include <gst/video/video.h>

#include <algorithm>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;

GST_DEBUG_CATEGORY_STATIC(subtitle_source_debug);
#define GST_CAT_DEFAULT subtitle_source_debug

enum
{
    PROP_0,
    PROP_SUBTITLE
};

#define GAP_DURATION (500 * GST_MSECOND)
#define MAX_LEAD (5 * GST_SECOND)
/* the media type of the empty track sent without subtitle data */
#define EMPTY_TRACK_TYPE "application/x-attributed-text"

#define VIDEO_CAPS "video/x-raw;video/x-h264;video/mpeg"

static GstStaticPadTemplate video_sink_template =
    GST_STATIC_PAD_TEMPLATE("video_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VIDEO_CAPS));

static GstStaticPadTemplate video_src_template =
    GST_STATIC_PAD_TEMPLATE("video_src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(VIDEO_CAPS));

#define subtitle_source_parent_class parent_class
G_DEFINE_TYPE(SubtitleSource, subtitle_source, GST_TYPE_ELEMENT);

static void subtitle_source_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void subtitle_source_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void subtitle_source_finalize(GObject* object);
static GstStateChangeReturn subtitle_source_change_state(GstElement* element, GstStateChange transition);
static GstIterator* subtitle_source_iterate_internal_links(GstPad* pad, GstObject* parent);
static GstFlowReturn subtitle_source_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);
static gboolean subtitle_source_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static void subtitle_task_loop(gpointer data);

static void subtitle_source_class_init(SubtitleSourceClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = subtitle_source_set_property;
    gobject_class->get_property = subtitle_source_get_property;
    gobject_class->finalize = subtitle_source_finalize;

    g_object_class_install_property(gobject_class, PROP_SUBTITLE,
        g_param_spec_pointer("subtitle", "Subtitle Data", "Pointer to SubtitleData instance (transfer none)",
            (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &video_sink_template);
    gst_element_class_add_static_pad_template(element_class, &video_src_template);
    GstCaps* subtitle_caps =
        gst_caps_from_string(Vantrell::Halvern::Subtitles::supportedSubtitleTypesConcatenated().c_str());
    gst_element_class_add_pad_template(element_class,
        gst_pad_template_new("subtitle_src", GST_PAD_SRC, GST_PAD_ALWAYS, subtitle_caps));
    gst_caps_unref(subtitle_caps);

    gst_element_class_set_static_metadata(element_class, "SubtitleSource", "source", "Subtitle Stream Source",
        "Pelloro Developers <dev@pelloro.invalid>");

    element_class->change_state = GST_DEBUG_FUNCPTR(subtitle_source_change_state);
}

static void subtitle_source_init(SubtitleSource* self)
{
    GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);

    self->video_sinkpad = gst_pad_new_from_static_template(&video_sink_template, "video_sink");
    GST_PAD_SET_PROXY_ALLOCATION(self->video_sinkpad);
    gst_pad_set_chain_function(self->video_sinkpad, GST_DEBUG_FUNCPTR(subtitle_source_chain));
    gst_pad_set_event_function(self->video_sinkpad, GST_DEBUG_FUNCPTR(subtitle_source_sink_event));
    gst_pad_set_iterate_internal_links_function(self->video_sinkpad,
        GST_DEBUG_FUNCPTR(subtitle_source_iterate_internal_links));
    gst_element_add_pad(GST_ELEMENT(self), self->video_sinkpad);

    self->video_srcpad = gst_pad_new_from_static_template(&video_src_template, "video_src");
    GST_PAD_SET_PROXY_CAPS(self->video_srcpad);
    GST_PAD_SET_PROXY_ALLOCATION(self->video_srcpad);
    gst_pad_set_iterate_internal_links_function(self->video_srcpad,
        GST_DEBUG_FUNCPTR(subtitle_source_iterate_internal_links));
    gst_element_add_pad(GST_ELEMENT(self), self->video_srcpad);

    /* default handlers: upstream events (a seek) travel on through "video_sink" */
    self->subtitle_srcpad =
        gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "subtitle_src"), "subtitle_src");
    gst_element_add_pad(GST_ELEMENT(self), self->subtitle_srcpad);

    self->subtitle = nullptr;
    gst_segment_init(&self->video_segment, GST_FORMAT_TIME);
    gst_segment_init(&self->subtitle_segment, GST_FORMAT_TIME);
    self->restart = 0;
    self->flush_stop_pending = 0;
    self->flush_stop_reset_time = FALSE;
    g_cond_init(&self->cond);
    self->video_running_time = GST_CLOCK_TIME_NONE;
    self->eos = 0;
    self->warned_no_data = FALSE;
    self->segment_count = 0;
    self->fresh = 1;
    self->awaiting_segment = 0;
    self->next_cue = 0;
    self->sent_until = GST_CLOCK_TIME_NONE;
}

static void subtitle_source_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    SubtitleSource* self = SUBTITLE_SOURCE(object);
    switch (prop_id)
    {
    case PROP_SUBTITLE:
    {
        SubtitleData* data = static_cast<SubtitleData*>(g_value_get_pointer(value));
        if (data)
            data->retain();
        GST_OBJECT_LOCK(self);
        SubtitleData* old = self->subtitle;
        self->subtitle = data;
        /* what was sent is counted in the old track's cues */
        self->fresh = 1;
        GST_OBJECT_UNLOCK(self);
        if (old)
            old->release();
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void subtitle_source_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    SubtitleSource* self = SUBTITLE_SOURCE(object);
    switch (prop_id)
    {
    case PROP_SUBTITLE:
        GST_OBJECT_LOCK(self);
        g_value_set_pointer(value, self->subtitle);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void subtitle_source_finalize(GObject* object)
{
    SubtitleSource* self = SUBTITLE_SOURCE(object);
    if (self->subtitle)
        self->subtitle->release();
    self->subtitle = nullptr;
    g_cond_clear(&self->cond);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

static GstStateChangeReturn subtitle_source_change_state(GstElement* element, GstStateChange transition)
{
    SubtitleSource* self = SUBTITLE_SOURCE(element);
    GstStateChangeReturn result = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    {
        /* downstream drops what it had on its way to READY */
        GST_OBJECT_LOCK(self);
        self->fresh = 1;
        self->awaiting_segment = 0;
        GST_OBJECT_UNLOCK(self);
    }
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
    {
        GST_OBJECT_LOCK(self);
        self->video_running_time = GST_CLOCK_TIME_NONE;
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        gst_pad_stop_task(self->subtitle_srcpad);
    }
    return result;
}

static GstIterator* subtitle_source_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    SubtitleSource* self = SUBTITLE_SOURCE(parent);
    GstPad* other = pad == self->video_sinkpad ? self->video_srcpad : self->video_sinkpad;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_PAD);
    g_value_set_object(&value, other);
    GstIterator* links = gst_iterator_new_single(GST_TYPE_PAD, &value);
    g_value_unset(&value);
    return links;
}

static void subtitle_source_start_task(SubtitleSource* self)
{
    gst_pad_start_task(self->subtitle_srcpad, subtitle_task_loop, self, nullptr);
}

/* --- video */

static GstFlowReturn subtitle_source_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    SubtitleSource* self = SUBTITLE_SOURCE(parent);
    GST_OBJECT_LOCK(self);
    /* a buffer without a time says nothing of where the video is */
    if (GST_BUFFER_PTS_IS_VALID(buffer) && self->video_segment.format == GST_FORMAT_TIME)
    {
        const guint64 running =
            gst_segment_to_running_time(&self->video_segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        if (GST_CLOCK_TIME_IS_VALID(running))
            self->video_running_time = running;
    }
    GST_OBJECT_UNLOCK(self);
    g_cond_broadcast(&self->cond);
    subtitle_source_start_task(self);
    return gst_pad_push(self->video_srcpad, buffer);
}

/* Object lock held. The data with a reference of the caller's own. */
static AutoPtr<SubtitleData> subtitle_source_data(SubtitleSource* self)
{
    SubtitleData* data = self->subtitle;
    if (data && !data->retain())
        data = nullptr;
    return AutoPtr<SubtitleData>(data);
}

static gboolean subtitle_source_caps(SubtitleSource* self, GstEvent* event)
{
    GST_OBJECT_LOCK(self);
    AutoPtr<SubtitleData> data = subtitle_source_data(self);
    GST_OBJECT_UNLOCK(self);
    if (data && data->timestampUnit() == SubtitleData::Frames)
    {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GstVideoInfo info;
        if (gst_video_info_from_caps(&info, caps) && GST_VIDEO_INFO_FPS_N(&info) != 0 && GST_VIDEO_INFO_FPS_D(&info) != 0)
            data->convertToTime(GST_VIDEO_INFO_FPS_N(&info), GST_VIDEO_INFO_FPS_D(&info));
        else
            GST_WARNING_OBJECT(self, "Unknown video framerate, subtitles will not be displayed.");
    }
    return gst_pad_push_event(self->video_srcpad, event);
}

static gboolean subtitle_source_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    SubtitleSource* self = SUBTITLE_SOURCE(parent);
    switch (GST_EVENT_TYPE(event))
    {
    case GST_EVENT_FLUSH_START:
        gst_pad_push_event(self->subtitle_srcpad, gst_event_new_flush_start());
        GST_OBJECT_LOCK(self);
        self->video_running_time = GST_CLOCK_TIME_NONE;
        GST_OBJECT_UNLOCK(self);
        g_cond_broadcast(&self->cond);
        break;
    case GST_EVENT_FLUSH_STOP:
    {
        gboolean reset_time = TRUE;
        gst_event_parse_flush_stop(event, &reset_time);
        GST_OBJECT_LOCK(self);
        self->flush_stop_reset_time = reset_time;
        self->flush_stop_pending = 1;
        self->fresh = 1;
        self->awaiting_segment = 1;
        GST_OBJECT_UNLOCK(self);
        break;
    }
    case GST_EVENT_STREAM_START:
    {
        GstEvent* start = gst_event_new_stream_start("subtitlestream");
        guint group_id = 0;
        if (gst_event_parse_group_id(event, &group_id))
            gst_event_set_group_id(start, group_id);
        gst_pad_push_event(self->subtitle_srcpad, start);
        break;
    }
    case GST_EVENT_CAPS:
        return subtitle_source_caps(self, event);
    case GST_EVENT_SEGMENT:
    {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        GST_OBJECT_LOCK(self);
        self->eos = 0;
        gst_segment_copy_into(segment, &self->video_segment);
        gst_segment_init(&self->subtitle_segment, GST_FORMAT_TIME);
        self->subtitle_segment.start = segment->time;
        self->subtitle_segment.time = segment->time;
        self->restart = 1;
        self->awaiting_segment = 0;
        self->segment_count++;
        self->video_running_time = 0;
        GST_OBJECT_UNLOCK(self);
        g_cond_broadcast(&self->cond);
        subtitle_source_start_task(self);
        break;
    }
    case GST_EVENT_EOS:
    {
        GST_OBJECT_LOCK(self);
        self->eos = 1;
        self->video_running_time = GST_CLOCK_TIME_NONE;
        /* an end right after a flush: the task paused for a segment must still send it */
        const gboolean paused = self->awaiting_segment != 0;
        self->awaiting_segment = 0;
        GST_OBJECT_UNLOCK(self);
        g_cond_broadcast(&self->cond);
        if (paused)
            subtitle_source_start_task(self);
        break;
    }
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

/* --- the task */

/* Object lock held. An item starting at time is held back while it would start more than 5 s
 * of running time after the last video buffer. */
static gboolean subtitle_source_too_far_ahead(SubtitleSource* self, GstClockTime time)
{
    if (!GST_CLOCK_TIME_IS_VALID(self->video_running_time) || !GST_CLOCK_TIME_IS_VALID(time))
        return FALSE;
    const guint64 running = gst_segment_to_running_time(&self->subtitle_segment, GST_FORMAT_TIME, time);
    return GST_CLOCK_TIME_IS_VALID(running) && running > self->video_running_time + MAX_LEAD;
}

/* Object lock held, and the pad's stream lock (once, by the task). Waits for the video to move
 * on with the stream lock released, so that flushing, pausing and stopping are never blocked;
 * returns with neither lock held. */
static void subtitle_source_wait(SubtitleSource* self)
{
    GST_PAD_STREAM_UNLOCK(self->subtitle_srcpad);
    g_cond_wait(&self->cond, GST_OBJECT_GET_LOCK(self));
    GST_OBJECT_UNLOCK(self);
    GST_PAD_STREAM_LOCK(self->subtitle_srcpad);
}

/* What one step of the task reads under the object lock. */
struct TaskState
{
    gboolean restart;
    gboolean eos;
    GstSegment segment;
};

/* Object lock held. The segment is copied at every step: a new video segment may rewrite it
 * from the streaming thread at any time. */
static TaskState subtitle_source_state(SubtitleSource* self)
{
    TaskState state;
    state.restart = self->restart != 0;
    state.eos = self->eos != 0;
    gst_segment_copy_into(&self->subtitle_segment, &state.segment);
    return state;
}

static void subtitle_source_push_gap(SubtitleSource* self, GstClockTime start, GstClockTime duration,
                                     gboolean* accepted)
{
    const gboolean result = gst_pad_push_event(self->subtitle_srcpad, gst_event_new_gap(start, duration));
    if (accepted)
        *accepted = result;
}

static void subtitle_source_send_caps(SubtitleSource* self, const AutoPtr<SubtitleData>& data)
{
    GstPad* pad = self->subtitle_srcpad;
    if (gst_pad_has_current_caps(pad))
        return;
    GstCaps* caps = gst_caps_new_empty_simple(data ? data->mimeType().c_str() : EMPTY_TRACK_TYPE);
    if (data && data->header())
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, data->header(), nullptr);
    if (!gst_pad_push_event(pad, gst_event_new_caps(caps)))
        GST_WARNING_OBJECT(self, "Sending caps event failed!");
    gst_caps_unref(caps);
}

enum TaskOutcome
{
    TASK_START_OVER,
    TASK_END
};

/* Where a run's first item starts: after what downstream already has, within the segment. */
static GstClockTime subtitle_source_resume_position(SubtitleSource* self, GstClockTime segment_start)
{
    if (!GST_CLOCK_TIME_IS_VALID(self->sent_until))
        return segment_start;
    return std::max<GstClockTime>(self->sent_until, segment_start);
}

/* The cues from the first one not sent yet, then GAP events until the video ends or a push is
 * refused. */
static TaskOutcome subtitle_source_send_cues(SubtitleSource* self, const std::vector<GstBuffer*>& cues)
{
    GstPad* pad = self->subtitle_srcpad;
    GstClockTime position = GST_CLOCK_TIME_NONE;

    for (; self->next_cue < cues.size(); ++self->next_cue)
    {
        GstBuffer* cue = cues[self->next_cue];
        while (true)
        {
            GST_OBJECT_LOCK(self);
            TaskState state = subtitle_source_state(self);
            GST_OBJECT_UNLOCK(self);
            if (state.restart)
                return TASK_START_OVER;
            if (state.eos)
                return TASK_END;

            if (!GST_BUFFER_PTS_IS_VALID(cue) || !GST_BUFFER_DURATION_IS_VALID(cue))
            {
                GST_WARNING_OBJECT(self, "Subtitle buffer has invalid PTS or duration, skipping.");
                break;
            }
            guint64 start = 0;
            guint64 stop = 0;
            if (!gst_segment_clip(&state.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(cue),
                    GST_BUFFER_PTS(cue) + GST_BUFFER_DURATION(cue), &start, &stop))
                break;

            if (!GST_CLOCK_TIME_IS_VALID(position))
                position = subtitle_source_resume_position(self, state.segment.start);
            /* Held back before anything goes out: checked after the push, as a GAP would
             * be, the GAP itself would already run more than 5 s ahead. */
            const GstClockTime held = std::min<GstClockTime>(start, position);
            GST_OBJECT_LOCK(self);
            /* A seek or an end that came since the state was read has already woken the task:
             * waiting now would sleep through it. */
            if (self->restart || self->eos)
            {
                GST_OBJECT_UNLOCK(self);
                continue;
            }
            if (subtitle_source_too_far_ahead(self, held))
            {
                GST_LOG_OBJECT(self, "cue %u at %" GST_TIME_FORMAT " (from %" GST_TIME_FORMAT
                    ") waits for the video at running time %" GST_TIME_FORMAT, self->next_cue,
                    GST_TIME_ARGS(start), GST_TIME_ARGS(position), GST_TIME_ARGS(self->video_running_time));
                subtitle_source_wait(self);
                continue;
            }
            GST_OBJECT_UNLOCK(self);

            if (position < start)
            {
                const GstClockTime duration = std::min<GstClockTime>(start - position, GAP_DURATION);
                subtitle_source_push_gap(self, position, duration, nullptr);
                position += duration;
                self->sent_until = position;
                continue;
            }

            GstBuffer* out = gst_buffer_copy(cue);
            GST_BUFFER_PTS(out) = start;
            GST_BUFFER_DURATION(out) = stop - start;
            const GstFlowReturn flow = gst_pad_push(pad, out);
            if (flow != GST_FLOW_OK)
            {
                if (flow != GST_FLOW_FLUSHING)
                    GST_WARNING_OBJECT(self, "Pushing subtitle buffer returned error %i", flow);
                goto trailing;
            }
            position = stop;
            self->sent_until = position;
            break;
        }
    }

trailing:
    GST_OBJECT_LOCK(self);
    GstClockTime next = GST_CLOCK_TIME_IS_VALID(position)
        ? std::max<GstClockTime>(position, self->subtitle_segment.start)
        : subtitle_source_resume_position(self, self->subtitle_segment.start);
    GST_OBJECT_UNLOCK(self);
    /* Each GAP is held back, like a cue, before it goes out. */
    while (true)
    {
        GST_OBJECT_LOCK(self);
        if (self->eos)
        {
            GST_OBJECT_UNLOCK(self);
            return TASK_END;
        }
        if (self->restart)
        {
            GST_OBJECT_UNLOCK(self);
            return TASK_START_OVER;
        }
        if (subtitle_source_too_far_ahead(self, next))
        {
            GST_LOG_OBJECT(self, "gap at %" GST_TIME_FORMAT " waits for the video at running time %"
                GST_TIME_FORMAT, GST_TIME_ARGS(next), GST_TIME_ARGS(self->video_running_time));
            subtitle_source_wait(self);
            continue;
        }
        GST_OBJECT_UNLOCK(self);
        gboolean accepted = FALSE;
        subtitle_source_push_gap(self, next, GAP_DURATION, &accepted);
        if (!accepted)
            return TASK_END;
        next += GAP_DURATION;
        self->sent_until = next;
    }
}

static void subtitle_task_loop(gpointer user_data)
{
    SubtitleSource* self = SUBTITLE_SOURCE(user_data);
    GstPad* pad = self->subtitle_srcpad;

    GST_OBJECT_LOCK(self);
    AutoPtr<SubtitleData> data = subtitle_source_data(self);
    const gboolean warn = !data && !self->warned_no_data;
    self->warned_no_data = self->warned_no_data || warn;
    GST_OBJECT_UNLOCK(self);
    if (warn)
        GST_WARNING_OBJECT(self, "No subtitle data set; sending an empty subtitle track.");

    /* the data owns the cues; the copy keeps them alive should the data be replaced meanwhile */
    std::vector<GstBuffer*> cues;
    if (data)
    {
        for (GstBuffer* cue : data->cues())
            cues.push_back(gst_buffer_ref(cue));
    }

    guint segments_seen = 0;
    while (true)
    {
        /* The flags are taken with the segment they go with: a seek that arrives while this
         * run starts is then seen by the run, not lost to it. */
        GST_OBJECT_LOCK(self);
        /* After a flush a run waits for the segment that follows it: the segment it has is the
         * old position's, and what it sent from there would count as sent for the new one (the
         * segment starts the task again). */
        if (self->awaiting_segment)
        {
            gst_pad_pause_task(pad);
            GST_OBJECT_UNLOCK(self);
            break;
        }
        const gboolean flush_stop = self->flush_stop_pending != 0;
        const gboolean reset_time = self->flush_stop_reset_time;
        if (self->fresh)
        {
            self->next_cue = 0;
            self->sent_until = GST_CLOCK_TIME_NONE;
        }
        self->fresh = 0;
        self->flush_stop_pending = 0;
        self->restart = 0;
        segments_seen = self->segment_count;
        GstSegment segment;
        gst_segment_copy_into(&self->subtitle_segment, &segment);
        GST_DEBUG_OBJECT(self, "run from cue %u, sent until %" GST_TIME_FORMAT ", segment %" GST_SEGMENT_FORMAT
            "%s", self->next_cue, GST_TIME_ARGS(self->sent_until), &segment, flush_stop ? ", after a flush" : "");
        GST_OBJECT_UNLOCK(self);
        if (flush_stop)
            gst_pad_push_event(pad, gst_event_new_flush_stop(reset_time));

        subtitle_source_send_caps(self, data);

        TaskOutcome outcome = TASK_END;
        if (gst_pad_push_event(pad, gst_event_new_segment(&segment)))
            outcome = subtitle_source_send_cues(self, cues);
        if (outcome == TASK_START_OVER)
            continue;

        /* A segment that arrived while this run was ending (its start of the task changed
         * nothing) must not be lost to the pause: the video may send nothing more to restart
         * the task. */
        GST_OBJECT_LOCK(self);
        if (self->segment_count != segments_seen)
        {
            GST_OBJECT_UNLOCK(self);
            continue;
        }
        gst_pad_pause_task(pad);
        const gboolean eos = self->eos != 0;
        GST_OBJECT_UNLOCK(self);
        if (eos)
            gst_pad_push_event(pad, gst_event_new_eos());
        break;
    }

    for (GstBuffer* cue : cues)
        gst_buffer_unref(cue);
}

/* --- registration */

static gboolean subtitle_source_plugin_init(GstPlugin* plugin)
{
    if (!subtitle_source_debug)
        GST_DEBUG_CATEGORY_INIT(subtitle_source_debug, "subtitlesource", 0, "Subtitle Stream Source");
    return gst_element_register(plugin, "subtitlesource", GST_RANK_NONE, SUBTITLE_TYPE_SOURCE);
}

gboolean subtitle_source_register(void)
{
    static gsize registered = 0;
    static gboolean result = FALSE;
    if (g_once_init_enter(&registered))
    {
        result = gst_plugin_register_static(1, 5, "subtitlesource", "Subtitle Stream Source",
            subtitle_source_plugin_init, "1", "Proprietary", "Vantrell", "Morvale", "https://pelloro.app/");
        g_once_init_leave(&registered, 1);
    }
    return result;
}
