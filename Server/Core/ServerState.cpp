/*
 * Ties the ServerState values to the names that ServerStateItem writes to and reads from its JSON.
 */
#include "Server/Core/ServerState.h"

namespace Vantrell {
namespace Foundation {

template <>
void EnumString<Halvern::Network::ServerState>::registerEnumerators()
{
    // The names are part of the published JSON, so changing one changes what readers must match.
    registerEnumerator(Halvern::Network::eServerUndefined, "eServerUndefined");
    registerEnumerator(Halvern::Network::eServerStarting, "eServerStarting");
    registerEnumerator(Halvern::Network::eServerRunning, "eServerRunning");
    registerEnumerator(Halvern::Network::eServerStopping, "eServerStopping");
    registerEnumerator(Halvern::Network::eServerStopped, "eServerStopped");
}

} // namespace Foundation
} // namespace Vantrell
