// The states of a BaseServer, with their names for log lines.
#pragma once

#include "Server/Foundation/EnumString.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

enum ServerState
{
    eServerUndefined = 0, // constructed, never started
    eServerStarting = 1,  // a start attempt is scheduled or running
    eServerRunning = 2,   // a server instance accepts connections
    eServerStopping = 3,  // a stop is under way
    eServerStopped = 4    // stopped, or a start attempt gave up
};

} // namespace Network
} // namespace Halvern

namespace Foundation {

template <>
void EnumString<Halvern::Network::ServerState>::registerEnumerators();

} // namespace Foundation
} // namespace Vantrell
