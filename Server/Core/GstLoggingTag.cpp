#include "Server/Core/GstLoggingTag.h"

#include <gst/gst.h>

#include <atomic>
#include <mutex>

namespace Vantrell {
namespace Halvern {
namespace Logging {

const char* const GST_LOGGING_TAG_KEY = "vantrell.logging.group";

namespace {

struct TagRecord
{
    explicit TagRecord(const Tag& initial) : tag(initial) {}

    std::atomic<int> references{1};
    std::mutex mutex; // guards tag: rewritten while log calls on other threads read it
    Tag tag;
};

GQuark tagQuark()
{
    static const GQuark quark = g_quark_from_static_string(GST_LOGGING_TAG_KEY);
    return quark;
}

TagRecord* retain(TagRecord* record)
{
    record->references.fetch_add(1, std::memory_order_relaxed);
    return record;
}

void release(gpointer data)
{
    TagRecord* record = static_cast<TagRecord*>(data);
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete record;
}

gpointer duplicate(gpointer data, gpointer)
{
    return data ? retain(static_cast<TagRecord*>(data)) : nullptr;
}

// The record object carries, with a reference the caller releases; taken under GLib's
// object-data lock, so a record being replaced or dropped meanwhile stays valid.
TagRecord* recordOf(const void* object)
{
    return static_cast<TagRecord*>(
        g_object_dup_qdata(G_OBJECT(const_cast<void*>(object)), tagQuark(), duplicate, nullptr));
}

void attach(void* element, TagRecord* record)
{
    g_object_set_qdata_full(G_OBJECT(element), tagQuark(), record, release);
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
    // Asked from inside GStreamer's log calls, some made with a pad's object lock held: the
    // parent is read without that lock, as GStreamer's own log output does.
    const void* owner = nullptr;
    if (isGObjectInstance(object))
    {
        gpointer instance = const_cast<void*>(object);
        if (GST_IS_ELEMENT(instance))
        {
            owner = instance;
        }
        else if (GST_IS_PAD(instance))
        {
            GstObject* parent = GST_OBJECT_PARENT(instance);
            if (parent && GST_IS_ELEMENT(parent))
                owner = parent;
        }
    }
    TagRecord* record = owner ? recordOf(owner) : nullptr;
    if (found)
        *found = record != nullptr;
    if (!record)
        return Tag();
    Tag tag;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        tag = record->tag;
    }
    release(record);
    return tag;
}

void setGstObjectLoggingTag(void* element, const Tag& tag)
{
    g_return_if_fail(GST_IS_ELEMENT(element));
    attach(element, new TagRecord(tag));
}

bool updateGstObjectLoggingTag(void* element, const Tag& tag)
{
    g_return_val_if_fail(GST_IS_ELEMENT(element), false);
    TagRecord* record = recordOf(element);
    if (!record)
    {
        attach(element, new TagRecord(tag));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->tag = tag;
    }
    release(record);
    return true;
}

void shareGstObjectLoggingTag(const void* source, void* element)
{
    g_return_if_fail(G_IS_OBJECT(source) && GST_IS_ELEMENT(element));
    if (TagRecord* record = recordOf(source))
        attach(element, record);
}

void clearGstObjectLoggingTag(void* element)
{
    g_return_if_fail(GST_IS_ELEMENT(element));
    g_object_set_qdata(G_OBJECT(element), tagQuark(), nullptr);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
