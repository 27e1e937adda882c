/* H264Processor: sits behind the H.264 parser in decoding pipelines. Every buffer leaves one
 * step late, so that the second field of a field-coded (PAFF) frame can be joined to the first;
 * at the start it may also wait in a queue until two IDR buffers have been seen, which is how the
 * media analyser learns whether a stream has IDR frames at all. */
#define GST_USE_UNSTABLE_API
#include "H264Processor.h"

#include "AvcCodecData.h"

#include <gst/codecparsers/gsth264parser.h>
#include <gst/gst.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(h264_processor_debug);
#define GST_CAT_DEFAULT h264_processor_debug

#define TAG_IDR_FRAME_PRESENT "H264IDRFramePresent"
#define TAG_PAFF "H264PAFF"
/* Until the first buffer has passed, delta units less than two seconds past the segment start are
   dropped; from there on the stream starts with whatever comes. */
#define START_GATE (2 * GST_SECOND)
/* Replaces the queue limit after the first IDR, if queueing is enabled, which gives the stream
   more room to show a second IDR before buffers are let go. */
#define QUEUE_AFTER_FIRST_IDR 1000

enum
{
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9
};

/* FIELD_NONE stands for a frame picture, but also for slices that disagree or cannot be read. TOP
   or BOTTOM therefore means that all slices read from the buffer had that parity. */
typedef enum
{
    FIELD_NONE = 0,
    FIELD_TOP = 1,
    FIELD_BOTTOM = 2
} FieldMode;

typedef struct _H264Processor
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean silent;
    gint max_queued_frames; /* atomic: written by the application and the streaming thread */

    /* Size in bytes of the length in front of each NAL unit. It is 0 until codec_data has yielded
       it, and as long as it is 0 each new buffer tries to read it again. */
    guint nal_length_size;
    /* Set once a buffer has brought an SPS or the codec_data sets have been dealt with. While it
       is unset, a buffer that passes the start gate gets the sets in front. */
    gboolean sps_in_stream;
    gboolean started;
    /* Counts up to 2 and stays there: 2 means the IDR decision is made and buffers bypass the
       queue. A flush keeps it, the other resets set it to 0. */
    guint idr_count;
    /* The latest buffer, already prepared and owned here, until the next one shows whether it is
       the second field of the same frame. */
    GstBuffer* held;
    GQueue output_queue; /* GstBuffer* waiting for the IDR decision */
    /* Remembers the SPS and PPS seen since the last reset, without which a slice header cannot be
       read as far as its field flags. Created at the first field test. */
    GstH264NalParser* parser;
    gboolean paff_announced;
} H264Processor;

typedef struct _H264ProcessorClass
{
    GstElementClass parent_class;
} H264ProcessorClass;

enum
{
    PROP_0,
    PROP_SILENT,
    PROP_MAX_QUEUED_FRAMES
};

/* The NAL walks depend on these caps: avc means length prefixes instead of start codes, and au
   alignment means one access unit per buffer. A single field is an access unit of its own, which
   is why the two fields of a PAFF frame can arrive as two buffers. */
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-h264,stream-format=(string)avc,alignment=(string)au,parsed=true;"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264,stream-format=(string)avc,alignment=(string)au,parsed=true,width=(int)[0, max],"
                    "height=(int)[0, max];"));

/* Also generates h264_processor_get_type, needed for registration, and
   h264_processor_parent_class, through which finalize and change_state chain up. */
G_DEFINE_TYPE(H264Processor, h264_processor, GST_TYPE_ELEMENT);

static void h264_processor_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void h264_processor_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void h264_processor_finalize(GObject* object);
static GstStateChangeReturn h264_processor_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn h264_processor_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean h264_processor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void h264_processor_class_init(H264ProcessorClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = h264_processor_set_property;
    gobject_class->get_property = h264_processor_get_property;
    gobject_class->finalize = h264_processor_finalize;

    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        gobject_class, PROP_MAX_QUEUED_FRAMES,
        g_param_spec_int("max-queued-frames", "Max Queued Frames",
                         "Maximum amount of frames to queue when searching for IDR", 0, G_MAXINT, 0,
                         G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    /* Both tags must be known to GStreamer before push_tag adds them to a list, since a list does
       not take unregistered names. The NULL merge function makes them single-valued. */
    gst_tag_register(TAG_IDR_FRAME_PRESENT, GST_TAG_FLAG_META, G_TYPE_BOOLEAN, "H264 IDR Frame Present",
                     "Whether at least one IDR frame is present in H.264 stream", NULL);
    gst_tag_register(TAG_PAFF, GST_TAG_FLAG_META, G_TYPE_BOOLEAN, "H264 PAFF Stream",
                     "H.264 Stream with PAFF interlacing", NULL);

    gst_element_class_set_static_metadata(element_class, "H264Processor", "Codec/Video/Parser",
                                          "Prepends H264 Codec Data to first frame", "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = h264_processor_change_state;
}

static void h264_processor_init(H264Processor* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(h264_processor_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(h264_processor_sink_event));
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    /* The queue is embedded in the instance and so is initialised in place; the other fields start
       from the zeros that GObject fills a new instance with. */
    g_queue_init(&self->output_queue);
}

static void h264_processor_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    H264Processor* self = (H264Processor*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    case PROP_MAX_QUEUED_FRAMES:
        g_atomic_int_set(&self->max_queued_frames, g_value_get_int(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void h264_processor_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    H264Processor* self = (H264Processor*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    case PROP_MAX_QUEUED_FRAMES:
        /* After the first IDR this can read QUEUE_AFTER_FIRST_IDR instead of the value the
           application set, because decide overwrites the limit. */
        g_value_set_int(value, g_atomic_int_get(&self->max_queued_frames));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* Drops the waiting buffers without pushing them. EOS, where they still have to reach the decoder,
   pops and pushes them itself. */
static void h264_processor_clear_queue(H264Processor* self)
{
    g_queue_clear_full(&self->output_queue, (GDestroyNotify)gst_buffer_unref);
}

/* Goes back to the state before the first buffer, but leaves the output queue and
   max_queued_frames alone. The start gate applies again, and since the parser with its parameter
   sets is gone, clearing sps_in_stream matters too: the codec_data sets are put in front once more
   unless the stream brings its own SPS. */
static void h264_processor_reset(H264Processor* self)
{
    self->idr_count = 0;
    self->sps_in_stream = FALSE;
    self->nal_length_size = 0;
    self->started = FALSE;
    gst_clear_buffer(&self->held);
    if (self->parser) {
        gst_h264_nal_parser_free(self->parser);
        self->parser = NULL;
    }
    self->paff_announced = FALSE;
}

static void h264_processor_finalize(GObject* object)
{
    H264Processor* self = (H264Processor*)object;

    h264_processor_clear_queue(self);
    h264_processor_reset(self);
    G_OBJECT_CLASS(h264_processor_parent_class)->finalize(object);
}

static GstStateChangeReturn h264_processor_change_state(GstElement* element, GstStateChange transition)
{
    H264Processor* self = (H264Processor*)element;

    /* The pads were already deactivated on the way from PAUSED to READY, so no streaming thread is
       using these fields any more. */
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        h264_processor_clear_queue(self);
        h264_processor_reset(self);
    }
    return GST_ELEMENT_CLASS(h264_processor_parent_class)->change_state(element, transition);
}

/* ---- Helpers ------------------------------------------------------------------------------- */

/* The codec_data buffer of the sink pad's caps, or NULL (reference owned by the caller). */
static GstBuffer* h264_processor_codec_data(H264Processor* self)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    GstBuffer* codec_data = avc_codec_data_of_caps(caps);

    /* Take the reference before the caps are released, as the caps may hold the only other one. */
    if (codec_data)
        gst_buffer_ref(codec_data);
    if (caps)
        gst_caps_unref(caps);
    return codec_data;
}

/* On failure nal_length_size stays 0, and the steps that walk NAL units on the way through process
   are skipped for this buffer. */
static void h264_processor_read_nal_length_size(H264Processor* self)
{
    GstBuffer* codec_data = h264_processor_codec_data(self);
    GstMapInfo map;

    if (!codec_data) {
        GST_ERROR_OBJECT(self, "Codec data is missing from upstream!");
        return;
    }
    gst_buffer_map(codec_data, &map, GST_MAP_READ);
    if (map.size <= 7) {
        GST_ERROR_OBJECT(self, "Codec data is too small to contain SPS and PPS!");
    } else {
        self->nal_length_size = avc_codec_data_nal_length_size(map.data, map.size);
        if (self->nal_length_size == 0)
            GST_ERROR_OBJECT(self, "Malformed codec data, nal size length not found!");
    }
    gst_buffer_unmap(codec_data, &map);
    gst_buffer_unref(codec_data);
}

/* Walks the NAL units: whether the buffer holds an IDR slice, and whether it holds an SPS. */
static void h264_processor_scan(H264Processor* self, GstBuffer* buf, gboolean* idr, gboolean* sps)
{
    GstMapInfo map;

    gst_buffer_map(buf, &map, GST_MAP_READ);
    avc_scan_key_units(map.data, map.size, self->nal_length_size, idr, sps);
    gst_buffer_unmap(buf, &map);
}

/* A buffer that cannot be mapped counts as having no recovery point. */
static gboolean h264_processor_has_recovery_point(H264Processor* self, GstBuffer* buf)
{
    GstMapInfo map;
    gboolean found;

    if (!gst_buffer_map(buf, &map, GST_MAP_READ))
        return FALSE;
    found = avc_has_recovery_point(map.data, map.size, self->nal_length_size);
    gst_buffer_unmap(buf, &map);
    return found;
}

static gboolean h264_processor_has_idr(H264Processor* self, GstBuffer* buf)
{
    gboolean idr, sps;
    h264_processor_scan(self, buf, &idr, &sps);
    return idr;
}

/* The tag value is TRUE in every case; a stream without the property simply gets no tag. The event
   goes out at once, so it overtakes the held buffer and those in the output queue. */
static void h264_processor_push_tag(H264Processor* self, const gchar* tag)
{
    GstTagList* tags = gst_tag_list_new_empty();

    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, tag, TRUE, NULL);
    gst_tag_list_set_scope(tags, GST_TAG_SCOPE_STREAM);
    gst_pad_push_event(self->srcpad, gst_event_new_tag(tags));
}

/* ---- Parameter sets from codec_data ---------------------------------------------------------- */

typedef struct
{
    GByteArray* out;
    guint nal_length_size;
} ParameterSetSink;

/* Called once for each set in codec_data and treats SPS and PPS alike. With a length size of 4, a
   set of 25 bytes adds 29 bytes to the array. */
static void append_parameter_set(const guint8* nal, gsize size, gboolean is_sps, gpointer user_data)
{
    ParameterSetSink* sink = user_data;
    guint8 prefix[4];
    (void)is_sps;

    avc_write_length(prefix, (guint32)size, sink->nal_length_size);
    g_byte_array_append(sink->out, prefix, sink->nal_length_size);
    g_byte_array_append(sink->out, nal, size);
}

/* The codec_data SPS and PPS as length-prefixed NAL units; NULL when there is no codec_data. */
static GByteArray* h264_processor_parameter_sets(H264Processor* self)
{
    GstBuffer* codec_data = h264_processor_codec_data(self);
    ParameterSetSink sink = {NULL, self->nal_length_size};

    if (!codec_data) {
        GST_ERROR_OBJECT(self, "Codec data is missing from upstream!");
        return NULL;
    }
    sink.out = g_byte_array_new();
    avc_codec_data_parameter_sets(codec_data, append_parameter_set, &sink, GST_CAT_DEFAULT, G_OBJECT(self));
    gst_buffer_unref(codec_data);
    return sink.out;
}

/* Takes over buf and returns the buffer to go on with, which is either buf itself or a new one
   holding the sets followed by the payload. */
static GstBuffer* h264_processor_prepend_parameter_sets(H264Processor* self, GstBuffer* buf)
{
    GByteArray* sets = h264_processor_parameter_sets(self);
    GstBuffer* out;
    gsize size = gst_buffer_get_size(buf);

    if (!sets)
        return buf; /* the next buffer tries again */
    /* Set before the checks below, so that codec_data without any sets, or sets that are already
       there, also end the attempts. */
    self->sps_in_stream = TRUE;
    if (sets->len == 0 || (size >= sets->len && gst_buffer_memcmp(buf, 0, sets->data, sets->len) == 0)) {
        g_byte_array_unref(sets);
        return buf;
    }
    out = gst_buffer_new_allocate(NULL, sets->len + size, NULL);
    gst_buffer_fill(out, 0, sets->data, sets->len);
    {
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_READ);
        gst_buffer_fill(out, sets->len, map.data, map.size);
        gst_buffer_unmap(buf, &map);
    }
    /* The copy flags leave out the memory, which has just been filled in. The buffer flags must
       come along, because DELTA_UNIT was corrected earlier in process. */
    gst_buffer_copy_into(out, buf, GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META, 0,
                         (gsize)-1);
    GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(buf);
    g_byte_array_unref(sets);
    gst_buffer_unref(buf);
    return out;
}

/* ---- Trailing zeros ------------------------------------------------------------------------ */

/* The length a NAL unit keeps once a run of trailing zero bytes is cut. */
static gsize nal_without_trailing_zeros(const guint8* nal, gsize len)
{
    gsize p, i, tail = len;

    /* Only a NAL ending in at least three zero bytes can be cut: its end is looked at first, so
     * that the common NAL costs no scan of its payload. */
    while (tail > 0 && nal[tail - 1] == 0)
        tail--;
    /* The cut needs len - tail >= 3: with len 10, tail 7 goes on and tail 8 returns. MAX keeps the
       header byte out of the count, so a NAL of nothing but zeros still keeps one byte. */
    if (MAX(tail, 1) + 2 >= len)
        return len;
    /* Emulation prevention keeps 00 00 followed by 00, 01 or 02 out of a well-formed NAL, so the
       first such place should be where the padding begins. For 65 88 80 00 00 00 the search stops
       at p = 3, and the NAL keeps 3 of its 6 bytes. */
    for (p = 1; p + 2 < len; p++) {
        if (nal[p] == 0 && nal[p + 1] == 0 && nal[p + 2] <= 2)
            break;
    }
    if (p + 2 >= len)
        return len;
    /* Anything but zeros after that place means it was not padding, and the NAL is left whole. */
    for (i = p; i < len; i++) {
        if (nal[i] != 0)
            return len;
    }
    return p;
}

/* Takes over buf and returns it or its replacement. Output is built only from the first NAL that
   gets shorter: what came before is copied in one piece, later NALs one by one, and a buffer with
   nothing to cut is handed back without copying. The length size must not be 0, which process
   checks. */
static GstBuffer* h264_processor_cut_trailing_zeros(H264Processor* self, GstBuffer* buf)
{
    guint n = self->nal_length_size;
    GstMapInfo map;
    GByteArray* out = NULL;
    gsize pos = 0;
    GstBuffer* result;

    gst_buffer_map(buf, &map, GST_MAP_READ);
    while (pos + n < map.size) {
        gsize start = pos;
        gsize len = avc_read_length(map.data + pos, n);
        gsize kept;

        pos += n;
        /* A length that runs past the buffer is limited to what is there. */
        len = MIN(len, map.size - pos);
        kept = nal_without_trailing_zeros(map.data + pos, len);
        if (kept != len && !out) {
            out = g_byte_array_sized_new(map.size);
            /* Copy only up to the length prefix of this NAL, since the prefix has to be written
               anew with the shorter length. */
            g_byte_array_append(out, map.data, start);
        }
        if (out) {
            guint8 prefix[4];
            avc_write_length(prefix, (guint32)kept, n);
            g_byte_array_append(out, prefix, n);
            g_byte_array_append(out, map.data + pos, kept);
        }
        pos += len;
    }
    /* Leftover bytes too few for a prefix and a NAL byte are kept as they are. */
    if (out && pos < map.size)
        g_byte_array_append(out, map.data + pos, map.size - pos);
    gst_buffer_unmap(buf, &map);

    if (!out)
        return buf;
    result = gst_buffer_new_wrapped_bytes(g_byte_array_free_to_bytes(out));
    gst_buffer_copy_into(result, buf, GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META, 0,
                         (gsize)-1);
    GST_BUFFER_DURATION(result) = GST_BUFFER_DURATION(buf);
    gst_buffer_unref(buf);
    return result;
}

/* ---- Field pairing ------------------------------------------------------------------------- */

typedef struct
{
    const guint8* data;
    gsize size;
    /* Position counted in bits from the start of data, most significant bit first: bit 10 is found
       in byte 1 after a shift by 5. It stops at size * 8. */
    gsize bit;
} BitCursor;

/* Reads past the end as zero bits: a short slice header ends the reading without failing. */
static guint32 cursor_bits(BitCursor* c, guint n)
{
    guint32 value = 0;
    guint i;

    for (i = 0; i < n; i++) {
        guint bit = c->bit < c->size * 8 ? (c->data[c->bit / 8] >> (7 - c->bit % 8)) & 1 : 0;
        value = (value << 1) | bit;
        if (c->bit < c->size * 8)
            c->bit++;
    }
    return value;
}

/* Reads an unsigned Exp-Golomb code: counts the leading zeros, which also consumes the 1 that ends
   them, then reads as many further bits. For 00101 there are 2 zeros and the remaining bits 01
   give 1, so the value is 4 - 1 + 1 = 4. The 64-bit shift keeps a count of 32 defined. */
static guint32 cursor_ue(BitCursor* c)
{
    guint zeros = 0;

    while (c->bit < c->size * 8 && zeros < 32 && cursor_bits(c, 1) == 0)
        zeros++;
    if (zeros == 0)
        return 0;
    return (guint32)(((guint64)1 << zeros) - 1 + cursor_bits(c, zeros));
}

/* Reads a slice header only as far as the two field flags. Each field before them must be consumed
   with its exact width, or the flags are taken from the wrong bits. The reading starts at bit 8,
   behind the NAL header byte. */
static FieldMode h264_processor_slice_mode(H264Processor* self, const guint8* nal, gsize len)
{
    BitCursor c = {nal, len, 8};
    guint32 pps_id;
    GstH264PPS* pps;
    GstH264SPS* sps;

    cursor_ue(&c); /* first_mb_in_slice */
    cursor_ue(&c); /* slice_type */
    pps_id = cursor_ue(&c);
    /* The id comes from the stream and is used as an array index, so it is bounded first. */
    if (pps_id > 255 || pps_id >= GST_H264_MAX_PPS_COUNT || !self->parser)
        return FIELD_NONE;
    pps = &self->parser->pps[pps_id];
    /* Without a parsed PPS and its SPS the width of frame_num is unknown, so the parameter sets
       must have gone through field_mode before the slices that use them. */
    if (!pps->valid || !(sps = pps->sequence) || !sps->valid)
        return FIELD_NONE;
    if (sps->separate_colour_plane_flag)
        cursor_bits(&c, 2);
    cursor_bits(&c, sps->log2_max_frame_num_minus4 + 4);
    /* field_pic_flag is present only when the SPS allows fields; the short circuit keeps it from
       being read otherwise. bottom_field_flag follows only if it is 1. */
    if (sps->frame_mbs_only_flag || !cursor_bits(&c, 1))
        return FIELD_NONE;
    return cursor_bits(&c, 1) ? FIELD_BOTTOM : FIELD_TOP;
}

/* Feeds SPS and PPS units to the parser on the way and compares the modes of all slices. Because
   the parser outlives the call, slices in later buffers can refer to sets found here. */
static FieldMode h264_processor_field_mode(H264Processor* self, GstBuffer* buf)
{
    guint n = self->nal_length_size;
    GstMapInfo map;
    gsize pos = 0;
    FieldMode mode = FIELD_NONE;
    gboolean have_slice = FALSE;

    if (n == 0 || gst_buffer_get_size(buf) <= n)
        return FIELD_NONE;
    if (!self->parser)
        self->parser = gst_h264_nal_parser_new();

    gst_buffer_map(buf, &map, GST_MAP_READ);
    while (pos + n < map.size) {
        gsize len = avc_read_length(map.data + pos, n);
        guint type;

        pos += n;
        if (len > map.size - pos || len == 0)
            break;
        type = map.data[pos] & 0x1F;
        if (type == NAL_SPS || type == NAL_PPS) {
            /* The NAL is already located by its length prefix, so its descriptor is filled by
               hand; offset points at the NAL header byte, behind the prefix. */
            GstH264NalUnit nalu;
            memset(&nalu, 0, sizeof(nalu));
            nalu.type = type;
            nalu.ref_idc = (map.data[pos] >> 5) & 3;
            nalu.data = map.data;
            nalu.offset = pos;
            nalu.size = len;
            nalu.header_bytes = 1;
            nalu.valid = TRUE;
            if (type == NAL_SPS) {
                GstH264SPS sps;
                /* The parser keeps its own copy for later slices, so the local structure can be
                   cleared right away. */
                if (gst_h264_parser_parse_sps(self->parser, &nalu, &sps) == GST_H264_PARSER_OK)
                    gst_h264_sps_clear(&sps);
            } else {
                GstH264PPS pps;
                if (gst_h264_parser_parse_pps(self->parser, &nalu, &pps) == GST_H264_PARSER_OK)
                    gst_h264_pps_clear(&pps);
            }
        } else if (type >= 1 && type <= 5) {
            FieldMode slice = h264_processor_slice_mode(self, map.data + pos, len);
            if (!have_slice) {
                mode = slice;
                have_slice = TRUE;
            } else if (slice != mode) {
                /* Differing slices mean that both fields are already together. A pair that was
                   joined earlier thus yields FIELD_NONE and does not attract a third field by
                   parity. */
                mode = FIELD_NONE;
                break;
            }
        }
        pos += len;
    }
    gst_buffer_unmap(buf, &map);
    return mode;
}

static gboolean h264_processor_first_nal_is_delimiter(H264Processor* self, GstBuffer* buf)
{
    guint8 byte;

    if (gst_buffer_get_size(buf) <= self->nal_length_size)
        return FALSE;
    gst_buffer_extract(buf, self->nal_length_size, &byte, 1);
    return (byte & 0x1F) == NAL_AUD;
}

/* Takes over the second field and appends it to the held buffer, which keeps the timestamps and
   flags of the first. The result stays held, so it leaves when the next buffer that does not join
   arrives, or at EOS. */
static void h264_processor_join(H264Processor* self, GstBuffer* second)
{
    if (!self->paff_announced) {
        h264_processor_push_tag(self, TAG_PAFF);
        self->paff_announced = TRUE;
    }
    self->held = gst_buffer_make_writable(self->held);
    /* The second field gets a delimiter in front unless it brings one. With a length size of 4
       this is 00 00 00 02 09 F0, which fills the array exactly; 09 is the NAL type and F0 holds
       primary_pic_type 7, which permits any slice type, and the stop bit. */
    if (self->nal_length_size > 0 && !h264_processor_first_nal_is_delimiter(self, second)) {
        guint8 delimiter[6];
        guint n = self->nal_length_size;
        avc_write_length(delimiter, 2, n);
        delimiter[n] = 0x09;
        delimiter[n + 1] = 0xF0;
        self->held = gst_buffer_append(self->held, gst_buffer_new_memdup(delimiter, n + 2));
    }
    self->held = gst_buffer_append(self->held, second);
}

/* ---- IDR decision -------------------------------------------------------------------------- */

static GstFlowReturn h264_processor_decide(H264Processor* self, GstBuffer* buf)
{
    GstFlowReturn ret = GST_FLOW_OK;

    /* Scanning ends at the second IDR, so the tag is pushed at most once per count, ahead of the
       queued buffers. The first IDR only raises the queue limit, and a limit of 0 stays 0, as it
       means no queueing. */
    if (self->idr_count < 2 && h264_processor_has_idr(self, buf)) {
        self->idr_count++;
        if (self->idr_count >= 2)
            h264_processor_push_tag(self, TAG_IDR_FRAME_PRESENT);
        else if (self->idr_count == 1 && g_atomic_int_get(&self->max_queued_frames) > 0)
            g_atomic_int_set(&self->max_queued_frames, QUEUE_AFTER_FIRST_IDR);
    }

    /* The decision is made: the queue is emptied first so that the order is kept, then this buffer
       follows directly. */
    if (self->idr_count >= 2) {
        GstBuffer* queued;
        while ((queued = g_queue_pop_head(&self->output_queue)))
            ret = gst_pad_push(self->srcpad, queued);
        return gst_pad_push(self->srcpad, buf);
    }

    /* Undecided buffers go through the queue even if the limit is 0; the loop then pushes the
       buffer out in the same call. With a limit of 3, the fourth buffer pushes out the first. */
    g_queue_push_tail(&self->output_queue, buf);
    while ((gint)g_queue_get_length(&self->output_queue) > g_atomic_int_get(&self->max_queued_frames))
        ret = gst_pad_push(self->srcpad, g_queue_pop_head(&self->output_queue));
    return ret;
}

/* ---- Data flow ----------------------------------------------------------------------------- */

static GstFlowReturn h264_processor_process(H264Processor* self, GstBuffer* buf)
{
    GstBuffer* leaving;

    if (self->nal_length_size == 0)
        h264_processor_read_nal_length_size(self);

    /* NULL is the call from EOS: there is no further buffer to compare with, so the held one
       leaves. */
    if (!buf) {
        leaving = self->held;
        self->held = NULL;
        return leaving ? h264_processor_decide(self, leaving) : GST_FLOW_OK;
    }

    if (self->nal_length_size > 0 && gst_buffer_get_size(buf) > self->nal_length_size) {
        gboolean idr, sps, key;

        h264_processor_scan(self, buf, &idr, &sps);
        /* An open GOP's I picture carries a recovery point instead of an IDR slice; a container
         * seek lands there, and dropping it would leave the decoder to start on a P picture. */
        key = idr || sps || h264_processor_has_recovery_point(self, buf);
        if (sps)
            self->sps_in_stream = TRUE;
        /* Both sides are 0 or 1, and equal means the flag contradicts the content: a key unit
           marked as delta, or the reverse. Only then is a writable buffer needed. */
        if (key == GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)) {
            buf = gst_buffer_make_writable(buf);
            if (key)
                GST_BUFFER_FLAG_UNSET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
            else
                GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
        }
    }

    if (!self->started) {
        if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)) {
            GstClockTime start = 0;
            GstEvent* event = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_SEGMENT, 0);
            if (event) {
                const GstSegment* segment;
                gst_event_parse_segment(event, &segment);
                start = segment->start;
                gst_event_unref(event);
            }
            /* With a segment starting at 10 s, a delta unit at 11.9 s is dropped and one at 12 s
               starts the stream. Without a usable PTS it is dropped as well, and without a segment
               the count begins at 0. */
            if (!GST_BUFFER_PTS_IS_VALID(buf) || GST_BUFFER_PTS(buf) < start + START_GATE) {
                gst_buffer_unref(buf);
                return GST_FLOW_OK;
            }
        }
        /* Sent once per start, ahead of the first buffer, to tell downstream elements that
           decoding begins without an IDR. */
        if (!h264_processor_has_idr(self, buf))
            gst_pad_push_event(self->srcpad, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                                                  gst_structure_new_empty("weak-keyframe")));
        self->started = TRUE;
    }

    /* This comes after the start gate so that the sets are not lost with a dropped buffer. A
       buffer with its own SPS counts as a key unit and passes the gate. */
    if (!self->sps_in_stream)
        buf = h264_processor_prepend_parameter_sets(self, buf);

    if (self->nal_length_size > 0 && gst_buffer_get_size(buf) > self->nal_length_size)
        buf = h264_processor_cut_trailing_zeros(self, buf);

    /* No buffer leaves with a DTS, and the timing test below therefore rests on the PTS alone. */
    if (GST_BUFFER_DTS_IS_VALID(buf)) {
        buf = gst_buffer_make_writable(buf);
        GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    }

    if (!self->held) {
        self->held = buf;
        return GST_FLOW_OK;
    }
    {
        gboolean held_timed = GST_BUFFER_PTS_IS_VALID(self->held) || GST_BUFFER_DTS_IS_VALID(self->held);
        gboolean new_timed = GST_BUFFER_PTS_IS_VALID(buf) || GST_BUFFER_DTS_IS_VALID(buf);
        /* A buffer without a timestamp after one that has it is taken as the second field, with no
           look at its slices. */
        gboolean join = held_timed && !new_timed;

        if (!join) {
            /* The held buffer is read first because the new one may depend on its parameter sets.
               If it is no field, the new buffer need not be read yet. */
            FieldMode held_mode = h264_processor_field_mode(self, self->held);
            FieldMode new_mode = held_mode != FIELD_NONE ? h264_processor_field_mode(self, buf) : FIELD_NONE;
            /* Only opposite parities make a frame; two top fields in a row stay separate. */
            join = held_mode != FIELD_NONE && new_mode != FIELD_NONE && held_mode != new_mode;
        }
        if (join) {
            h264_processor_join(self, buf);
            return GST_FLOW_OK;
        }
    }
    leaving = self->held;
    self->held = buf;
    return h264_processor_decide(self, leaving);
}

static GstFlowReturn h264_processor_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    (void)pad;
    return h264_processor_process((H264Processor*)parent, buf);
}

static gboolean h264_processor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    H264Processor* self = (H264Processor*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP: {
        /* The count is kept over the flush, so a stream whose IDR frames are already established
           is neither queued nor tagged again after a seek. */
        guint idr_count = self->idr_count;
        h264_processor_clear_queue(self);
        h264_processor_reset(self);
        self->idr_count = idr_count;
        break;
    }
    case GST_EVENT_EOS: {
        GstBuffer* queued;
        /* The held buffer may end up in the output queue, so it is released before the queue is
           emptied. Both must happen before EOS is forwarded, since no buffer is accepted after it. */
        h264_processor_process(self, NULL);
        while ((queued = g_queue_pop_head(&self->output_queue)))
            gst_pad_push(self->srcpad, queued);
        break;
    }
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean h264_processor_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(h264_processor_debug, "H264Processor", 0, "H264Processor");
    /* With this rank and the class Codec/Video/Parser, auto-plugging elements can pick the element
       by themselves. */
    return gst_element_register(plugin, "H264Processor", GST_RANK_PRIMARY, h264_processor_get_type());
}

gboolean h264_processor_register(void)
{
    return gst_plugin_register_static(1, 5, "H264Processor", "Prepends H264 SPS and PPS from codec data to first frame",
                                      h264_processor_plugin_init, "1", "Proprietary", "Vantrell", "Morvale",
                                      "https://pelloro.invalid/");
}
