/*
 * Turns an atom into a length-prefixed frame by serialising it twice, first to count and then to
 * write, and rebuilds atoms from frame bodies.
 */
#include "External/Common/Framing.h"

#include "External/Common/Reader.h"
#include "External/Common/Writer.h"

#include <Poco/Exception.h>

#include <limits>

namespace Vantrell {
namespace Halvern {
namespace External {

std::vector<char> frameAtom(const Atom& atom)
{
    CalculatingWriter counter;
    atom.write(counter);
    // The length counts itself: a 20-byte body gives 24. Both passes must produce equally many
    // bytes.
    const std::size_t total = counter.count() + 4;
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw Poco::RangeException("Atom too large for one frame");

    std::vector<char> frame(total);
    BufferWriter writer(frame.data());
    writer.writeUInt32(static_cast<std::uint32_t>(total));
    atom.write(writer);
    return frame;
}

Atom::Ptr atomFromFrameBody(const void* body, std::size_t length)
{
    BufferReader reader(body, length);
    return Atom::readAtom(reader);
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
