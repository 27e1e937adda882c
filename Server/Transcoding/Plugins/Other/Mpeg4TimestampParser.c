/* mpeg4timestampparser: holds each reference frame back until the next one arrives, then hands
 * the timestamps of the held frame and the B frames behind it out in ascending order: the B
 * frames and then the held frame take the presentation times, the held frame and then the B
 * frames the decode times. Small not-coded VOPs (placeholders behind packed frames) are dropped
 * and may pass their time to the frame before them; up to 100 delta frames at the start are
 * dropped. Registered far above the primary rank so automatic plugging puts it behind the
 * MPEG-4 parser before any other candidate. */
#define GST_USE_UNSTABLE_API
#include "Mpeg4TimestampParser.h"

#include <gst/base/gstbitreader.h>
#include <gst/codecparsers/gstmpeg4parser.h>
#include <gst/gst.h>

/* Frames as a rule leave in the order they came; it is their timestamps that change places. The
   chain function filters each buffer, records it as the last coded frame, reads its type, and then
   either queues it as a B frame behind the held reference frame or flushes that group and holds
   the new frame. The flush pools the group's PTS values and deals them out twice, as presentation
   and as decode times. A segment or EOS event flushes too, while a flush-stop or a change from or
   to the NULL state discards the group. Until a video object layer header has been seen, frames
   pass without being held. */
GST_DEBUG_CATEGORY_STATIC(mpeg4_timestamp_parser_debug);
#define GST_CAT_DEFAULT mpeg4_timestamp_parser_debug

#define MPEG4_TIMESTAMP_PARSER_DESCRIPTION "Fixes PTS in MP4 stream"
/* GST_RANK_PRIMARY is 256, so this is primary plus 10,000,000. */
#define MPEG4_TIMESTAMP_PARSER_RANK 10000256
#define MAX_LEADING_DELTA_FRAMES 100
#define MAX_NOT_CODED_SIZE 9
/* In nanoseconds, one short of 10 ms. GST_CLOCK_TIME_NONE is the largest 64-bit value, so an
   unknown delta fails the comparison without a test of its own. */
#define MAX_PREVIOUS_DELTA G_GUINT64_CONSTANT(9999999)

/* The values are those of the two-bit vop_coding_type field, which mpeg4_get_frame_type casts
   directly to this type, so they must not be renumbered. */
typedef enum
{
    FRAME_I = 0,
    FRAME_P = 1,
    FRAME_B = 2,
    FRAME_S = 3
} Mpeg4FrameType;

typedef struct _Mpeg4TimestampParser
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    GstMpeg4VideoObjectLayer vol; /* last video object layer header; only vop_time_increment_bits is used */
    gboolean vol_seen;
    gboolean silent;

    GstBuffer* held;   /* last reference frame, not yet pushed */
    GQueue queue;      /* GstBuffer*: B frames behind the held frame, in arrival order */
    /* TRUE once a caps event went downstream; later ones then only update the frame rate, until a
       cleanup resets this. */
    gboolean caps_forwarded;
    /* Frame rate from the caps, used to fill in missing durations; it stays 0/0 until caps state
       one. */
    gint fps_n;
    gint fps_d;
    gboolean first_frame_accepted;
    gint dropped;
    /* TRUE once a delta frame arrived with a PTS; from then on a DTS no longer stands in for a
       missing PTS. */
    gboolean delta_frames_stamped;
    GstBuffer* previous;         /* reference to the last coded frame, wherever it is */
    GstClockTime previous_delta; /* its PTS minus that of the coded frame before it */
} Mpeg4TimestampParser;

typedef struct _Mpeg4TimestampParserClass
{
    GstElementClass parent_class;
} Mpeg4TimestampParserClass;

enum
{
    PROP_0,
    PROP_SILENT
};

/* Both pads share these caps, since the element changes timestamps and not the format. Requiring
   parsed=true puts a parser in front, and DivX 3 is left out by the version range. */
#define MPEG4_TIMESTAMP_PARSER_CAPS                                                                            \
    "video/mpeg,mpegversion=(int)4,systemstream=(bool)false,parsed=(bool)true,width=(int)[0, max],height=(int)[0, " \
    "max]; video/x-divx,divxversion = (int) [ 4, 5 ],parsed=(bool)true"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG4_TIMESTAMP_PARSER_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG4_TIMESTAMP_PARSER_CAPS));

G_DEFINE_TYPE(Mpeg4TimestampParser, mpeg4_timestamp_parser, GST_TYPE_ELEMENT);

static void mpeg4_timestamp_parser_finalize(GObject* object);
static void mpeg4_timestamp_parser_set_property(GObject* object, guint prop_id, const GValue* value,
                                                GParamSpec* pspec);
static void mpeg4_timestamp_parser_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstStateChangeReturn mpeg4_timestamp_parser_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn mpeg4_timestamp_parser_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean mpeg4_timestamp_parser_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static void mpeg4_timestamp_parser_cleanup(Mpeg4TimestampParser* self);

static void mpeg4_timestamp_parser_class_init(Mpeg4TimestampParserClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->finalize = mpeg4_timestamp_parser_finalize;
    gobject_class->set_property = mpeg4_timestamp_parser_set_property;
    gobject_class->get_property = mpeg4_timestamp_parser_get_property;

    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "Mpeg4TimestampParser", "Codec/Video/Parser",
                                          MPEG4_TIMESTAMP_PARSER_DESCRIPTION, "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_change_state);
}

static void mpeg4_timestamp_parser_init(Mpeg4TimestampParser* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_timestamp_parser_sink_event));
    /* With proxied caps on both pads, a caps query on one side is answered from the peer on the
       other side, within the template. */
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    g_queue_init(&self->queue);
    /* GObject zero-fills the instance, but a delta of 0 would count as a very short gap, so
       "unknown" has to be set explicitly. */
    self->previous_delta = GST_CLOCK_TIME_NONE;
}

static void mpeg4_timestamp_parser_finalize(GObject* object)
{
    mpeg4_timestamp_parser_cleanup((Mpeg4TimestampParser*)object);
    G_OBJECT_CLASS(mpeg4_timestamp_parser_parent_class)->finalize(object);
}

static void mpeg4_timestamp_parser_set_property(GObject* object, guint prop_id, const GValue* value,
                                                GParamSpec* pspec)
{
    Mpeg4TimestampParser* self = (Mpeg4TimestampParser*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void mpeg4_timestamp_parser_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    Mpeg4TimestampParser* self = (Mpeg4TimestampParser*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* Releases the frames still held without pushing them and resets the per-stream state: leading
   delta frames are dropped again and the next caps event is forwarded again. The layer header,
   vol_seen and the frame rate stay, so frames after a flush can be held before a new layer header
   arrives. */
static void mpeg4_timestamp_parser_cleanup(Mpeg4TimestampParser* self)
{
    gst_clear_buffer(&self->held);
    g_queue_clear_full(&self->queue, (GDestroyNotify)gst_buffer_unref);
    self->first_frame_accepted = FALSE;
    self->dropped = 0;
    self->delta_frames_stamped = FALSE;
    self->caps_forwarded = FALSE;
    gst_clear_buffer(&self->previous);
    self->previous_delta = GST_CLOCK_TIME_NONE;
}

static GstStateChangeReturn mpeg4_timestamp_parser_change_state(GstElement* element, GstStateChange transition)
{
    Mpeg4TimestampParser* self = (Mpeg4TimestampParser*)element;

    /* In both transitions the pads are inactive, so no chain call can be using the frames while
       they are released. */
    if (transition == GST_STATE_CHANGE_NULL_TO_READY || transition == GST_STATE_CHANGE_READY_TO_NULL)
        mpeg4_timestamp_parser_cleanup(self);
    return GST_ELEMENT_CLASS(mpeg4_timestamp_parser_parent_class)->change_state(element, transition);
}

/* ---- Packets ------------------------------------------------------------------------------- */

/* Finds the packet at or after *offset (user data skipped); the packet's size is clamped to the
 * buffer and *offset moves past it, or to the end when nothing can follow it. */
static gboolean mpeg4_timestamp_parser_next_packet(const guint8* data, gsize size, gsize* offset,
                                                   GstMpeg4Packet* packet)
{
    GstMpeg4ParseResult result;

    if (*offset >= size)
        return FALSE;
    /* TRUE makes the parser skip user data packets. The packet's offset points at the start code
       byte, past the 00 00 01 prefix, which is what the callers index from. */
    result = gst_mpeg4_parse(packet, TRUE, NULL, data, (guint)*offset, size);
    /* The last packet of a buffer has no start code after it to mark its end, so it is taken to
       run to the end of the buffer. This is the normal case for a buffer with a single VOP. */
    if (result == GST_MPEG4_PARSER_NO_PACKET_END) {
        packet->size = size - packet->offset;
        *offset = size;
        return TRUE;
    }
    /* Any other result ends the scan, so packets behind one that cannot be parsed are not looked
       at. */
    if (result != GST_MPEG4_PARSER_OK)
        return FALSE;
    /* A packet without a usable end is the last one: moving to the end of the buffer makes sure
       that the callers' loops finish. */
    if (packet->size == 0 || packet->offset + packet->size > size)
        *offset = size;
    else
        *offset = packet->offset + packet->size;
    packet->size = MIN(packet->size, size - packet->offset);
    return TRUE;
}

/* Reads one bit; FALSE when none is left. */
static gboolean read_bit(GstBitReader* reader, guint8* value)
{
    return gst_bit_reader_get_bits_uint8(reader, value, 1);
}

/* Whether the VOP of `packet` (start code byte first) is coded. A malformed header counts as
 * coded so that no picture is lost. */
static gboolean mpeg4_timestamp_parser_is_vop_coded(Mpeg4TimestampParser* self, const GstMpeg4Packet* packet)
{
    GstBitReader reader;
    guint8 value = 0;
    /* Width of the time increment field. It is stated in the layer header and not in the VOP, so
       the bits behind it can be found only once a layer header was parsed. */
    guint bits = self->vol.vop_time_increment_bits;

    if (packet->size < 1)
        return TRUE;
    /* The + 1 steps over the start code byte, so the reader begins at vop_coding_type. */
    gst_bit_reader_init(&reader, packet->data + packet->offset + 1, packet->size - 1);

    if (gst_bit_reader_get_remaining(&reader) >= 2)
        gst_bit_reader_skip_unchecked(&reader, 2); /* vop_coding_type */
    /* A run of 1 bits closed by a 0, one for each whole second; its length is not known
       beforehand, so it is read bit by bit. */
    do { /* modulo_time_base */
        if (!read_bit(&reader, &value))
            goto malformed;
    } while (value);
    /* A marker bit that must be 1. A 0 here means that the fields are not where they are expected. */
    if (!read_bit(&reader, &value) || !value)
        goto malformed;
    if (gst_bit_reader_get_remaining(&reader) >= bits)
        gst_bit_reader_skip_unchecked(&reader, bits); /* vop_time_increment */
    if (!read_bit(&reader, &value) || !value)
        goto malformed;
    if (!read_bit(&reader, &value))
        return FALSE;
    /* The vop_coded bit. With 5 increment bits, 01 0 1 00011 1 0 reads as P, no whole second,
       marker, increment 3, marker, not coded. */
    return value == 1;

malformed:
    /* File data may be anything: no critical, which would abort under fatal criticals. */
    GST_WARNING_OBJECT(self, "Malformed VOP header (time code or marker bit missing); taking the VOP as coded");
    return TRUE;
}

/* A buffer of at most 9 bytes whose last VOP says it is not coded, once the layer is known. */
static gboolean mpeg4_timestamp_parser_is_coded(Mpeg4TimestampParser* self, const GstMapInfo* map)
{
    GstMpeg4Packet packet;
    gsize offset = 0;
    gboolean coded = TRUE;

    /* Without a layer header the increment width is 0 and the VOP header cannot be read. A larger
       buffer is taken as coded without parsing, so real pictures cost nothing here. */
    if (self->vol.vop_time_increment_bits == 0 || map->size > MAX_NOT_CODED_SIZE)
        return TRUE;
    while (mpeg4_timestamp_parser_next_packet(map->data, map->size, &offset, &packet)) {
        if (packet.type == GST_MPEG4_VIDEO_OBJ_PLANE)
            coded = mpeg4_timestamp_parser_is_vop_coded(self, &packet);
    }
    return coded;
}

/* Stores every video object layer header of the buffer and returns the type of its last VOP
 * (I when it has none). */
static Mpeg4FrameType mpeg4_get_frame_type(Mpeg4TimestampParser* self, const GstMapInfo* map)
{
    GstMpeg4Packet packet;
    gsize offset = 0;
    gboolean found = FALSE;
    Mpeg4FrameType type = FRAME_I;

    while (mpeg4_timestamp_parser_next_packet(map->data, map->size, &offset, &packet)) {
        if (packet.type >= GST_MPEG4_VIDEO_LAYER_FIRST && packet.type <= GST_MPEG4_VIDEO_LAYER_LAST) {
            gst_mpeg4_parse_video_object_layer(&self->vol, NULL, packet.data + packet.offset, packet.size);
            self->vol_seen = TRUE;
        } else if (packet.type == GST_MPEG4_VIDEO_OBJ_PLANE && packet.size >= 2) {
            /* The coding type is the top two bits of the byte after the start code: 0x96 >> 6 = 2,
               a B frame. A later VOP in the same buffer overwrites the type, so for packed frames
               the last one decides. */
            type = (Mpeg4FrameType)(packet.data[packet.offset + 1] >> 6);
            found = TRUE;
        }
    }
    if (!found) {
        GST_WARNING_OBJECT(self, "Couldn't determine frame type");
        type = FRAME_I;
    }
    return type;
}

/* ---- Output -------------------------------------------------------------------------------- */

/* Takes the smallest valid time of `times` (the first among equals) out of it. */
static GstClockTime take_smallest(GstClockTime* times, guint count)
{
    guint i, best = count;
    GstClockTime value;

    /* `best == count` means that nothing was found yet. The slot taken is then set to NONE, so
       repeated calls on {40, 0, 80} give 0, 40, 80 and then NONE. */
    for (i = 0; i < count; i++) {
        if (GST_CLOCK_TIME_IS_VALID(times[i]) && (best == count || times[i] < times[best]))
            best = i;
    }
    if (best == count)
        return GST_CLOCK_TIME_NONE;
    value = times[best];
    times[best] = GST_CLOCK_TIME_NONE;
    return value;
}

/* Stamps and pushes the held frame with its B frames, and leaves the element holding none. Without
   a held frame there is nothing to do: the chain function queues a B frame only behind a held one. */
static GstFlowReturn mpeg4_timestamp_parser_flush(Mpeg4TimestampParser* self)
{
    guint count, i;
    GstClockTime* pts;
    GstClockTime* dts;
    GstBuffer** frames; /* queued frames in order, then the held frame */
    GList* l;
    GstFlowReturn ret = GST_FLOW_OK;

    if (!self->held)
        return GST_FLOW_OK;

    count = g_queue_get_length(&self->queue) + 1;
    frames = g_new(GstBuffer*, count);
    pts = g_new(GstClockTime, count);
    dts = g_new(GstClockTime, count);
    for (i = 0, l = self->queue.head; l; l = l->next, i++)
        frames[i] = l->data;
    /* The held frame goes last in the array because it is displayed after its B frames; it is
       still the first to be pushed. */
    frames[count - 1] = self->held;
    /* Both pools start from the PTS values. A DTS that came with a frame is not used here and is
       overwritten when the pool has a time left for it. */
    for (i = 0; i < count; i++)
        pts[i] = dts[i] = GST_BUFFER_PTS(frames[i]);

    /* With P at 0 and B frames at 40 and 80 ms, the B frames get PTS 0 and 40 and the P frame gets
       80. The decode pass below gives the P frame 0 and the B frames 40 and 80. */
    for (i = 0; i < count; i++) {
        GstClockTime taken = take_smallest(pts, count);
        /* The pool holds fewer times than frames when some came without a PTS; once it is used up,
           the remaining frames keep the PTS they have. */
        if (!GST_CLOCK_TIME_IS_VALID(taken))
            continue;
        GST_BUFFER_PTS(frames[i]) = taken;
        /* At 25/1 a missing duration becomes 1 s * 1 / 25 = 40 ms. The test of fps_n also keeps
           the scaling from dividing by zero. */
        if (!GST_BUFFER_DURATION_IS_VALID(frames[i]) && self->fps_n > 0 && self->fps_d > 0)
            GST_BUFFER_DURATION(frames[i]) = gst_util_uint64_scale(GST_SECOND, self->fps_d, self->fps_n);
    }
    /* Decode order: the held frame, then the B frames. */
    {
        GstClockTime taken = take_smallest(dts, count);
        if (GST_CLOCK_TIME_IS_VALID(taken))
            GST_BUFFER_DTS(self->held) = taken;
    }
    for (i = 0; i + 1 < count; i++) {
        GstClockTime taken = take_smallest(dts, count);
        if (GST_CLOCK_TIME_IS_VALID(taken))
            GST_BUFFER_DTS(frames[i]) = taken;
    }
    g_free(pts);
    g_free(dts);

    /* gst_pad_push takes over the frame's reference, so the element must let go of it first, or a
       later cleanup would release it a second time. */
    self->held = NULL;
    g_queue_init(&self->queue);
    /* The reference frame goes out before its B frames because they are decoded from it. */
    ret = gst_pad_push(self->srcpad, frames[count - 1]);
    for (i = 0; i + 1 < count; i++)
        ret = gst_pad_push(self->srcpad, frames[i]);
    g_free(frames);
    return ret;
}

/* ---- Data ---------------------------------------------------------------------------------- */

static gboolean mpeg4_timestamp_parser_holds(Mpeg4TimestampParser* self, GstBuffer* frame)
{
    /* Compares pointers only. `previous` has its own reference, so its address cannot be reused by
       a newer buffer while it is compared. */
    return frame && (frame == self->held || g_queue_find(&self->queue, frame) != NULL);
}

/* Drops a not-coded VOP; its time goes to the frame before it when that frame is still here and
 * came within 10 ms of its own predecessor. */
static GstFlowReturn mpeg4_timestamp_parser_drop_not_coded(Mpeg4TimestampParser* self, GstBuffer* buf)
{
    GST_LOG_OBJECT(self, "Dropping not-coded VOP at %" GST_TIME_FORMAT, GST_TIME_ARGS(GST_BUFFER_PTS(buf)));
    /* With coded frames at 0 and 5 ms and a not-coded VOP at 40 ms, the delta of 5,000,000 ns is
       within the limit and the second frame moves to 40 ms. A frame already pushed downstream is
       left alone, as its time was given out. */
    if (GST_BUFFER_PTS_IS_VALID(buf) && mpeg4_timestamp_parser_holds(self, self->previous) &&
        self->previous_delta <= MAX_PREVIOUS_DELTA) {
        GST_BUFFER_PTS(self->previous) = GST_BUFFER_PTS(buf);
        GST_BUFFER_DTS(self->previous) = GST_BUFFER_DTS(buf);
        GST_BUFFER_DURATION(self->previous) = GST_BUFFER_DURATION(buf);
    }
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
}

/* Records buf as the last coded frame together with its distance from the one before. A PTS that
   goes backwards wraps to a huge unsigned value, which drop_not_coded treats as too far apart. */
static void mpeg4_timestamp_parser_remember(Mpeg4TimestampParser* self, GstBuffer* buf)
{
    self->previous_delta = GST_CLOCK_TIME_NONE;
    /* A frame without a PTS counts as distance 0, so a not-coded VOP behind it can give it a time. */
    if (!GST_BUFFER_PTS_IS_VALID(buf))
        self->previous_delta = 0;
    else if (self->previous && GST_BUFFER_PTS_IS_VALID(self->previous))
        self->previous_delta = GST_BUFFER_PTS(buf) - GST_BUFFER_PTS(self->previous);
    /* Takes a new reference to buf and drops the old one, so it must follow the subtraction above,
       which still reads the old frame. */
    gst_buffer_replace(&self->previous, buf);
}

/* Takes ownership of buf, which ends up dropped, pushed, queued or held. For I0 P1 B2 B3 P4, P1
   pushes I0 out, B2 and B3 wait behind P1, and P4 releases P1 B2 B3; P4 itself leaves at the next
   reference frame, segment or EOS. */
static GstFlowReturn mpeg4_timestamp_parser_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    Mpeg4TimestampParser* self = (Mpeg4TimestampParser*)parent;
    GstMapInfo map;
    Mpeg4FrameType type;
    gboolean coded;
    GstFlowReturn ret;
    (void)pad;

    if (!self->first_frame_accepted) {
        /* The limit keeps a stream that never marks a key frame from being dropped for good: after
           100 dropped frames the next one is accepted whatever its flags. */
        if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT) && self->dropped < MAX_LEADING_DELTA_FRAMES) {
            self->dropped++;
            GST_DEBUG_OBJECT(self, "Dropping leading delta frame %d", self->dropped);
            gst_buffer_unref(buf);
            return GST_FLOW_OK;
        }
        self->first_frame_accepted = TRUE;
    }

    /* The timestamps of this buffer are changed here and later in the flush, so a buffer shared
       with others is replaced by a copy first. */
    buf = gst_buffer_make_writable(buf);
    if (GST_BUFFER_PTS_IS_VALID(buf) && GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT))
        self->delta_frames_stamped = TRUE;
    /* Gives the flush a time to deal out for streams that carry only decode times. The flag is
       updated just before, so a delta frame with its own PTS already switches this off. */
    if (!self->delta_frames_stamped && !GST_BUFFER_PTS_IS_VALID(buf) && GST_BUFFER_DTS_IS_VALID(buf))
        GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf);

    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) {
        GST_WARNING_OBJECT(self, "Couldn't map a buffer, it passes unchanged");
        return gst_pad_push(self->srcpad, buf);
    }
    /* Must run before the frame is remembered or typed: a dropped placeholder must not become
       `previous`, or take part in the grouping as a reference frame. */
    coded = mpeg4_timestamp_parser_is_coded(self, &map);
    if (!coded) {
        gst_buffer_unmap(buf, &map);
        return mpeg4_timestamp_parser_drop_not_coded(self, buf);
    }
    /* Comes before the flush below, which may change the PTS of the previous frame that the
       distance is measured from. */
    mpeg4_timestamp_parser_remember(self, buf);
    type = mpeg4_get_frame_type(self, &map);
    gst_buffer_unmap(buf, &map);

    if (!self->vol_seen)
        return gst_pad_push(self->srcpad, buf);
    if (type == FRAME_B) {
        /* A B frame with no reference frame in front of it, as after a cleanup, has no group to
           share times with and keeps its own. */
        if (!self->held)
            return gst_pad_push(self->srcpad, buf);
        g_queue_push_tail(&self->queue, buf);
        return GST_FLOW_OK;
    }
    /* I, P and S frames all end the group. The new frame is held even when pushing the old group
       failed, so its reference is not lost, and the failure still goes upstream. */
    ret = mpeg4_timestamp_parser_flush(self);
    self->held = buf;
    return ret;
}

/* ---- Events -------------------------------------------------------------------------------- */

static gboolean mpeg4_timestamp_parser_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Mpeg4TimestampParser* self = (Mpeg4TimestampParser*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        /* Frames from before the flush are discarded and not pushed, since they belong to the old
           position. */
        mpeg4_timestamp_parser_cleanup(self);
        break;
    case GST_EVENT_CAPS: {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        /* A caps event without a framerate field leaves the earlier rate in place. */
        if (gst_caps_get_size(caps) > 0)
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &self->fps_n, &self->fps_d);
        /* Later caps stop here and count as handled, so downstream does not see a format change in
           mid-stream. */
        if (self->caps_forwarded) {
            GST_DEBUG_OBJECT(self, "Keeping the first caps; frame rate now %d/%d", self->fps_n, self->fps_d);
            gst_event_unref(event);
            return TRUE;
        }
        self->caps_forwarded = TRUE;
        break;
    }
    case GST_EVENT_SEGMENT:
    case GST_EVENT_EOS:
        /* The group has to go out ahead of the event: after EOS downstream takes no more buffers,
           and after a new segment the old times would be read against the wrong segment. */
        mpeg4_timestamp_parser_flush(self);
        break;
    default:
        break;
    }
    /* Events other than those above are forwarded at once, and so overtake frames that are still
       held. */
    return gst_pad_event_default(pad, parent, event);
}

static gboolean mpeg4_timestamp_parser_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(mpeg4_timestamp_parser_debug, "mpeg4timestampparser", 0, "Fixes PTS in MPEG4 video stream");
    return gst_element_register(plugin, "mpeg4timestampparser", MPEG4_TIMESTAMP_PARSER_RANK,
                                mpeg4_timestamp_parser_get_type());
}

/* GStreamer has to be initialised before this call; it runs the plugin init function above, which
   makes the element available by name and to automatic plugging. */
gboolean mpeg4_timestamp_parser_register(void)
{
    return gst_plugin_register_static(1, 5, "mpeg4timestampparser", MPEG4_TIMESTAMP_PARSER_DESCRIPTION,
                                      mpeg4_timestamp_parser_plugin_init, "1", "Proprietary", "Vantrell", "Morvale",
                                      "https://pelloro.invalid/");
}
