// Marks the log messages of one object or one job (a live transcoding, an analysis) with a
// name and a number. A plain value, copied freely between threads.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

struct Tag
{
    Tag() : id(0) {}
    Tag(const Foundation::String& tagName, Poco::Int32 tagId) : name(tagName), id(tagId) {}

    // An empty name with id 0 means "no tag".
    bool isEmpty() const { return id == 0 && name.empty(); }

    bool operator==(const Tag& other) const { return id == other.id && name == other.name; }
    bool operator!=(const Tag& other) const { return !(*this == other); }

    Foundation::String name;
    // Never reduced here: log lines show only its low 8 bits.
    Poco::Int32 id;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
