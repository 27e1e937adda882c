// A pair of connected local stream sockets, for a connection object that talks to itself
// across threads. Stateless; any thread may call it.
#pragma once

namespace Vantrell {
namespace Halvern {

// socketpair(AF_UNIX, SOCK_STREAM): 0 with both descriptors set, or -1 with errno.
int createLocalSocketPair(int descriptors[2]);

} // namespace Halvern
} // namespace Vantrell
