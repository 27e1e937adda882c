/* h264postprocessor: rewrites each AVC access unit (byte-stream or, with `force`, AVC again)
 * with its own access unit delimiter, in-band SPS/PPS at key frames, after changes and at least
 * once a second, every SPS stating the caps' pixel aspect ratio, and key flags recomputed. Unless
 * `no-queue` is set, access units wait in a small reorder queue so that decode times can be made
 * from the sorted presentation times, which start at 1 s or later. */
#define GST_USE_UNSTABLE_API
#include "H264Postprocessor.h"

#include "AvcCodecData.h"
#include "H264SpsRewrite.h"

#include <gst/codecparsers/gsth264parser.h>
#include <gst/gst.h>
#include <string.h>

GST_DEBUG_CATEGORY(gst_h264_postprocessor_debug);
#define GST_CAT_DEFAULT gst_h264_postprocessor_debug

/* The first presentation time is raised to at least this, which leaves room below it for decode
   times that have to come earlier. */
#define PTS_BASE GST_SECOND
/* The extra nanosecond together with the >= test in the chain function means "more than one second
   since the last sets". */
#define PARAMETER_SET_INTERVAL (GST_SECOND + 1)
/* Used when only one decode time is known and no distance can be measured; 40 ms is one frame at
   25 frames per second. */
#define DEFAULT_DTS_STEP (40 * GST_MSECOND)
/* Keeps a gap in the timestamps from pushing a made-up decode time far back. */
#define MAX_DTS_STEP (100 * GST_MSECOND)

enum
{
    NAL_SLICE = 1,
    NAL_SLICE_IDR = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9
};

/* One access unit waiting for output. Its dts arrives unset, as the chain function clears it, and
   is then dealt out anew from the sorted times each time an entry is pushed, until its own turn
   comes. */
typedef struct
{
    GstClockTime pts;
    GstClockTime dts;
    GList* buffers; /* GstBuffer*, output of one access unit */
} ReorderEntry;

typedef struct _GstH264Postprocessor
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean no_queue;
    gboolean force;

    /* Bytes in the length field before each NAL unit of the input; 0 until caps have been seen, in
       which case access units go through unrewritten. */
    guint nal_length_size;
    gboolean byte_stream;
    gint reconfigure; /* atomic: also set from the thread of an upstream reconfigure event */
    /* The segment event has been held back and goes out just before the next buffer. */
    gboolean segment_pending;
    gboolean parameter_sets_due;
    GstClockTime last_parameter_set_time;
    GPtrArray* sps_list; /* GByteArray*, each already rewritten */
    GPtrArray* pps_list; /* GByteArray* */
    /* Filled in when an SPS is rewritten; it sets how many access units the queue holds. 0 counts
       as unknown. */
    guint ref_frames;
    /* Added to each presentation time while queueing. Fixed by the first valid one, and kept
       across a segment when access units are still waiting. */
    GstClockTime pts_offset;
    GstClockTime smallest_pts;
    GQueue reorder_queue; /* ReorderEntry* */
    /* Decode times that run ahead of the queue: a delay line whose length is the number of
       pictures by which decoding leads presentation. */
    GArray* dts_history;  /* GstClockTime */
    /* Lower bound for newly made decode times; unlike last_output_dts it outlives a segment while
       the queue still holds entries. */
    GstClockTime last_assigned_dts;
    GstClockTime last_output_dts;
    /* Set at the first SEI that does not parse; SEI messages are then dropped until the next
       reset. */
    gboolean sei_parsing_failed;
} GstH264Postprocessor;

typedef struct _GstH264PostprocessorClass
{
    GstElementClass parent_class;
} GstH264PostprocessorClass;

enum
{
    PROP_0,
    PROP_NO_QUEUE,
    PROP_FORCE
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264,stream-format=(string)avc,alignment=(string)au;"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-h264,stream-format=(string)byte-stream;"
                                            "video/x-h264,stream-format=(string)avc,alignment=(string)au"));

/* Defines the type and gst_h264_postprocessor_parent_class, through which finalize and
   change_state chain up. */
G_DEFINE_TYPE(GstH264Postprocessor, gst_h264_postprocessor, GST_TYPE_ELEMENT);

static void gst_h264_postprocessor_finalize(GObject* object);
static void gst_h264_postprocessor_set_property(GObject* object, guint prop_id, const GValue* value,
                                                GParamSpec* pspec);
static void gst_h264_postprocessor_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstStateChangeReturn gst_h264_postprocessor_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn gst_h264_postprocessor_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean gst_h264_postprocessor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static gboolean gst_h264_postprocessor_src_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void gst_h264_postprocessor_class_init(GstH264PostprocessorClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->finalize = gst_h264_postprocessor_finalize;
    gobject_class->set_property = gst_h264_postprocessor_set_property;
    gobject_class->get_property = gst_h264_postprocessor_get_property;

    g_object_class_install_property(gobject_class, PROP_NO_QUEUE,
                                    g_param_spec_boolean("no-queue", "Do not queue input buffers", "", FALSE,
                                                         G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                                             G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(gobject_class, PROP_FORCE,
                                    g_param_spec_boolean("force", "Process data even when outputting AVC", "", FALSE,
                                                         G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                                             G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "H264postprocessor", "Parser",
                                          "Processes H264 stream in passhtrough mode", "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = gst_h264_postprocessor_change_state;
}

static void gst_h264_postprocessor_init(GstH264Postprocessor* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_h264_postprocessor_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_h264_postprocessor_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(gst_h264_postprocessor_src_event));
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    self->sps_list = g_ptr_array_new_with_free_func((GDestroyNotify)g_byte_array_unref);
    self->pps_list = g_ptr_array_new_with_free_func((GDestroyNotify)g_byte_array_unref);
    self->dts_history = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
    g_queue_init(&self->reorder_queue);
    /* GObject zeroes the instance, but 0 is a real time, so the unset times need
       GST_CLOCK_TIME_NONE explicitly. */
    self->last_parameter_set_time = GST_CLOCK_TIME_NONE;
    self->pts_offset = GST_CLOCK_TIME_NONE;
    self->smallest_pts = GST_CLOCK_TIME_NONE;
    self->last_assigned_dts = GST_CLOCK_TIME_NONE;
    self->last_output_dts = GST_CLOCK_TIME_NONE;
}

static void reorder_entry_free(ReorderEntry* entry)
{
    g_list_free_full(entry->buffers, (GDestroyNotify)gst_buffer_unref);
    g_free(entry);
}

static void gst_h264_postprocessor_clear_queue(GstH264Postprocessor* self)
{
    g_queue_clear_full(&self->reorder_queue, (GDestroyNotify)reorder_entry_free);
}

static void gst_h264_postprocessor_finalize(GObject* object)
{
    GstH264Postprocessor* self = (GstH264Postprocessor*)object;

    gst_h264_postprocessor_clear_queue(self);
    g_ptr_array_unref(self->sps_list);
    g_ptr_array_unref(self->pps_list);
    g_array_unref(self->dts_history);
    G_OBJECT_CLASS(gst_h264_postprocessor_parent_class)->finalize(object);
}

static void gst_h264_postprocessor_set_property(GObject* object, guint prop_id, const GValue* value,
                                                GParamSpec* pspec)
{
    GstH264Postprocessor* self = (GstH264Postprocessor*)object;

    switch (prop_id) {
    case PROP_NO_QUEUE:
        self->no_queue = g_value_get_boolean(value);
        break;
    case PROP_FORCE:
        self->force = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_h264_postprocessor_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstH264Postprocessor* self = (GstH264Postprocessor*)object;

    switch (prop_id) {
    case PROP_NO_QUEUE:
        g_value_set_boolean(value, self->no_queue);
        break;
    case PROP_FORCE:
        g_value_set_boolean(value, self->force);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* Returns timing and parameter sets to the state before the first buffer. The queue is left alone:
   the flush handler empties it separately, while the segment handler keeps it and puts the running
   timing back afterwards. */
static void gst_h264_postprocessor_reset(GstH264Postprocessor* self)
{
    /* With the lists emptied below, the next insertion reads the sets from codec_data again. */
    self->parameter_sets_due = TRUE;
    self->last_parameter_set_time = GST_CLOCK_TIME_NONE;
    self->last_output_dts = GST_CLOCK_TIME_NONE;
    self->last_assigned_dts = GST_CLOCK_TIME_NONE;
    self->pts_offset = GST_CLOCK_TIME_NONE;
    self->smallest_pts = GST_CLOCK_TIME_NONE;
    g_atomic_int_set(&self->reconfigure, FALSE);
    self->segment_pending = FALSE;
    self->sei_parsing_failed = FALSE;
    g_ptr_array_set_size(self->sps_list, 0);
    g_ptr_array_set_size(self->pps_list, 0);
    g_array_set_size(self->dts_history, 0);
}

static GstStateChangeReturn gst_h264_postprocessor_change_state(GstElement* element, GstStateChange transition)
{
    GstH264Postprocessor* self = (GstH264Postprocessor*)element;

    /* The pads are already deactivated by the earlier change from PAUSED to READY, so no chain
       call is using the queue here. */
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        gst_h264_postprocessor_clear_queue(self);
    return GST_ELEMENT_CLASS(gst_h264_postprocessor_parent_class)->change_state(element, transition);
}

/* ---- Parameter sets ------------------------------------------------------------------------ */

static GstCaps* gst_h264_postprocessor_input_caps(GstH264Postprocessor* self)
{
    return gst_pad_get_current_caps(self->sinkpad);
}

/* Reads ue(v) at *bit of data; FALSE when the data runs out or the code is longer than 32 bits. */
static gboolean read_ue(const guint8* data, gsize size, gsize* bit, guint32* value)
{
    /* An Exp-Golomb code is a run of zeros, a 1 and as many further bits as there were zeros. For
       00101 the run is 2 and the further bits 01 give 1, so the value is 4 - 1 + 1 = 4. */
    guint zeros = 0;
    guint64 code = 0;
    guint i;

    for (;;) {
        if (*bit >= size * 8)
            return FALSE;
        if ((data[*bit / 8] >> (7 - *bit % 8)) & 1)
            break;
        zeros++;
        (*bit)++;
        if (zeros > 32)
            return FALSE;
    }
    (*bit)++;
    for (i = 0; i < zeros; i++) {
        if (*bit >= size * 8)
            return FALSE;
        code = (code << 1) | ((data[*bit / 8] >> (7 - *bit % 8)) & 1);
        (*bit)++;
    }
    *value = (guint32)(((guint64)1 << zeros) - 1 + code);
    return TRUE;
}

/* The id of an SPS follows the NAL header and three bytes of profile, constraints and level, so it
   starts at bit 32; that of a PPS comes right after the header, at bit 8. Data that runs out gives
   255, which is above the highest SPS id, 31. */
static guint8 parameter_set_id(const guint8* nal, gsize size, gboolean is_sps)
{
    gsize bit = is_sps ? 32 : 8;
    guint32 id;

    if (!read_ue(nal, size, &bit, &id))
        return 255;
    return (guint8)(id & 0xFF);
}

static GByteArray* byte_array_of(const guint8* data, gsize size)
{
    GByteArray* array = g_byte_array_sized_new(size);
    g_byte_array_append(array, data, size);
    return array;
}

/* The caps are handed over for the pixel aspect ratio the SPS has to state, and ref_frames is
   updated on the way, so storing an SPS also changes the queue depth used from then on. */
static GByteArray* gst_h264_postprocessor_rewrite_sps(GstH264Postprocessor* self, GByteArray* sps)
{
    GstCaps* caps = gst_h264_postprocessor_input_caps(self);
    GByteArray* result = postprocess_sps(caps, sps, &self->ref_frames);
    if (caps)
        gst_caps_unref(caps);
    return result;
}

/* Callback for each set found in codec_data. An SPS is rewritten before it is stored, so whatever
   is later taken from the list, in-band or for new codec_data, already carries the changes. */
static void store_parameter_set(const guint8* nal, gsize size, gboolean is_sps, gpointer user_data)
{
    GstH264Postprocessor* self = user_data;

    if (is_sps)
        g_ptr_array_add(self->sps_list, gst_h264_postprocessor_rewrite_sps(self, byte_array_of(nal, size)));
    else
        g_ptr_array_add(self->pps_list, byte_array_of(nal, size));
}

/* Fills the stored SPS and PPS lists from the caps' avcC codec_data. */
static void gst_h264_postprocessor_read_codec_data(GstH264Postprocessor* self)
{
    GstCaps* caps = gst_h264_postprocessor_input_caps(self);
    GstBuffer* codec_data = avc_codec_data_of_caps(caps);

    if (!codec_data) {
        GST_ERROR_OBJECT(self, "Codec data is missing from upstream!");
        if (caps)
            gst_caps_unref(caps);
        return;
    }

    /* Emptied only once codec_data is known to be there; when it is missing, the sets collected so
       far stay in use. */
    g_ptr_array_set_size(self->sps_list, 0);
    g_ptr_array_set_size(self->pps_list, 0);
    avc_codec_data_parameter_sets(codec_data, store_parameter_set, self, GST_CAT_DEFAULT, G_OBJECT(self));
    gst_caps_unref(caps);
}

/* Builds an avcC record from the stored sets, so that the caps of forced AVC output describe the
   rewritten SPS and not the input's. Gives NULL when there is no SPS, as the record takes its
   profile and level from the first one. */
static GstBuffer* gst_h264_postprocessor_build_codec_data(GstH264Postprocessor* self)
{
    GByteArray* out;
    GByteArray* first;
    guint8 byte;
    guint i;

    if (self->sps_list->len == 0)
        return NULL;
    first = g_ptr_array_index(self->sps_list, 0);
    out = g_byte_array_new();
    byte = 1;
    g_byte_array_append(out, &byte, 1);
    /* Bytes 1 to 3 of an SPS are profile, constraint flags and level, which avcC repeats in the
       same order; a truncated SPS is filled up with zeros. */
    for (i = 1; i <= 3; i++) {
        byte = i < first->len ? first->data[i] : 0;
        g_byte_array_append(out, &byte, 1);
    }
    /* The low two bits hold the length size less one and the reserved bits above are ones: a size
       of 4 gives 0xFF. */
    byte = 0xFC | ((self->nal_length_size - 1) & 0x03);
    g_byte_array_append(out, &byte, 1);
    /* The count takes the low five bits below three reserved ones, so one SPS gives 0xE1. */
    byte = 0xE0 | (self->sps_list->len & 0x1F);
    g_byte_array_append(out, &byte, 1);
    for (i = 0; i < self->sps_list->len; i++) {
        GByteArray* sps = g_ptr_array_index(self->sps_list, i);
        /* Lengths are 16 bits, high byte first: 300 bytes are written as 0x01 0x2C. */
        guint8 len[2] = {(guint8)(sps->len >> 8), (guint8)sps->len};
        g_byte_array_append(out, len, 2);
        g_byte_array_append(out, sps->data, sps->len);
    }
    byte = (guint8)self->pps_list->len;
    g_byte_array_append(out, &byte, 1);
    for (i = 0; i < self->pps_list->len; i++) {
        GByteArray* pps = g_ptr_array_index(self->pps_list, i);
        guint8 len[2] = {(guint8)(pps->len >> 8), (guint8)pps->len};
        g_byte_array_append(out, len, 2);
        g_byte_array_append(out, pps->data, pps->len);
    }
    return gst_buffer_new_wrapped_bytes(g_byte_array_free_to_bytes(out));
}

/* ---- Negotiation --------------------------------------------------------------------------- */

/* Downstream's choice of framing: no answer, no "stream-format" or "byte-stream" first (of a
 * list) choose byte-stream. */
static gboolean downstream_wants_byte_stream(GstCaps* answer)
{
    const GValue* format;

    if (!answer || gst_caps_is_empty(answer))
        return TRUE;
    format = gst_structure_get_value(gst_caps_get_structure(answer, 0), "stream-format");
    if (format && GST_VALUE_HOLDS_LIST(format) && gst_value_list_get_size(format) > 0)
        format = gst_value_list_get_value(format, 0);
    if (!format || !G_VALUE_HOLDS_STRING(format))
        return TRUE;
    return g_strcmp0(g_value_get_string(format), "byte-stream") == 0;
}

/* Asks downstream for its framing, derives the output caps from the input's and sends them. Called
   from the chain function before the buffer is rewritten, because byte_stream decides how NAL
   units are framed. */
static gboolean gst_h264_postprocessor_reconfigure(GstH264Postprocessor* self)
{
    GstCaps* answer = NULL;
    GstCaps* input = gst_h264_postprocessor_input_caps(self);
    GstCaps* output;
    GstStructure* s;
    GstPad* peer = gst_pad_get_peer(self->srcpad);
    gboolean ok;

    /* An unlinked source pad leaves the answer NULL, which counts as a wish for byte-stream. */
    if (peer) {
        GstCaps* filter = gst_caps_new_empty_simple("video/x-h264");
        answer = gst_pad_query_caps(peer, filter);
        gst_caps_unref(filter);
        gst_object_unref(peer);
    }

    output = input ? gst_caps_copy(input) : gst_caps_new_empty_simple("video/x-h264");
    if (input)
        gst_caps_unref(input);
    s = gst_caps_get_structure(output, 0);
    /* Caps without a frame rate get 25/1, so downstream always finds the field. */
    if (!gst_structure_has_field_typed(s, "framerate", GST_TYPE_FRACTION))
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, 25, 1, NULL);

    if (downstream_wants_byte_stream(answer)) {
        self->byte_stream = TRUE;
        /* Byte-stream caps lose their codec_data, so the decoder has to get the parameter sets
           from the stream before the first slice. */
        self->parameter_sets_due = TRUE;
        gst_structure_set(s, "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "nal",
                          NULL);
        gst_structure_remove_field(s, "codec_data");
    } else {
        self->byte_stream = FALSE;
        /* Without force the payload passes unchanged, and so the input's codec_data stays as it
           is. */
        if (self->force) {
            GstBuffer* codec_data;

            gst_h264_postprocessor_read_codec_data(self);
            codec_data = gst_h264_postprocessor_build_codec_data(self);
            if (codec_data) {
                gst_structure_set(s, "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
                gst_buffer_unref(codec_data);
            } else {
                /* a codec_data field without a buffer would be dereferenced by muxers */
                GST_WARNING_OBJECT(self, "No SPS present in codec_data");
                gst_structure_remove_field(s, "codec_data");
            }
        }
    }
    if (answer)
        gst_caps_unref(answer);

    GST_DEBUG_OBJECT(self, "output caps %" GST_PTR_FORMAT, output);
    ok = gst_pad_push_event(self->srcpad, gst_event_new_caps(output));
    gst_caps_unref(output);
    /* Refused caps are offered again with the next buffer */
    if (ok)
        g_atomic_int_set(&self->reconfigure, FALSE);
    return ok;
}

/* Lets the chain function tell caps refused because of a flush from a real refusal. The flag
   belongs to the pad and is set from another thread, hence the pad's object lock. */
static gboolean gst_h264_postprocessor_src_flushing(GstH264Postprocessor* self)
{
    gboolean flushing;

    GST_OBJECT_LOCK(self->srcpad);
    flushing = GST_PAD_IS_FLUSHING(self->srcpad);
    GST_OBJECT_UNLOCK(self->srcpad);
    return flushing;
}

/* ---- Access-unit rewriting ----------------------------------------------------------------- */

typedef struct
{
    GstH264Postprocessor* self;
    GstBuffer* input;
    const guint8* input_data; /* the mapped input, whose NAL units are shared rather than copied */
    gsize input_size;
    GstMemory* input_memory; /* the input's only memory, or NULL when it has several */
    GList* parts;            /* GstBuffer*, finished parts */
    GstBuffer* out;          /* part being written */
    GByteArray* pending;     /* bytes written since the last shared region */
    /* Gives the NAL unit after the delimiter a four-byte start code whatever its writer asked for. */
    gboolean long_start_code_next;
    /* Tells whether a delimiter found in the input really starts another picture, or only heads
       the current one. */
    gboolean slice_since_split;
    gboolean key;
} AccessUnitWriter;

static void flush_pending(AccessUnitWriter* w)
{
    guint8* bytes;

    if (w->pending->len == 0)
        return;
    /* The array is reused for the next bytes, so the memory appended to the buffer needs its own
       copy, which is released by g_free together with that memory. */
    bytes = g_memdup2(w->pending->data, w->pending->len);
    gst_buffer_append_memory(
        w->out, gst_memory_new_wrapped(0, bytes, w->pending->len, 0, w->pending->len, bytes, g_free));
    g_byte_array_set_size(w->pending, 0);
}

/* Writes one NAL unit in the framing chosen by gst_h264_postprocessor_reconfigure: a start code of
   three or four bytes for byte-stream, or a length field as wide as the input's for AVC. The width
   has to match, since the length size in codec_data is made from the same field. */
static void write_nal(AccessUnitWriter* w, const guint8* nal, gsize size, gboolean long_start_code)
{
    static const guint8 start_code[4] = {0, 0, 0, 1};

    if (w->self->byte_stream) {
        if (long_start_code || w->long_start_code_next)
            g_byte_array_append(w->pending, start_code, 4);
        else
            g_byte_array_append(w->pending, start_code + 1, 3);
    } else {
        guint8 prefix[4];
        guint n = w->self->nal_length_size;
        avc_write_length(prefix, (guint32)size, n);
        g_byte_array_append(w->pending, prefix, n);
    }
    w->long_start_code_next = FALSE;

    /* NAL units of the input travel as shared regions of its memory: the access unit's payload is
     * never copied, only the start codes and parameter sets around it */
    if (w->input_memory && size >= 64 && nal >= w->input_data && nal + size <= w->input_data + w->input_size) {
        /* The framing bytes still in pending belong in front of this unit, so they must enter the
           buffer before the shared region does. */
        flush_pending(w);
        gst_buffer_append_memory(w->out, gst_memory_share(w->input_memory, nal - w->input_data, size));
    } else {
        /* Small units, those from a stored set and those of an input with several memories are
           copied here, next to their framing bytes. */
        g_byte_array_append(w->pending, nal, size);
    }
}

/* Writes the stored sets, SPS before PPS because a PPS refers to its SPS, then restarts the
   one-second interval at this access unit's presentation time. */
static void insert_parameter_sets(AccessUnitWriter* w)
{
    GstH264Postprocessor* self = w->self;
    guint i;

    /* The lists are empty after a reset; both are then filled from codec_data, even if only one
       was missing. */
    if (self->sps_list->len == 0 || self->pps_list->len == 0)
        gst_h264_postprocessor_read_codec_data(self);
    for (i = 0; i < self->sps_list->len; i++) {
        GByteArray* sps = g_ptr_array_index(self->sps_list, i);
        write_nal(w, sps->data, sps->len, TRUE);
    }
    for (i = 0; i < self->pps_list->len; i++) {
        GByteArray* pps = g_ptr_array_index(self->pps_list, i);
        write_nal(w, pps->data, pps->len, TRUE);
    }
    self->last_parameter_set_time = GST_BUFFER_PTS(w->input);
    self->parameter_sets_due = FALSE;
}

/* AVC output carries its sets in codec_data, so only byte-stream output gets them in-band. The key
   test relies on write_unit having set the flag before it calls the handlers. */
static void maybe_insert_parameter_sets(AccessUnitWriter* w)
{
    GstH264Postprocessor* self = w->self;

    if (!self->byte_stream)
        return;
    if (self->parameter_sets_due || w->key || g_queue_is_empty(&self->reorder_queue))
        insert_parameter_sets(w);
}

/* Tries the SEI with a parser made for this one call. Some messages can only be read with fields
   of the active SPS, so the stored ones are fed to the parser first. */
static gboolean sei_parses(GstH264Postprocessor* self, const guint8* nal, gsize size)
{
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    GstH264NalUnit nalu;
    GArray* messages = NULL;
    GstH264ParserResult result;
    guint i;

    for (i = 0; i < self->sps_list->len; i++) {
        GByteArray* sps_bytes = g_ptr_array_index(self->sps_list, i);
        GstH264SPS sps;
        if (sps_bytes->len < 2)
            continue;
        /* The stored bytes start at the NAL header without a start code, so the unit is described
           by hand: offset 0 and a header of one byte. */
        memset(&nalu, 0, sizeof(nalu));
        nalu.type = NAL_SPS;
        nalu.data = sps_bytes->data;
        nalu.size = sps_bytes->len;
        nalu.header_bytes = 1;
        nalu.valid = TRUE;
        if (gst_h264_parser_parse_sps(parser, &nalu, &sps) == GST_H264_PARSER_OK)
            gst_h264_sps_clear(&sps);
    }

    memset(&nalu, 0, sizeof(nalu));
    nalu.type = NAL_SEI;
    nalu.data = (guint8*)nal;
    nalu.size = size;
    nalu.header_bytes = 1;
    nalu.valid = TRUE;
    result = gst_h264_parser_parse_sei(parser, &nalu, &messages);
    if (messages)
        g_array_free(messages, TRUE);
    gst_h264_nal_parser_free(parser);
    return result == GST_H264_PARSER_OK && messages != NULL;
}

/* Swaps in a changed SPS under the same id, then lets the stored sets go out. The incoming unit
   itself is written only when its id is not in the list, since otherwise it would stand beside the
   rewritten one and contradict it. */
static void handle_sps(AccessUnitWriter* w, const guint8* nal, gsize size)
{
    GstH264Postprocessor* self = w->self;
    guint8 id = parameter_set_id(nal, size, TRUE);
    gboolean stored = FALSE;
    guint i;

    for (i = 0; i < self->sps_list->len; i++) {
        GByteArray* sps = g_ptr_array_index(self->sps_list, i);
        if (parameter_set_id(sps->data, sps->len, TRUE) == id &&
            (sps->len != size || memcmp(sps->data, nal, size) != 0)) {
            GByteArray* replaced = gst_h264_postprocessor_rewrite_sps(self, byte_array_of(nal, size));
            g_ptr_array_index(self->sps_list, i) = replaced;
            g_byte_array_unref(sps);
            break;
        }
    }
    /* Has to run after the replacement, so that the sets written are the new ones; it may also
       fill an empty list from codec_data, which is why the ids are looked through again below. */
    maybe_insert_parameter_sets(w);
    for (i = 0; i < self->sps_list->len && !stored; i++) {
        GByteArray* sps = g_ptr_array_index(self->sps_list, i);
        stored = parameter_set_id(sps->data, sps->len, TRUE) == id;
    }
    if (!stored)
        write_nal(w, nal, size, TRUE);
}

/* Drops an exact repeat of a stored PPS. A changed one replaces its stored version, an unknown one
   is passed on without being stored, and both ask for the full sets before the next slice. */
static void handle_pps(AccessUnitWriter* w, const guint8* nal, gsize size)
{
    GstH264Postprocessor* self = w->self;
    guint8 id = parameter_set_id(nal, size, FALSE);
    guint i;

    for (i = 0; i < self->pps_list->len; i++) {
        GByteArray* pps = g_ptr_array_index(self->pps_list, i);
        if (parameter_set_id(pps->data, pps->len, FALSE) != id)
            continue;
        if (pps->len == size && memcmp(pps->data, nal, size) == 0)
            return; /* repeats a stored one */
        g_ptr_array_index(self->pps_list, i) = byte_array_of(nal, size);
        g_byte_array_unref(pps);
        self->parameter_sets_due = TRUE;
        write_nal(w, nal, size, TRUE);
        return;
    }
    self->parameter_sets_due = TRUE;
    write_nal(w, nal, size, TRUE);
}

/* Sends one NAL unit of the input to its handler by the type in the low five bits of its first
   byte. The caller skips empty units, so that byte exists. */
static void write_unit(AccessUnitWriter* w, const guint8* nal, gsize size)
{
    GstH264Postprocessor* self = w->self;
    guint type = nal[0] & 0x1F;

    /* An SPS counts as a key mark beside an IDR slice, so a stream that restarts at non-IDR
       pictures with an SPS in front still gets key frames. Set before the switch, as the parameter
       set code reads it. */
    if (type == NAL_SLICE_IDR || type == NAL_SPS)
        w->key = TRUE;

    switch (type) {
    case NAL_AUD:
        /* The access unit already has a delimiter of its own, so one from the input is dropped.
           Once a slice has been written, though, it marks a second picture in the same input
           buffer, and the output is split there. */
        if (w->slice_since_split) {
            flush_pending(w);
            w->parts = g_list_append(w->parts, w->out);
            w->out = gst_buffer_new();
            write_nal(w, nal, size, TRUE);
            w->slice_since_split = FALSE;
        }
        break;
    case NAL_SEI:
        if (self->sei_parsing_failed)
            break;
        if (!sei_parses(self, nal, size)) {
            GST_WARNING_OBJECT(self, "Parsing of SEI message failed, ignoring subsequent SEI messages");
            self->sei_parsing_failed = TRUE;
            break;
        }
        /* Reached only by messages that parsed; they keep their place between the other units. */
        write_nal(w, nal, size, FALSE);
        break;
    case NAL_SPS:
        handle_sps(w, nal, size);
        break;
    case NAL_PPS:
        handle_pps(w, nal, size);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        /* Parameter sets have to come before the slice that uses them, so this is the last place
           where they can go in. */
        maybe_insert_parameter_sets(w);
        write_nal(w, nal, size, FALSE);
        w->slice_since_split = TRUE;
        break;
    default:
        write_nal(w, nal, size, FALSE);
        break;
    }
}

/* GStreamer marks the opposite of a key frame: DELTA_UNIT means the buffer depends on others. */
static void set_key_flag(GstBuffer* buf, gboolean key)
{
    if (key)
        GST_BUFFER_FLAG_UNSET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    else
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
}

/* AVC output without `force`: only the key flag is recomputed. */
static GstBuffer* gst_h264_postprocessor_mark_key(GstH264Postprocessor* self, GstBuffer* buf)
{
    GstMapInfo map;
    gboolean idr, sps;

    gst_buffer_map(buf, &map, GST_MAP_READ);
    avc_scan_key_units(map.data, map.size, self->nal_length_size, &idr, &sps);
    gst_buffer_unmap(buf, &map);

    /* Done after the unmap, because make_writable may return another buffer in place of one that
       is shared. */
    buf = gst_buffer_make_writable(buf);
    set_key_flag(buf, idr || sps);
    return buf;
}

/* Returns the output buffers of one access unit; the first carries the input's timestamps. */
static GList* gst_h264_postprocessor_rewrite(GstH264Postprocessor* self, GstBuffer* buf)
{
    /* The low five bits of 0x09 are 9, NAL_AUD. */
    static const guint8 delimiter[2] = {0x09, 0xF0};
    AccessUnitWriter w = {self, buf, NULL, 0, NULL, NULL, NULL, NULL, FALSE, FALSE, FALSE};
    guint n = self->nal_length_size;
    GstMapInfo map;
    gsize pos = 0;
    GList* buffers = NULL;
    GList* l;

    if (!self->force && !self->byte_stream)
        return g_list_append(NULL, gst_h264_postprocessor_mark_key(self, buf));
    /* Data too short for even one length field, or a length size not known yet, goes out as it
       came. */
    if (n == 0 || gst_buffer_get_size(buf) < n)
        return g_list_append(NULL, buf);

    /* A buffer of several memories is mapped as one merged block, whose offsets fit none of them;
       input_memory then stays NULL and the units are copied. */
    if (gst_buffer_n_memory(buf) == 1)
        w.input_memory = gst_buffer_peek_memory(buf, 0);
    w.out = gst_buffer_new();
    w.pending = g_byte_array_sized_new(256);
    write_nal(&w, delimiter, sizeof(delimiter), TRUE);
    w.long_start_code_next = TRUE;

    gst_buffer_map(buf, &map, GST_MAP_READ);
    w.input_data = map.data;
    w.input_size = map.size;
    while (pos + n < map.size) {
        gsize len = avc_read_length(map.data + pos, n);
        pos += n;
        /* A length that points past the end is cut to what is there: a field saying 100 with 30
           bytes left gives a unit of 30. The loop then ends, as pos has reached the size. */
        len = MIN(len, map.size - pos);
        if (len > 0)
            write_unit(&w, map.data + pos, len);
        pos += len;
    }
    gst_buffer_unmap(buf, &map);
    flush_pending(&w);
    g_byte_array_unref(w.pending);
    w.parts = g_list_append(w.parts, w.out);

    for (l = w.parts; l; l = l->next) {
        GstBuffer* out = l->data;
        /* Only the first part gets the times; the later parts continue the same access unit. */
        if (!buffers) {
            gst_buffer_copy_into(out, buf, GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META,
                                 0, (gsize)-1);
            set_key_flag(out, w.key);
        }
        buffers = g_list_append(buffers, out);
    }
    g_list_free(w.parts);
    /* The shared regions hold their own references to the input's memory, so the payload outlives
       this buffer. */
    gst_buffer_unref(buf);
    return buffers;
}

/* ---- Output -------------------------------------------------------------------------------- */

static void gst_h264_postprocessor_forward_segment(GstH264Postprocessor* self)
{
    GstEvent* event;
    const GstSegment* current;
    GstSegment segment;

    if (!self->segment_pending)
        return;
    self->segment_pending = FALSE;
    event = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return;
    gst_event_parse_segment(event, &current);
    gst_segment_copy_into(current, &segment);
    if (GST_CLOCK_TIME_IS_VALID(self->pts_offset)) {
        /* Start and stop move by the same offset as the timestamps, while the segment's time field
           stays, so the stream position reported downstream does not shift. */
        segment.start += self->pts_offset;
        if (GST_CLOCK_TIME_IS_VALID(segment.stop))
            segment.stop += self->pts_offset;
    }
    gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
    gst_event_unref(event);
}

/* Takes over the list and its buffers; each push hands one buffer on, so only the list itself is
   freed. */
static GstFlowReturn push_buffers(GstH264Postprocessor* self, GList* buffers)
{
    GstFlowReturn ret = GST_FLOW_OK;
    GList* l;

    for (l = buffers; l; l = l->next) {
        gst_h264_postprocessor_forward_segment(self);
        ret = gst_pad_push(self->srcpad, l->data);
    }
    g_list_free(buffers);
    return ret;
}

/* Reads the input's segment as upstream sent it, without pts_offset; a caller working with shifted
   times has to add that itself. */
static gboolean gst_h264_postprocessor_segment_start(GstH264Postprocessor* self, GstClockTime* start)
{
    GstEvent* event = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_SEGMENT, 0);
    const GstSegment* segment;

    if (!event)
        return FALSE;
    gst_event_parse_segment(event, &segment);
    *start = segment->start;
    gst_event_unref(event);
    return TRUE;
}

/* Output for no-queue, where timestamps keep the input's values and can be compared with the
   segment start directly. Access units that end before the start are dropped; one that ends
   exactly there is still sent. */
static GstFlowReturn gst_h264_postprocessor_output_now(GstH264Postprocessor* self, GList* buffers)
{
    GstBuffer* first = buffers->data;
    GstClockTime start;

    if (GST_BUFFER_PTS_IS_VALID(first) && gst_h264_postprocessor_segment_start(self, &start)) {
        GstClockTime end = GST_BUFFER_PTS(first);
        if (GST_BUFFER_DURATION_IS_VALID(first))
            end += GST_BUFFER_DURATION(first);
        if (end < start) {
            g_list_free_full(buffers, (GDestroyNotify)gst_buffer_unref);
            /* The dropped access unit may have carried the parameter sets, so the next one has to
               bring them again. */
            self->parameter_sets_due = TRUE;
            return GST_FLOW_OK;
        }
    }
    return push_buffers(self, buffers);
}

/* Compares rather than subtracts: a difference of 64-bit times would not fit the gint result. */
static gint compare_times(gconstpointer a, gconstpointer b)
{
    GstClockTime x = *(const GstClockTime*)a;
    GstClockTime y = *(const GstClockTime*)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* Makes up the decode times of the queue from its sorted presentation times and pushes the
 * oldest entry. */
static GstFlowReturn gst_h264_postprocessor_push_entry(GstH264Postprocessor* self)
{
    guint count = g_queue_get_length(&self->reorder_queue);
    GstClockTime* sorted = g_new(GstClockTime, count);
    GArray* b;
    ReorderEntry* oldest;
    GstBuffer* first;
    GstClockTime dts, pts, start;
    guint i, inserted = 0;
    GList* l;

    /* An entry counts with the decode time dealt out earlier or, when new, with its presentation
       time. Sorted and given back in queue order these become rising decode times: presentation
       times 1.00, 1.12, 1.04, 1.08 get 1.00, 1.04, 1.08, 1.12. */
    for (i = 0, l = self->reorder_queue.head; l; l = l->next, i++) {
        ReorderEntry* entry = l->data;
        sorted[i] = GST_CLOCK_TIME_IS_VALID(entry->dts) ? entry->dts : entry->pts;
    }
    qsort(sorted, count, sizeof(GstClockTime), compare_times);
    for (i = 0, l = self->reorder_queue.head; l; l = l->next, i++) {
        ReorderEntry* entry = l->data;
        entry->dts = sorted[i];
        /* An unset smallest_pts is the largest 64-bit value, so the first valid time replaces it. */
        if (entry->pts < self->smallest_pts)
            self->smallest_pts = entry->pts;
    }
    g_free(sorted);

    /* The candidate decode times: first those running ahead, then the queue's own. Entry i of the
       queue is measured against candidate i, so each time in the history moves the queue one place
       earlier. */
    b = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
    g_array_append_vals(b, self->dts_history->data, self->dts_history->len);
    for (l = self->reorder_queue.head; l; l = l->next)
        g_array_append_val(b, ((ReorderEntry*)l->data)->dts);

    /* Earlier decode times go in front until no picture is presented before it is decoded. Each
     * insertion moves every later time one place on, so the queue's length of them suffices. */
    for (i = 0, l = self->reorder_queue.head; l && i < b->len;) {
        ReorderEntry* entry = l->data;
        GstClockTime b0, value;
        gint64 step;

        /* In the example above the third picture, 1.04, would be decoded at 1.08. Putting 0.96 in
           front gives 0.96, 1.00, 1.04, 1.08, and every picture is decoded in time. */
        if (entry->pts >= g_array_index(b, GstClockTime, i)) {
            i++;
            l = l->next;
            continue;
        }
        if (inserted++ > count) {
            GST_WARNING_OBJECT(self, "Could not order decode times before presentation times");
            break;
        }
        b0 = g_array_index(b, GstClockTime, 0);
        if (b->len >= 2)
            step = (gint64)MIN(g_array_index(b, GstClockTime, 1) - b0, MAX_DTS_STEP);
        else
            step = DEFAULT_DTS_STEP;
        /* The times are unsigned, so a step below zero is stopped at 0 and does not wrap round. */
        value = (gint64)b0 - step > 0 ? b0 - step : 0;
        /* Where reordering deepens mid-stream (plain B-frames, then a pyramid), one step back
         * from b0 lands on the decode time just pushed or before it; halfway keeps them apart */
        if (GST_CLOCK_TIME_IS_VALID(self->last_assigned_dts) && value <= self->last_assigned_dts)
            value = (self->last_assigned_dts + b0) / 2;
        g_array_prepend_val(b, value);
        /* Kept in the history too, so the lead gained here also holds for the entries that follow.
           The check then starts again from the head, since every pairing has moved. */
        g_array_prepend_val(self->dts_history, value);
        i = 0;
        l = self->reorder_queue.head;
    }

    oldest = g_queue_pop_head(&self->reorder_queue);
    if (self->dts_history->len > 0) {
        /* The pushed entry takes the front time, and its own sorted time joins the end of the
           history, which keeps its length. In the example 0.96 is used up and 1.00 stays for the
           next push. */
        g_array_append_val(self->dts_history, oldest->dts);
        g_array_remove_index(self->dts_history, 0);
    }
    oldest->dts = g_array_index(b, GstClockTime, 0);
    g_array_unref(b);

    first = oldest->buffers->data;
    pts = oldest->pts;
    dts = oldest->dts;
    GST_BUFFER_PTS(first) = pts;
    GST_BUFFER_DTS(first) = dts;
    self->last_assigned_dts = dts;
    if (gst_h264_postprocessor_segment_start(self, &start)) {
        GstClockTime s = start + (GST_CLOCK_TIME_IS_VALID(self->pts_offset) ? self->pts_offset : 0);
        if (GST_CLOCK_TIME_IS_VALID(pts) &&
            ((GST_CLOCK_TIME_IS_VALID(self->last_output_dts) && dts < self->last_output_dts) || pts < s)) {
            /* squeezed in front of the segment */
            GstClockTime raised = 0;
            if (dts < self->smallest_pts) {
                raised = self->smallest_pts - dts;
                dts = self->smallest_pts;
            }
            /* Packs the distance from the smallest time 200 to 1 behind the segment start. With a
               start of 10 s, no offset and a smallest time of 8 s, a picture at 9 s moves to
               10.005 s. A decode time below the smallest is first raised to it, and the raise is
               taken off again at the end. */
            pts = start + (pts - self->smallest_pts) / 200;
            dts = start + (dts - self->smallest_pts) / 200;
            dts = dts > raised ? dts - raised : 0;
            GST_BUFFER_PTS(first) = pts;
            GST_BUFFER_DTS(first) = dts;
            /* The old duration no longer fits the packed times. */
            GST_BUFFER_DURATION(first) = GST_CLOCK_TIME_NONE;
        }
        self->last_output_dts = GST_BUFFER_DTS(first);
    }
    /* The access unit's times belong to its first buffer alone. */
    for (l = oldest->buffers->next; l; l = l->next) {
        GST_BUFFER_PTS(l->data) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(l->data) = GST_CLOCK_TIME_NONE;
    }

    {
        /* The list is taken out of the entry before that is freed, because reorder_entry_free
           would release the buffers that are about to be pushed. */
        GList* buffers = oldest->buffers;
        oldest->buffers = NULL;
        reorder_entry_free(oldest);
        return push_buffers(self, buffers);
    }
}

/* Adds one access unit and, once the queue is over its depth, pushes one, so the delay stays
   constant. With 4 reference frames the depth is 6 and the seventh access unit brings out the
   first. Without a known number the depth is 10. */
static GstFlowReturn gst_h264_postprocessor_queue(GstH264Postprocessor* self, GList* buffers)
{
    ReorderEntry* entry = g_new0(ReorderEntry, 1);
    GstBuffer* first = buffers->data;
    guint depth = self->ref_frames ? self->ref_frames + 2 : 10;

    entry->pts = GST_BUFFER_PTS(first);
    entry->dts = GST_BUFFER_DTS(first);
    entry->buffers = buffers;
    g_queue_push_tail(&self->reorder_queue, entry);
    if (g_queue_get_length(&self->reorder_queue) > depth)
        return gst_h264_postprocessor_push_entry(self);
    return GST_FLOW_OK;
}

/* Takes each input buffer through negotiation, timestamp shift, rewriting and output. The shift
   has to come before the rewriting, which notes the time of the parameter sets from the same
   buffer. */
static GstFlowReturn gst_h264_postprocessor_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    GstH264Postprocessor* self = (GstH264Postprocessor*)parent;
    GList* buffers;
    (void)pad;

    if (g_atomic_int_get(&self->reconfigure) && !gst_h264_postprocessor_reconfigure(self)) {
        gst_buffer_unref(buf);
        /* A seek's flush that overtook this buffer refuses the caps: the stream is not broken,
         * and taken for an error the demuxer would stop it for good */
        if (gst_h264_postprocessor_src_flushing(self)) {
            GST_DEBUG_OBJECT(self, "Output flushing, caps not sent");
            return GST_FLOW_FLUSHING;
        }
        GST_ERROR_OBJECT(self, "Reconfigure failed");
        return GST_FLOW_ERROR;
    }

    if (!self->no_queue) {
        buf = gst_buffer_make_writable(buf);
        /* The input's decode times are thrown away, since push_entry makes new ones that fit the
           shifted presentation times. */
        GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
        if (GST_BUFFER_PTS_IS_VALID(buf)) {
            /* Only the first valid time sets the offset: 0.2 s gives 0.8 s, and 5 s gives 0. Later
               buffers use the same value, so their distances are kept. */
            if (!GST_CLOCK_TIME_IS_VALID(self->pts_offset))
                self->pts_offset = GST_BUFFER_PTS(buf) < PTS_BASE ? PTS_BASE - GST_BUFFER_PTS(buf) : 0;
            GST_BUFFER_PTS(buf) += self->pts_offset;
        }
    }
    if (GST_CLOCK_TIME_IS_VALID(self->last_parameter_set_time) && GST_BUFFER_PTS_IS_VALID(buf) &&
        (guint64)(GST_BUFFER_PTS(buf) - self->last_parameter_set_time) >= PARAMETER_SET_INTERVAL)
        self->parameter_sets_due = TRUE;

    buffers = gst_h264_postprocessor_rewrite(self, buf);
    if (self->no_queue)
        return gst_h264_postprocessor_output_now(self, buffers);
    return gst_h264_postprocessor_queue(self, buffers);
}

/* ---- Events -------------------------------------------------------------------------------- */

static void gst_h264_postprocessor_read_nal_length_size(GstH264Postprocessor* self, GstCaps* caps)
{
    GstBuffer* codec_data = avc_codec_data_of_caps(caps);

    if (codec_data) {
        GstMapInfo map;
        guint size;

        gst_buffer_map(codec_data, &map, GST_MAP_READ);
        size = avc_codec_data_nal_length_size(map.data, map.size);
        gst_buffer_unmap(codec_data, &map);
        if (size > 0)
            self->nal_length_size = size;
        else if (self->nal_length_size == 0)
            GST_ERROR_OBJECT(self, "Couldn't get NAL size length from codec data");
    } else {
        GST_ERROR_OBJECT(self, "Codec data is missing from upstream! Assuming nal_length == 4, this may be wrong!");
        self->nal_length_size = 4;
    }
}

static gboolean gst_h264_postprocessor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstH264Postprocessor* self = (GstH264Postprocessor*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        /* The caps event is not passed on by the default handler; the element's own caps go out
           with the next buffer, once downstream has been asked for its framing. */
        g_atomic_int_set(&self->reconfigure, TRUE);
        gst_h264_postprocessor_read_nal_length_size(self, caps);
        break;
    }
    case GST_EVENT_SEGMENT: {
        /* Kept over the reset, which clears the flag: caps that arrived before this segment have
           not been sent yet. */
        gint reconfigure = g_atomic_int_get(&self->reconfigure);
        /* Access units still waiting were shifted and given decode times by the running timing;
         * a new offset or decode-time history would set the next ones apart from them (a picture
         * shown twice, decode times going back), so the timing goes on while the queue holds some */
        gboolean keep_timing = !g_queue_is_empty(&self->reorder_queue);
        GstClockTime pts_offset = self->pts_offset;
        GstClockTime smallest_pts = self->smallest_pts;
        GstClockTime last_assigned_dts = self->last_assigned_dts;
        GArray* dts_history = keep_timing ? g_array_copy(self->dts_history) : NULL;
        gst_h264_postprocessor_reset(self);
        if (keep_timing) {
            self->pts_offset = pts_offset;
            self->smallest_pts = smallest_pts;
            self->last_assigned_dts = last_assigned_dts;
            g_array_append_vals(self->dts_history, dts_history->data, dts_history->len);
            g_array_unref(dts_history);
        }
        g_atomic_int_set(&self->reconfigure, reconfigure);
        self->segment_pending = TRUE;
        /* Swallowed here, as gst_h264_postprocessor_forward_segment sends a shifted copy later. */
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_GAP:
        /* A gap must not overtake the segment that is still held back, so it is dropped. */
        if (self->segment_pending) {
            gst_event_unref(event);
            return TRUE;
        }
        break;
    case GST_EVENT_EOS:
        /* Each call takes one entry off, so the loop empties the queue, and the waiting pictures
           go out ahead of the EOS event. */
        while (!g_queue_is_empty(&self->reorder_queue))
            gst_h264_postprocessor_push_entry(self);
        break;
    case GST_EVENT_FLUSH_STOP:
        /* After a flush the waiting access units belong to the old position and are dropped; done
           before the reset, the timing starts afresh with the next buffer. */
        gst_h264_postprocessor_clear_queue(self);
        gst_h264_postprocessor_reset(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

/* Downstream asks for new negotiation here, possibly from another thread than the streaming one.
   Only the atomic flag is set, and the chain function does the work with the next buffer. */
static gboolean gst_h264_postprocessor_src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstH264Postprocessor* self = (GstH264Postprocessor*)parent;

    if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
        g_atomic_int_set(&self->reconfigure, TRUE);
    return gst_pad_event_default(pad, parent, event);
}

static gboolean gst_h264_postprocessor_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(gst_h264_postprocessor_debug, "h264postprocessor", 0, "H264 postprocessor");
    /* GST_RANK_NONE keeps autoplugging from choosing the element; it is created by name. */
    return gst_element_register(plugin, "h264postprocessor", GST_RANK_NONE, gst_h264_postprocessor_get_type());
}

gboolean gst_h264_postprocessor_register(void)
{
    return gst_plugin_register_static(1, 5, "h264postprocessor", "Post processing of H264 stream during passthrough",
                                      gst_h264_postprocessor_plugin_init, "1", "Proprietary", "Vantrell", "Morvale",
                                      "https://pelloro.invalid/");
}
