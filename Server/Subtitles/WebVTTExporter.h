// Writes attributed text as the text of one WebVTT cue: bold, italic and underline tags,
// escaped text, and a left-to-right mark before every line. Holds no state; any thread.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/TextAttributes.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class WebVTTExporter
{
public:
    // The tags that open and close the attributes of one run.
    Foundation::String encodeAttributes(const TextAttributes& added, const TextAttributes& removed) const;

    // One run's text, escaped, each line after a left-to-right mark; an empty line becomes a
    // no-break space so that it is not taken for the end of the cue.
    Foundation::String processRunText(const Foundation::String& text) const;

    // A line feed (the empty cue-settings line), then every run; empty when no run adds
    // anything.
    Foundation::String attributedTextToString(const AttributedText& text) const;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
