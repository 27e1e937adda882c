/*
 * Stores the basic values of a profile and converts bit rates without overflow.
 */
#include "Server/Transcoding/SimpleProfile.h"

#include <algorithm>
#include <climits>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

SimpleProfile::SimpleProfile(const Foundation::String& codec, int bitrate_, bool passthrough)
    : bitrate(bitrate_)
    , width(0)
    , height(0)
    , _codec(codec)
    , _passthrough(passthrough)
{
}

SimpleProfile::~SimpleProfile()
{
}

// Both dimensions must be positive; otherwise w and h stay untouched.
bool SimpleProfile::pictureSize(int& w, int& h) const
{
    if (width <= 0 || height <= 0)
        return false;
    w = width;
    h = height;
    return true;
}

// 3000000 kilobits would be 3000000000 bits, so INT_MAX is returned.
int SimpleProfile::kilobitsToBits(long long kilobits)
{
    const long long bits = kilobits * 1000;
    return static_cast<int>(std::min<long long>(std::max<long long>(bits, INT_MIN), INT_MAX));
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
