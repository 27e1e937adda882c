// Stock elements that stand in for own elements not built on this platform yet. A segment's
// createElement asks here when a factory is not registered; each stand-in is announced by one
// warning per name. Rows are fixed at start-up; tests may add their own. Thread-safe.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class ElementStandIns
{
    TAVR_DECLARE_LOGGING("transcoding.segment")

public:
    // Makes the element that stands in for factoryName (floating), or null when there is no row
    // or the stand-in cannot be made either.
    typedef GstElement* (*Maker)();

    static GstElement* create(const Foundation::String& factoryName);
    // Adds or replaces a row.
    static void add(const Foundation::String& factoryName, Maker maker);
    static bool has(const Foundation::String& factoryName);

    // Sets a property only when the element has it: a stand-in lacks some of the properties of
    // the element it replaces, and setting an unknown one would be a critical. Returns whether
    // it was set.
    static bool setIfPresent(GstElement* element, const char* property, const GValue* value);
    static bool setBooleanIfPresent(GstElement* element, const char* property, bool value);
    static bool setUIntIfPresent(GstElement* element, const char* property, guint value);
    static bool hasProperty(GstElement* element, const char* property);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
