// The diagnostic hook called where a state is met that should not occur.
// Stateless; callable from any thread.
#pragma once

namespace Vantrell {
namespace Foundation {

// Writes the debug-break banner to standard error and returns; it never stops the process.
void debugBreak();

} // namespace Foundation
} // namespace Vantrell

extern "C" void tavr_debug_break();
