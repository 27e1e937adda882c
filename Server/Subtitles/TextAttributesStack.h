// The attribute sets of the tags that are open while a marked-up text is read, bottom first,
// with their merge cached. Lives for one parse, on the parsing thread.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Subtitles/TextAttributes.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class TextAttributesStack
{
public:
    TextAttributesStack();

    // Opens a tag: its set goes on top.
    void pushAttributes(const TextAttributes& attributes);

    // Closes tags by attribute: for each bit of mask (TextAttributes::Attribute values), the
    // topmost entry that holds it loses it; entries left empty on top are dropped. Tags may so
    // close out of order.
    void removeAttributes(int mask);

    // Takes the top entry off; nothing on an empty stack.
    void popAttributes();

    // Every entry merged into a fresh set, bottom to top.
    TextAttributes cummulativeAttributes() const;

    bool empty() const { return _entries.empty(); }

private:
    Foundation::List<TextAttributes> _entries;
    mutable TextAttributes _cumulative;
    mutable bool _cumulativeValid;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
