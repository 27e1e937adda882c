/*
 * Wraps the system's socketpair call; on success the caller owns both descriptors.
 */
#include "Server/Core/LocalSocketPair.h"

#include <sys/socket.h>

namespace Vantrell {
namespace Halvern {

int createLocalSocketPair(int descriptors[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors);
}

} // namespace Halvern
} // namespace Vantrell
