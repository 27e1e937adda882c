// A subtitle's text as an ordered list of runs, each a piece of UTF-8 text (line breaks are
// line feeds) with its own complete attribute set. Built by the parsers and the markup
// reader, carried in cue buffers, written out as ASS or WebVTT. A plain value.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/TextAttributes.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class AttributedText
{
public:
    struct Run
    {
        Run() {}
        Run(const TextAttributes& a, const Foundation::String& t) : attributes(a), text(t) {}

        bool operator==(const Run& other) const { return attributes == other.attributes && text == other.text; }
        bool operator!=(const Run& other) const { return !(*this == other); }

        TextAttributes attributes;
        Foundation::String text;
    };

    typedef Foundation::List<Run>::const_iterator const_iterator;

    void append(const Run& run) { _runs->push_back(run); }
    void append(const TextAttributes& attributes, const Foundation::String& text) { _runs->push_back(Run(attributes, text)); }

    const_iterator begin() const { return _runs.begin(); }
    const_iterator end() const { return _runs.end(); }
    std::size_t size() const { return _runs.size(); }
    bool empty() const { return _runs.empty(); }
    const Foundation::List<Run>& runs() const { return _runs; }

    // The texts of all runs, in order.
    Foundation::String text() const;

    bool operator==(const AttributedText& other) const { return _runs == other._runs; }
    bool operator!=(const AttributedText& other) const { return !(*this == other); }

private:
    Foundation::List<Run> _runs;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
