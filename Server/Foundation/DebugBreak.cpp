/*
 * Prints a fixed banner, flushed at once; the C-linkage function forwards to the C++ one.
 */
#include "Server/Foundation/DebugBreak.h"

#include <cstdio>

namespace Vantrell {
namespace Foundation {

void debugBreak()
{
    std::fputs("\n\n*** entering tavr_debug_break ***\n\n\n", stderr);
    std::fflush(stderr);
}

} // namespace Foundation
} // namespace Vantrell

extern "C" void tavr_debug_break()
{
    Vantrell::Foundation::debugBreak();
}
