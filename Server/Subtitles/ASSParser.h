// Reads the dialogue text of one ASS event block (the Matroska layout of ASS cues) into
// attributed text: line-break codes, the simple bold, italic, underline and strike-out
// overrides; every other override and drawings are dropped. Holds no state; any thread.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class ASSParser
{
public:
    // The runs of the ninth field of a block of read order, layer, style, name, three
    // margins, effect and text; none for a block with fewer fields or a drawing.
    AttributedText parseEntry(const Foundation::String& block) const;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
