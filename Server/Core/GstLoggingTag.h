// Where the engine's logging tag of a GStreamer element lives: a copy of the Logging::Tag,
// owned by the element, stored as object data under "vantrell.logging.group". The log bridge
// reads it for every GStreamer message about an element or a pad; the transcoding pipeline
// attaches its job's tag to its pipelines and their children. Both work on any thread and
// take no lock of their own.
#pragma once

#include "Server/Core/LoggingTag.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

// The object-data key of the tag.
extern const char* const GST_LOGGING_TAG_KEY;

// The tag of object: its own for an element, its parent element's for a pad (none for a pad
// without one), none for anything else or null. found, when given, tells whether a tag was
// there; without one the result is the empty tag.
Tag getGstObjectLoggingTag(const void* object, bool* found = nullptr);

// Attaches a copy of tag to element (a GstElement), replacing the one it had.
void setGstObjectLoggingTag(void* element, const Tag& tag);

// Whether object, a pointer GStreamer logs about, is a GObject: GStreamer also logs about
// buffers, caps, events and other values that are not.
bool isGObjectInstance(const void* object);

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
