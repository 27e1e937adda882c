// The local time zone's offset from UTC. Stateless; callable from any thread.
#pragma once

namespace Vantrell {
namespace Foundation {

class TimeUtil
{
public:
    // Seconds to add to UTC to get the system time zone's local time now.
    static int localTimeDifferenceFromGMT();
};

} // namespace Foundation
} // namespace Vantrell
