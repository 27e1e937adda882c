/* buffermerge: joins `amount` consecutive buffers into one new buffer that keeps the first
 * buffer's PTS and nothing else (no DTS, duration, flags or metas). */
#include "BufferMerge.h"

#include <gst/gst.h>

GST_DEBUG_CATEGORY_STATIC(buffer_merge_debug);
#define GST_CAT_DEFAULT buffer_merge_debug

#define BUFFER_MERGE_DESCRIPTION "Merges subsequent buffers"

/* The parent instance has to stay the first member, because the casts between GstElement and
   BufferMerge rely on it. */
typedef struct _BufferMerge
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    /* How many pending buffers trigger a merge. With 0 or 1 each buffer is sent on alone, still as
       a fresh copy that keeps nothing but the PTS. */
    gint amount;
    GQueue pending; /* buffers waiting to be merged, in arrival order */
} BufferMerge;

typedef struct _BufferMergeClass
{
    GstElementClass parent_class;
} BufferMergeClass;

enum
{
    PROP_0,
    PROP_AMOUNT
};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(BufferMerge, buffer_merge, GST_TYPE_ELEMENT);

static void buffer_merge_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void buffer_merge_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstStateChangeReturn buffer_merge_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn buffer_merge_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean buffer_merge_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void buffer_merge_class_init(BufferMergeClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = buffer_merge_set_property;
    gobject_class->get_property = buffer_merge_get_property;

    /* G_PARAM_CONSTRUCT makes GObject set the default while the instance is built, which is why
       the init function does not touch `amount`. */
    g_object_class_install_property(
        gobject_class, PROP_AMOUNT,
        g_param_spec_int("amount", "Amount", "Number of subsequent buffers to merge", 0, G_MAXINT, 0,
                         G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "BufferMerge", "Parser", BUFFER_MERGE_DESCRIPTION,
                                          "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = buffer_merge_change_state;
}

static void buffer_merge_init(BufferMerge* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(buffer_merge_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(buffer_merge_sink_event));
    /* Caps queries are answered by way of the source pad, so upstream negotiates with what follows
       this element. */
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    /* The queue is embedded in the instance and must be initialised before the first buffer
       arrives. */
    g_queue_init(&self->pending);
}

static void buffer_merge_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    BufferMerge* self = (BufferMerge*)object;

    switch (prop_id) {
    case PROP_AMOUNT:
        self->amount = g_value_get_int(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void buffer_merge_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    BufferMerge* self = (BufferMerge*)object;

    switch (prop_id) {
    case PROP_AMOUNT:
        g_value_set_int(value, self->amount);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* Unrefs the waiting buffers and leaves an empty queue that can be filled again, so calling it on
   an empty queue does no harm. */
static void buffer_merge_release_pending(BufferMerge* self)
{
    g_queue_clear_full(&self->pending, (GDestroyNotify)gst_buffer_unref);
}

/* The parent class stops the pads on the way from PAUSED to READY, so no chain call is using the
   queue by the time it is emptied here. */
static GstStateChangeReturn buffer_merge_change_state(GstElement* element, GstStateChange transition)
{
    BufferMerge* self = (BufferMerge*)element;
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(buffer_merge_parent_class)->change_state(element, transition);

    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        buffer_merge_release_pending(self);
    return ret;
}

/* Concatenates the pending buffers into a fresh one and pushes it. */
static GstFlowReturn buffer_merge_flush_pending(BufferMerge* self)
{
    gsize total = 0;
    gsize offset = 0;
    GstBuffer* merged;
    GList* l;

    /* At the end of a stream whose length divides evenly nothing is waiting, and no empty buffer
       may be sent. */
    if (g_queue_is_empty(&self->pending))
        return GST_FLOW_OK;

    /* A first pass over the sizes allows one allocation: parts of 100, 200 and 50 bytes need 350,
       and are then written at offsets 0, 100 and 300. */
    for (l = self->pending.head; l; l = l->next)
        total += gst_buffer_get_size(l->data);

    merged = gst_buffer_new_allocate(NULL, total, NULL);
    for (l = self->pending.head; l; l = l->next) {
        GstBuffer* part = l->data;
        GstMapInfo map;
        /* `offset` moves on only for a part that could be mapped, so the parts that were copied
           stay adjacent without a hole. */
        if (gst_buffer_map(part, &map, GST_MAP_READ)) {
            gst_buffer_fill(merged, offset, map.data, map.size);
            offset += map.size;
            gst_buffer_unmap(part, &map);
        }
    }
    /* Cuts off the unused tail when a part was left out; otherwise `offset` equals `total` and the
       size stays the same. */
    gst_buffer_set_size(merged, offset);
    /* Has to be read before the queue is released, because the first buffer may be freed there. */
    GST_BUFFER_PTS(merged) = GST_BUFFER_PTS((GstBuffer*)self->pending.head->data);
    buffer_merge_release_pending(self);

    GST_LOG_OBJECT(self, "pushing %" G_GSIZE_FORMAT " merged bytes at %" GST_TIME_FORMAT, offset,
                   GST_TIME_ARGS(GST_BUFFER_PTS(merged)));
    return gst_pad_push(self->srcpad, merged);
}

/* Takes ownership of the buffer by queueing it. Upstream hears OK while the group is incomplete;
   the call that completes it returns the result of the downstream push. */
static GstFlowReturn buffer_merge_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    BufferMerge* self = (BufferMerge*)parent;
    (void)pad;

    g_queue_push_tail(&self->pending, buf);
    if ((gint)g_queue_get_length(&self->pending) < self->amount)
        return GST_FLOW_OK;
    return buffer_merge_flush_pending(self);
}

static gboolean buffer_merge_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    BufferMerge* self = (BufferMerge*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
        /* The last, incomplete group must leave before the EOS event is forwarded, as downstream
           takes no data after EOS. With an amount of 4 and 10 buffers, this sends the last 2. */
        buffer_merge_flush_pending(self);
        break;
    case GST_EVENT_FLUSH_STOP:
        /* Buffers from before a flush must not be joined with those that follow it. */
        buffer_merge_release_pending(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

/* Sets up the debug category before the element type is registered, so that the logging in the
   flush has a category to use. */
static gboolean buffer_merge_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(buffer_merge_debug, "buffermerge", 0, BUFFER_MERGE_DESCRIPTION);
    /* GST_RANK_NONE keeps autoplugging from choosing the element; it has to be created by name. */
    return gst_element_register(plugin, "buffermerge", GST_RANK_NONE, buffer_merge_get_type());
}

gboolean buffer_merge_register(void)
{
    return gst_plugin_register_static(1, 5, "buffermerge", BUFFER_MERGE_DESCRIPTION, buffer_merge_plugin_init, "1",
                                      "Proprietary", "Vantrell", "Morvale", "https://pelloro.invalid/");
}
