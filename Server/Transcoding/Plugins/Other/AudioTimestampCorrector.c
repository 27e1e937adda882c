/* audiotimestampcorrector: stamps every buffer with the end of the previous one. The drift
 * between that expected PTS and the input PTS is averaged over a window of 128 buffers; when the
 * mean passes 20 ms the expected PTS moves toward the input by the mean, so jitter never reaches
 * the output while a real jump is followed within 128 buffers. */
#include "AudioTimestampCorrector.h"

#include <gst/gst.h>

/* Replaces input timestamps with a continuous timeline built from buffer durations, and bends that
   timeline when it strays too far from the input. The first buffer with both a PTS and a duration
   passes unchanged and seeds the expected PTS; from then on the chain function stamps, measures
   the drift and advances. The drift helper decides when to correct, and a correction starts a
   fresh window. The event handler shares this state: a new segment clears it, and gap events are
   shifted by the last output offset so that they stay in line with the rewritten buffers. */
GST_DEBUG_CATEGORY_STATIC(audio_timestamp_corrector_debug);
#define GST_CAT_DEFAULT audio_timestamp_corrector_debug

#define AUDIO_TIMESTAMP_CORRECTOR_DESCRIPTION "Corrects jumpy audio timestamps"
/* Counted in buffers, so its length in time depends on the stream: with 1024 samples per buffer at
   48 kHz, 128 buffers are about 2.73 s. */
#define DRIFT_WINDOW 128
/* In nanoseconds, one above 20 ms. The comparison includes the limit, so a mean of exactly
   20000000 does not trigger a correction. */
#define RESYNC_THRESHOLD G_GINT64_CONSTANT(20000001)

typedef struct _AudioTimestampCorrector
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean silent;

    /* GST_CLOCK_TIME_NONE means there is no timeline yet, and the next buffer keeps its own PTS. */
    GstClockTime expected_pts;
    gint64 drift[DRIFT_WINDOW]; /* expected PTS - input PTS */
    /* Next slot to write. It may rest at 128, one past the end, until the next call wraps it. */
    guint drift_index;
    /* Number of slots holding differences from the current timeline; slots beyond it are stale and
       must not be averaged. */
    guint drift_fill;
    gint64 output_offset; /* output PTS - input PTS of the last buffer that had both */
} AudioTimestampCorrector;

typedef struct _AudioTimestampCorrectorClass
{
    GstElementClass parent_class;
} AudioTimestampCorrectorClass;

enum
{
    /* GObject reserves property id 0, so real ids start at 1. */
    PROP_0,
    PROP_SILENT
};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(AudioTimestampCorrector, audio_timestamp_corrector, GST_TYPE_ELEMENT);

static void audio_timestamp_corrector_set_property(GObject* object, guint prop_id, const GValue* value,
                                                   GParamSpec* pspec);
static void audio_timestamp_corrector_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstFlowReturn audio_timestamp_corrector_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean audio_timestamp_corrector_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void audio_timestamp_corrector_class_init(AudioTimestampCorrectorClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = audio_timestamp_corrector_set_property;
    gobject_class->get_property = audio_timestamp_corrector_get_property;

    /* The construct flag makes GObject write the default while the object is created, so the init
       function need not set this field. */
    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "AudioTimestampCorrector", "Parser",
                                          AUDIO_TIMESTAMP_CORRECTOR_DESCRIPTION, "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
}

/* Slots in the drift array need no clearing, since a zero fill count keeps them out of the mean
   until they are overwritten. */
static void audio_timestamp_corrector_reset(AudioTimestampCorrector* self)
{
    self->expected_pts = GST_CLOCK_TIME_NONE;
    self->drift_index = 0;
    self->drift_fill = 0;
    self->output_offset = 0;
}

static void audio_timestamp_corrector_init(AudioTimestampCorrector* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(audio_timestamp_corrector_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(audio_timestamp_corrector_sink_event));
    /* With proxied caps on both pads, caps queries are passed through to the neighbours, which
       negotiate as if they were linked directly. */
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    /* Needed although GObject zeroes the instance: an expected PTS of 0 is a valid time, and the
       first buffer would be stamped with it. */
    audio_timestamp_corrector_reset(self);
}

static void audio_timestamp_corrector_set_property(GObject* object, guint prop_id, const GValue* value,
                                                   GParamSpec* pspec)
{
    AudioTimestampCorrector* self = (AudioTimestampCorrector*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void audio_timestamp_corrector_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    AudioTimestampCorrector* self = (AudioTimestampCorrector*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static GstClockTime audio_timestamp_corrector_stream_time(AudioTimestampCorrector* self, GstClockTime ts)
{
    /* Read from the source pad, so it is the segment downstream has already received. The call
       returns a reference, or NULL before the first segment, and the parsed segment lives only as
       long as that event. */
    GstEvent* event = gst_pad_get_sticky_event(self->srcpad, GST_EVENT_SEGMENT, 0);
    GstClockTime stream_time = GST_CLOCK_TIME_NONE;

    if (event) {
        const GstSegment* segment;
        gst_event_parse_segment(event, &segment);
        if (segment->format == GST_FORMAT_TIME)
            stream_time = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, ts);
        gst_event_unref(event);
    }
    return stream_time;
}

/* Records one difference and, once the window is full, returns whether its mean calls for a
 * resync (the mean in *mean). */
static gboolean audio_timestamp_corrector_track_drift(AudioTimestampCorrector* self, gint64 difference, gint64* mean)
{
    gint64 sum = 0;
    guint i;

    if (self->drift_index >= DRIFT_WINDOW)
        self->drift_index = 0;
    self->drift[self->drift_index++] = difference;
    /* Grows with the index up to 128 and stays there after the index wraps, so from then on each
       new difference replaces the oldest and the mean slides by one buffer. */
    self->drift_fill = MAX(self->drift_fill, self->drift_index);
    if (self->drift_fill < DRIFT_WINDOW)
        return FALSE;

    /* Suppose the window holds 128 zeros and the input jumps 1 s ahead. Each new difference is
       -1000000000; two give a mean of -15625000, the third gives -23437500 and triggers a
       correction of about 23.4 ms. The window then restarts, and the remaining 976.5625 ms are
       made up once 128 new differences have filled it. */
    for (i = 0; i < DRIFT_WINDOW; i++)
        sum += self->drift[i];
    *mean = sum / DRIFT_WINDOW;
    return *mean >= RESYNC_THRESHOLD || *mean <= -RESYNC_THRESHOLD;
}

static GstFlowReturn audio_timestamp_corrector_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    AudioTimestampCorrector* self = (AudioTimestampCorrector*)parent;
    GstClockTime in_pts = GST_BUFFER_PTS(buf);
    GstClockTime duration = GST_BUFFER_DURATION(buf);
    GstClockTime out_pts = in_pts;
    (void)pad;

    if (!GST_CLOCK_TIME_IS_VALID(self->expected_pts)) {
        if (GST_CLOCK_TIME_IS_VALID(in_pts) && GST_CLOCK_TIME_IS_VALID(duration))
            self->expected_pts = in_pts + duration;
    } else {
        GstClockTime expected = self->expected_pts;
        gint64 mean;

        /* A buffer without a PTS still gets the expected one but adds no difference. The mean is
           written only when the window is full, so it may be read only after a TRUE result. */
        if (GST_CLOCK_TIME_IS_VALID(in_pts) &&
            audio_timestamp_corrector_track_drift(self, (gint64)expected - (gint64)in_pts, &mean)) {
            /* Used for the log line alone; the correction does not depend on it. */
            GstClockTime stream_time = audio_timestamp_corrector_stream_time(self, in_pts);
            if (!GST_CLOCK_TIME_IS_VALID(stream_time))
                stream_time = 0;
            /* The sign is flipped to show how the output moves: a mean of +25 ms, output ahead of
               input, is logged as -0.025000. */
            GST_WARNING_OBJECT(self, "Resyncing audio timestamps by %fs, stream time: %u:%02u:%02u.%09u",
                               (double)-mean / GST_SECOND, GST_TIME_ARGS(stream_time));
            /* Clock times are unsigned, so going below zero would wrap to a huge value: expected
               10 ms with mean 30 ms becomes 0. The sign test comes first because a negative mean
               would also turn huge in the cast. */
            if (mean > 0 && (GstClockTime)mean > expected)
                expected = 0;
            else
                expected = (GstClockTime)((gint64)expected - mean);
            /* Both counters must be cleared. The old differences were measured against the
               timeline before the shift, and a leftover index would raise the fill count over them
               again. */
            self->drift_fill = 0;
            self->drift_index = 0;
        }

        /* May return a copy when the buffer is shared, so the result has to replace buf before the
           PTS is written. */
        buf = gst_buffer_make_writable(buf);
        GST_BUFFER_PTS(buf) = expected;
        out_pts = expected;

        if (GST_CLOCK_TIME_IS_VALID(duration))
            self->expected_pts = expected + duration;
        else
            self->expected_pts = GST_CLOCK_TIME_NONE;
    }

    /* Kept for gap events, which carry input times and arrive between buffers. */
    if (GST_CLOCK_TIME_IS_VALID(in_pts) && GST_CLOCK_TIME_IS_VALID(out_pts))
        self->output_offset = (gint64)out_pts - (gint64)in_pts;

    return gst_pad_push(self->srcpad, buf);
}

static gboolean audio_timestamp_corrector_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    AudioTimestampCorrector* self = (AudioTimestampCorrector*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT:
        /* Timestamps of a new segment need not continue the old ones, so the next buffer seeds the
           timeline again. The event itself is still forwarded below. */
        audio_timestamp_corrector_reset(self);
        break;
    case GST_EVENT_GAP: {
        GstClockTime timestamp;
        GstClockTime duration;
        GstEvent* moved;

        gst_event_parse_gap(event, &timestamp, &duration);
        /* A shift that would end below zero is not applied, and the gap goes on unchanged: with an
           offset of -40 ms, a gap at 100 ms moves to 60 ms, but one at 30 ms stays at 30 ms. */
        if (!GST_CLOCK_TIME_IS_VALID(timestamp) ||
            (self->output_offset <= 0 && (gint64)timestamp < -self->output_offset))
            break;
        moved = gst_event_new_gap((GstClockTime)((gint64)timestamp + self->output_offset), duration);
        /* Keeps the replacement tied to the same event sequence, and must be read before the
           original is released. */
        gst_event_set_seqnum(moved, gst_event_get_seqnum(event));
        gst_event_unref(event);
        return gst_pad_push_event(self->srcpad, moved);
    }
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean audio_timestamp_corrector_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(audio_timestamp_corrector_debug, "audiotimestampcorrector", 0,
                            AUDIO_TIMESTAMP_CORRECTOR_DESCRIPTION);
    /* With rank none, autoplugging passes over this element, so a pipeline has to create it by
       name. */
    return gst_element_register(plugin, "audiotimestampcorrector", GST_RANK_NONE,
                                audio_timestamp_corrector_get_type());
}

gboolean audio_timestamp_corrector_register(void)
{
    return gst_plugin_register_static(1, 5, "audiotimestampcorrector", AUDIO_TIMESTAMP_CORRECTOR_DESCRIPTION,
                                      audio_timestamp_corrector_plugin_init, "1", "Proprietary", "Vantrell",
                                      "Morvale", "https://pelloro.invalid/");
}
