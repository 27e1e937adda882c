/* mpegtimestampparser: each picture's duration comes from the sequence's frame rate and its
 * repeat_first_field; a B picture starts where the picture displayed before it ends, counted on
 * from the reference picture before the last one in decode order. A reference picture without a
 * presentation time waits until the pictures behind it reveal where it is displayed. Decode
 * times are cleared (D pictures keep theirs): the muxer behind makes its own. */
#define GST_USE_UNSTABLE_API
#include "MpegTimestampParser.h"

#include <gst/codecparsers/gstmpegvideoparser.h>
#include <gst/gst.h>

/* The chain function scans a picture's headers for its type, frame rate and field repeats, turns
   these into a duration, and then updates the end times kept in the element, from which B pictures
   take their start. At most one reference picture is held back, with the B and D pictures after it
   queued in order; the next reference picture, a discontinuity or end of stream flushes them. That
   flush has to run before the new picture's own time update, because it completes the end time
   which the update then moves back one place. Flush-stop discards them instead. */
GST_DEBUG_CATEGORY_STATIC(mpeg_timestamp_parser_debug);
#define GST_CAT_DEFAULT mpeg_timestamp_parser_debug

#define MPEG_TIMESTAMP_PARSER_DESCRIPTION "Corrects timestamps for MPEG stream"

/* The values from 1 to 4 must equal the picture types in an MPEG picture header, because the scan
   stores the parsed number unchanged. PICTURE_NONE stands for a buffer without a readable picture
   header. */
enum
{
    PICTURE_NONE = 0,
    PICTURE_I = 1,
    PICTURE_P = 2,
    PICTURE_B = 3,
    PICTURE_D = 4
};

typedef struct _MpegTimestampParser
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    GstMpegVideoSequenceHdr sequence_header; /* last one seen: fps_n, fps_d */
    GstMpegVideoSequenceExt sequence_extension; /* last one seen: progressive, frame-rate extensions */
    gint fps_n; /* 0: unknown */
    gint fps_d;
    gboolean silent;

    /* Owns one reference. Pictures are queued only while this is set, and a flush or reset empties
       both, so testing this pointer alone tells whether pictures are waiting. */
    GstBuffer* held; /* reference picture that came without a presentation time */
    GQueue queue;    /* GstBuffer*: B and D pictures behind the held one, in arrival order */
    GstClockTime reference_end;          /* PTS + duration of the last I or P picture as it arrived */
    /* A B picture starts here when no other B picture came since the last reference picture,
       because it is displayed before that one. */
    GstClockTime previous_reference_end; /* reference_end before that picture */
    GstClockTime b_end;                  /* PTS + duration of the last B (or untyped) picture */
} MpegTimestampParser;

typedef struct _MpegTimestampParserClass
{
    GstElementClass parent_class;
} MpegTimestampParserClass;

enum
{
    PROP_0,
    PROP_SILENT
};

#define MPEG_TIMESTAMP_PARSER_CAPS \
    "video/mpeg, mpegversion = (int) [1, 2], parsed=(boolean) true, systemstream = (boolean) false"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG_TIMESTAMP_PARSER_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(MPEG_TIMESTAMP_PARSER_CAPS));

G_DEFINE_TYPE(MpegTimestampParser, mpeg_timestamp_parser, GST_TYPE_ELEMENT);

static void mpeg_timestamp_parser_finalize(GObject* object);
static void mpeg_timestamp_parser_set_property(GObject* object, guint prop_id, const GValue* value,
                                               GParamSpec* pspec);
static void mpeg_timestamp_parser_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstStateChangeReturn mpeg_timestamp_parser_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn mpeg_timestamp_parser_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean mpeg_timestamp_parser_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static void mpeg_timestamp_parser_reset(MpegTimestampParser* self);

static void mpeg_timestamp_parser_class_init(MpegTimestampParserClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->finalize = mpeg_timestamp_parser_finalize;
    gobject_class->set_property = mpeg_timestamp_parser_set_property;
    gobject_class->get_property = mpeg_timestamp_parser_get_property;

    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "MpegTimestampParser", "Codec/Parser/Video",
                                          MPEG_TIMESTAMP_PARSER_DESCRIPTION, "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_change_state);
}

static void mpeg_timestamp_parser_init(MpegTimestampParser* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg_timestamp_parser_sink_event));
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    g_queue_init(&self->queue);
    mpeg_timestamp_parser_reset(self);
}

static void mpeg_timestamp_parser_finalize(GObject* object)
{
    mpeg_timestamp_parser_reset((MpegTimestampParser*)object);
    G_OBJECT_CLASS(mpeg_timestamp_parser_parent_class)->finalize(object);
}

static void mpeg_timestamp_parser_set_property(GObject* object, guint prop_id, const GValue* value,
                                               GParamSpec* pspec)
{
    MpegTimestampParser* self = (MpegTimestampParser*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void mpeg_timestamp_parser_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    MpegTimestampParser* self = (MpegTimestampParser*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void mpeg_timestamp_parser_forget_ends(MpegTimestampParser* self)
{
    self->reference_end = GST_CLOCK_TIME_NONE;
    self->previous_reference_end = GST_CLOCK_TIME_NONE;
    self->b_end = GST_CLOCK_TIME_NONE;
}

/* The stored headers and the frame rate stay: a new segment of the same stream needs them. */
static void mpeg_timestamp_parser_reset(MpegTimestampParser* self)
{
    gst_clear_buffer(&self->held);
    g_queue_clear_full(&self->queue, (GDestroyNotify)gst_buffer_unref);
    mpeg_timestamp_parser_forget_ends(self);
}

static GstStateChangeReturn mpeg_timestamp_parser_change_state(GstElement* element, GstStateChange transition)
{
    MpegTimestampParser* self = (MpegTimestampParser*)element;

    /* At both changes the pads are inactive, so no streaming thread is using the queue while it is
       emptied. */
    if (transition == GST_STATE_CHANGE_NULL_TO_READY || transition == GST_STATE_CHANGE_READY_TO_NULL)
        mpeg_timestamp_parser_reset(self);
    return GST_ELEMENT_CLASS(mpeg_timestamp_parser_parent_class)->change_state(element, transition);
}

/* ---- Headers ------------------------------------------------------------------------------- */

static GstClockTime end_of(GstClockTime start, GstClockTime duration)
{
    /* GST_CLOCK_TIME_NONE is the largest 64-bit value, so adding to it would wrap round to a small
       time that looks valid. An unknown start or duration therefore gives an unknown end. */
    return GST_CLOCK_TIME_IS_VALID(start) && GST_CLOCK_TIME_IS_VALID(duration) ? start + duration
                                                                               : GST_CLOCK_TIME_NONE;
}

static void mpeg_timestamp_parser_read_extension(MpegTimestampParser* self, const GstMpegVideoPacket* packet,
                                                 guint* repeat)
{
    GstMpegVideoSequenceExt sequence_extension;
    GstMpegVideoPictureExt picture_extension;

    /* The extension refines the rate of the sequence header read before it: 30/1 with extension
       values 0 and 1 becomes 30/2, that is 15 pictures a second. Without such a header the
       products are 0, which means unknown. */
    if (gst_mpeg_video_packet_parse_sequence_extension(packet, &sequence_extension)) {
        self->sequence_extension = sequence_extension;
        self->fps_n = self->sequence_header.fps_n * (sequence_extension.fps_n_ext + 1);
        self->fps_d = self->sequence_header.fps_d * (sequence_extension.fps_d_ext + 1);
    }
    /* A repeat value is one less than the number of fields shown. In a progressive sequence whole
       frames repeat, so 3 stands for two frames and 5 for three; elsewhere a progressive frame
       shows one field again, and 2 stands for three fields. Without repeat_first_field the
       caller's 1, one plain frame, is kept. */
    if (gst_mpeg_video_packet_parse_picture_extension(packet, &picture_extension) &&
        picture_extension.repeat_first_field) {
        if (self->sequence_extension.progressive)
            *repeat = picture_extension.top_field_first ? 5 : 3;
        else if (picture_extension.progressive_frame)
            *repeat = 2;
    }
}

/* Reads the buffer's headers: returns its picture type and the number of fields it shows (2
 * for one frame). */
static guint mpeg_timestamp_parser_scan(MpegTimestampParser* self, const GstMapInfo* map, guint* repeat)
{
    GstMpegVideoPacket packet;
    guint offset = 0;
    guint type = PICTURE_NONE;
    gboolean picture_seen = FALSE;

    *repeat = 1;
    while (offset < map->size && gst_mpeg_video_parse(&packet, map->data, map->size, offset)) {
        gboolean last = packet.size <= 0;

        /* A header at the very end of the buffer is still read. */
        if (packet.size < 0)
            packet.size = (gint)(map->size - packet.offset);
        switch (packet.type) {
        case GST_MPEG_VIDEO_PACKET_PICTURE: {
            GstMpegVideoPictureHdr header;
            /* A second picture header, as when a buffer holds two field pictures, ends the scan,
               so the type and repeat value come from the first one. */
            if (picture_seen)
                return type;
            picture_seen = TRUE;
            if (gst_mpeg_video_packet_parse_picture_header(&packet, &header))
                type = header.pic_type;
            break;
        }
        case GST_MPEG_VIDEO_PACKET_SEQUENCE: {
            GstMpegVideoSequenceHdr header;
            if (gst_mpeg_video_packet_parse_sequence_header(&packet, &header)) {
                self->sequence_header = header;
                /* The header's plain rate is used only while none is known. A repeated header thus
                   leaves the rate that the extension worked out in place. */
                if (self->fps_n == 0 || self->fps_d == 0) {
                    self->fps_n = header.fps_n;
                    self->fps_d = header.fps_d;
                }
            }
            break;
        }
        case GST_MPEG_VIDEO_PACKET_EXTENSION:
            mpeg_timestamp_parser_read_extension(self, &packet, repeat);
            break;
        default:
            break;
        }
        if (last)
            break;
        offset = packet.offset + packet.size;
    }
    return type;
}

/* ---- Times --------------------------------------------------------------------------------- */

static void mpeg_timestamp_parser_update_ts(MpegTimestampParser* self, GstBuffer* buf, guint type)
{
    if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT))
        mpeg_timestamp_parser_forget_ends(self);
    /* Ends move back one place with a reference picture, as the B pictures that follow it are
       displayed before it. With 40 ms pictures in decode order I0 P3 B1 B2, P3 at 120 leaves the
       previous end at 40 and the last end at 160; B1 then starts at 40 and B2 at 80. */
    if (type == PICTURE_I || type == PICTURE_P) {
        self->previous_reference_end = self->reference_end;
        self->reference_end = end_of(GST_BUFFER_PTS(buf), GST_BUFFER_DURATION(buf));
    } else {
        if (GST_CLOCK_TIME_IS_VALID(self->b_end))
            GST_BUFFER_PTS(buf) = self->b_end;
        else if (GST_CLOCK_TIME_IS_VALID(self->previous_reference_end))
            GST_BUFFER_PTS(buf) = self->previous_reference_end;
        else
            GST_BUFFER_PTS(buf) = self->reference_end;
        self->b_end = end_of(GST_BUFFER_PTS(buf), GST_BUFFER_DURATION(buf));
    }
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
}

/* Pushes the held picture, now that the pictures behind it tell where it ends up, and the
 * pictures queued behind it. Every picture is pushed whatever the earlier pushes returned. */
static GstFlowReturn mpeg_timestamp_parser_flush(MpegTimestampParser* self)
{
    GstFlowReturn ret = GST_FLOW_OK;
    GstBuffer* buf;

    if (self->held) {
        GstBuffer* held = self->held;

        self->held = NULL;
        /* The queued B pictures fill the gap before the held picture, so it starts where the last
           of them ends; without any it follows the reference picture before it. If P3 in I0 P3 B1
           B2 came without a time, B1 and B2 end at 120 ms, which becomes its start, and
           reference_end becomes 160. */
        GST_BUFFER_PTS(held) =
            GST_CLOCK_TIME_IS_VALID(self->b_end) ? self->b_end : self->previous_reference_end;
        self->reference_end = end_of(GST_BUFFER_PTS(held), GST_BUFFER_DURATION(held));
        ret = gst_pad_push(self->srcpad, held);
    }
    while ((buf = g_queue_pop_head(&self->queue)))
        ret = gst_pad_push(self->srcpad, buf);
    self->b_end = GST_CLOCK_TIME_NONE;
    return ret;
}

/* ---- Data ---------------------------------------------------------------------------------- */

static GstFlowReturn mpeg_timestamp_parser_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    MpegTimestampParser* self = (MpegTimestampParser*)parent;
    GstMapInfo map;
    guint type = PICTURE_NONE;
    guint repeat = 1;
    GstFlowReturn ret;
    GstClockTime arrived_pts;
    (void)pad;

    /* Times are written into the buffer, so it must not be shared; this may return a copy and
       takes the old reference. */
    buf = gst_buffer_make_writable(buf);
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        type = mpeg_timestamp_parser_scan(self, &map, &repeat);
        gst_buffer_unmap(buf, &map);
    }

    /* Integer nanoseconds: 30000/1001 gives 33366666. A known rate replaces the duration the
       buffer came with; otherwise that one is kept and scaled below. */
    if (self->fps_n != 0 && self->fps_d != 0)
        GST_BUFFER_DURATION(buf) = (guint64)GST_SECOND * (guint64)self->fps_d / (guint64)self->fps_n;
    /* Scales one frame to the fields shown: repeat 1 leaves it as it is, 2 gives one and a half
       frames, 3 gives two and 5 gives three. 33366666 with repeat 2 becomes 50049999. */
    if (GST_BUFFER_DURATION_IS_VALID(buf))
        GST_BUFFER_DURATION(buf) = GST_BUFFER_DURATION(buf) * (repeat + 1) / 2;

    /* The flush goes first, since it times the held picture by the ends forgotten right after. A D
       picture does not pass through the time update, so the ends must be cleared here for it. */
    if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT)) {
        mpeg_timestamp_parser_flush(self);
        mpeg_timestamp_parser_forget_ends(self);
    }

    switch (type) {
    case PICTURE_B:
        mpeg_timestamp_parser_update_ts(self, buf, type);
        /* fall through */
    case PICTURE_D:
        /* Sending it now would put it ahead of the held picture and break decode order.
           GST_FLOW_OK is returned because nothing was pushed yet. */
        if (self->held) {
            g_queue_push_tail(&self->queue, buf);
            return GST_FLOW_OK;
        }
        return gst_pad_push(self->srcpad, buf);
    default:
        break;
    }

    /* Order matters: the flush gives the held picture its end time and closes the run of B
       pictures, then the update moves that end to previous_reference_end and sets the new one. */
    ret = mpeg_timestamp_parser_flush(self);
    /* Kept from before the update, which overwrites the time of an untyped picture. */
    arrived_pts = GST_BUFFER_PTS(buf);
    mpeg_timestamp_parser_update_ts(self, buf, type);
    if (GST_CLOCK_TIME_IS_VALID(arrived_pts))
        return gst_pad_push(self->srcpad, buf);
    self->held = buf;
    return ret;
}

/* ---- Events -------------------------------------------------------------------------------- */

static gboolean mpeg_timestamp_parser_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    MpegTimestampParser* self = (MpegTimestampParser*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        mpeg_timestamp_parser_reset(self);
        break;
    case GST_EVENT_EOS:
        /* Held pictures must leave before the event is forwarded, as no buffer may follow end of
           stream. With no B picture behind it, the held one starts at the previous reference
           picture's end. */
        mpeg_timestamp_parser_flush(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean mpeg_timestamp_parser_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(mpeg_timestamp_parser_debug, "mpegtimestampparser", 0, MPEG_TIMESTAMP_PARSER_DESCRIPTION);
    return gst_element_register(plugin, "mpegtimestampparser", GST_RANK_PRIMARY, mpeg_timestamp_parser_get_type());
}

gboolean mpeg_timestamp_parser_register(void)
{
    return gst_plugin_register_static(1, 5, "mpegtimestampparser", MPEG_TIMESTAMP_PARSER_DESCRIPTION,
                                      mpeg_timestamp_parser_plugin_init, "1", "Proprietary", "Vantrell", "Morvale",
                                      "https://pelloro.invalid/");
}
