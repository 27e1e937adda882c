// bufferskip: "Swiss-army knife for buffer adjustments". Drops buffers by count or duration,
// ends the stream after a number of buffers, shifts timestamps, clips to the segment, keeps
// timestamps monotone, aligns the first buffer to the segment start, drops duplicated frames,
// keeps the first segment while re-stamping later ones and rewrites the caps' pixel aspect
// ratio and frame rate. With every property at its default it passes everything unchanged.

#include "BufferSkip.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

GST_DEBUG_CATEGORY_STATIC(gst_buffer_skip_debug);
#define GST_CAT_DEFAULT gst_buffer_skip_debug

// The numbers are internal ids for the GObject property calls. They start at 1, since GObject
// reserves 0.
enum
{
    PROP_0,
    PROP_AMOUNT,
    PROP_PASS,
    PROP_DURATION,
    PROP_DELAY,
    PROP_FORCE_MONOTONE_TIMESTAMPS,
    PROP_RESET_SEGMENT_STOP,
    /* 7 is not used */
    PROP_ALIGN_FIRST_BUFFER = 8,
    PROP_CLIP,
    PROP_PIXEL_ASPECT_RATIO_OVERRIDE,
    PROP_FIX_PIXEL_ASPECT_RATIO,
    PROP_FRAMERATE_OVERRIDE,
    PROP_KEEP_ORIGINAL_SEGMENT,
    PROP_DUMMY_EVENT_AFTER_SEGMENT,
    PROP_ALLOW_NOT_LINKED_RESULT,
    PROP_FILTER_DUPLICATE_FRAMES,
    PROP_MINIMAL_STREAM_TIME
};

// These values serve both the property descriptions and the instance initialiser. The properties
// are not construct properties, so GObject does not apply the defaults itself and the two places
// must agree.
#define DEFAULT_AMOUNT 0
#define DEFAULT_PASS (-1)
#define DEFAULT_DURATION GST_CLOCK_TIME_NONE
#define DEFAULT_DELAY 0
#define DEFAULT_ALLOW_NOT_LINKED_RESULT TRUE
#define DEFAULT_MINIMAL_STREAM_TIME GST_CLOCK_TIME_NONE

/* internal value of "pass" once its limit has been reached */
#define PASS_FINISHED (-2)

/* one 49th of a second, rounded down: frames closer than this are candidates for duplicates */
#define DUPLICATE_FRAME_DISTANCE G_GUINT64_CONSTANT(20408162)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Makes G_DEFINE_TYPE name its parent class pointer `parent_class`, the name that finalize and
// change_state use. It must precede that macro.
#define gst_buffer_skip_parent_class parent_class
G_DEFINE_TYPE(GstBufferSkip, gst_buffer_skip, GST_TYPE_ELEMENT);

static void gst_buffer_skip_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_buffer_skip_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_buffer_skip_finalize(GObject* object);
static GstStateChangeReturn gst_buffer_skip_change_state(GstElement* element, GstStateChange transition);
static gboolean gst_buffer_skip_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn gst_buffer_skip_sink_event_full(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn gst_buffer_skip_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);

static void gst_buffer_skip_class_init(GstBufferSkipClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

    gobject_class->set_property = gst_buffer_skip_set_property;
    gobject_class->get_property = gst_buffer_skip_get_property;
    gobject_class->finalize = gst_buffer_skip_finalize;

    g_object_class_install_property(gobject_class, PROP_AMOUNT,
        g_param_spec_int("amount", "amount", "Number of buffers to skip", 0, G_MAXINT, DEFAULT_AMOUNT, flags));
    // The lower bound of -1 keeps the internal PASS_FINISHED from being set from outside.
    g_object_class_install_property(gobject_class, PROP_PASS,
        g_param_spec_int("pass", "pass", "Number of buffers that will be allowed to pass before sending EOS", -1,
            G_MAXINT, DEFAULT_PASS, flags));
    g_object_class_install_property(gobject_class, PROP_DURATION,
        g_param_spec_uint64("duration", "duration", "Duration (GST_CLOCK_TIME) that will be skipped", 0,
            GST_CLOCK_TIME_NONE, DEFAULT_DURATION, flags));
    g_object_class_install_property(gobject_class, PROP_DELAY,
        g_param_spec_int64("delay", "delay", "Increase PTS and DTS on buffers by delay (gint64)", G_MININT64,
            G_MAXINT64, DEFAULT_DELAY, flags));
    g_object_class_install_property(gobject_class, PROP_FORCE_MONOTONE_TIMESTAMPS,
        g_param_spec_boolean("force-monotone-timestamps", "Force Monotone Timestamps", "", FALSE, flags));
    g_object_class_install_property(gobject_class, PROP_RESET_SEGMENT_STOP,
        g_param_spec_boolean("reset-segment-stop", "Reset Segment Stop Time", "", FALSE, flags));
    g_object_class_install_property(gobject_class, PROP_ALIGN_FIRST_BUFFER,
        g_param_spec_boolean("align-first-buffer",
            "Align first buffer to segment boundary; Also discards all buffers before segment start until the "
            "last one;",
            "", FALSE, flags));
    g_object_class_install_property(gobject_class, PROP_CLIP,
        g_param_spec_boolean("clip", "Clip buffers to segment boundary", "", FALSE, flags));
    // The default 0/1 stands for "no override", because the caps handler asks for a numerator
    // above 0.
    g_object_class_install_property(gobject_class, PROP_PIXEL_ASPECT_RATIO_OVERRIDE,
        gst_param_spec_fraction("pixel-aspect-ratio-override", "Override original pixel aspect ratio", "", 0, 1,
            G_MAXINT, 1, 0, 1, flags));
    g_object_class_install_property(gobject_class, PROP_FIX_PIXEL_ASPECT_RATIO,
        g_param_spec_boolean("fix-pixel-aspect-ratio",
            "Try to fix pixel aspect ratio (i.e. 21845/21836 instead of 1/1)", "", FALSE, flags));
    // Here -1/1 stands for "no override", so that 0/1, which GStreamer uses for a variable frame
    // rate, can still be forced.
    g_object_class_install_property(gobject_class, PROP_FRAMERATE_OVERRIDE,
        gst_param_spec_fraction("framerate-override", "Override original framerate", "", -1, 1, G_MAXINT, 1, -1, 1,
            flags));
    g_object_class_install_property(gobject_class, PROP_KEEP_ORIGINAL_SEGMENT,
        g_param_spec_boolean("keep-original-segment",
            "Whether the first segment received should be kept even after subsequent segment events (buffer "
            "timestamps will be adjusted)",
            "", FALSE, flags));
    g_object_class_install_property(gobject_class, PROP_DUMMY_EVENT_AFTER_SEGMENT,
        g_param_spec_boolean("dummy-event-after-segment", "Whether to send dummy serialized event after each segment",
            "", FALSE, flags));
    g_object_class_install_property(gobject_class, PROP_ALLOW_NOT_LINKED_RESULT,
        g_param_spec_boolean("allow-not-linked-result",
            "Whether GST_FLOW_NOT_LINKED is a valid result (default TRUE)", "", DEFAULT_ALLOW_NOT_LINKED_RESULT,
            flags));
    g_object_class_install_property(gobject_class, PROP_FILTER_DUPLICATE_FRAMES,
        g_param_spec_boolean("filter-duplicate-frames",
            "Whether duplicate frames should be removed above 50fps; This is to ensure that we don't encode "
            "frames duplicated by videorate above certain threshold. (default FALSE)",
            "", FALSE, flags));
    g_object_class_install_property(gobject_class, PROP_MINIMAL_STREAM_TIME,
        g_param_spec_uint64("minimal-stream-time", "Minimal stream time",
            "Shifts time so that stream time of first buffer will be at least specified value", 0,
            GST_CLOCK_TIME_NONE, DEFAULT_MINIMAL_STREAM_TIME, flags));

    gst_element_class_set_static_metadata(element_class, "BufferSkip", "Component",
        "Swiss-army knife for buffer adjustments", "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    // The one virtual method of GstElement that is replaced; the data and event functions are set
    // per pad in the instance initialiser.
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_buffer_skip_change_state);
}

static void gst_buffer_skip_init(GstBufferSkip* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_buffer_skip_chain));
    // The "full" variant returns a GstFlowReturn instead of a boolean, which is what lets a flush
    // be told apart from a real failure.
    gst_pad_set_event_full_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_buffer_skip_sink_event_full));
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    // Allocation queries travel through as well, so upstream can use the buffer pools that
    // downstream offers.
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    self->amount = DEFAULT_AMOUNT;
    self->pass = DEFAULT_PASS;
    self->duration = DEFAULT_DURATION;
    self->delay = DEFAULT_DELAY;
    self->force_monotone_timestamps = FALSE;
    self->reset_segment_stop = FALSE;
    self->align_first_buffer = FALSE;
    self->clip = FALSE;
    self->par_override_n = 0;
    self->par_override_d = 1;
    self->fix_pixel_aspect_ratio = FALSE;
    self->framerate_override_n = -1;
    self->framerate_override_d = 1;
    self->keep_original_segment = FALSE;
    self->dummy_event_after_segment = FALSE;
    self->allow_not_linked_result = DEFAULT_ALLOW_NOT_LINKED_RESULT;
    self->filter_duplicate_frames = FALSE;
    self->minimal_stream_time = DEFAULT_MINIMAL_STREAM_TIME;

    // GST_FORMAT_UNDEFINED marks "no segment received yet". The segment handler and the shift
    // calculation test for it.
    gst_segment_init(&self->segment, GST_FORMAT_UNDEFINED);
    gst_segment_init(&self->first_segment, GST_FORMAT_UNDEFINED);
    self->buffer_count = 0;
    self->held_buffer = NULL;
    self->previous_buffer = NULL;
    self->last_end = 0;
}

static void gst_buffer_skip_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(object);

    switch (prop_id) {
    // `amount`, `pass` and `duration` are also the working counters of the chain function, which
    // counts them down. Setting one starts a new count, and reading it back gives what is left.
    case PROP_AMOUNT:
        self->amount = g_value_get_int(value);
        break;
    case PROP_PASS:
        self->pass = g_value_get_int(value);
        break;
    case PROP_DURATION:
        self->duration = g_value_get_uint64(value);
        break;
    case PROP_DELAY:
        self->delay = g_value_get_int64(value);
        break;
    case PROP_FORCE_MONOTONE_TIMESTAMPS:
        self->force_monotone_timestamps = g_value_get_boolean(value);
        break;
    case PROP_RESET_SEGMENT_STOP:
        self->reset_segment_stop = g_value_get_boolean(value);
        break;
    case PROP_ALIGN_FIRST_BUFFER:
        self->align_first_buffer = g_value_get_boolean(value);
        break;
    case PROP_CLIP:
        self->clip = g_value_get_boolean(value);
        break;
    case PROP_PIXEL_ASPECT_RATIO_OVERRIDE:
        self->par_override_n = gst_value_get_fraction_numerator(value);
        self->par_override_d = gst_value_get_fraction_denominator(value);
        break;
    case PROP_FIX_PIXEL_ASPECT_RATIO:
        self->fix_pixel_aspect_ratio = g_value_get_boolean(value);
        break;
    case PROP_FRAMERATE_OVERRIDE:
        self->framerate_override_n = gst_value_get_fraction_numerator(value);
        self->framerate_override_d = gst_value_get_fraction_denominator(value);
        break;
    case PROP_KEEP_ORIGINAL_SEGMENT:
        self->keep_original_segment = g_value_get_boolean(value);
        break;
    case PROP_DUMMY_EVENT_AFTER_SEGMENT:
        self->dummy_event_after_segment = g_value_get_boolean(value);
        break;
    case PROP_ALLOW_NOT_LINKED_RESULT:
        self->allow_not_linked_result = g_value_get_boolean(value);
        break;
    case PROP_FILTER_DUPLICATE_FRAMES:
        self->filter_duplicate_frames = g_value_get_boolean(value);
        break;
    case PROP_MINIMAL_STREAM_TIME:
        // The segment handler reads this value under the same lock, so another thread may change
        // it during streaming. The new value takes effect with the next segment.
        GST_OBJECT_LOCK(self);
        self->minimal_stream_time = g_value_get_uint64(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_buffer_skip_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(object);

    switch (prop_id) {
    case PROP_AMOUNT:
        g_value_set_int(value, self->amount);
        break;
    case PROP_PASS:
        g_value_set_int(value, self->pass);
        break;
    case PROP_DURATION:
        g_value_set_uint64(value, self->duration);
        break;
    case PROP_DELAY:
        g_value_set_int64(value, self->delay);
        break;
    case PROP_FORCE_MONOTONE_TIMESTAMPS:
        g_value_set_boolean(value, self->force_monotone_timestamps);
        break;
    case PROP_RESET_SEGMENT_STOP:
        g_value_set_boolean(value, self->reset_segment_stop);
        break;
    case PROP_ALIGN_FIRST_BUFFER:
        g_value_set_boolean(value, self->align_first_buffer);
        break;
    case PROP_CLIP:
        g_value_set_boolean(value, self->clip);
        break;
    case PROP_PIXEL_ASPECT_RATIO_OVERRIDE:
        gst_value_set_fraction(value, self->par_override_n, self->par_override_d);
        break;
    case PROP_FIX_PIXEL_ASPECT_RATIO:
        g_value_set_boolean(value, self->fix_pixel_aspect_ratio);
        break;
    case PROP_FRAMERATE_OVERRIDE:
        gst_value_set_fraction(value, self->framerate_override_n, self->framerate_override_d);
        break;
    case PROP_KEEP_ORIGINAL_SEGMENT:
        g_value_set_boolean(value, self->keep_original_segment);
        break;
    case PROP_DUMMY_EVENT_AFTER_SEGMENT:
        g_value_set_boolean(value, self->dummy_event_after_segment);
        break;
    case PROP_ALLOW_NOT_LINKED_RESULT:
        g_value_set_boolean(value, self->allow_not_linked_result);
        break;
    case PROP_FILTER_DUPLICATE_FRAMES:
        g_value_set_boolean(value, self->filter_duplicate_frames);
        break;
    case PROP_MINIMAL_STREAM_TIME:
        GST_OBJECT_LOCK(self);
        g_value_set_uint64(value, self->minimal_stream_time);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

// gst_buffer_replace drops the reference and clears the pointer, so a second call finds nothing to
// release.
static void gst_buffer_skip_release_buffers(GstBufferSkip* self)
{
    gst_buffer_replace(&self->held_buffer, NULL);
    gst_buffer_replace(&self->previous_buffer, NULL);
}

static void gst_buffer_skip_finalize(GObject* object)
{
    gst_buffer_skip_release_buffers(GST_BUFFER_SKIP(object));
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

// By this transition the pads have been stopped, so no chain call is using the two buffers.
static GstStateChangeReturn gst_buffer_skip_change_state(GstElement* element, GstStateChange transition)
{
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        gst_buffer_skip_release_buffers(GST_BUFFER_SKIP(element));
    return GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
}

/* The signed shift that maps a time of the current segment onto the first one, so that a
 * buffer keeps its stream time when read against the first segment. */
static gboolean gst_buffer_skip_first_segment_shift(GstBufferSkip* self, gint64* shift)
{
    // Without both segments there is nothing to map, and *shift stays untouched. Example: the
    // first segment has start 0 and time 0, the current one start 10 s and time 4 s. The shift is
    // 4 - 10 + 0 - 0 = -6 s, so a PTS of 12 s becomes 6 s, the same stream time as 4 + (12 - 10).
    if (!self->keep_original_segment || self->first_segment.format == GST_FORMAT_UNDEFINED
        || self->segment.format == GST_FORMAT_UNDEFINED)
        return FALSE;
    *shift = (gint64)self->segment.time - (gint64)self->segment.start + (gint64)self->first_segment.start
        - (gint64)self->first_segment.time;
    return TRUE;
}

// Adds a signed shift to an unsigned time and stops at 0 instead of wrapping around. With a shift
// of -6 s, 12 s becomes 6 s and 3 s becomes 0.
static GstClockTime gst_buffer_skip_apply_shift(GstClockTime value, gint64 shift)
{
    // For a negative shift the value must exceed its magnitude; the unsigned addition then comes
    // out as a plain subtraction.
    if (shift > 0 || value > (guint64)(-shift))
        return value + shift;
    return 0;
}

/* Clips [pts, pts + duration) to the current segment. Returns FALSE when the buffer lies wholly
 * outside; a segment in another format than time leaves the buffer as it is. */
static gboolean gst_buffer_skip_clip_buffer(GstBufferSkip* self, GstBuffer* buffer)
{
    // The caller has to make sure that the PTS is valid. Only PTS and duration change; the bytes
    // and the DTS stay as they are.
    if (self->segment.format != GST_FORMAT_TIME)
        return TRUE;

    GstClockTime start = GST_BUFFER_PTS(buffer);
    GstClockTime duration = GST_BUFFER_DURATION(buffer);
    // A buffer of unknown duration is treated as open-ended.
    GstClockTime stop = GST_CLOCK_TIME_IS_VALID(duration) ? start + duration : GST_CLOCK_TIME_NONE;
    guint64 clip_start = 0;
    guint64 clip_stop = 0;

    if (!gst_segment_clip(&self->segment, GST_FORMAT_TIME, start, stop, &clip_start, &clip_stop))
        return FALSE;

    // In a segment from 2 s to 10 s, a buffer at 1.5 s lasting 1 s comes out at 2 s lasting 0.5 s.
    GST_BUFFER_PTS(buffer) = clip_start;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_IS_VALID(clip_stop) ? clip_stop - clip_start : GST_CLOCK_TIME_NONE;
    return TRUE;
}

// Judges by the name of the caps on the sink pad: "audio/mpeg" counts as compressed, while
// "audio/x-raw" and video types do not. Without caps the answer is FALSE.
static gboolean gst_buffer_skip_is_compressed_audio(GstBufferSkip* self)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    if (caps == NULL)
        return FALSE;

    gboolean compressed = FALSE;
    if (gst_caps_get_size(caps) > 0) {
        // The name belongs to the caps, so it has to be compared before they are unreferenced.
        const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        compressed = g_str_has_prefix(name, "audio/") && strcmp(name, "audio/x-raw") != 0;
    }
    gst_caps_unref(caps);
    return compressed;
}

// Recognises a repeated frame by identity, not by comparing pictures: it must lie close to the
// last frame kept and consist of the very same memory objects. Because `previous_buffer` holds a
// reference, that memory cannot be freed and its address reused by a new frame in the meantime.
static gboolean gst_buffer_skip_is_duplicate(GstBufferSkip* self, GstBuffer* buffer)
{
    GstBuffer* previous = self->previous_buffer;
    if (previous == NULL)
        return FALSE;

    GstClockTime pts = GST_BUFFER_PTS(buffer);
    GstClockTime previous_pts = GST_BUFFER_PTS(previous);
    // The order test comes before the subtraction, which would wrap for a PTS that runs backwards.
    // At 50 fps frames are 20,000,000 ns apart and within the distance; at 30 fps they are
    // 33,333,333 ns apart and pass without a memory comparison.
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(previous_pts) || pts < previous_pts
        || pts - previous_pts > DUPLICATE_FRAME_DISTANCE)
        return FALSE;

    guint n = gst_buffer_n_memory(buffer);
    if (n != gst_buffer_n_memory(previous))
        return FALSE;
    // Memory blocks are compared pairwise by pointer. Equal content in different memory is not a
    // duplicate.
    for (guint i = 0; i < n; ++i) {
        if (gst_buffer_peek_memory(buffer, i) != gst_buffer_peek_memory(previous, i))
            return FALSE;
    }
    return TRUE;
}

// Ends the buffer's life here but reports OK, so that upstream keeps sending.
static GstFlowReturn gst_buffer_skip_drop(GstBuffer* buffer)
{
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
}

/* Keeps back the buffers that start before the segment start so that only the last of them is
 * pushed, stamped with the segment start. Returns NULL when the buffer was taken (held or
 * dropped); otherwise the buffer continues down the chain. */
static GstBuffer* gst_buffer_skip_align(GstBufferSkip* self, GstBuffer* buffer)
{
    // Example with a segment start of 10 s and buffers without duration at 9.90, 9.95 and 10.02 s:
    // the first is held with PTS 10 s, the second is moved to 10 s as well and takes its place,
    // and the third lies after the held one, so the held buffer is pushed and the third goes on.
    GstBuffer* held = self->held_buffer;

    // The held buffer already carries its new PTS, while the arriving one still has its own. A
    // later PTS means no better candidate for the segment start is coming.
    if (held != NULL && GST_BUFFER_PTS(buffer) > GST_BUFFER_PTS(held)) {
        self->held_buffer = NULL;
        gst_pad_push(self->srcpad, held);
        // A count other than 0 ends the aligning until the next segment sets it back.
        self->buffer_count = 1;
        return buffer;
    }

    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        // Clipping moves a buffer that reaches across the segment start to that start, and rejects
        // one that lies wholly outside the segment.
        if (!gst_buffer_skip_clip_buffer(self, buffer)) {
            gst_buffer_unref(buffer);
            return NULL;
        }
        // A first buffer that comes late is stretched back to the start: with a start of 10 s, one
        // at 10.05 s lasting 40 ms becomes 10 s lasting 90 ms, so its end stays in place.
        if (self->segment.format == GST_FORMAT_TIME && GST_BUFFER_PTS(buffer) > self->segment.start) {
            GstClockTime difference = GST_BUFFER_PTS(buffer) - self->segment.start;
            GST_BUFFER_PTS(buffer) = self->segment.start;
            if (GST_BUFFER_DURATION_IS_VALID(buffer))
                GST_BUFFER_DURATION(buffer) += difference;
        }
    }

    // Both now claim the same time, so the newer one wins and the older one is released.
    if (held != NULL && GST_BUFFER_PTS(held) == GST_BUFFER_PTS(buffer)) {
        gst_buffer_unref(held);
        self->held_buffer = buffer;
        return NULL;
    }
    // Reached when the two times still differ, for example because the held buffer has no PTS.
    // Nothing can be replaced then, so both go out in order of arrival.
    if (held != NULL) {
        self->held_buffer = NULL;
        gst_pad_push(self->srcpad, held);
        self->buffer_count = 1;
        return buffer;
    }
    // No buffer was held yet: this one waits until a later buffer or EOS releases it.
    self->held_buffer = buffer;
    return NULL;
}

/* Adds the delay to PTS and DTS. Returns FALSE when the buffer ends before zero. */
static gboolean gst_buffer_skip_apply_delay(GstBufferSkip* self, GstBuffer* buffer)
{
    gint64 delay = self->delay;

    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        // Signed arithmetic makes a time below zero visible; in the unsigned clock type it would
        // become a huge value.
        gint64 pts = (gint64)GST_BUFFER_PTS(buffer);
        if (delay >= 0 || pts + delay >= 0) {
            GST_BUFFER_PTS(buffer) = pts + delay;
        } else {
            gint64 duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? (gint64)GST_BUFFER_DURATION(buffer) : 0;
            if (duration + delay <= 0)
                return FALSE;
            GST_BUFFER_PTS(buffer) = 0;
            if (GST_BUFFER_DURATION_IS_VALID(buffer))
                GST_BUFFER_DURATION(buffer) = duration + delay;
        }
    }

    if (GST_BUFFER_DTS_IS_VALID(buffer)) {
        // A DTS pushed below zero is marked unknown instead of being set to 0: a DTS of 1 s with a
        // delay of -2 s becomes GST_CLOCK_TIME_NONE.
        gint64 dts = (gint64)GST_BUFFER_DTS(buffer) + delay;
        GST_BUFFER_DTS(buffer) = (delay < 0 && dts < 0) ? GST_CLOCK_TIME_NONE : (GstClockTime)dts;
    }
    return TRUE;
}

/* Moves the buffer's start to the end of the previous one. Returns FALSE when nothing of it is
 * left. */
static gboolean gst_buffer_skip_make_monotone(GstBufferSkip* self, GstBuffer* buffer)
{
    // Without both a start and a duration there is no end to compare, so the buffer passes and
    // `last_end` stays where it was.
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer))
        return TRUE;

    GstClockTime pts = GST_BUFFER_PTS(buffer);
    GstClockTime end = pts + GST_BUFFER_DURATION(buffer);
    // A buffer that starts at or after the last end is left alone, so gaps in the stream remain
    // gaps.
    if (pts >= self->last_end) {
        self->last_end = end;
        return TRUE;
    }
    if (end <= self->last_end) {
        GST_WARNING_OBJECT(self, "Buffer completely overlapped by previous buffer. Discarding");
        return FALSE;
    }
    // With a last end of 5 s, a buffer at 4.8 s lasting 0.5 s becomes 5 s lasting 0.3 s, and the
    // last end moves to 5.3 s. One lasting 0.2 s would end at 5 s and is discarded above.
    GST_BUFFER_PTS(buffer) = self->last_end;
    GST_BUFFER_DURATION(buffer) = end - self->last_end;
    self->last_end = end;
    return TRUE;
}

// Takes each buffer through the enabled steps in a fixed order: duplicate filter, mapping to the
// first segment, clipping, aligning, the pass limit, the two kinds of skipping, delay and monotone
// times. The order matters, because a step sees the timestamps as left by those before it and a
// dropped buffer does not reach those after it.
static GstFlowReturn gst_buffer_skip_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    (void)pad;
    GstBufferSkip* self = GST_BUFFER_SKIP(parent);

    if (self->filter_duplicate_frames) {
        if (gst_buffer_skip_is_duplicate(self, buffer)) {
            GST_LOG_OBJECT(self, "dropping duplicate frame at %" GST_TIME_FORMAT,
                GST_TIME_ARGS(GST_BUFFER_PTS(buffer)));
            return gst_buffer_skip_drop(buffer);
        }
        // Replaced only for frames that are kept, so the distance is measured from the last kept
        // one. If the same memory arrives at 0, 8.3, 16.7 and 25 ms, the middle two are dropped
        // and the one at 25 ms passes, being more than 20.4 ms away.
        gst_buffer_replace(&self->previous_buffer, buffer);
    }

    // The timestamps are about to be edited, which needs a buffer of our own. When the duplicate
    // filter has just taken a reference, this makes a copy, so `previous_buffer` keeps the input
    // timestamps that the next comparison needs.
    buffer = gst_buffer_make_writable(buffer);

    gint64 shift = 0;
    // Gives FALSE unless "keep-original-segment" is set, and then the timestamps stay as received.
    if (gst_buffer_skip_first_segment_shift(self, &shift)) {
        if (GST_BUFFER_PTS_IS_VALID(buffer))
            GST_BUFFER_PTS(buffer) = gst_buffer_skip_apply_shift(GST_BUFFER_PTS(buffer), shift);
        if (GST_BUFFER_DTS_IS_VALID(buffer))
            GST_BUFFER_DTS(buffer) = gst_buffer_skip_apply_shift(GST_BUFFER_DTS(buffer), shift);
    }

    if (self->clip && GST_BUFFER_PTS_IS_VALID(buffer)) {
        // Saved before clipping, which overwrites the PTS with the segment start and would hide
        // that the frame began early.
        GstClockTime pts = GST_BUFFER_PTS(buffer);
        if (!gst_buffer_skip_clip_buffer(self, buffer))
            return gst_buffer_skip_drop(buffer);
        /* compressed audio cannot be cut, so a frame that starts early is dropped whole */
        if (self->segment.format == GST_FORMAT_TIME && pts < self->segment.start
            && gst_buffer_skip_is_compressed_audio(self))
            return gst_buffer_skip_drop(buffer);
    }

    // The count is 0 from a new segment until aligning has let a buffer through. While one is
    // being held the count does not move, so the next buffer comes here again.
    if (self->align_first_buffer && self->buffer_count == 0) {
        buffer = gst_buffer_skip_align(self, buffer);
        if (buffer == NULL)
            return GST_FLOW_OK;
    }

    self->buffer_count++;

    // The limit was reached earlier: whatever upstream still sends is released and answered with
    // EOS again.
    if (self->pass == PASS_FINISHED) {
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    // Only a positive value counts down. With a value of 2 the first buffer goes on through the
    // steps below, and the second is pushed right here and answered with EOS, which tells upstream
    // to finish the stream.
    if (self->pass > 0) {
        self->pass--;
        if (self->pass == 0) {
            // This push must come before the return, since no further call will deliver the last
            // permitted buffer.
            gst_pad_push(self->srcpad, buffer);
            self->pass = PASS_FINISHED;
            return GST_FLOW_EOS;
        }
    }

    // Buffers skipped here have already counted towards `pass`: with an amount of 2 and a pass of
    // 5, buffers 3, 4 and 5 get through.
    if (self->amount > 0) {
        self->amount--;
        return gst_buffer_skip_drop(buffer);
    }

    // Buffers are dropped whole until the time is used up. With 100 ms to skip and buffers of 40
    // ms, 60 and then 20 ms remain, and the third buffer is dropped too and ends the skipping, so
    // 120 ms are gone. A buffer of unknown duration holds the largest clock value and therefore
    // ends it at once.
    if (self->duration != GST_CLOCK_TIME_NONE) {
        GstClockTime duration = GST_BUFFER_DURATION(buffer);
        if (self->duration > duration)
            self->duration -= duration;
        else
            self->duration = GST_CLOCK_TIME_NONE;
        return gst_buffer_skip_drop(buffer);
    }

    // Comes before the monotone step, because `last_end` is kept in delayed, outgoing time.
    if (self->delay != 0 && !gst_buffer_skip_apply_delay(self, buffer))
        return gst_buffer_skip_drop(buffer);

    if (self->force_monotone_timestamps && !gst_buffer_skip_make_monotone(self, buffer))
        return gst_buffer_skip_drop(buffer);

    GstFlowReturn ret = gst_pad_push(self->srcpad, buffer);
    // With "allow-not-linked-result" off, an unlinked source pad is reported as success, so
    // upstream does not stop because of it.
    if (ret == GST_FLOW_NOT_LINKED && !self->allow_not_linked_result)
        ret = GST_FLOW_OK;
    return ret;
}

// Euclid's algorithm: for 1440 and 1080 the remainders are 360 and 0, so the result is 360. It is
// 0 only when both arguments are 0, which its caller rules out before dividing.
static gint gst_buffer_skip_gcd(gint a, gint b)
{
    a = std::abs(a);
    b = std::abs(b);
    while (b != 0) {
        gint t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* Tidies a pixel aspect ratio: near-square ratios become 1/1, huge terms are halved until
 * both are 1000 or below, and the result is reduced. */
static void gst_buffer_skip_fix_par(gint* n, gint* d)
{
    // The zero tests come first and so guard the division. 21845/21836 is about 1.0004 and becomes
    // 1/1, as does a ratio with a zero term.
    if (*n == 0 || *d == 0 || std::fabs((double)*n / (double)*d - 1.0) < 0.01) {
        *n = 1;
        *d = 1;
        return;
    }
    if (*n > 1000 || *d > 1000) {
        gint previous_n;
        gint previous_d;
        // Example 4000/3000: the first round gives 2000/1500, and as 4000 was above 2001 a second
        // gives 1000/750. The loop ends there, because a previous term of 2001 or less halves to
        // at most 1000. Reducing by 250 leaves 4/3.
        do {
            previous_n = *n;
            previous_d = *d;
            *n /= 2;
            *d /= 2;
        } while (previous_n > 2001 || previous_d > 2001);
        /* a very lopsided ratio can halve a term down to zero, which is no fraction */
        if (*n == 0)
            *n = 1;
        if (*d == 0)
            *d = 1;
    }
    gint divisor = gst_buffer_skip_gcd(*n, *d);
    *n /= divisor;
    *d /= divisor;
}

// Sends a caps event of its own in place of the received one, with the overrides written into it.
// The received event is consumed here and not passed to the default handler.
static gboolean gst_buffer_skip_handle_caps(GstBufferSkip* self, GstEvent* event)
{
    GstCaps* caps = NULL;
    gst_event_parse_caps(event, &caps);
    // The caps belong to the event and may be shared with others, so the changes go into a copy.
    caps = gst_caps_copy(caps);

    if (gst_caps_get_size(caps) > 0) {
        GstStructure* s = gst_caps_get_structure(caps, 0);
        if (self->par_override_n > 0 && self->par_override_d > 0)
            gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, self->par_override_n,
                self->par_override_d, NULL);
        // A rate of 0 is a real value here, so the test differs from the one for the aspect ratio.
        if (self->framerate_override_n >= 0)
            gst_structure_set(s, "framerate", GST_TYPE_FRACTION, self->framerate_override_n,
                self->framerate_override_d, NULL);
        gint n = 0;
        gint d = 0;
        // Runs after the override and therefore tidies an overridden ratio too. Caps without a
        // pixel aspect ratio are not given one by this step.
        if (self->fix_pixel_aspect_ratio && gst_structure_get_fraction(s, "pixel-aspect-ratio", &n, &d)) {
            gst_buffer_skip_fix_par(&n, &d);
            gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, n, d, NULL);
        }
    }

    GstEvent* caps_event = gst_event_new_caps(caps);
    // The sequence number ties the new event to the operation, such as a seek, that caused the old
    // one.
    gst_event_set_seqnum(caps_event, gst_event_get_seqnum(event));
    // The new event holds its own reference to the caps.
    gst_caps_unref(caps);
    gst_event_unref(event);
    return gst_pad_push_event(self->srcpad, caps_event);
}

// Builds a fresh event from the given segment, since the one received may differ from what
// downstream should see. The dummy event, when enabled, directly follows it.
static gboolean gst_buffer_skip_forward_segment(GstBufferSkip* self, const GstSegment* segment, guint32 seqnum)
{
    GstEvent* segment_event = gst_event_new_segment(segment);
    gst_event_set_seqnum(segment_event, seqnum);
    gboolean ret = gst_pad_push_event(self->srcpad, segment_event);
    if (self->dummy_event_after_segment) {
        GstEvent* dummy =
            gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM_STICKY, gst_structure_new_empty("dummy-event"));
        // The push stands before `&& ret`, so the dummy is sent even when the segment was refused;
        // the result is TRUE only if both were accepted.
        ret = gst_pad_push_event(self->srcpad, dummy) && ret;
    }
    return ret;
}

// Stores the segment for the timestamp steps of the chain function, adjusts it as the properties
// ask and decides whether downstream gets to see it. The received event is consumed in every case.
static gboolean gst_buffer_skip_handle_segment(GstBufferSkip* self, GstEvent* event)
{
    GstSegment segment;
    // Segment and sequence number are copied out before the event is released.
    gst_event_copy_segment(event, &segment);
    guint32 seqnum = gst_event_get_seqnum(event);
    gst_event_unref(event);

    // The first frame of a new segment must not be dropped as a repeat of the last frame of the
    // old one.
    gst_buffer_replace(&self->previous_buffer, NULL);

    gboolean first = self->first_segment.format == GST_FORMAT_UNDEFINED;
    if (first) {
        // Stored before the adjustments below, so the shift calculation sees them as a difference.
        // If the stream time is raised by 2 s while the first segment is kept, the buffers of that
        // segment themselves move by 2 s. The stop is opened because later segments are mapped
        // onto this one too.
        self->first_segment = segment;
        self->first_segment.stop = GST_CLOCK_TIME_NONE;
    }
    // Starts the aligning anew for this segment.
    self->buffer_count = 0;
    self->segment = segment;

    GST_OBJECT_LOCK(self);
    guint64 minimal_stream_time = self->minimal_stream_time;
    GST_OBJECT_UNLOCK(self);
    // Raises the segment's stream time and leaves the buffers alone at this point. With a minimum
    // of 5 s and a segment whose start maps to 2 s, `time` grows by 3 s. A start that is already
    // at or past the minimum is not moved.
    if (minimal_stream_time != GST_CLOCK_TIME_NONE && self->segment.format == GST_FORMAT_TIME) {
        guint64 stream_time = gst_segment_to_stream_time(&self->segment, GST_FORMAT_TIME, self->segment.start);
        if (stream_time != GST_CLOCK_TIME_NONE && stream_time < minimal_stream_time)
            self->segment.time += minimal_stream_time - stream_time;
    }
    if (self->reset_segment_stop)
        self->segment.stop = GST_CLOCK_TIME_NONE;

    GST_DEBUG_OBJECT(self, "segment %" GST_SEGMENT_FORMAT, &self->segment);

    // Downstream is told about the first segment alone. A later one is swallowed and reported as
    // handled, but it has been stored above, and the chain function uses it to re-stamp the
    // buffers.
    if (self->keep_original_segment) {
        if (!first)
            return TRUE;
        return gst_buffer_skip_forward_segment(self, &self->first_segment, seqnum);
    }
    return gst_buffer_skip_forward_segment(self, &self->segment, seqnum);
}

// Called when a delay is set, so that a gap moves along with the buffers around it. The event is
// replaced by a new one with the adjusted times.
static gboolean gst_buffer_skip_handle_gap(GstBufferSkip* self, GstEvent* event)
{
    GstClockTime timestamp = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    gst_event_parse_gap(event, &timestamp, &duration);
    gint64 delay = self->delay;

    if (GST_CLOCK_TIME_IS_VALID(timestamp)) {
        // Signed, so that a start pushed below zero is recognised instead of wrapping around.
        gint64 sum = (gint64)timestamp + delay;
        if (delay >= 0 || sum >= 0) {
            timestamp = sum;
        } else {
            gint64 d = GST_CLOCK_TIME_IS_VALID(duration) ? (gint64)duration : 0;
            if (d + delay <= 0) {
                gst_event_unref(event);
                return TRUE;
            }
            timestamp = 0;
            if (GST_CLOCK_TIME_IS_VALID(duration))
                duration = d + delay;
        }

        gint64 shift = 0;
        if (gst_buffer_skip_first_segment_shift(self, &shift)) {
            /* a gap before the first segment's start would wrap around; it starts at zero */
            gint64 shifted = (gint64)timestamp + shift;
            timestamp = shifted < 0 ? 0 : (GstClockTime)shifted;
        }
    }

    GstEvent* gap = gst_event_new_gap(timestamp, duration);
    // Read from the old event, so it has to happen before that event is released.
    gst_event_set_seqnum(gap, gst_event_get_seqnum(event));
    gst_event_unref(event);
    return gst_pad_push_event(self->srcpad, gap);
}

// Takes ownership of the event: a branch either hands it to a handler that consumes it or passes
// it to the default handler, which forwards it.
static gboolean gst_buffer_skip_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(parent);

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        // The undefined format makes the next segment count as the first one again, so after a
        // flush it is stored and forwarded even when the original segment is kept.
        gst_segment_init(&self->segment, GST_FORMAT_UNDEFINED);
        gst_segment_init(&self->first_segment, GST_FORMAT_UNDEFINED);
        gst_buffer_skip_release_buffers(self);
        /* after a flush, time starts anew: an end from before it would swallow every buffer */
        self->last_end = 0;
        return gst_pad_event_default(pad, parent, event);
    case GST_EVENT_CAPS:
        return gst_buffer_skip_handle_caps(self, event);
    case GST_EVENT_SEGMENT:
        return gst_buffer_skip_handle_segment(self, event);
    case GST_EVENT_EOS:
        // If no later buffer came to release the held one, it has to go out now, ahead of the EOS
        // event, or it would be lost.
        if (self->held_buffer != NULL) {
            GstBuffer* held = self->held_buffer;
            self->held_buffer = NULL;
            gst_pad_push(self->srcpad, held);
        }
        return gst_pad_event_default(pad, parent, event);
    case GST_EVENT_GAP:
        if (self->delay == 0)
            return gst_pad_event_default(pad, parent, event);
        return gst_buffer_skip_handle_gap(self, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

/* A flush that overtakes a sticky event on its way out leaves the source pad flushing and the
 * event unsent: upstream must hear "flushing", which it waits out, not the stream error that a
 * plain refusal becomes (a demuxer stops on it). The flush cannot end before this returns. */
static GstFlowReturn gst_buffer_skip_sink_event_full(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstBufferSkip* self = GST_BUFFER_SKIP(parent);
    // Type and stickiness are read before the call, because the event is consumed by it and must
    // not be touched afterwards.
    const GstEventType type = GST_EVENT_TYPE(event);
    const gboolean sticky = GST_EVENT_IS_STICKY(event) && type != GST_EVENT_EOS;

    if (gst_buffer_skip_sink_event(pad, parent, event))
        return GST_FLOW_OK;
    // The pad's flags are guarded by its object lock, and a flush sets them from another thread.
    GST_OBJECT_LOCK(self->srcpad);
    const gboolean flushing = GST_PAD_IS_FLUSHING(self->srcpad);
    GST_OBJECT_UNLOCK(self->srcpad);
    if (sticky && flushing)
        return GST_FLOW_FLUSHING;
    // Refused caps are reported as a negotiation failure, which upstream can tell from a general
    // error.
    return type == GST_EVENT_CAPS ? GST_FLOW_NOT_NEGOTIATED : GST_FLOW_ERROR;
}

static gboolean gst_buffer_skip_plugin_init(GstPlugin* plugin)
{
    // The category is created once, even if this function runs again.
    if (gst_buffer_skip_debug == NULL)
        GST_DEBUG_CATEGORY_INIT(gst_buffer_skip_debug, "bufferskip", 0, "Template buffer_skip");
    return gst_element_register(plugin, "bufferskip", GST_RANK_NONE, GST_TYPE_BUFFER_SKIP);
}

gboolean gst_buffer_skip_register(void)
{
    static gsize registered = 0;
    static gboolean result = FALSE;
    // One caller performs the registration while others arriving at the same time wait. The result
    // is stored before the guard is released, so they read the finished value. A failure is
    // remembered as well and not retried.
    if (g_once_init_enter(&registered)) {
        result = gst_plugin_register_static(1, 5, "bufferskip", "Skips n buffers", gst_buffer_skip_plugin_init, "1",
            "Proprietary", "Vantrell", "Morvale", "https://pelloro.app/");
        g_once_init_leave(&registered, 1);
    }
    return result;
}
