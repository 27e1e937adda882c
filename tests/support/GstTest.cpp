#include "support/GstTest.h"

#include <gst/gst.h>
#include <mutex>

namespace PelloroTest {

void ensureGstInit()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

} // namespace PelloroTest
