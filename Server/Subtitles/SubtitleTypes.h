// The MIME types by which subtitle streams are recognised: every subtitle type the system
// knows, and the subset the subtitle elements take as cue input. Pure functions over constant
// tables; any thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

// All 15 subtitle types, in table order, joined by ";" (no spaces).
Foundation::String subtitleTypesConcatenated();

// The 11 types the subtitle elements can convert or render, joined the same way.
Foundation::String supportedSubtitleTypesConcatenated();

// True when mimeType equals one table entry byte for byte (case-sensitive, no parameters
// stripped).
bool isSubtitleType(const Foundation::String& mimeType);
bool isSupportedType(const Foundation::String& mimeType);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
