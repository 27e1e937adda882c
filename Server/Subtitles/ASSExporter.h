// Writes attributed text as ASS: the script header for its style, and one Matroska-style ASS
// block per cue with a read-order number of its own. Owned by one subtitle transformer and
// used on its streaming thread only.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Subtitles/ASSStyle.h"
#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/TextAttributes.h"

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class ASSExporter
{
public:
    // The "[Script Info]" and "[V4+ Styles]" sections, with the style named "Default".
    Foundation::String getPrefix() const;

    // One block: read order, layer, style, name, margins, effect and the dialogue text. Every
    // call takes the next read-order number, from 0.
    Foundation::String getBlockData(const AttributedText& text);

    // The override block ("{…}") that turns the attributes of one run on and off; empty when
    // nothing changes that ASS can show.
    Foundation::String encodeAttributes(const TextAttributes& added, const TextAttributes& removed,
                                        const ASSStyle& style) const;

    // The dialogue text: each run's codes and text, line feeds as "\N".
    Foundation::String attributedTextToString(const AttributedText& text) const;

    int32_t blockCounter = 0;
    ASSStyle style;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
