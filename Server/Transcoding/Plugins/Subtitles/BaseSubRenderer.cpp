// BaseSubRenderer: the shared part of the subtitle renderers. Video frames wait for subtitle
// data only while the subtitle pad is linked and its stream has not covered them yet; the
// subtitle thread waits while a subtitle is held. Both wait on one condition with the object
// lock, which is released only around the push on "src" and while waiting.

#include "BaseSubRenderer.h"

// Matches each video frame with the subtitles that overlap it in running time, hands both to the
// subclass hooks and pushes the resulting frame on "src". The subtitle chain parks one buffer in
// subtitle_pending and returns at once; the video chain clips a frame, then draws, keeps or
// discards the parked buffer until the frame can go. last_subtitle_stop remembers how far subtitle
// buffers and GAP events reach, so that later frames inside that range need not wait. Events and
// state changes that must free a blocked thread set their flag under the object lock and then
// broadcast the condition.
GST_DEBUG_CATEGORY_STATIC(base_sub_renderer_debug);
#define GST_CAT_DEFAULT base_sub_renderer_debug

enum
{
    PROP_0,
    PROP_ENABLED
};

// Set in class init and needed to chain up in finalize and change_state.
static GstElementClass* parent_class = nullptr;

static void base_sub_renderer_class_init(gpointer g_class, gpointer);
/* Takes the class as well: the pads come from the templates of the concrete subclass. */
static void base_sub_renderer_init(GTypeInstance* instance, gpointer g_class);

GType base_sub_renderer_get_type(void)
{
    static gsize type = 0;
    // Only one thread runs the block; others wait until g_once_init_leave publishes the type, so
    // the debug category is also ready before anyone can use the type.
    if (g_once_init_enter(&type))
    {
        GType registered = g_type_register_static_simple(GST_TYPE_ELEMENT, g_intern_static_string("BaseSubRenderer"),
            sizeof(BaseSubRendererClass), base_sub_renderer_class_init, sizeof(BaseSubRenderer), base_sub_renderer_init,
            G_TYPE_FLAG_ABSTRACT);
        GST_DEBUG_CATEGORY_INIT(base_sub_renderer_debug, "basesubrenderer", 0, "Base Subtitle Renderer");
        g_once_init_leave(&type, registered);
    }
    return type;
}

static void base_sub_renderer_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void base_sub_renderer_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void base_sub_renderer_finalize(GObject* object);
static GstStateChangeReturn base_sub_renderer_change_state(GstElement* element, GstStateChange transition);
static GstIterator* base_sub_renderer_iterate_internal_links(GstPad* pad, GstObject* parent);
static GstFlowReturn base_sub_renderer_video_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);
static gboolean base_sub_renderer_video_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn base_sub_renderer_subtitle_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);
static gboolean base_sub_renderer_subtitle_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void base_sub_renderer_class_init(gpointer klass, gpointer)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));

    gobject_class->set_property = base_sub_renderer_set_property;
    gobject_class->get_property = base_sub_renderer_get_property;
    gobject_class->finalize = base_sub_renderer_finalize;

    // As a CONSTRUCT property, "enabled" is also set through set_property while the object is
    // built, after the instance init has run.
    g_object_class_install_property(gobject_class, PROP_ENABLED,
        g_param_spec_boolean("enabled", "Enabled", "Whether subtitle rendering is enabled", TRUE,
            (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));

    element_class->change_state = GST_DEBUG_FUNCPTR(base_sub_renderer_change_state);
}

static void base_sub_renderer_init(GTypeInstance* instance, gpointer g_class)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(instance);
    // While this init runs, the class pointer inside the instance is still that of
    // BaseSubRenderer, so looking the templates up through the instance would miss those of the
    // subclass. g_class is the class of the object really being created.
    GstElementClass* element_class = GST_ELEMENT_CLASS(g_class);

    // A concrete subclass must provide templates named exactly "video_sink", "subtitle_sink" and
    // "src"; if one is missing, init returns early and the rest of the setup is skipped.
    GstPadTemplate* templ = gst_element_class_get_pad_template(element_class, "video_sink");
    g_return_if_fail(templ != nullptr);
    self->video_sinkpad = gst_pad_new_from_template(templ, "video_sink");
    gst_pad_set_chain_function(self->video_sinkpad, GST_DEBUG_FUNCPTR(base_sub_renderer_video_chain));
    gst_pad_set_event_function(self->video_sinkpad, GST_DEBUG_FUNCPTR(base_sub_renderer_video_sink_event));
    // The default function would relate "src" to both sink pads. With this one, caps queries that
    // are proxied from "src" reach only the video side and are not mixed with subtitle caps.
    gst_pad_set_iterate_internal_links_function(self->video_sinkpad,
        GST_DEBUG_FUNCPTR(base_sub_renderer_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->video_sinkpad);
    // Allocation queries go on to the downstream element, so that upstream can use the buffers and
    // pools offered there.
    GST_PAD_SET_PROXY_ALLOCATION(self->video_sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->video_sinkpad);

    templ = gst_element_class_get_pad_template(element_class, "subtitle_sink");
    g_return_if_fail(templ != nullptr);
    self->subtitle_sinkpad = gst_pad_new_from_template(templ, "subtitle_sink");
    gst_pad_set_chain_function(self->subtitle_sinkpad, GST_DEBUG_FUNCPTR(base_sub_renderer_subtitle_chain));
    gst_pad_set_event_function(self->subtitle_sinkpad, GST_DEBUG_FUNCPTR(base_sub_renderer_subtitle_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->subtitle_sinkpad);

    templ = gst_element_class_get_pad_template(element_class, "src");
    g_return_if_fail(templ != nullptr);
    self->srcpad = gst_pad_new_from_template(templ, "src");
    gst_pad_set_iterate_internal_links_function(self->srcpad,
        GST_DEBUG_FUNCPTR(base_sub_renderer_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    gst_segment_init(&self->video_segment, GST_FORMAT_TIME);
    gst_segment_init(&self->subtitle_segment, GST_FORMAT_TIME);
    self->video_flushing = FALSE;
    self->video_eos = FALSE;
    // GST_CLOCK_TIME_NONE means that no subtitle coverage is known yet, which makes the first
    // frames on a linked subtitle pad wait.
    self->last_subtitle_stop = GST_CLOCK_TIME_NONE;
    self->subtitle_flushing = FALSE;
    self->subtitle_eos = FALSE;
    self->subtitle_pending = nullptr;
    g_cond_init(&self->cond);
    gst_video_info_init(&self->info);
    self->enabled = TRUE;
    self->subtitle_waiting = FALSE;
}

static void base_sub_renderer_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(object);
    switch (prop_id)
    {
    case PROP_ENABLED:
        GST_OBJECT_LOCK(self);
        self->enabled = g_value_get_boolean(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void base_sub_renderer_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(object);
    switch (prop_id)
    {
    case PROP_ENABLED:
        GST_OBJECT_LOCK(self);
        g_value_set_boolean(value, self->enabled);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void base_sub_renderer_finalize(GObject* object)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(object);
    // No lock is needed here, since the last reference is gone and no other thread can hold the
    // object.
    gst_buffer_replace(&self->subtitle_pending, nullptr);
    g_cond_clear(&self->cond);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

// Drops the held subtitle, if there is one, and wakes both threads. The caller must hold the
// object lock.
void base_sub_renderer_pop_subtitle(BaseSubRenderer* self)
{
    if (self->subtitle_pending)
    {
        GST_DEBUG_OBJECT(self, "releasing subtitle buffer %p", self->subtitle_pending);
        gst_buffer_unref(self->subtitle_pending);
        self->subtitle_pending = nullptr;
    }
    // Broadcast even when nothing was held: the change to READY relies on this to wake a frame
    // that is waiting for a subtitle. The condition is shared, so a single signal could wake the
    // wrong thread.
    g_cond_broadcast(&self->cond);
}

// Passes the frame to the subclass, or returns it unchanged when there is no hook. The caller goes
// on with the returned buffer only, and nullptr means that there is nothing to push.
static GstBuffer* process_video_buffer(BaseSubRenderer* self, GstBuffer* buffer, GstClockTime start, GstClockTime stop)
{
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    if (klass->process_video_buffer)
        return klass->process_video_buffer(self, buffer, start, stop);
    return buffer;
}

/* --- state */

static GstStateChangeReturn base_sub_renderer_change_state(GstElement* element, GstStateChange transition)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(element);
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);

    switch (transition)
    {
    case GST_STATE_CHANGE_READY_TO_NULL:
        // Called without the object lock, unlike the hooks that run while a frame is being paired.
        if (klass->close_sub_renderer)
            klass->close_sub_renderer(self);
        GST_OBJECT_LOCK(self);
        base_sub_renderer_pop_subtitle(self);
        GST_OBJECT_UNLOCK(self);
        break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        GST_OBJECT_LOCK(self);
        // Must come before the parent's change_state, which deactivates the pads and waits for
        // their chain functions to return. A thread still blocked on the condition would make that
        // wait endless. The flags are set before the broadcast, under the same lock, so a woken
        // thread sees them and gives up.
        self->subtitle_flushing = TRUE;
        self->video_flushing = TRUE;
        base_sub_renderer_pop_subtitle(self);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        break;
    }

    GstStateChangeReturn result = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
    if (result == GST_STATE_CHANGE_FAILURE)
        return result;

    switch (transition)
    {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        GST_OBJECT_LOCK(self);
        // Undoes the flushing set on the way down to READY; if it stayed set, the video chain
        // would answer frames with GST_FLOW_FLUSHING.
        self->subtitle_flushing = FALSE;
        self->video_flushing = FALSE;
        self->subtitle_eos = FALSE;
        self->video_eos = FALSE;
        gst_segment_init(&self->video_segment, GST_FORMAT_TIME);
        gst_segment_init(&self->subtitle_segment, GST_FORMAT_TIME);
        GST_OBJECT_UNLOCK(self);
        break;
    // Runs after the parent's change_state, so the hook is not called when that has failed.
    case GST_STATE_CHANGE_NULL_TO_READY:
        if (klass->init_sub_renderer)
            klass->init_sub_renderer(self);
        break;
    default:
        break;
    }
    return result;
}

static GstIterator* base_sub_renderer_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    // "src" and "video_sink" are linked to each other; for another pad the function returns
    // nullptr, meaning no internal links.
    GstPad* other = pad == self->srcpad ? self->video_sinkpad : pad == self->video_sinkpad ? self->srcpad : nullptr;
    if (!other)
        return nullptr;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_PAD);
    g_value_set_object(&value, other);
    GstIterator* it = gst_iterator_new_single(GST_TYPE_PAD, &value);
    // The iterator keeps its own copy of the value, so this one must be released here.
    g_value_unset(&value);
    return it;
}

/* --- video */

/* The running time of a stream time in a segment; one before the segment's start counts as 0
 * and one after its stop goes on past it, so that a GAP beyond the stop still covers frames. */
static guint64 running_time_of(const GstSegment* segment, guint64 position)
{
    guint64 running = 0;
    // The plain conversion gives GST_CLOCK_TIME_NONE outside the segment, which would compare as
    // later than every frame. The full one reports the sign separately: with a segment starting at
    // 10 s and base 0, position 8 s yields -1 with 2 s, and the result here is 0.
    if (gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, position, &running) < 0)
        return 0;
    return running;
}

/* The pairing loop and push of one clipped frame; the object lock is held and stays held. */
static GstFlowReturn base_sub_renderer_pair_and_push(BaseSubRenderer* self, GstBuffer* buffer, GstClockTime v0,
                                                    GstClockTime v1)
{
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    for (;;)
    {
        // Checked on every round, because the lock is released during a wait and the state may
        // have changed.
        if (self->video_eos)
        {
            GST_WARNING_OBJECT(self, "Received video buffer after EOS. Discarding.");
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
        if (!self->enabled)
        {
            // Downstream may block in the push or need this object's lock, and the lock is not
            // recursive. Holding it here could stall the subtitle thread or deadlock.
            GST_OBJECT_UNLOCK(self);
            GstFlowReturn ret = gst_pad_push(self->srcpad, buffer);
            GST_OBJECT_LOCK(self);
            return ret;
        }

        gboolean push = FALSE;
        if (self->subtitle_pending)
        {
            GstBuffer* subtitle = self->subtitle_pending;
            const GstClockTime pts = GST_BUFFER_PTS(subtitle);
            // Both fields are valid, because the subtitle chain refuses buffers that lack either
            // of them.
            const GstClockTime end = pts + GST_BUFFER_DURATION(subtitle);
            const GstClockTime s0 = running_time_of(&self->subtitle_segment, pts);
            const GstClockTime s1 = running_time_of(&self->subtitle_segment, end);
            // Intervals are half-open: a subtitle that ends exactly where the frame starts is not
            // drawn on it. The pop lets the subtitle thread deliver the next one, and the loop
            // then looks again for the same frame.
            if (s1 <= v0)
            {
                GST_DEBUG_OBJECT(self, "Queued subtitle buffer too old, discarding.");
                base_sub_renderer_pop_subtitle(self);
            }
            else if (v1 <= s0)
            {
                // The subtitle starts at or after the frame's end. It stays held for a later
                // frame, and this one goes out now. For a frame from 40 to 80 ms, a subtitle
                // starting at 80 ms is kept, while one starting at 60 ms is processed.
                push = TRUE;
            }
            else
            {
                // Called with the object lock held, so the hook must not take it. The buffer still
                // belongs to this element and is released by the pop below; a hook that needs it
                // for longer must take its own reference.
                if (klass->process_subtitle_buffer)
                    klass->process_subtitle_buffer(self, subtitle, s0, s1);
                // Only moves forward, so a short subtitle cannot cut the coverage of a longer one:
                // after ends of 5 s and then 3 s it stays at 5 s. The value is a position in the
                // subtitle segment, not a running time.
                if (!GST_CLOCK_TIME_IS_VALID(self->last_subtitle_stop) || self->last_subtitle_stop < end)
                    self->last_subtitle_stop = end;
                base_sub_renderer_pop_subtitle(self);
                /* another subtitle queued behind it may overlap this frame too */
                push = !self->subtitle_waiting;
            }
        }
        else if (!gst_pad_is_linked(self->subtitle_sinkpad) || self->subtitle_eos || self->subtitle_flushing ||
                 (!self->subtitle_waiting && GST_CLOCK_TIME_IS_VALID(self->last_subtitle_stop) &&
                  running_time_of(&self->subtitle_segment, self->last_subtitle_stop) >= v1))
        {
            // No more data can matter for this frame: the pad is unlinked, ended or flushing, or
            // known coverage reaches the frame's end. With coverage up to 2060 ms, a frame from
            // 2000 to 2040 ms passes, but one from 2040 to 2080 ms has to wait.
            push = TRUE;
        }
        else
        {
            /* also while the subtitle thread is about to hand over a buffer queued behind the
             * one just drawn: it may overlap this frame */
            GST_LOG_OBJECT(self, "Waiting for subtitle buffer");
            // Releases the object lock while asleep, so the subtitle thread and the event handlers
            // can change the state. The loop then tests everything afresh, since a broadcast may
            // have been meant for the other thread.
            g_cond_wait(&self->cond, GST_OBJECT_GET_LOCK(self));
            GST_LOG_OBJECT(self, "Resuming");
        }

        if (push)
            break;
        // Reached after a wait, a discarded subtitle or one with another queued behind it. This is
        // how a flush gets a blocked frame out of the loop.
        if (self->video_flushing)
        {
            GST_DEBUG_OBJECT(self, "Video stream flushing, discarding buffer");
            gst_buffer_unref(buffer);
            return GST_FLOW_FLUSHING;
        }
    }

    // Runs under the object lock, like the subtitle hook. A nullptr result counts as success and
    // nothing is pushed.
    buffer = process_video_buffer(self, buffer, v0, v1);
    GST_OBJECT_UNLOCK(self);
    GstFlowReturn ret = buffer ? gst_pad_push(self->srcpad, buffer) : GST_FLOW_OK;
    GST_OBJECT_LOCK(self);
    return ret;
}

static GstFlowReturn base_sub_renderer_video_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);

    GST_OBJECT_LOCK(self);
    // Without a PTS the frame cannot be placed against the segment or the subtitles.
    if (!GST_BUFFER_PTS_IS_VALID(buffer))
    {
        GST_OBJECT_UNLOCK(self);
        GST_WARNING_OBJECT(self, "Received video buffer without PTS. Discarding.");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    if (self->video_eos)
    {
        GST_OBJECT_UNLOCK(self);
        GST_WARNING_OBJECT(self, "Received video buffer after EOS");
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    GstClockTime duration = GST_BUFFER_DURATION(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(duration))
    {
        if (GST_VIDEO_INFO_FPS_N(&self->info) != 0 && GST_VIDEO_INFO_FPS_D(&self->info) != 0)
        {
            // One frame's length from the caps: 25/1 gives 1 s * 1 / 25 = 40 ms. A zero numerator,
            // as with variable frame rates, is excluded above because it would be the divisor.
            duration = gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(&self->info),
                GST_VIDEO_INFO_FPS_N(&self->info));
        }
        else
        {
            GST_OBJECT_UNLOCK(self);
            GST_WARNING_OBJECT(self, "Received video buffer without duration and don't know the framerate. Discarding");
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
    }

    const GstClockTime start = GST_BUFFER_PTS(buffer);
    guint64 clipStart = 0;
    guint64 clipStop = 0;
    // Fails only when the frame lies wholly outside the segment; a frame that is partly inside is
    // shortened.
    if (!gst_segment_clip(&self->video_segment, GST_FORMAT_TIME, start, start + duration, &clipStart, &clipStop))
    {
        GST_OBJECT_UNLOCK(self);
        GST_DEBUG_OBJECT(self, "Video buffer outside the segment, dropping");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    if (clipStart != start || clipStop != start + duration)
    {
        // Timestamps may be changed only on a buffer that is not shared; this call copies the
        // buffer if needed and consumes the old reference. With a segment starting at 1000 ms, a
        // frame from 990 to 1030 ms becomes PTS 1000 ms with a duration of 30 ms.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = clipStart;
        GST_BUFFER_DURATION(buffer) = clipStop - clipStart;
    }
    else if (!GST_BUFFER_DURATION_IS_VALID(buffer))
    {
        // Stores the duration derived from the frame rate, so that the subclass and downstream see
        // a complete timestamp.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_DURATION(buffer) = duration;
    }
    // Running time makes the two pads comparable although their segments differ. With base 0 and
    // normal rate, a frame at 12 s in a segment starting at 10 s and a subtitle at 2 s in one
    // starting at 0 both lie at 2 s.
    const GstClockTime v0 = gst_segment_to_running_time(&self->video_segment, GST_FORMAT_TIME, clipStart);
    const GstClockTime v1 = gst_segment_to_running_time(&self->video_segment, GST_FORMAT_TIME, clipStop);

    if (self->video_flushing)
    {
        GST_OBJECT_UNLOCK(self);
        GST_DEBUG_OBJECT(self, "Video stream flushing, discarding buffer");
        gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }

    GstFlowReturn ret = base_sub_renderer_pair_and_push(self, buffer, v0, v1);
    GST_OBJECT_UNLOCK(self);
    return ret;
}

static gboolean base_sub_renderer_video_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);

    switch (GST_EVENT_TYPE(event))
    {
    case GST_EVENT_CAPS:
    {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GstVideoInfo info;
        if (!gst_video_info_from_caps(&info, caps))
        {
            GST_WARNING_OBJECT(self, "Couldn't get video info from caps.");
            gst_event_unref(event);
            return FALSE;
        }
        // The subclass may refuse the format. The stored info then stays as it was and no caps are
        // sent downstream.
        if (klass->set_video_caps && !klass->set_video_caps(self, caps, &info))
        {
            gst_event_unref(event);
            return FALSE;
        }
        GST_OBJECT_LOCK(self);
        self->info = info;
        GST_OBJECT_UNLOCK(self);
        // The output has the same caps as the input. The caps are borrowed from the event, so the
        // event is released only after this.
        gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_SEGMENT:
    {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        if (segment->format == GST_FORMAT_TIME)
        {
            GST_OBJECT_LOCK(self);
            gst_segment_copy_into(segment, &self->video_segment);
            GST_OBJECT_UNLOCK(self);
        }
        else
        {
            GST_WARNING_OBJECT(self, "Received segment in non-time format!");
        }
        break;
    }
    case GST_EVENT_EOS:
        GST_OBJECT_LOCK(self);
        self->video_eos = TRUE;
        GST_OBJECT_UNLOCK(self);
        break;
    case GST_EVENT_FLUSH_START:
        GST_OBJECT_LOCK(self);
        self->video_flushing = TRUE;
        self->video_eos = FALSE;
        // Wakes a frame blocked in the pairing loop, which then returns GST_FLOW_FLUSHING and
        // frees the pad's streaming thread for the flush to complete.
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        break;
    case GST_EVENT_FLUSH_STOP:
        GST_OBJECT_LOCK(self);
        // Called with the object lock held, so the hook must not take it.
        if (klass->flush)
            klass->flush(self);
        self->video_flushing = FALSE;
        gst_segment_init(&self->video_segment, GST_FORMAT_TIME);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        break;
    }

    // Runs after the base has updated its own state. A hook that returns TRUE stops the event from
    // being forwarded, and the sender gets FALSE.
    if (klass->video_event && klass->video_event(self, event))
        return FALSE;
    return gst_pad_event_default(pad, parent, event);
}

/* --- subtitles */

static GstFlowReturn base_sub_renderer_subtitle_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);

    // Both times are needed, since the overlap with a frame is computed from the subtitle's start
    // and end.
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer))
    {
        GST_WARNING_OBJECT(self, "Received subtitle buffer without PTS or duration. Discarding.");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }

    GST_OBJECT_LOCK(self);
    if (self->subtitle_eos)
    {
        GST_OBJECT_UNLOCK(self);
        GST_WARNING_OBJECT(self, "Received subtitle buffer after EOS");
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    const GstClockTime start = GST_BUFFER_PTS(buffer);
    const GstClockTime stop = start + GST_BUFFER_DURATION(buffer);
    guint64 clipStart = 0;
    guint64 clipStop = 0;
    if (!gst_segment_clip(&self->subtitle_segment, GST_FORMAT_TIME, start, stop, &clipStart, &clipStop))
    {
        GST_OBJECT_UNLOCK(self);
        GST_DEBUG_OBJECT(self, "Subtitle buffer outside the segment, dropping");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    // Same trimming as for video, so that the subtitle never extends beyond its segment when it is
    // compared with frames.
    if (clipStart != start || clipStop != stop)
    {
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = clipStart;
        GST_BUFFER_DURATION(buffer) = clipStop - clipStart;
    }

    while (self->subtitle_pending)
    {
        // Tells the video thread that another subtitle is queued, so it does not push the current
        // frame before having looked at that one too.
        self->subtitle_waiting = TRUE;
        GST_DEBUG_OBJECT(self, "Subtitle pad has a buffer queued, waiting...");
        g_cond_wait(&self->cond, GST_OBJECT_GET_LOCK(self));
        GST_DEBUG_OBJECT(self, "Subtitle pad resuming");
        if (self->subtitle_flushing)
        {
            // This buffer will not be handed over after all. A frame that counts on it must be
            // woken to decide again.
            self->subtitle_waiting = FALSE;
            g_cond_broadcast(&self->cond);
            GST_OBJECT_UNLOCK(self);
            gst_buffer_unref(buffer);
            return GST_FLOW_FLUSHING;
        }
    }
    // Covers the case where nothing was held and the loop above, with its own check, never ran.
    if (self->subtitle_flushing)
    {
        GST_OBJECT_UNLOCK(self);
        gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }

    self->subtitle_segment.position = clipStart;
    // The element now owns the buffer, and the chain returns without waiting for it to be drawn.
    // Only the next subtitle blocks, which keeps upstream from running far ahead of the video.
    self->subtitle_pending = buffer;
    self->subtitle_waiting = FALSE;
    g_cond_broadcast(&self->cond);
    GST_OBJECT_UNLOCK(self);
    return GST_FLOW_OK;
}

static gboolean base_sub_renderer_subtitle_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    BaseSubRenderer* self = BASE_SUB_RENDERER(parent);
    BaseSubRendererClass* klass = BASE_SUB_RENDERER_GET_CLASS(self);
    gboolean result = TRUE;

    switch (GST_EVENT_TYPE(event))
    {
    case GST_EVENT_SEGMENT:
    {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        GST_OBJECT_LOCK(self);
        self->subtitle_eos = FALSE;
        if (segment->format == GST_FORMAT_TIME)
        {
            gst_segment_copy_into(segment, &self->subtitle_segment);
            // The old coverage was a position in the previous segment and says nothing about the
            // new one, so frames wait again until data or a GAP arrives.
            self->last_subtitle_stop = GST_CLOCK_TIME_NONE;
            g_cond_broadcast(&self->cond);
        }
        else
        {
            GST_WARNING_OBJECT(self, "Received non-time segment event on subtitle input");
            result = FALSE;
        }
        GST_OBJECT_UNLOCK(self);
        gst_event_unref(event);
        return result;
    }
    case GST_EVENT_GAP:
    {
        GstClockTime timestamp = GST_CLOCK_TIME_NONE;
        GstClockTime duration = GST_CLOCK_TIME_NONE;
        gst_event_parse_gap(event, &timestamp, &duration);
        GST_OBJECT_LOCK(self);
        // A GAP promises that no subtitle comes in its range, which counts as coverage: one at 5 s
        // lasting 2 s lets frames ending by 7 s pass. Without a duration it covers only up to its
        // own timestamp.
        if (GST_CLOCK_TIME_IS_VALID(timestamp))
            self->last_subtitle_stop = timestamp + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 0);
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_EOS:
        GST_OBJECT_LOCK(self);
        // From now on frames no longer wait for subtitles. The event is not forwarded, because
        // "src" must end with the video and not with the subtitles.
        self->subtitle_eos = TRUE;
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_START:
        GST_OBJECT_LOCK(self);
        // Frees both sides: a queued subtitle is dropped by its chain function, and a waiting
        // frame goes out without further subtitle data.
        self->subtitle_flushing = TRUE;
        g_cond_broadcast(&self->cond);
        GST_OBJECT_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        GST_OBJECT_LOCK(self);
        self->subtitle_flushing = FALSE;
        self->subtitle_eos = FALSE;
        // A subtitle held from before the flush must not be drawn on frames that come after it.
        base_sub_renderer_pop_subtitle(self);
        gst_segment_init(&self->subtitle_segment, GST_FORMAT_TIME);
        GST_OBJECT_UNLOCK(self);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_CAPS:
    {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        // The answer of the subclass goes back to the sender; without a hook any caps are
        // accepted. The event ends here, as "src" carries video caps.
        if (klass->set_subtitle_caps)
            result = klass->set_subtitle_caps(self, caps);
        gst_event_unref(event);
        return result;
    }
    default:
        break;
    }

    if (klass->subtitle_event && klass->subtitle_event(self, event))
        return FALSE;
    return gst_pad_event_default(pad, parent, event);
}
