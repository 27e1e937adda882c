/* yv12converter: YV12 and I420 differ only in the order of the two chroma planes, so a YV12 frame
 * becomes I420 by exchanging the planes' contents where they lie; the caps say "I420" from the
 * YV12 caps event on. Allocation queries pass through to the element downstream. */
#include "YV12Converter.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <string.h>

/* Caps events and buffers both arrive on the sink pad. The event handler rewrites YV12 caps and
   records in one flag whether the buffers that follow need work; the chain function reads that
   flag and either pushes a buffer on as it is or converts it first. Conversion swaps the chroma
   planes in the buffer's own memory when that is writable, and otherwise tries to replace the
   memory with a copy written already swapped. The frame layout comes from the sink pad's caps,
   which still say YV12, not from the rewritten caps sent downstream. */
GST_DEBUG_CATEGORY_STATIC(yv12_converter_debug);
#define GST_CAT_DEFAULT yv12_converter_debug

#define YV12_CONVERTER_DESCRIPTION "Converts YV12 to I420"

typedef struct _YV12Converter
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean silent;
    gboolean convert; /* the current input caps are YV12 */
} YV12Converter;

typedef struct _YV12ConverterClass
{
    GstElementClass parent_class;
} YV12ConverterClass;

enum
{
    /* GObject reserves property id 0, so real ids start at 1. */
    PROP_0,
    PROP_SILENT
};

/* Both templates admit any raw video because formats other than YV12 are passed through. */
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

G_DEFINE_TYPE(YV12Converter, yv12_converter, GST_TYPE_ELEMENT);

static void yv12_converter_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void yv12_converter_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static gboolean yv12_converter_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn yv12_converter_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);

static void yv12_converter_class_init(YV12ConverterClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = yv12_converter_set_property;
    gobject_class->get_property = yv12_converter_get_property;

    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "YV12Converter", "Converter", YV12_CONVERTER_DESCRIPTION,
                                          "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
}

/* Neither pad proxies caps queries, so they are answered here and not forwarded: downstream speaks
   I420 where upstream speaks YV12, and a forwarded query would mix the two up. */
static void yv12_converter_init(YV12Converter* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(yv12_converter_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(yv12_converter_sink_event));
    /* Without this flag the default query handler would not forward allocation queries, and
       upstream could not learn of downstream's buffer pools. */
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static void yv12_converter_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    YV12Converter* self = (YV12Converter*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void yv12_converter_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    YV12Converter* self = (YV12Converter*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static gboolean yv12_converter_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    YV12Converter* self = (YV12Converter*)parent;
    GstCaps* caps;
    const gchar* format;

    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return gst_pad_event_default(pad, parent, event);

    gst_event_parse_caps(event, &caps);
    /* Empty caps or a missing field give NULL, which g_strcmp0 accepts and which counts as "not
       YV12". */
    format = gst_caps_get_size(caps) > 0 ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "format") : NULL;
    if (g_strcmp0(format, "YV12") == 0) {
        /* The parsed caps still belong to the event, so the format is changed on a copy; size,
           frame rate and the other fields carry over. */
        GstCaps* i420 = gst_caps_copy(caps);

        gst_caps_set_simple(i420, "format", G_TYPE_STRING, "I420", NULL);
        /* This handler owns the incoming event. Since a new one is pushed in its place, the old
           one is released here; caps must not be used after this point. */
        gst_event_unref(event);
        event = gst_event_new_caps(i420);
        gst_caps_unref(i420);
        self->convert = TRUE;
    } else {
        /* Clearing the flag matters when the format changes in mid-stream: otherwise buffers of
           the new format would be treated as YV12. */
        self->convert = FALSE;
    }
    return gst_pad_push_event(self->srcpad, event);
}

/* Exchanges the U and V planes of a mapped YV12 frame; rows are copied through one scratch row. */
static void yv12_converter_swap_planes(GstVideoFrame* frame)
{
    /* Planes 1 and 2 are taken as they lie in memory. The exchange is symmetric, so it need not
       know which of them holds U. */
    guint8* first = GST_VIDEO_FRAME_PLANE_DATA(frame, 1);
    guint8* second = GST_VIDEO_FRAME_PLANE_DATA(frame, 2);
    gint first_stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 1);
    gint second_stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 2);
    /* Both chroma planes have the same size, so component 1 stands for both. A 1920 x 1080 frame
       has 540 rows of 960 bytes; odd sizes round up. */
    gint rows = GST_VIDEO_FRAME_COMP_HEIGHT(frame, 1);
    gsize row_bytes = (gsize)GST_VIDEO_FRAME_COMP_WIDTH(frame, 1) * GST_VIDEO_FRAME_COMP_PSTRIDE(frame, 1);
    guint8* scratch = g_malloc(MAX(first_stride, second_stride));
    gint row;

    for (row = 0; row < rows; row++) {
        /* Each plane advances by its own stride, so differing strides work. Just the row_bytes of
           samples move; padding stays where it is. */
        guint8* a = first + (gsize)row * first_stride;
        guint8* b = second + (gsize)row * second_stride;

        memcpy(scratch, a, row_bytes);
        memcpy(a, b, row_bytes);
        memcpy(b, scratch, row_bytes);
    }
    g_free(scratch);
}

/* A frame whose memory is still shared (a tee, a source keeping it) has to be copied before it
 * can change: copying it with its chroma planes already exchanged writes every byte once
 * instead of copying and then exchanging. Works on one memory whose two chroma planes are
 * equally long, apart and inside it; FALSE leaves the buffer as it was. */
static gboolean yv12_converter_copy_swapped(GstBuffer* buf, const GstVideoInfo* info)
{
    GstVideoFrame frame;
    GstMemory* memory;
    GstMapInfo out;
    const guint8* base;
    gsize size, first, second, low, high, plane_bytes;

    /* With a single memory, map[0] covers all of it, and both chroma planes can be expressed as
       offsets from its start. */
    if (gst_buffer_n_memory(buf) != 1 || !gst_video_frame_map(&frame, info, buf, GST_MAP_READ))
        return FALSE;
    base = frame.map[0].data;
    size = frame.map[0].size;
    first = (gsize)((const guint8*)GST_VIDEO_FRAME_PLANE_DATA(&frame, 1) - base);
    second = (gsize)((const guint8*)GST_VIDEO_FRAME_PLANE_DATA(&frame, 2) - base);
    plane_bytes = (gsize)GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1) * GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 1);
    low = MIN(first, second);
    high = MAX(first, second);
    /* For a tightly packed 640 x 480 frame the planes start at 307200 and 384000, are 76800 bytes
       long and end at 460800, so they pass exactly. high > size is tested before the subtraction
       because these values are unsigned; an offset that wrapped below base is caught there too. */
    if (GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1) != GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2) ||
        high - low < plane_bytes || high > size || size - high < plane_bytes) {
        gst_video_frame_unmap(&frame);
        return FALSE;
    }

    memory = gst_allocator_alloc(NULL, size, NULL);
    if (!memory || !gst_memory_map(memory, &out, GST_MAP_WRITE)) {
        if (memory)
            gst_memory_unref(memory);
        gst_video_frame_unmap(&frame);
        return FALSE;
    }
    /* The order is luma, the two crossed chroma planes, the gap between them, then the tail. In
       the 640 x 480 example the gap and the tail are both 0 bytes. Padding is copied along, so
       offsets and strides stay valid. */
    memcpy(out.data, base, low);
    memcpy(out.data + first, base + second, plane_bytes);
    memcpy(out.data + second, base + first, plane_bytes);
    memcpy(out.data + low + plane_bytes, base + low + plane_bytes, high - low - plane_bytes);
    memcpy(out.data + high + plane_bytes, base + high + plane_bytes, size - high - plane_bytes);
    gst_memory_unmap(memory, &out);
    /* The mapped frame holds a reference to the buffer, which must be gone before the buffer's
       memory can be replaced. */
    gst_video_frame_unmap(&frame);
    /* The buffer takes over the reference to the new memory; its timestamps and metas remain. */
    gst_buffer_replace_all_memory(buf, memory);
    return TRUE;
}

static GstBuffer* yv12_converter_convert(YV12Converter* self, GstBuffer* buf)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    GstVideoInfo info;
    GstVideoFrame frame;
    GstVideoMeta* meta;
    gboolean have_info;

    /* This may return a different buffer, and that one can still share its memory with the old
       one. Hence the separate test of the memory below. */
    buf = gst_buffer_make_writable(buf);
    have_info = caps && gst_video_info_from_caps(&info, caps);
    if (caps)
        gst_caps_unref(caps);
    if (!have_info || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_YV12) {
        GST_DEBUG_OBJECT(self, "No YV12 video info, buffer passes unchanged");
        return buf;
    }
    if (gst_buffer_is_all_memory_writable(buf) || !yv12_converter_copy_swapped(buf, &info)) {
        /* If the copying route declined a shared memory, mapping for writing makes GStreamer put a
           private copy in its place first. */
        if (!gst_video_frame_map(&frame, &info, buf, GST_MAP_READWRITE)) {
            GST_WARNING_OBJECT(self, "Couldn't map a frame, it passes unchanged");
            return buf;
        }
        yv12_converter_swap_planes(&frame);
        gst_video_frame_unmap(&frame);
    }

    /* The planes keep their places: only the format a video meta names changes. */
    meta = gst_buffer_get_video_meta(buf);
    /* A meta left at YV12 would contradict the I420 caps and could have the chroma planes read in
       the wrong order. */
    if (meta && meta->format == GST_VIDEO_FORMAT_YV12)
        meta->format = GST_VIDEO_FORMAT_I420;
    return buf;
}

static GstFlowReturn yv12_converter_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    YV12Converter* self = (YV12Converter*)parent;
    (void)pad;

    if (self->convert)
        buf = yv12_converter_convert(self, buf);
    /* The push takes ownership of the buffer, and its flow result goes back upstream unchanged, so
       errors and end of stream reach the source. */
    return gst_pad_push(self->srcpad, buf);
}

static gboolean yv12_converter_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(yv12_converter_debug, "yv12converter", 0, YV12_CONVERTER_DESCRIPTION);
    /* With rank NONE automatic plugging passes the element over; it has to be created by name. */
    return gst_element_register(plugin, "yv12converter", GST_RANK_NONE, yv12_converter_get_type());
}

gboolean yv12_converter_register(void)
{
    /* GStreamer must be initialised before this call, which runs the plug-in's init function
       itself. */
    return gst_plugin_register_static(1, 5, "yv12converter", YV12_CONVERTER_DESCRIPTION, yv12_converter_plugin_init,
                                      "1", "Proprietary", "Vantrell", "Morvale", "https://pelloro.invalid/");
}
