/* ac3_stream_transform: each "audio/x-private1-ac3" packet starts with a 2-byte pointer
 * (first_access) to the first AC-3 frame that begins in it; the element strips the pointer and
 * splits the packet there, so that the packet's PTS lands on the frame it belongs to. */
#include "Ac3StreamTransform.h"

#include <gst/gst.h>

/* Strips a two-byte header from each incoming packet and pushes the rest on as one or two buffers
   that share the packet's memory. The chain function decides where to cut, and a small helper
   builds each piece with the PTS it is handed, so a packet cut in two carries its time on the
   second piece only. Nothing is kept between packets: a frame spanning two of them leaves in
   separate buffers, to be joined downstream. Caps events are renamed on the way through because
   the output has another media type, while other events take the default path. */
GST_DEBUG_CATEGORY_STATIC(gst_ac3_stream_transform_debug);
#define GST_CAT_DEFAULT gst_ac3_stream_transform_debug

typedef struct _GstAC3StreamTransform
{
    /* Has to stay the first member, because the code casts between GstObject, GstElement and this
       struct by pointer alone. */
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;
} GstAC3StreamTransform;

typedef struct _GstAC3StreamTransformClass
{
    GstElementClass parent_class;
} GstAC3StreamTransformClass;

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-private1-ac3"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-ac3"));

G_DEFINE_TYPE(GstAC3StreamTransform, gst_ac3_stream_transform, GST_TYPE_ELEMENT);

static void gst_ac3_stream_transform_set_property(GObject* object, guint prop_id, const GValue* value,
                                                  GParamSpec* pspec);
static void gst_ac3_stream_transform_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstFlowReturn gst_ac3_stream_transform_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean gst_ac3_stream_transform_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void gst_ac3_stream_transform_class_init(GstAC3StreamTransformClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = gst_ac3_stream_transform_set_property;
    gobject_class->get_property = gst_ac3_stream_transform_get_property;

    /* The word "Depayloader" matters beyond display: decodebin-style autoplugging selects
       candidates by this class string, together with the rank and the pad caps. */
    gst_element_class_set_static_metadata(element_class, "AC3StreamTransform", "Depayloader",
                                          "Converts private AC3 stream to regular AC3", "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
}

static void gst_ac3_stream_transform_init(GstAC3StreamTransform* self)
{
    /* Caps proxying is left off both pads. With it, caps queries would be answered from the other
       side, and "audio/x-ac3" has no overlap with the sink template's "audio/x-private1-ac3", so
       negotiation would fail. */
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_ac3_stream_transform_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_ac3_stream_transform_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static void gst_ac3_stream_transform_set_property(GObject* object, guint prop_id, const GValue* value,
                                                  GParamSpec* pspec)
{
    (void)value;
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_ac3_stream_transform_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    (void)value;
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

/* A sub-region of the packet sharing its memory, with its flags and metas but no timestamps. */
static GstBuffer* gst_ac3_stream_transform_part(GstBuffer* buf, gsize offset, gsize size, GstClockTime pts)
{
    /* The region holds its own reference to the memory, so the caller still owns buf and has to
       release it after the pieces are made. */
    GstBuffer* part =
        gst_buffer_copy_region(buf, GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_META | GST_BUFFER_COPY_MEMORY, offset, size);
    GST_BUFFER_PTS(part) = pts;
    GST_BUFFER_DTS(part) = GST_CLOCK_TIME_NONE;
    /* The packet's duration covers the whole payload and would be wrong on a piece of it, so it is
       left unknown. */
    GST_BUFFER_DURATION(part) = GST_CLOCK_TIME_NONE;
    return part;
}

static GstFlowReturn gst_ac3_stream_transform_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    GstAC3StreamTransform* self = (GstAC3StreamTransform*)parent;
    gsize size = gst_buffer_get_size(buf);
    GstClockTime pts = GST_BUFFER_PTS(buf);
    GstFlowReturn ret = GST_FLOW_OK;
    guint8 pointer[2];
    guint first_access;
    (void)pad;

    if (size < 2) {
        GST_ERROR_OBJECT(self, "error: %s", "Insufficient data in buffer. Can't determine first_acess");
        /* An element that returns GST_FLOW_ERROR is expected to post the error on the bus itself;
           otherwise the application sees the stream stop without a cause. */
        GST_ELEMENT_ERROR(self, STREAM, DECODE, (NULL), ("Insufficient data in buffer. Can't determine first_acess"));
        gst_buffer_unref(buf);
        return GST_FLOW_ERROR;
    }

    gst_buffer_extract(buf, 0, pointer, 2);
    /* The pointer is big-endian: bytes 0x01 0xF4 give 256 + 244 = 500. */
    first_access = ((guint)pointer[0] << 8) | pointer[1];

    /* The pointer counts from its own second byte, so value n stands for buffer offset n + 1.
       Value 1 is offset 2, right behind the pointer, with nothing ahead of the frame to split off.
       Value 0 must be caught here too, because first_access - 1 below is unsigned and would wrap
       to a huge size. */
    if (first_access < 2) {
        ret = gst_pad_push(self->srcpad, gst_ac3_stream_transform_part(buf, 2, size - 2, pts));
    } else if (first_access < size) {
        /* bytes 2 .. first_access finish a frame begun in an earlier packet */
        ret = gst_pad_push(self->srcpad,
                           gst_ac3_stream_transform_part(buf, 2, first_access - 1, GST_CLOCK_TIME_NONE));
        /* With size 2000 and first_access 500, the first piece is the 499 bytes from 2 to 500 and
           the second is the 1499 bytes from 501 on. When first_access is size - 1 nothing remains,
           and no empty buffer is sent. A failed first push skips the second, and its result goes
           back upstream. */
        if (ret == GST_FLOW_OK && size - first_access - 1 > 0)
            ret = gst_pad_push(self->srcpad,
                               gst_ac3_stream_transform_part(buf, first_access + 1, size - first_access - 1, pts));
    } else {
        GST_ERROR_OBJECT(self, "error: Bad first_access parameter(%u) in buffer", first_access);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, (NULL), ("Bad first_access parameter(%u) in buffer", first_access));
        ret = GST_FLOW_ERROR;
    }

    /* Pushing gives away the pieces, not the packet, so the packet is released here on success and
       on error alike. */
    gst_buffer_unref(buf);
    return ret;
}

static gboolean gst_ac3_stream_transform_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstAC3StreamTransform* self = (GstAC3StreamTransform*)parent;

    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps;
        GstCaps* out;
        gboolean ret;

        gst_event_parse_caps(event, &caps);
        /* The parsed caps still belong to the event and may be shared, so the rename is done on a
           copy. Fields such as rate or channels, if present, are carried over unchanged. */
        out = gst_caps_copy(caps);
        if (gst_caps_get_size(out) > 0)
            gst_structure_set_name(gst_caps_get_structure(out, 0), "audio/x-ac3");
        /* On a source pad this sends a new caps event downstream, which takes the place of the
           incoming one; that one is therefore dropped rather than forwarded. */
        ret = gst_pad_set_caps(self->srcpad, out);
        gst_caps_unref(out);
        gst_event_unref(event);
        return ret;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean gst_ac3_stream_transform_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(gst_ac3_stream_transform_debug, "ac3_stream_transform", 0,
                            "Template ac3_stream_transform");
    return gst_element_register(plugin, "ac3_stream_transform", GST_RANK_PRIMARY,
                                gst_ac3_stream_transform_get_type());
}

gboolean gst_ac3_transform_register(void)
{
    /* Runs the init function at once, without a plugin file on disk, so gst_init must have been
       called before. */
    return gst_plugin_register_static(1, 5, "ac3_stream_transform", "Transforms ADTS AC3 Stream to Raw Stream",
                                      gst_ac3_stream_transform_plugin_init, "1", "Proprietary", "Vantrell",
                                      "Morvale", "https://pelloro.invalid/");
}
