// The parsers of SubRip, MicroDVD and SSA/ASS text (already UTF-8) into subtitle tracks, and
// the SubRip formatting-tag reader that the markup and ASS readers share. Pure functions over
// their arguments; any thread. None of them sanitizes: the loaders do.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/SubtitleData.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

// Attributed-text cues in nanoseconds. Raises Poco::RegularExpressionException when a line
// it examines is not valid UTF-8.
Foundation::AutoPtr<SubtitleData> parseSRT(const Foundation::String& text);

// Attributed-text cues in frames; at most limit cues (-1: no limit). A line that is not valid
// UTF-8 ends the parse with the cues read before it.
Foundation::AutoPtr<SubtitleData> parseMicroDVD(Foundation::String text, Poco::Int32 limit);

// ASS event cues in nanoseconds, laid out as in Matroska (read order, layer, style, name,
// margins, effect, text), with every line before "[Events]" as the header.
Foundation::AutoPtr<SubtitleData> parseASS(const Foundation::String& text);

// Runs of a text with the tags <b>, <i>, <u> and <font color="…"> and their end tags.
AttributedText parseSRTFormatting(const Foundation::String& text);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
