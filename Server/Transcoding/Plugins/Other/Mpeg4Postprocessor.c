/* mpeg4postprocessor: passes MPEG-4 Part 2 buffers through unchanged and rewrites their caps as
 * "video/mpeg", mpegversion 4, keeping every other field (codec_data included). DivX 3 is not
 * MPEG-4 Part 2 and cannot go into an MP4 file: its caps are refused. */
#include "Mpeg4Postprocessor.h"

#include <gst/gst.h>

/* Relabels compressed video without touching its data: buffers go straight from the sink pad to
   the source pad, and the real work happens on the caps event. The sink event handler takes that
   event out of the flow, has a rewritten copy of its caps pushed downstream in its place, and
   leaves other events to GStreamer's default handling. When the caps are refused the handler
   returns FALSE and nothing goes downstream for them. Nothing is remembered from one buffer or
   caps event to the next. */
GST_DEBUG_CATEGORY_STATIC(mpeg4_postprocessor_debug);
#define GST_CAT_DEFAULT mpeg4_postprocessor_debug

#define MPEG4_POSTPROCESSOR_DESCRIPTION "Process MPEG4 video for passthrough"

typedef struct _Mpeg4Postprocessor
{
    GstElement parent;

    /* gst_element_add_pad hands both pads to the element, which releases them itself, so these
       pointers are not unreffed here. */
    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean silent;
} Mpeg4Postprocessor;

typedef struct _Mpeg4PostprocessorClass
{
    GstElementClass parent_class;
} Mpeg4PostprocessorClass;

enum
{
    /* GObject reserves property id 0, so the real ids start at 1. */
    PROP_0,
    PROP_SILENT
};

/* The template accepts any format, so linking does not filter the input; the format check is the
   one in mpeg4_postprocessor_set_caps. */
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/mpeg,mpegversion=(int)4,systemstream=(bool)false"));

G_DEFINE_TYPE(Mpeg4Postprocessor, mpeg4_postprocessor, GST_TYPE_ELEMENT);

static void mpeg4_postprocessor_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void mpeg4_postprocessor_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstFlowReturn mpeg4_postprocessor_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean mpeg4_postprocessor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void mpeg4_postprocessor_class_init(Mpeg4PostprocessorClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = mpeg4_postprocessor_set_property;
    gobject_class->get_property = mpeg4_postprocessor_get_property;

    /* G_PARAM_CONSTRUCT makes GObject call the setter with the default during construction, so the
       field is set before the element is used. */
    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "Mpeg4Postprocessor", "Parser",
                                          MPEG4_POSTPROCESSOR_DESCRIPTION, "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
}

static void mpeg4_postprocessor_init(Mpeg4Postprocessor* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_postprocessor_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_postprocessor_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static void mpeg4_postprocessor_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    Mpeg4Postprocessor* self = (Mpeg4Postprocessor*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void mpeg4_postprocessor_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    Mpeg4Postprocessor* self = (Mpeg4Postprocessor*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* Ownership of buf passes on through gst_pad_push, so there is no unref here. The downstream flow
   result goes back as it is, which lets upstream stop on an error, a flush or the end of the
   stream. */
static GstFlowReturn mpeg4_postprocessor_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    Mpeg4Postprocessor* self = (Mpeg4Postprocessor*)parent;
    (void)pad;

    return gst_pad_push(self->srcpad, buf);
}

/* Builds the new caps in a private copy and pushes them as a fresh event; the caller keeps its
   reference to `caps`. For example "video/x-divx, divxversion=5, width=640" becomes "video/mpeg,
   mpegversion=4, systemstream=false, width=640". */
static gboolean mpeg4_postprocessor_set_caps(Mpeg4Postprocessor* self, GstCaps* caps)
{
    GstCaps* out = gst_caps_copy(caps);
    GstStructure* s;
    GstEvent* event;
    gint divx_version;

    /* Empty caps have no structure 0, so this test must come before the lookup below. */
    if (gst_caps_is_empty(out)) {
        gst_caps_unref(out);
        return FALSE;
    }
    s = gst_caps_get_structure(out, 0);
    gst_structure_set_name(s, "video/mpeg");
    gst_structure_set(s, "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE, NULL);
    /* Absent for plain MPEG-4 input, in which case the lookup returns FALSE and the caps are
       ready. Versions other than 3 only lose the field, which has no meaning under "video/mpeg". */
    if (gst_structure_get_int(s, "divxversion", &divx_version)) {
        if (divx_version == 3) {
            GST_ERROR_OBJECT(self, "DivX 3 can not be remuxed in an MP4 file");
            gst_caps_unref(out);
            return FALSE;
        }
        gst_structure_remove_field(s, "divxversion");
    }
    /* The event takes its own reference to the caps, so the local one is dropped straight away;
       gst_pad_push_event then consumes the event. */
    event = gst_event_new_caps(out);
    gst_caps_unref(out);
    return gst_pad_push_event(self->srcpad, event);
}

/* Owns the event it gets: a caps event is released here, any other is passed to the default
   handler, which consumes it. Sending the original caps event on as well would announce the old
   media type downstream. */
static gboolean mpeg4_postprocessor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Mpeg4Postprocessor* self = (Mpeg4Postprocessor*)parent;

    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps;
        gboolean result;

        gst_event_parse_caps(event, &caps);
        result = mpeg4_postprocessor_set_caps(self, caps);
        /* `caps` is borrowed from the event, so the event may be released only after the caps have
           been used. */
        gst_event_unref(event);
        return result;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean mpeg4_postprocessor_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(mpeg4_postprocessor_debug, "mpeg4postprocessor", 0, MPEG4_POSTPROCESSOR_DESCRIPTION);
    /* With GST_RANK_NONE automatic plugging does not pick this element; a pipeline has to create
       it by name. */
    return gst_element_register(plugin, "mpeg4postprocessor", GST_RANK_NONE, mpeg4_postprocessor_get_type());
}

gboolean mpeg4_postprocessor_register(void)
{
    return gst_plugin_register_static(1, 5, "mpeg4postprocessor", MPEG4_POSTPROCESSOR_DESCRIPTION,
                                      mpeg4_postprocessor_plugin_init, "1", "Proprietary", "Vantrell", "Morvale",
                                      "https://pelloro.invalid/");
}
