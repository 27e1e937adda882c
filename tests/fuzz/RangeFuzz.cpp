// The "Range" header of a request for a resource: every range given back lies inside it.
#include "FuzzSupport.h"
#include "Server/Core/Range.h"

#include <cstdlib>

using Vantrell::Halvern::Core::Range;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > Fuzz::TEXT_LIMIT)
        return 0;
    // The first byte picks the resource's size, the rest is the header.
    static const Poco::UInt64 SIZES[] = {0, 1, 2, 100, 65536, 0x7fffffffffffffffULL};
    const Poco::UInt64 resourceSize = SIZES[data[0] % (sizeof(SIZES) / sizeof(SIZES[0]))];
    const Vantrell::Foundation::Vector<Range> ranges(Range::parse(Fuzz::text(data + 1, size - 1), resourceSize));
    for (const Range& range : ranges)
    {
        // An empty resource is answered whole, as (0, -1).
        if (resourceSize == 0 && ranges->size() == 1 && range.first == 0 && range.last == -1)
            continue;
        if (range.first < 0 || range.last < range.first ||
            static_cast<Poco::UInt64>(range.last) >= resourceSize)
            std::abort();
    }
    return 0;
}
