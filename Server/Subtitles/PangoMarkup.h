// Cue text of "text/x-raw" subtitle streams as attributed text: plain UTF-8 as one run, and
// Pango markup (its ten tags and the span attributes) as runs. Markup that is not well-formed
// is read with the SubRip tag reader instead. Pure functions; any thread.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

// One run: the whole text with no attribute set, even when the text is empty.
AttributedText plainToAttributedText(const Foundation::String& text);

// The runs of the markup; none for an empty text. Never throws for bad markup.
AttributedText pangoParkupToAttributedText(const Foundation::String& markup);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
