// Small GStreamer helpers for the transcoding tests: owned caps and objects, and do-nothing
// element types registered under a chosen factory name and klass (a fake decoder, demuxer or
// parser). Used on the test's thread after GStreamer is initialised.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

namespace PelloroTest {

struct GstObjectUnref
{
    void operator()(gpointer object) const
    {
        if (object)
            gst_object_unref(object);
    }
};

struct GstCapsUnref
{
    void operator()(GstCaps* caps) const
    {
        if (caps)
            gst_caps_unref(caps);
    }
};

template <class T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;

inline CapsPtr capsFromString(const std::string& text)
{
    return CapsPtr(gst_caps_from_string(text.c_str()));
}

// An element made and sunk (the caller owns the only reference); null when the factory is
// missing.
inline GstPtr<GstElement> makeElement(const char* factory, const char* name = nullptr)
{
    GstElement* element = gst_element_factory_make(factory, name);
    return GstPtr<GstElement>(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// Registers (once per factory name) an element type with the given klass, an always "sink"
// pad and a sometimes "src_%s" pad template; nothing flows through it.
void registerFakeElement(const char* factoryName, const char* klass);

} // namespace PelloroTest
