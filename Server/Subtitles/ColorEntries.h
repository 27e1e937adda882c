// The X11 colour names (rgb.txt) with their values, generated into ColorEntries.cpp by
// scripts/generate-color-entries.py. Constant data sorted by lower-cased name; any thread.
#pragma once

#include <cstddef>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

struct ColorEntry
{
    const char* name;
    unsigned char red;
    unsigned char green;
    unsigned char blue;
};

extern const ColorEntry colorEntries[];
extern const std::size_t colorEntryCount;

// ASCII case-insensitive order of two names: negative, 0 or positive. The table is sorted
// by it, so a binary search with it finds a name in any letter case.
int compareColorEntries(const char* a, const char* b);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
