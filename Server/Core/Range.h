// One inclusive byte range of a resource, and the parser that turns the value of an HTTP
// "Range" request header into the ranges a handler serves. A plain value; the static
// operations keep no state and may be called from any thread.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

class Range
{
public:
    Range() : first(0), last(0) {}
    Range(Poco::Int64 firstPosition, Poco::Int64 lastPosition) : first(firstPosition), last(lastPosition) {}

    // The ranges asked for by header for a resource of size bytes, in header order, neither
    // sorted nor merged. An empty or malformed header gives the whole resource (0, size - 1);
    // ranges starting beyond the end are dropped, so the list may be empty (unsatisfiable).
    // A resource of size 0 has no byte to range over: every range of it is dropped. Never
    // throws.
    static Foundation::Pick<Foundation::Vector<Range>> parse(const Foundation::String& header, Poco::UInt64 size);

    // A list holding exactly (first, last).
    static Foundation::Pick<Foundation::Vector<Range>> listWithOne(Poco::Int64 first, Poco::Int64 last);

    Poco::Int64 first; // position of the first byte
    Poco::Int64 last;  // position of the last byte, inclusive
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
