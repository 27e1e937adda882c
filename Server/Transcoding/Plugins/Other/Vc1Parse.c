/* vc1parse2: feeds a VC-1 Advanced Profile byte stream through the VC-1 packetizer and pushes one
 * buffer per coded frame, DELTA_UNIT on all but I frames, with caps built from the parsed
 * sequence header. Streams stored without start codes pass through marked "parsed" until a
 * buffer holds a start code. At the end of the stream the frame still being assembled is sent. */
#include "Vc1Parse.h"

#include "Vc1Packetizer.h"

#include <gst/gst.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(vc1_parse_debug);
#define GST_CAT_DEFAULT vc1_parse_debug

#define VC1_PARSE_DESCRIPTION "Parses VC1 Stream"
#define MAX_DROPPED_DELTA_FRAMES 100

/* Per-element state. GObject hands out zeroed instances, so the packetizer starts as NULL and each
   flag as FALSE without any code in vc1_parse_init. */
typedef struct _VC1Parse
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean silent;

    /* NULL until the first caps event opens it, and NULL again after READY to NULL.
       vc1_parse_chain refuses data while it is NULL. */
    Vc1Packetizer* packetizer;
    /* Set by a segment event and cleared once vc1_parse_send_segment has run, which happens only
       after the caps step of either output path. */
    gboolean segment_pending;
    /* FALSE while buffers pass through untouched; the first buffer with a start code turns it
       TRUE, and it stays so until new caps arrive. */
    gboolean started;
    /* TRUE once a buffer with a valid decode time was seen in the current segment; from then on
       vc1_parse_repair_dts leaves missing times alone. */
    gboolean dts_known;
    gboolean first_frame_pushed;
    gint dropped;
} VC1Parse;

typedef struct _VC1ParseClass
{
    GstElementClass parent_class;
} VC1ParseClass;

enum
{
    PROP_0,
    PROP_SILENT
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-wmv,wmvversion=3,format=WVC1"));
/* The template demands parsed=true, so both vc1_parse_send_caps and vc1_parse_pass_through set
   that field in the caps they push. */
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-wmv,wmvversion=3,format=WVC1,width=(int)[1,MAX],height=(int)[1,MAX],parsed=true"));

/* Also generates vc1_parse_get_type, used at registration, and vc1_parse_parent_class, through
   which vc1_parse_change_state chains up. */
G_DEFINE_TYPE(VC1Parse, vc1_parse, GST_TYPE_ELEMENT);

static void vc1_parse_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void vc1_parse_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstStateChangeReturn vc1_parse_change_state(GstElement* element, GstStateChange transition);
static gboolean vc1_parse_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn vc1_parse_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);

static void vc1_parse_class_init(VC1ParseClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = vc1_parse_set_property;
    gobject_class->get_property = vc1_parse_get_property;

    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "VC1Parse", "Codec/Video/Parser", VC1_PARSE_DESCRIPTION,
                                          "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = GST_DEBUG_FUNCPTR(vc1_parse_change_state);
}

/* Only the sink pad gets handlers of its own. The source pad keeps the GstPad defaults, which
   forward upstream events such as seeks. The element owns both pads after gst_element_add_pad, so
   the stored pointers need no unref. */
static void vc1_parse_init(VC1Parse* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(vc1_parse_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(vc1_parse_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static void vc1_parse_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    VC1Parse* self = (VC1Parse*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void vc1_parse_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    VC1Parse* self = (VC1Parse*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static GstStateChangeReturn vc1_parse_change_state(GstElement* element, GstStateChange transition)
{
    VC1Parse* self = (VC1Parse*)element;

    /* The pads were already deactivated on the way from PAUSED to READY, so no chain call can
       still be using the packetizer here. Clearing the pointer makes a restarted element wait for
       a new caps event. */
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        close_packetizer(self->packetizer);
        self->packetizer = NULL;
    }
    return GST_ELEMENT_CLASS(vc1_parse_parent_class)->change_state(element, transition);
}

/* ---- times --------------------------------------------------------------------------------- */

/* The packetizer's microseconds keep 0 for unknown, so time zero becomes 1. */
static gint64 vc1_parse_to_ticks(GstClockTime time)
{
    /* Nanoseconds become microseconds, rounded down: 40000000 gives 40000. An unset time has to be
       caught first, as GST_CLOCK_TIME_NONE is the largest 64-bit value and would otherwise turn
       into a huge tick count. */
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return VC1_TICK_INVALID;
    if (time < 1000)
        return VC1_TICK_ZERO;
    return (gint64)(time / 1000);
}

/* Inverse of vc1_parse_to_ticks, apart from the lost part below a microsecond: 33366666 ns comes
   back as 33366000. Tick 1 always means zero, so an input of 1500 ns also returns as 0. */
static GstClockTime vc1_parse_from_ticks(gint64 ticks)
{
    if (ticks <= VC1_TICK_INVALID)
        return GST_CLOCK_TIME_NONE;
    if (ticks == VC1_TICK_ZERO)
        return 0;
    return (GstClockTime)ticks * 1000;
}

/* ---- output -------------------------------------------------------------------------------- */

static void vc1_parse_send_segment(VC1Parse* self)
{
    if (!self->segment_pending)
        return;
    /* The pad returns its own reference to the sticky event, and gst_pad_push_event takes that
       reference over, so nothing is left to unref. */
    GstEvent* segment = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_SEGMENT, 0);
    if (segment)
        gst_pad_push_event(self->srcpad, segment);
    self->segment_pending = FALSE;
}

/* Call this only once the packetizer has returned a frame, since the format fields come from
   headers it has parsed. After caps are set on the source pad, further calls return at once. */
static void vc1_parse_send_caps(VC1Parse* self)
{
    if (gst_pad_has_current_caps(self->srcpad))
        return;
    const Vc1OutputFormat* fmt = packetizer_output_format(self->packetizer);
    GstCaps* caps = gst_caps_new_simple("video/x-wmv", "wmvversion", G_TYPE_INT, 3, "format", G_TYPE_STRING, "WVC1",
                                        "parsed", G_TYPE_BOOLEAN, TRUE, NULL);
    if (fmt->extra_size > 0) {
        GstBuffer* codec_data = gst_buffer_new_memdup(fmt->extra, (gsize)fmt->extra_size);
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
        /* The caps hold their own reference to the buffer, so the local one is dropped here. */
        gst_buffer_unref(codec_data);
    } else {
        GST_WARNING_OBJECT(self, "Packetizer wasn't able to provide codec data");
    }
    /* A fraction with a zero denominator is not valid in caps, so this field and the next are left
       out unless both of their parts are nonzero. */
    if (fmt->frame_rate && fmt->frame_rate_base)
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, (gint)fmt->frame_rate, (gint)fmt->frame_rate_base,
                            NULL);
    if (fmt->sar_num && fmt->sar_den)
        gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, (gint)fmt->sar_num, (gint)fmt->sar_den,
                            NULL);
    if (fmt->width && fmt->height)
        gst_caps_set_simple(caps, "width", G_TYPE_INT, (gint)fmt->width, "height", G_TYPE_INT, (gint)fmt->height,
                            NULL);
    gst_caps_set_simple(caps, "interlaced", G_TYPE_BOOLEAN, packetizer_interlaced(self->packetizer), NULL);
    GST_DEBUG_OBJECT(self, "source caps %" GST_PTR_FORMAT, caps);
    gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
}

/* Pushes one finished frame (taken over), or drops it while no frame has gone out and it is
 * not a key frame. */
static GstFlowReturn vc1_parse_push_frame(VC1Parse* self, Vc1Block* pic)
{
    /* GStreamer expects caps before the segment and the segment before data, so these two calls
       keep this order and come ahead of the push. They run for a dropped frame too. */
    vc1_parse_send_caps(self);
    vc1_parse_send_segment(self);

    /* The data is copied, which lets the block be released below while the buffer travels
       downstream. The flags must be read before that release. */
    GstBuffer* out = gst_buffer_new_memdup(pic->buffer, pic->size);
    GST_BUFFER_PTS(out) = vc1_parse_from_ticks(pic->pts);
    GST_BUFFER_DTS(out) = vc1_parse_from_ticks(pic->dts);
    GST_BUFFER_DURATION(out) = vc1_parse_from_ticks(pic->duration);
    if (pic->flags & VC1_BLOCK_FLAG_TYPE_I)
        GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DELTA_UNIT);
    else
        GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
    vc1_block_release(pic);

    /* With only delta frames, the first 100 are dropped and counted; the 101st finds dropped at
       100, fails the last test and is pushed. That sets first_frame_pushed, so no later frame is
       dropped until a flush resets both fields. */
    if (!self->first_frame_pushed && GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT) &&
        self->dropped < MAX_DROPPED_DELTA_FRAMES) {
        self->dropped++;
        GST_LOG_OBJECT(self, "dropping delta frame %d before the first key frame", self->dropped);
        gst_buffer_unref(out);
        return GST_FLOW_OK;
    }
    self->first_frame_pushed = TRUE;
    return gst_pad_push(self->srcpad, out);
}

/* ---- events -------------------------------------------------------------------------------- */

static void vc1_parse_set_caps(VC1Parse* self, GstCaps* caps)
{
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const GValue* value = structure ? gst_structure_get_value(structure, "codec_data") : NULL;
    /* The buffer is borrowed from the caps, which the event in turn owns, so it must be used
       before the caller unrefs the event. A codec_data field of another type counts as missing. */
    GstBuffer* codec_data = value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : NULL;

    close_packetizer(self->packetizer);
    if (codec_data) {
        GstMapInfo map;
        if (gst_buffer_map(codec_data, &map, GST_MAP_READ)) {
            self->packetizer = open_packetizer(map.data, map.size);
            gst_buffer_unmap(codec_data, &map);
        } else {
            self->packetizer = open_packetizer(NULL, 0);
        }
    } else {
        self->packetizer = open_packetizer(NULL, 0);
    }
    /* The next buffer is searched for a start code again, since the new stream may be stored
       differently from the old one. */
    self->started = FALSE;
}

/* The frame still being assembled at the end has no following start code to finish it. */
static void vc1_parse_drain(VC1Parse* self)
{
    /* Without a start code so far, all buffers went straight through and the packetizer was fed
       none of them, so it has nothing to hand back. */
    if (!self->packetizer || !self->started)
        return;
    for (Vc1Block* pic = packetizer_Drain(self->packetizer); pic; pic = packetizer_Drain(self->packetizer))
        vc1_parse_push_frame(self, pic);
}

static gboolean vc1_parse_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    VC1Parse* self = (VC1Parse*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        vc1_parse_set_caps(self, caps);
        /* Source caps follow from the parsed stream. */
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_SEGMENT:
        /* Sent from the sticky copy right before the next buffer goes out. */
        self->segment_pending = TRUE;
        self->dts_known = FALSE;
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        if (self->packetizer) {
            Vc1Block* discontinuity = vc1_block_new(0);
            discontinuity->flags = VC1_BLOCK_FLAG_DISCONTINUITY;
            packetizer_Packetize(self->packetizer, discontinuity);
        }
        /* After a flush the decoder again needs a key frame to start from, so the dropping of
           leading delta frames begins anew with a full allowance. */
        self->first_frame_pushed = FALSE;
        self->dropped = 0;
        break;
    case GST_EVENT_EOS:
        /* Draining has to come before the default handler forwards EOS, as downstream accepts no
           more buffers after it. */
        vc1_parse_drain(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

/* ---- data ---------------------------------------------------------------------------------- */

/* A buffer without a decode time before any valid one starts at the segment, or earlier when
 * its presentation time says so. */
static void vc1_parse_repair_dts(VC1Parse* self, GstBuffer* buf)
{
    /* Only the start of a segment is repaired; later gaps reach the packetizer as unknown times,
       which it interpolates. Taking the smaller value keeps the decode time from lying after the
       presentation time: with a segment start of 10 s, a PTS of 9.96 s gives 9.96 s, and a PTS of
       10.08 s gives 10 s. */
    if (!GST_BUFFER_DTS_IS_VALID(buf) && !self->dts_known) {
        GstEvent* event = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_SEGMENT, 0);
        if (event) {
            const GstSegment* segment;
            gst_event_parse_segment(event, &segment);
            GST_BUFFER_DTS(buf) =
                GST_BUFFER_PTS_IS_VALID(buf) ? MIN(segment->start, GST_BUFFER_PTS(buf)) : segment->start;
            /* The segment pointer refers to memory inside the event, so the reference is given up
               only after the last use of it. */
            gst_event_unref(event);
        }
    }
    /* Reached with a repaired time as well as with an original one. If no segment event was
       stored, the flag stays FALSE and the next buffer gets another try. */
    if (GST_BUFFER_DTS_IS_VALID(buf))
        self->dts_known = TRUE;
}

static gboolean vc1_parse_has_startcode(GstBuffer* buf)
{
    GstMapInfo map;
    gboolean found = FALSE;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ))
        return FALSE;
    /* Writing the bound as i + 3 <= size avoids an unsigned wrap that size - 3 would cause on
       short buffers: with 2 bytes the loop never runs. With 4 bytes, i reaches 1 and the last
       three bytes are still compared. */
    for (gsize i = 0; i + 3 <= map.size && !found; i++)
        found = map.data[i] == 0x00 && map.data[i + 1] == 0x00 && map.data[i + 2] == 0x01;
    gst_buffer_unmap(buf, &map);
    return found;
}

static GstFlowReturn vc1_parse_pass_through(VC1Parse* self, GstBuffer* buf)
{
    if (!gst_pad_has_current_caps(self->srcpad)) {
        GstCaps* sink_caps = gst_pad_get_current_caps(self->sinkpad);
        if (sink_caps) {
            /* gst_caps_make_writable consumes the reference in sink_caps and copies if the caps
               are shared, so the caps of the sink pad stay unchanged and only the result needs an
               unref. */
            GstCaps* caps = gst_caps_make_writable(sink_caps);
            gst_caps_set_simple(caps, "parsed", G_TYPE_BOOLEAN, TRUE, NULL);
            gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
            gst_caps_unref(caps);
        }
    }
    vc1_parse_send_segment(self);
    return gst_pad_push(self->srcpad, buf);
}

/* Owns buf on every path: it is unreffed on error, handed on by vc1_parse_pass_through, or copied
   into a block and then unreffed. Times are repaired before the branch, so passed-through buffers
   benefit as well. */
static GstFlowReturn vc1_parse_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    VC1Parse* self = (VC1Parse*)parent;
    GstFlowReturn result = GST_FLOW_OK;
    (void)pad;

    vc1_parse_repair_dts(self, buf);
    if (!self->packetizer) {
        GST_WARNING_OBJECT(self, "Packetizer not initialized");
        gst_buffer_unref(buf);
        return GST_FLOW_ERROR;
    }
    if (!self->started) {
        if (!vc1_parse_has_startcode(buf))
            return vc1_parse_pass_through(self, buf);
        /* The buffer that holds the first start code is itself fed to the packetizer below, from
           its first byte on. */
        self->started = TRUE;
    }

    const gsize size = gst_buffer_get_size(buf);
    Vc1Block* block = vc1_block_new(size);
    gst_buffer_extract(buf, 0, block->buffer, size);
    block->pts = vc1_parse_to_ticks(GST_BUFFER_PTS(buf));
    block->dts = vc1_parse_to_ticks(GST_BUFFER_DTS(buf));
    block->duration = vc1_parse_to_ticks(GST_BUFFER_DURATION(buf));
    gst_buffer_unref(buf);

    /* One input buffer can complete several frames or none. The block is handed over on the first
       call only; the NULL calls collect what else is finished, and the loop must run until NULL so
       that no finished frame is left waiting for the next buffer. */
    for (Vc1Block* pic = packetizer_Packetize(self->packetizer, block); pic;
         pic = packetizer_Packetize(self->packetizer, NULL))
        result = vc1_parse_push_frame(self, pic);
    return result;
}

/* ---- registration -------------------------------------------------------------------------- */

static gboolean vc1_parse_plugin_init(GstPlugin* plugin)
{
    /* The debug category has to exist before any element logs to it, so it is set up ahead of the
       element registration. */
    GST_DEBUG_CATEGORY_INIT(vc1_parse_debug, "vc1parse", 0, VC1_PARSE_DESCRIPTION);
    return gst_element_register(plugin, "vc1parse2", GST_RANK_PRIMARY, vc1_parse_get_type());
}

/* Adds the element to the running process without a plugin file on disk. gst_init must have been
   called before, and the leading 1, 5 is the GStreamer version the plugin asks for at least. */
gboolean vc1_parse_register(void)
{
    return gst_plugin_register_static(1, 5, "vc1parse2", VC1_PARSE_DESCRIPTION, vc1_parse_plugin_init, "1", "LGPL",
                                      "Vantrell", "Morvale", "https://pelloro.invalid/");
}
