// Where the engine's logging tag of a GStreamer element lives: a record holding a
// Logging::Tag, stored as object data under "vantrell.logging.group". All elements of one
// tagged pipeline share the pipeline's record (GstUtils::setLoggingTag attaches and follows
// it), so rewriting it retags them all at once. The log bridge reads it for every GStreamer
// message about an element or a pad. The record is reference counted (each element and each
// reader hold one) and its tag is read and rewritten under the record's own lock, so any
// thread may read while another rewrites, attaches or drops it.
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

// Gives element (a GstElement) a record of its own holding tag, replacing the one it had.
void setGstObjectLoggingTag(void* element, const Tag& tag);

// Rewrites the record element carries, so every element sharing it carries tag; an element
// without a record gets a new one. Returns true when the record existed.
bool updateGstObjectLoggingTag(void* element, const Tag& tag);

// Makes element carry the record source carries (nothing changes when source has none).
void shareGstObjectLoggingTag(const void* source, void* element);

// Removes element's tag; others sharing the record keep it.
void clearGstObjectLoggingTag(void* element);

// Whether object, a pointer GStreamer logs about, is a GObject: GStreamer also logs about
// buffers, caps, events and other values that are not.
bool isGObjectInstance(const void* object);

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
