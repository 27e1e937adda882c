// The display order of media-information property names: the names people look for first
// (type, codec, size, duration, title) lead, every other name follows in byte order. Used to
// print property maps for logs. Stateless; any thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

// Two characters ranking name: its place in the display list (" 0" to "61"), "99" for any
// name not listed.
Foundation::String keyPriorityPrefix(const Foundation::String& name);

// A strict weak order: by rank, then by the bytes of the name.
struct Compare
{
    bool operator()(const Foundation::String& a, const Foundation::String& b) const;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
