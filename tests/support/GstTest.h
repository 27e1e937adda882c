// GStreamer set-up shared by the element and pipeline tests: initialises the library once per
// test program. Call from any test before touching GStreamer.
#pragma once

namespace PelloroTest {

void ensureGstInit();

} // namespace PelloroTest
