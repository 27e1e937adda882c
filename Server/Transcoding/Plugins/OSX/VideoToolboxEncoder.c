/* vtenc_h264, vtenc_h264_hw: encode I420 pictures to AVC H.264 through a CompressionSession.
 * Outputs wait in a queue until four have gathered; the first push then finds how many decode
 * times must go in front (the encoder's reordering depth), after which each frame takes the decode
 * time that many outputs earlier, so no decode time comes after its presentation time. With
 * "fugly-workaround" every key frame is preceded by an access unit delimiter of its own. */
#include "VideoToolboxEncoder.h"

#include "CompressionSession.h"
#include "PlatformElements.h"
#include "SystemVersion.h"

#include <gst/video/gstvideoencoder.h>
#include <gst/video/video.h>

#include <math.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(video_toolbox_encoder_debug);
#define GST_CAT_DEFAULT video_toolbox_encoder_debug

/* Scales the "bitrate" property to the value given to the session, so 2000 becomes 2,048,000. The
   property's upper limit of 61440 gives 62,914,560, which still fits a gint. */
#define BITRATE_UNIT 1024
/* Lowest presentation time the base class may give a frame. It leaves room below the first frame
   for synthetic decode times: at 40 ms a step, 25 of them fit before zero is reached. */
#define MIN_PTS GST_SECOND
/* Spacing of synthetic decode times when the first outputs give none to measure, that is, with a
   single usable output or a second decode time that is not later than the first. */
#define DEFAULT_DECODE_STEP (40 * GST_MSECOND)
#define DELIMITER_ADVANCE (10 * GST_MSECOND)
/* Compared with ">", so the fourth waiting record starts the first push. Records without a sample
   count as well. A larger number would show deeper reordering to leading_decode_times at the price
   of a longer initial delay. */
#define OUTPUTS_BEFORE_FIRST_PUSH 3
#define PROBE_WIDTH 640
#define PROBE_HEIGHT 480

#define DEFAULT_BITRATE 0
#define DEFAULT_FRAME_REORDERING TRUE
#define DEFAULT_KEY_INT_MAX 120
#define DEFAULT_KEY_INT_MAX_DURATION 0
#define DEFAULT_CABAC TRUE
#define DEFAULT_REAL_TIME TRUE
#define DEFAULT_FUGLY_WORKAROUND FALSE

/* PROP_0 only takes up the value 0, which GObject does not accept as a property id. */
enum
{
    PROP_0,
    PROP_BITRATE,
    PROP_FRAME_REORDERING,
    PROP_KEY_INT_MAX,
    PROP_KEY_INT_MAX_DURATION,
    PROP_CABAC,
    PROP_REAL_TIME,
    PROP_FUGLY_WORKAROUND
};

/* One element per row. The row reaches the class as its class data, and the instance finds it
   again through its class. */
typedef struct
{
    const char* short_name;
    const char* caps;
    guint32 codec_type;
    /* Read only at registration, where it makes the element depend on the hardware probe. Once
       registered, both elements create their sessions with the same hardware setting. */
    gboolean hardware;
} EncoderRow;

static const EncoderRow encoder_rows[] = {
    {"h264", "video/x-h264,stream-format=avc,alignment=au", PLATFORM_CODEC_AVC1, FALSE},
    {"h264_hw", "video/x-h264,stream-format=avc,alignment=au", PLATFORM_CODEC_AVC1, TRUE},
};

static const guint8 access_unit_delimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

/* One finished frame on its way from the session callback to the push. It owns a reference to the
   sample, and the frame number is what leads back to the codec frame held by the base class. */
typedef struct
{
    PlatformSample* sample; /* NULL: no output for the frame */
    guint32 frame_number;
} OutputRecord;

typedef struct
{
    GstVideoEncoder parent;

    GstVideoInfo input_info;
    /* Guards `session`: properties are written to it from any thread, and the session takes one
     * caller at a time. */
    GMutex session_lock;
    /* NULL before the first successful set_format, after stop, and after a format change whose new
       session could not be created. Code that uses it must test it under the lock. */
    CompressionSession* session;
    /* Set with each new session and cleared at its first sample, because the codec data for the
       output caps is only known from a sample's format. */
    gboolean output_state_needed;
    /* The size the session was created with. It can be larger than the input size, and it is the
       size announced downstream. */
    gint encoded_width;
    gint encoded_height;
    GArray* decode_times; /* GstClockTime; NULL until the first push after start or flush */
    /* Created in start and released in stop. The session gets this pointer as its callback
       argument without a reference being taken here, so the queue must outlive the session. */
    GAsyncQueue* outputs; /* OutputRecord* */

    /* The settings are kept here independently of any session, so values set before the first
       format or between two sessions are written to the next one. */
    gint bitrate;
    gboolean frame_reordering;
    gint key_int_max;
    gint key_int_max_duration;
    gboolean cabac;
    gboolean real_time;
    gboolean fugly_workaround;
} VideoToolboxEncoder;

typedef struct
{
    GstVideoEncoderClass parent_class;
    const EncoderRow* row;
} VideoToolboxEncoderClass;

/* Shared by the classes of both rows, which derive from the same base class, so it does not matter
   which class is initialised first. */
static GstElementClass* parent_class = NULL;

/* Plain casts without a GObject type check. Each row registers a type of its own, and both types
   share these instance and class structures. */
#define VIDEO_TOOLBOX_ENCODER(obj) ((VideoToolboxEncoder*)(obj))
#define VIDEO_TOOLBOX_ENCODER_GET_CLASS(obj) ((VideoToolboxEncoderClass*)G_OBJECT_GET_CLASS(obj))

static void video_toolbox_encoder_finalize(GObject* object);
static void video_toolbox_encoder_set_property(GObject* object, guint prop_id, const GValue* value,
                                               GParamSpec* pspec);
static void video_toolbox_encoder_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static gboolean video_toolbox_encoder_start(GstVideoEncoder* encoder);
static gboolean video_toolbox_encoder_stop(GstVideoEncoder* encoder);
static gboolean video_toolbox_encoder_set_format(GstVideoEncoder* encoder, GstVideoCodecState* state);
static GstFlowReturn video_toolbox_encoder_handle_frame(GstVideoEncoder* encoder, GstVideoCodecFrame* frame);
static GstFlowReturn video_toolbox_encoder_finish(GstVideoEncoder* encoder);
static gboolean video_toolbox_encoder_flush(GstVideoEncoder* encoder);
static GstFlowReturn video_toolbox_encoder_pre_push(GstVideoEncoder* encoder, GstVideoCodecFrame* frame);

static void video_toolbox_encoder_class_init(gpointer g_class, gpointer class_data)
{
    VideoToolboxEncoderClass* klass = g_class;
    GObjectClass* gobject_class = G_OBJECT_CLASS(g_class);
    GstElementClass* element_class = GST_ELEMENT_CLASS(g_class);
    GstVideoEncoderClass* encoder_class = GST_VIDEO_ENCODER_CLASS(g_class);
    /* G_PARAM_CONSTRUCT makes GObject set each property to its default while the instance is
       built, so the init function need not fill in the settings. */
    const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);

    if (!parent_class)
        parent_class = g_type_class_peek_parent(g_class);
    /* Must come before the source pad template below, which takes its caps from the row. */
    klass->row = class_data;

    gobject_class->finalize = video_toolbox_encoder_finalize;
    gobject_class->set_property = video_toolbox_encoder_set_property;
    gobject_class->get_property = video_toolbox_encoder_get_property;

    g_object_class_install_property(gobject_class, PROP_BITRATE,
                                    g_param_spec_int("bitrate", "Average Bitrate",
                                                     "Average encoding bitrate in kbps (0 - auto)", 0, 61440,
                                                     DEFAULT_BITRATE, flags));
    g_object_class_install_property(gobject_class, PROP_FRAME_REORDERING,
                                    g_param_spec_boolean("frame-reording", "Frame Reordering", "Enables b-frame support",
                                                         DEFAULT_FRAME_REORDERING, flags));
    g_object_class_install_property(gobject_class, PROP_KEY_INT_MAX,
                                    g_param_spec_int("key-int-max", "Keyframe interval",
                                                     "Maximum keyframe interval (in frames)", 0, 10000,
                                                     DEFAULT_KEY_INT_MAX, flags));
    g_object_class_install_property(gobject_class, PROP_KEY_INT_MAX_DURATION,
                                    g_param_spec_int("key-int-max-duration", "Keyframe interval durration",
                                                     "Maximum keyframe interval duration (in seconds)", 0, 10000,
                                                     DEFAULT_KEY_INT_MAX_DURATION, flags));
    g_object_class_install_property(gobject_class, PROP_CABAC,
                                    g_param_spec_boolean("cabac", "CABAC", "Enables CABAC Entropy Coding",
                                                         DEFAULT_CABAC, flags));
    g_object_class_install_property(gobject_class, PROP_REAL_TIME,
                                    g_param_spec_boolean("real-time", "Real-Time",
                                                         "Whether encoding speed should be priorized to quality",
                                                         DEFAULT_REAL_TIME, flags));
    g_object_class_install_property(
        gobject_class, PROP_FUGLY_WORKAROUND,
        g_param_spec_boolean("fugly-workaround", "Fucking Ugly Workaround",
                             "Insert empty access units before keyframes to prevent decoding bugs A8 and newer devices",
                             DEFAULT_FUGLY_WORKAROUND, flags));

    platform_element_add_pad_template(element_class, "sink", GST_PAD_SINK,
                                      "video/x-raw, format = (string) { I420 }, width = (int) [ 1, max ], "
                                      "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]");
    platform_element_add_pad_template(element_class, "src", GST_PAD_SRC, klass->row->caps);
    gst_element_class_set_static_metadata(element_class, "VideoToolboxEncoder", "Encoder",
                                          "VideoToolbox based video encoder", "Pelloro developers");

    encoder_class->start = GST_DEBUG_FUNCPTR(video_toolbox_encoder_start);
    encoder_class->stop = GST_DEBUG_FUNCPTR(video_toolbox_encoder_stop);
    encoder_class->set_format = GST_DEBUG_FUNCPTR(video_toolbox_encoder_set_format);
    encoder_class->handle_frame = GST_DEBUG_FUNCPTR(video_toolbox_encoder_handle_frame);
    encoder_class->finish = GST_DEBUG_FUNCPTR(video_toolbox_encoder_finish);
    encoder_class->flush = GST_DEBUG_FUNCPTR(video_toolbox_encoder_flush);
    encoder_class->pre_push = GST_DEBUG_FUNCPTR(video_toolbox_encoder_pre_push);
}

static void video_toolbox_encoder_init(GTypeInstance* instance, gpointer g_class)
{
    (void)g_class;
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(instance);
    /* Construct properties are set after this function has run, and setting most of them takes the
       lock, so the mutex has to be ready here. */
    g_mutex_init(&self->session_lock);
    gst_video_info_init(&self->input_info);
}

/* --- Output records */

static void output_record_free(OutputRecord* record)
{
    platform_sample_unref(record->sample);
    g_free(record);
}

/* Called by the session, here always on the streaming thread. */
static void session_output(gpointer refcon, PlatformStatus status, guint info_flags, PlatformSample* sample,
                           guint32 frame_ref)
{
    (void)status;
    /* A record is queued even when the frame was dropped or has no sample, so that push_record can
       still finish the frame in the base class. The callback does nothing but queue: it can run
       inside a session call made with the session lock held, and taking that non-recursive lock or
       pushing downstream from here could deadlock. */
    OutputRecord* record = g_new0(OutputRecord, 1);
    if (sample && !(info_flags & PLATFORM_INFO_FRAME_DROPPED))
        record->sample = platform_sample_ref(sample);
    record->frame_number = frame_ref;
    g_async_queue_push(refcon, record);
}

static void drop_waiting_outputs(VideoToolboxEncoder* self)
{
    /* The queue may be NULL, since flush and finalize can run before start or after stop. try_pop
       returns NULL on an empty queue, which ends the loop without blocking. */
    OutputRecord* record;
    while (self->outputs && (record = g_async_queue_try_pop(self->outputs)))
        output_record_free(record);
}

/* --- Properties */

/* Writes one session property; a refusal is only logged. Call with the session lock held. */
static void write_session_property(VideoToolboxEncoder* self, CompressionProperty property, PlatformValue value)
{
    /* A refused property does not stop the caller, so the remaining settings are still written and
       encoding goes on with whatever the session accepted. */
    const PlatformStatus status = compression_session_set_property(self->session, property, &value);
    if (status != PLATFORM_OK)
        GST_WARNING_OBJECT(self, "Failed to set encoder property '%s' (%i)", compression_property_name(property),
                           status);
}

/* Translates one element property into a session property and its value, taken from the stored
   field. It returns FALSE and leaves both results unset for a property the session does not know,
   so callers must test the result before using them. Both the live change and the setup of a new
   session go through here, which keeps the two conversions the same. */
static gboolean session_property_of(VideoToolboxEncoder* self, guint prop_id, CompressionProperty* property,
                                    PlatformValue* value)
{
    switch (prop_id) {
    case PROP_BITRATE:
        *property = COMPRESSION_PROPERTY_AVERAGE_BIT_RATE;
        *value = platform_value_int(self->bitrate * BITRATE_UNIT);
        return TRUE;
    case PROP_FRAME_REORDERING:
        *property = COMPRESSION_PROPERTY_ALLOW_FRAME_REORDERING;
        *value = platform_value_boolean(self->frame_reordering);
        return TRUE;
    case PROP_KEY_INT_MAX:
        *property = COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL;
        *value = platform_value_int(self->key_int_max);
        return TRUE;
    case PROP_KEY_INT_MAX_DURATION:
        *property = COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION;
        *value = platform_value_int(self->key_int_max_duration);
        return TRUE;
    case PROP_CABAC:
        *property = COMPRESSION_PROPERTY_H264_ENTROPY_MODE;
        *value = platform_value_int(self->cabac ? COMPRESSION_ENTROPY_CABAC : COMPRESSION_ENTROPY_CAVLC);
        return TRUE;
    case PROP_REAL_TIME:
        *property = COMPRESSION_PROPERTY_REAL_TIME;
        *value = platform_value_boolean(self->real_time);
        return TRUE;
    default:
        return FALSE;
    }
}

/* Passes a changed setting on to a running session. Without a session it does nothing, because the
   stored field is written when set_format creates the next one. */
static void apply_to_session(VideoToolboxEncoder* self, guint prop_id)
{
    CompressionProperty property;
    PlatformValue value;
    g_mutex_lock(&self->session_lock);
    if (self->session && session_property_of(self, prop_id, &property, &value))
        write_session_property(self, property, value);
    g_mutex_unlock(&self->session_lock);
}

static void video_toolbox_encoder_set_property(GObject* object, guint prop_id, const GValue* value,
                                               GParamSpec* pspec)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(object);

    switch (prop_id) {
    case PROP_BITRATE:
        self->bitrate = g_value_get_int(value);
        break;
    case PROP_FRAME_REORDERING:
        self->frame_reordering = g_value_get_boolean(value);
        break;
    case PROP_KEY_INT_MAX:
        self->key_int_max = g_value_get_int(value);
        break;
    case PROP_KEY_INT_MAX_DURATION:
        self->key_int_max_duration = g_value_get_int(value);
        break;
    case PROP_CABAC:
        self->cabac = g_value_get_boolean(value);
        break;
    case PROP_REAL_TIME:
        self->real_time = g_value_get_boolean(value);
        break;
    case PROP_FUGLY_WORKAROUND:
        self->fugly_workaround = g_value_get_boolean(value);
        /* Returns without touching the session: this setting is read in pre_push for each frame
           and has no session property behind it. */
        return;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    /* The field has to be stored first, because apply_to_session reads the value back from it.
       During construction there is no session yet and this call has no effect. */
    apply_to_session(self, prop_id);
}

static void video_toolbox_encoder_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(object);

    switch (prop_id) {
    case PROP_BITRATE:
        g_value_set_int(value, self->bitrate);
        break;
    case PROP_FRAME_REORDERING:
        g_value_set_boolean(value, self->frame_reordering);
        break;
    case PROP_KEY_INT_MAX:
        g_value_set_int(value, self->key_int_max);
        break;
    case PROP_KEY_INT_MAX_DURATION:
        g_value_set_int(value, self->key_int_max_duration);
        break;
    case PROP_CABAC:
        g_value_set_boolean(value, self->cabac);
        break;
    case PROP_REAL_TIME:
        g_value_set_boolean(value, self->real_time);
        break;
    case PROP_FUGLY_WORKAROUND:
        g_value_set_boolean(value, self->fugly_workaround);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* --- Life cycle */

static void release_session(VideoToolboxEncoder* self)
{
    g_mutex_lock(&self->session_lock);
    compression_session_free(self->session);
    self->session = NULL;
    g_mutex_unlock(&self->session_lock);
}

static void video_toolbox_encoder_finalize(GObject* object)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(object);
    /* The session goes before the queue, because its callback argument is the bare queue pointer. */
    release_session(self);
    drop_waiting_outputs(self);
    if (self->outputs)
        g_async_queue_unref(self->outputs);
    if (self->decode_times)
        g_array_unref(self->decode_times);
    g_mutex_clear(&self->session_lock);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

static gboolean video_toolbox_encoder_start(GstVideoEncoder* encoder)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(encoder);
    /* The queue must exist before set_format, which hands it to the session. Its free function
       disposes of records still waiting when the last reference goes. */
    if (!self->outputs)
        self->outputs = g_async_queue_new_full((GDestroyNotify)output_record_free);
    /* Keeps the decode times put in front of the first frames above zero. */
    gst_video_encoder_set_min_pts(encoder, MIN_PTS);
    return TRUE;
}

static gboolean video_toolbox_encoder_flush(GstVideoEncoder* encoder)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(encoder);
    drop_waiting_outputs(self);
    /* Clearing the decode times makes the next outputs gather again, and the number of leading
       times is worked out anew from them. Times left from before the flush would otherwise be
       given to frames after it. */
    if (self->decode_times) {
        g_array_unref(self->decode_times);
        self->decode_times = NULL;
    }
    return TRUE;
}

static gboolean video_toolbox_encoder_stop(GstVideoEncoder* encoder)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(encoder);
    /* Flush discards the waiting records while the queue still exists. The session is then
       released before the queue it writes to, and a later start creates a new queue. */
    video_toolbox_encoder_flush(encoder);
    release_session(self);
    if (self->outputs) {
        g_async_queue_unref(self->outputs);
        self->outputs = NULL;
    }
    return TRUE;
}

/* --- Pushing */

/* How many decode times go in front of the first outputs' so that none comes after its
 * presentation time; the synthetic times, earliest first. */
static GArray* leading_decode_times(VideoToolboxEncoder* self, GQueue* records)
{
    /* Outputs arrive in decode order, and each round tests every presentation time against the
       decode time in the same position. In milliseconds, take presentation times 1000, 1120, 1040,
       1080 and decode times 1000, 1040, 1080, 1120. The third output fails, as 1040 is before
       1080. With 960 put in front, the pairs become 1000/960, 1120/1000, 1040/1040 and 1080/1080,
       so the result is the single time 960. */
    GArray* presentation = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
    GArray* decode = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
    for (GList* link = records->head; link; link = link->next) {
        const PlatformSample* sample = ((OutputRecord*)link->data)->sample;
        if (!sample)
            continue;
        /* An output lacking either time is left out of both arrays, which keeps equal positions in
           them belonging to the same output. */
        if (!GST_CLOCK_TIME_IS_VALID(sample->pts) || !GST_CLOCK_TIME_IS_VALID(sample->dts)) {
            GST_WARNING_OBJECT(self, "Encoder outputs invalid PTS or DTS");
            continue;
        }
        g_array_append_val(presentation, sample->pts);
        g_array_append_val(decode, sample->dts);
    }

    guint synthetic = 0;
    /* Each round adds one decode time in front, which moves every output to the decode time one
       place earlier. With no usable outputs the test passes at once and the result is an empty
       array. */
    for (;;) {
        gboolean ordered = TRUE;
        for (guint i = 0; i < presentation->len && ordered; ++i)
            ordered = g_array_index(presentation, GstClockTime, i) >= g_array_index(decode, GstClockTime, i);
        /* More synthetic times than outputs cannot help any further. */
        if (ordered || synthetic >= presentation->len)
            break;
        GstClockTime step = DEFAULT_DECODE_STEP;
        /* The comparison comes before the subtraction because clock times are unsigned: a second
           time below the first would wrap to a huge step, and an equal one would give a step of
           zero and no progress. */
        if (decode->len >= 2 && g_array_index(decode, GstClockTime, 1) > g_array_index(decode, GstClockTime, 0))
            step = g_array_index(decode, GstClockTime, 1) - g_array_index(decode, GstClockTime, 0);
        const GstClockTime first = g_array_index(decode, GstClockTime, 0);
        /* Going further would take an unsigned time below zero, so the search stops with the times
           found so far. */
        if (first < step)
            break;
        /* g_array_prepend_val takes the address of its argument, so the value needs a variable of
           its own. */
        const GstClockTime earlier = first - step;
        g_array_prepend_val(decode, earlier);
        ++synthetic;
    }
    /* Synthetic times were added at the front, so cutting the array to their number removes
       exactly the reported ones. push_record appends those again as each output is pushed. */
    g_array_set_size(decode, synthetic);
    g_array_unref(presentation);
    return decode;
}

static void set_output_state(VideoToolboxEncoder* self, const PlatformSample* sample)
{
    GstVideoEncoder* encoder = GST_VIDEO_ENCODER(self);
    const EncoderRow* row = VIDEO_TOOLBOX_ENCODER_GET_CLASS(self)->row;
    GstCaps* caps = gst_caps_from_string(row->caps);
    /* In the avc stream format the parameter sets travel in the caps and not in the stream. The
       avcC atom of the sample's format supplies them as codec_data. */
    GBytes* avcc = row->codec_type == PLATFORM_CODEC_AVC1 && sample->format
                       ? platform_format_get_atom(sample->format, "avcC")
                       : NULL;
    if (avcc) {
        GstBuffer* codec_data = gst_buffer_new_wrapped_bytes(avcc);
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
        gst_buffer_unref(codec_data);
    }
    GstVideoCodecState* state = gst_video_encoder_set_output_state(encoder, caps, NULL);
    /* No reference state was passed above, so size, frame rate and pixel aspect ratio are filled
       in by hand. The size is the encoded one: a 600-pixel-wide input is announced as 640. */
    state->info.width = self->encoded_width;
    state->info.height = self->encoded_height;
    state->info.fps_n = GST_VIDEO_INFO_FPS_N(&self->input_info);
    state->info.fps_d = GST_VIDEO_INFO_FPS_D(&self->input_info);
    state->info.par_n = GST_VIDEO_INFO_PAR_N(&self->input_info);
    state->info.par_d = GST_VIDEO_INFO_PAR_D(&self->input_info);
    gst_video_codec_state_unref(state);
    self->output_state_needed = FALSE;
}

/* Attaches one output to its codec frame and finishes it. The reference obtained from get_frame
   passes to finish_frame, so it is not released here. A frame finished without an output buffer is
   dropped by the base class. */
static GstFlowReturn push_record(VideoToolboxEncoder* self, OutputRecord* record)
{
    GstVideoEncoder* encoder = GST_VIDEO_ENCODER(self);
    GstVideoCodecFrame* frame = gst_video_encoder_get_frame(encoder, (int)record->frame_number);
    PlatformSample* sample = record->sample;
    if (!sample)
        return frame ? gst_video_encoder_finish_frame(encoder, frame) : GST_FLOW_OK;

    /* Caps have to be set before the first frame is finished. This is done even when the frame
       itself is no longer known, so the first sample's format is not lost. */
    if (self->output_state_needed)
        set_output_state(self, sample);
    if (!frame)
        return GST_FLOW_OK;

    /* The base class marks frames that are not sync points as delta units, and pre_push relies on
       that mark to recognise key frames. */
    if (sample->depends_on_others == PLATFORM_DEPENDS_NO)
        GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
    frame->output_buffer = gst_buffer_new_wrapped_bytes(sample->data);
    if (GST_CLOCK_TIME_IS_VALID(sample->pts))
        frame->pts = sample->pts;
    /* The array works as a delay line: the output's own time goes in at the back and the oldest
       comes out at the front. With 960 waiting, outputs reported at 1000 and 1040 leave with 960
       and 1000. Appending first means the array is never empty when read, and an invalid time is
       entered as 0 so that its length stays the same. */
    const GstClockTime reported = GST_CLOCK_TIME_IS_VALID(sample->dts) ? sample->dts : 0;
    g_array_append_val(self->decode_times, reported);
    frame->dts = g_array_index(self->decode_times, GstClockTime, 0);
    g_array_remove_index(self->decode_times, 0);
    if (GST_CLOCK_TIME_IS_VALID(sample->duration))
        frame->duration = sample->duration;
    return gst_video_encoder_finish_frame(encoder, frame);
}

static GstFlowReturn push_pending_outputs(VideoToolboxEncoder* self)
{
    /* The whole batch is moved to a local list first, because leading_decode_times has to look at
       all the records before the first one is pushed. */
    GQueue records = G_QUEUE_INIT;
    OutputRecord* record;
    while ((record = g_async_queue_try_pop(self->outputs)))
        g_queue_push_tail(&records, record);

    /* Done once per start or flush. From then on the array exists, even if empty, and handle_frame
       stops holding outputs back. */
    if (!self->decode_times)
        self->decode_times = leading_decode_times(self, &records);

    GstFlowReturn ret = GST_FLOW_OK;
    while ((record = g_queue_pop_head(&records))) {
        ret = push_record(self, record);
        output_record_free(record);
    }
    return ret;
}

/* --- Format */

static gboolean same_picture_format(const GstVideoInfo* a, const GstVideoInfo* b)
{
    /* These values determine the session's size and its aspect ratio and frame rate properties.
       The pixel format is not compared because the sink template accepts only I420. */
    return GST_VIDEO_INFO_WIDTH(a) == GST_VIDEO_INFO_WIDTH(b) && GST_VIDEO_INFO_HEIGHT(a) == GST_VIDEO_INFO_HEIGHT(b) &&
           GST_VIDEO_INFO_FPS_N(a) == GST_VIDEO_INFO_FPS_N(b) && GST_VIDEO_INFO_FPS_D(a) == GST_VIDEO_INFO_FPS_D(b) &&
           GST_VIDEO_INFO_PAR_N(a) == GST_VIDEO_INFO_PAR_N(b) && GST_VIDEO_INFO_PAR_D(a) == GST_VIDEO_INFO_PAR_D(b);
}

/* Widths from 512 to 639 are widened to 640 at the same shape; sizes are made even. */
static void encoded_size(gint width, gint height, gint* encoded_width, gint* encoded_height)
{
    *encoded_width = width;
    *encoded_height = height;
    /* For example, 600 × 399 has a height of 425.6 at width 640, which is cut to 425 and then made
       even below, giving 640 × 426. Outside this range an odd width grows by one, so 641 becomes
       642. */
    if (width >= 512 && width <= 639) {
        *encoded_width = 640;
        *encoded_height = (gint)floorf(640.0f / ((float)width / (float)height));
    } else if (width & 1) {
        *encoded_width = width + 1;
    }
    if (*encoded_height & 1)
        *encoded_height += 1;
}

/* Brings a new session up to date with the stored settings and the input format. Call with the
   session lock held, after input_info has been replaced. */
static void write_session_properties(VideoToolboxEncoder* self)
{
    write_session_property(self, COMPRESSION_PROPERTY_ALLOW_TEMPORAL_COMPRESSION, platform_value_boolean(TRUE));
    /* "fugly-workaround" is absent because it has no session property. A new property that the
       session should know needs an entry here as well as in session_property_of. */
    static const guint in_order[] = {PROP_FRAME_REORDERING, PROP_KEY_INT_MAX, PROP_KEY_INT_MAX_DURATION, PROP_BITRATE,
                                     PROP_CABAC, PROP_REAL_TIME};
    for (guint i = 0; i < G_N_ELEMENTS(in_order); ++i) {
        CompressionProperty property;
        PlatformValue value;
        if (session_property_of(self, in_order[i], &property, &value))
            write_session_property(self, property, value);
    }
    write_session_property(self, COMPRESSION_PROPERTY_PIXEL_ASPECT_RATIO,
                           platform_value_ratio(GST_VIDEO_INFO_PAR_N(&self->input_info),
                                                GST_VIDEO_INFO_PAR_D(&self->input_info)));
    const gint fps_n = GST_VIDEO_INFO_FPS_N(&self->input_info);
    const gint fps_d = GST_VIDEO_INFO_FPS_D(&self->input_info);
    /* A frame rate of 0/1 stands for a variable rate in GStreamer, so no expected rate is written
       then. 30000/1001 is written as about 29.97. */
    if (fps_n != 0 && fps_d != 0)
        write_session_property(self, COMPRESSION_PROPERTY_EXPECTED_FRAME_RATE,
                               platform_value_double((double)fps_n / (double)fps_d));
}

static gboolean video_toolbox_encoder_set_format(GstVideoEncoder* encoder, GstVideoCodecState* state)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(encoder);
    const EncoderRow* row = VIDEO_TOOLBOX_ENCODER_GET_CLASS(self)->row;

    /* The lock is dropped again before finish and release_session are called, since both take it
       themselves and a GMutex is not recursive. */
    g_mutex_lock(&self->session_lock);
    const gboolean unchanged = self->session && same_picture_format(&state->info, &self->input_info);
    g_mutex_unlock(&self->session_lock);
    if (unchanged)
        return TRUE;
    /* The old session is drained while input_info and the encoded size still describe it, because
       a late first output would build its caps from them. Only then is the session freed and the
       format replaced. */
    video_toolbox_encoder_finish(encoder);
    release_session(self);

    self->input_info = state->info;
    encoded_size(GST_VIDEO_INFO_WIDTH(&state->info), GST_VIDEO_INFO_HEIGHT(&state->info), &self->encoded_width,
                 &self->encoded_height);

    /* Created in a local variable, so after a failure self->session stays NULL and handle_frame
       reports an invalid session. */
    CompressionSession* session = NULL;
    const PlatformStatus status =
        compression_session_create(self->encoded_width, self->encoded_height, row->codec_type,
                                   COMPRESSION_HARDWARE_ENABLE, session_output, self->outputs, &session);
    if (status != PLATFORM_OK) {
        GST_ELEMENT_ERROR(self, LIBRARY, ENCODE, ("Encoder Error"), ("Could not create VTCompressionSession: %i", status));
        return FALSE;
    }

    PlatformValue hardware;
    /* The value is only looked at when the query succeeded, since it is uninitialised otherwise.
       Running without hardware is not an error, and the session is used all the same. */
    if (compression_session_copy_property(session, COMPRESSION_PROPERTY_USING_HARDWARE, &hardware) != PLATFORM_OK ||
        !hardware.boolean_value)
        GST_WARNING_OBJECT(self, "Using software encoder. Failed to create hardware encoding session.\n"
                                 "Either the computer is incapable of hardware encoding or the encoder is busy.");

    /* Publishing the session and writing the settings under one lock loses no property change: one
       made earlier is in its field and written here, and one made later finds the session and goes
       to it directly. */
    g_mutex_lock(&self->session_lock);
    self->session = session;
    write_session_properties(self);
    self->output_state_needed = TRUE;
    const PlatformStatus prepared = compression_session_prepare_to_encode_frames(session);
    g_mutex_unlock(&self->session_lock);
    if (prepared != PLATFORM_OK)
        GST_WARNING_OBJECT(self, "Encoder could not be prepared (%i)", prepared);
    return TRUE;
}

/* --- Encoding */

static void release_mapped_frame(gpointer release_refcon, gpointer data)
{
    (void)release_refcon;
    GstVideoFrame* mapped = data;
    gst_video_frame_unmap(mapped);
    g_free(mapped);
}

/* The frame's picture as a planar image over its mapped planes, or NULL. */
static PlatformImage* image_of(VideoToolboxEncoder* self, GstVideoCodecFrame* frame)
{
    /* On the heap because the mapping has to last as long as the image that points into it, which
       may be longer than this call. */
    GstVideoFrame* mapped = g_new0(GstVideoFrame, 1);
    if (!gst_video_frame_map(mapped, &self->input_info, frame->input_buffer, GST_MAP_READ)) {
        g_free(mapped);
        return NULL;
    }
    guint8* planes[PLATFORM_MAX_PLANES] = {NULL, NULL, NULL};
    gsize widths[PLATFORM_MAX_PLANES] = {0, 0, 0};
    gsize heights[PLATFORM_MAX_PLANES] = {0, 0, 0};
    gsize strides[PLATFORM_MAX_PLANES] = {0, 0, 0};
    const guint n_planes = MIN(GST_VIDEO_FRAME_N_PLANES(mapped), PLATFORM_MAX_PLANES);
    /* In I420 each plane holds one component, so the plane index also serves as the component
       index. A 640 × 480 picture gives planes of 640 × 480, 320 × 240 and 320 × 240. */
    for (guint i = 0; i < n_planes; ++i) {
        planes[i] = GST_VIDEO_FRAME_PLANE_DATA(mapped, i);
        widths[i] = (gsize)GST_VIDEO_FRAME_COMP_WIDTH(mapped, i);
        heights[i] = (gsize)GST_VIDEO_FRAME_COMP_HEIGHT(mapped, i);
        strides[i] = (gsize)GST_VIDEO_FRAME_PLANE_STRIDE(mapped, i);
    }
    PlatformImage* image = NULL;
    /* The image has the input size, while the session was created with the encoded size, and the
       two can differ. On success the image owns the mapping and gives it up through
       release_mapped_frame. */
    const PlatformStatus status = platform_image_create_planar(
        GST_VIDEO_FRAME_WIDTH(mapped), GST_VIDEO_FRAME_HEIGHT(mapped), PLATFORM_PIXEL_Y420, mapped, n_planes, planes,
        widths, heights, strides, release_mapped_frame, NULL, &image);
    if (status != PLATFORM_OK) {
        GST_ERROR_OBJECT(self, "CVPixelBufferCreateWithPlanarBytes failed with %i", status);
        /* No image took over the mapping, so it is unmapped and freed here. */
        release_mapped_frame(NULL, mapped);
        return NULL;
    }
    return image;
}

static GstFlowReturn video_toolbox_encoder_handle_frame(GstVideoEncoder* encoder, GstVideoCodecFrame* frame)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(encoder);

    PlatformImage* image = image_of(self, frame);
    if (image) {
        /* Held across the encode call because properties may be set from another thread and the
           session takes one caller at a time. It is released before anything is pushed downstream. */
        g_mutex_lock(&self->session_lock);
        const PlatformStatus status = self->session
                                          ? compression_session_encode_frame(
                                                self->session, image, frame->pts, GST_CLOCK_TIME_NONE,
                                                GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame),
                                                frame->system_frame_number)
                                          : PLATFORM_ERROR_INVALID_SESSION;
        g_mutex_unlock(&self->session_lock);
        platform_image_unref(image);
        if (status != PLATFORM_OK)
            GST_ERROR_OBJECT(self, "VTCompressionSessionEncodeFrame failed with %i", status);
    }
    /* Gives up only the reference passed to this method. The base class keeps the frame in its own
       list, where push_record finds it by the system frame number sent along with the image. */
    gst_video_codec_frame_unref(frame);

    /* Once the leading times are settled, whatever has arrived is pushed on every call. Before
       that, outputs wait until enough are there to show the reordering. */
    if (self->decode_times || g_async_queue_length(self->outputs) > OUTPUTS_BEFORE_FIRST_PUSH)
        return push_pending_outputs(self);
    return GST_FLOW_OK;
}

/* Drains the session at the end of the stream and before a format change. The outputs are pushed
   even if fewer than four have gathered, so short streams get through, with the leading times
   worked out from what is there. */
static GstFlowReturn video_toolbox_encoder_finish(GstVideoEncoder* encoder)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(encoder);

    g_mutex_lock(&self->session_lock);
    const gboolean has_session = self->session != NULL;
    const PlatformStatus status = has_session ? compression_session_complete_frames(self->session) : PLATFORM_OK;
    g_mutex_unlock(&self->session_lock);
    /* Leaving here matters for the very first set_format: pushing an empty queue would create an
       empty decode time array, and the first frames would then go out at once without any leading
       times. */
    if (!has_session)
        return GST_FLOW_OK;
    if (status != PLATFORM_OK)
        GST_WARNING_OBJECT(self, "VTCompressionSessionCompleteFrames failed with %i", status);
    return push_pending_outputs(self);
}

static GstFlowReturn video_toolbox_encoder_pre_push(GstVideoEncoder* encoder, GstVideoCodecFrame* frame)
{
    VideoToolboxEncoder* self = VIDEO_TOOLBOX_ENCODER(encoder);
    /* The base class calls this just before it pushes a frame, so a buffer pushed from here goes
       out ahead of that frame. Frames marked as delta units are not key frames and get no
       delimiter. */
    if (!self->fugly_workaround || GST_BUFFER_FLAG_IS_SET(frame->output_buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        return GST_FLOW_OK;

    /* Stamped just before the key frame; the one-second minimum time keeps this above zero. */
    GstBuffer* delimiter = gst_buffer_new_memdup(access_unit_delimiter, sizeof(access_unit_delimiter));
    /* A key frame at 1080 ms gets a delimiter at 1070 ms. An invalid time is left unset on the
       delimiter as well, since subtracting from it would produce a number that looks valid. */
    if (GST_CLOCK_TIME_IS_VALID(frame->pts))
        GST_BUFFER_PTS(delimiter) = frame->pts - DELIMITER_ADVANCE;
    if (GST_CLOCK_TIME_IS_VALID(frame->dts))
        GST_BUFFER_DTS(delimiter) = frame->dts - DELIMITER_ADVANCE;
    /* The push takes over the delimiter. Its result is returned so that a failure, such as a
       flushing pad, also keeps the base class from pushing the frame. */
    return gst_pad_push(GST_VIDEO_ENCODER_SRC_PAD(encoder), delimiter);
}

/* --- Registration */

/* Whether a hardware encoder opens here, tried once with a 640 × 480 session. */
static gboolean hardware_encoder_opens(void)
{
    /* No frame is encoded here, but the session is created with the same callback as in normal
       use, and that callback needs a queue to write to. The queue is released after the session
       for the same reason as in stop. */
    GAsyncQueue* outputs = g_async_queue_new_full((GDestroyNotify)output_record_free);
    CompressionSession* session = NULL;
    PlatformStatus status = compression_session_create(PROBE_WIDTH, PROBE_HEIGHT, PLATFORM_CODEC_AVC1,
                                                       COMPRESSION_HARDWARE_REQUIRE, session_output, outputs, &session);
    if (status == PLATFORM_OK)
        status = compression_session_prepare_to_encode_frames(session);
    compression_session_free(session);
    g_async_queue_unref(outputs);
    if (status != PLATFORM_OK)
        GST_WARNING("Hardware accelerated encoder requested but could be created (%i).", status);
    return status == PLATFORM_OK;
}

gboolean video_toolbox_encoders_register(GstPlugin* plugin)
{
    static gsize debug_once = 0;
    /* The debug category has to exist before the warnings below use it. g_once_init_leave needs a
       non-zero value, and later calls then skip the block. */
    if (g_once_init_enter(&debug_once)) {
        GST_DEBUG_CATEGORY_INIT(video_toolbox_encoder_debug, "videotoolboxenc", 0, "Video Toolbox Encoders");
        g_once_init_leave(&debug_once, 1);
    }

    /* The trailing dot ends the minor number, so "10.7." matches 10.7.5 but could not match a
       longer number such as 10.70.1. */
    static const char* const too_old[] = {"10.6.", "10.7.", "10.8.", NULL};
    if (osx_system_version_has_prefix(OSX_SYSTEM_VERSION_PLIST, too_old)) {
        GST_WARNING("System version too old, VideoToolbox API not supported");
        /* A system without the API counts as success, so the plugin can still load with its other
           elements. */
        return TRUE;
    }

    for (guint i = 0; i < G_N_ELEMENTS(encoder_rows); ++i) {
        /* Points into the static table, because the type keeps the pointer as class data and
           class_init reads it when the class is first used, which can be long after this function
           has returned. */
        const EncoderRow* row = &encoder_rows[i];
        gchar* name = g_strdup_printf("vtenc_%s", row->short_name);
        /* Creating the element must not fail where no hardware encoder exists: such a factory
         * is not registered at all. */
        if (!platform_element_name_taken(GST_CAT_DEFAULT, name) && (!row->hardware || hardware_encoder_opens())) {
            const GTypeInfo info = {
                sizeof(VideoToolboxEncoderClass), NULL, NULL, video_toolbox_encoder_class_init, NULL, row,
                sizeof(VideoToolboxEncoder),      0,    video_toolbox_encoder_init,          NULL,
            };
            /* With GST_RANK_NONE, automatic element selection passes these encoders over, and a
               pipeline has to ask for them by name. */
            platform_element_register(plugin, GST_CAT_DEFAULT, name, GST_TYPE_VIDEO_ENCODER, &info, GST_RANK_NONE);
        }
        g_free(name);
    }
    return TRUE;
}
