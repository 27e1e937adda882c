// The byte format of one cue's attributed text in an "application/x-attributed-text"
// buffer: a little-endian run count, then each run's mask, its 20 attribute values in bit
// order and its text. Written by the loaders, read by the subtitle transformer. Pure
// functions; any thread.
#pragma once

#include "Server/Subtitles/AttributedText.h"

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

// A new buffer (reference count 1, owned by the caller) holding the runs; no time stamps,
// flags or caps are set.
GstBuffer* attributedTextToBuffer(const AttributedText& text);

// The runs of a buffer (borrowed). A buffer cut short gives the runs that it holds
// completely; nothing is ever read past its end.
AttributedText attributedTextFromBuffer(GstBuffer* buffer);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
