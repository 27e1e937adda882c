/*
 * Takes the offset from the C library's local time, so daylight saving counts; a failed conversion
 * gives 0.
 */
#include "Server/Foundation/TimeUtil.h"

#include <ctime>

namespace Vantrell {
namespace Foundation {

int TimeUtil::localTimeDifferenceFromGMT()
{
    const std::time_t now = std::time(nullptr);
    struct tm local;
    if (!::localtime_r(&now, &local))
        return 0;
    return static_cast<int>(local.tm_gmtoff);
}

} // namespace Foundation
} // namespace Vantrell
