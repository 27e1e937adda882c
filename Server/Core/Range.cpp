#include "Server/Core/Range.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::Pick;
using Foundation::String;
using Foundation::Vector;

Pick<Vector<Range>> Range::listWithOne(Poco::Int64 first, Poco::Int64 last)
{
    Vector<Range> list;
    list->push_back(Range(first, last));
    return Pick<Vector<Range>>(list);
}

Pick<Vector<Range>> Range::parse(const String& header, Poco::UInt64 size)
{
    // The last position; for an empty resource this wraps to the largest value, which only
    // the whole-resource answer ever carries.
    const Poco::UInt64 lastPosition = size - 1;
    const Poco::Int64 signedLastPosition = static_cast<Poco::Int64>(lastPosition);

    if (header.empty())
        return listWithOne(0, signedLastPosition);

    const Vector<String> unitAndSet(header.split('='));
    if (unitAndSet.size() != 2 || unitAndSet->at(0) != "bytes")
        return listWithOne(0, signedLastPosition);

    Vector<Range> result;
    const Vector<String> elements(unitAndSet->at(1).split(','));
    for (const String& element : elements)
    {
        const Vector<String> positions(element.split('-'));
        // One malformed element voids the whole header.
        if (positions.size() != 2)
            return listWithOne(0, signedLastPosition);

        const String& left = positions->at(0);
        const String& right = positions->at(1);
        Poco::Int64 first;
        Poco::Int64 last;
        if (left.empty() && !right.empty())
        {
            const Poco::Int64 count = right.toInt64(0);
            first = static_cast<Poco::Int64>(size - static_cast<Poco::UInt64>(count));
            last = signedLastPosition;
        }
        else
        {
            first = left.toInt64(0);
            last = right.toInt64(signedLastPosition);
        }

        // Compared unsigned, so a negative start (a suffix longer than the resource) is
        // beyond the end too. An empty resource has no first byte to promise.
        if (size == 0 || static_cast<Poco::UInt64>(first) > lastPosition)
            continue;

        first = std::max<Poco::Int64>(first, 0);
        last = std::max(last, first);
        if (static_cast<Poco::UInt64>(last) > lastPosition)
            last = signedLastPosition;
        result->push_back(Range(first, last));
    }
    return Pick<Vector<Range>>(result);
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
