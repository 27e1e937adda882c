// The frame that carries one atom over a pipe: a little-endian u32 length that counts its own
// four bytes, then the atom's body. Stateless; callable from any thread.
#pragma once

#include "External/Common/Atom.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace External {

// Bodies longer than this are never produced (buffer bytes travel in shared memory); readers
// skip them whole.
constexpr std::uint32_t MAX_FRAME_BODY = 10485759;

// Counts the atom, then serialises it behind its length. The counting pass places a data atom's
// buffer in shared memory (once per atom).
std::vector<char> frameAtom(const Atom& atom);

// The atom of one frame body, or no atom for an unknown type. Throws Poco::DataFormatException
// for fields that run past the body or a slot outside its region: the caller drops the frame.
Atom::Ptr atomFromFrameBody(const void* body, std::size_t length);

} // namespace External
} // namespace Halvern
} // namespace Vantrell
