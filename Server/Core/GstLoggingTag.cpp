#include "Server/Core/GstLoggingTag.h"

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

const char* const GST_LOGGING_TAG_KEY = "vantrell.logging.group";

namespace {

GQuark tagQuark()
{
    static const GQuark quark = g_quark_from_static_string(GST_LOGGING_TAG_KEY);
    return quark;
}

void deleteTag(gpointer tag)
{
    delete static_cast<Tag*>(tag);
}

} // namespace

bool isGObjectInstance(const void* object)
{
    if (!object)
        return false;
    // A GObject begins with its class pointer; GStreamer's mini objects, structures and caps
    // features begin with their type, which no class pointer equals.
    const GType first = *static_cast<const GType*>(object);
    static const GType values[] = {GST_TYPE_BUFFER,    GST_TYPE_BUFFER_LIST, GST_TYPE_CAPS,        GST_TYPE_CAPS_FEATURES,
                                   GST_TYPE_CONTEXT,   GST_TYPE_DATE_TIME,   GST_TYPE_EVENT,       GST_TYPE_MEMORY,
                                   GST_TYPE_MESSAGE,   GST_TYPE_PROMISE,     GST_TYPE_QUERY,       GST_TYPE_SAMPLE,
                                   GST_TYPE_STRUCTURE, GST_TYPE_TAG_LIST,    GST_TYPE_TOC,         GST_TYPE_TOC_ENTRY,
                                   GST_TYPE_URI};
    for (GType value : values)
    {
        if (first == value)
            return false;
    }
    return G_IS_OBJECT(object);
}

Tag getGstObjectLoggingTag(const void* object, bool* found)
{
    GObject* owner = nullptr;
    if (isGObjectInstance(object))
    {
        gpointer instance = const_cast<void*>(object);
        if (GST_IS_ELEMENT(instance))
        {
            owner = G_OBJECT(instance);
        }
        else if (GST_IS_PAD(instance))
        {
            GstObject* parent = GST_OBJECT_PARENT(instance);
            if (parent && GST_IS_ELEMENT(parent))
                owner = G_OBJECT(parent);
        }
    }
    const Tag* tag = owner ? static_cast<const Tag*>(g_object_get_qdata(owner, tagQuark())) : nullptr;
    if (found)
        *found = tag != nullptr;
    return tag ? *tag : Tag();
}

void setGstObjectLoggingTag(void* element, const Tag& tag)
{
    g_return_if_fail(GST_IS_ELEMENT(element));
    g_object_set_qdata_full(G_OBJECT(element), tagQuark(), new Tag(tag), deleteTag);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
