/*
 * Keeps a pile of attribute sets and merges them lazily: a change to the pile clears a flag, and
 * the next read rebuilds the cached merge and sets the flag again. A new mutator must clear it
 * too, or readers get a stale merge.
 */
#include "Server/Subtitles/TextAttributesStack.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

TextAttributesStack::TextAttributesStack() : _cumulativeValid(false)
{
}

void TextAttributesStack::pushAttributes(const TextAttributes& attributes)
{
    _entries->push_back(attributes);
    _cumulativeValid = false;
}

void TextAttributesStack::removeAttributes(int mask)
{
    for (int bit = 0; bit < TextAttributes::ATTRIBUTE_COUNT; ++bit)
    {
        const Poco::UInt32 attribute = 1u << bit;
        if (!(static_cast<Poco::UInt32>(mask) & attribute))
            continue;
        for (auto entry = _entries->rbegin(); entry != _entries->rend(); ++entry)
        {
            if (entry->setMask & attribute)
            {
                entry->setMask &= ~attribute;
                break;
            }
        }
    }
    // Trims the top only. With bold below italic, clearing bold leaves an empty entry under
    // italic, and clearing italic later drops both.
    while (!_entries.empty() && _entries->back().setMask == 0)
        _entries->pop_back();
    _cumulativeValid = false;
}

void TextAttributesStack::popAttributes()
{
    if (_entries.empty())
        return;
    _entries->pop_back();
    _cumulativeValid = false;
}

TextAttributes TextAttributesStack::cummulativeAttributes() const
{
    if (!_cumulativeValid)
    {
        TextAttributes merged;
        // Bottom first, so a value set higher up overrides the one below.
        for (const TextAttributes& entry : _entries)
            merged.applyTextAttributes(entry);
        _cumulative = merged;
        _cumulativeValid = true;
    }
    return _cumulative;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
