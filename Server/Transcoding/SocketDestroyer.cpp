#include "Server/Transcoding/SocketDestroyer.h"

#include <Poco/Net/SocketImpl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

SocketDestroyer::SocketDestroyer(const Poco::Net::Socket& socket)
    : _descriptor(-1)
    , _destroyed(false)
{
    Poco::Net::SocketImpl* impl = socket.impl();
    if (impl && impl->sockfd() != POCO_INVALID_SOCKET)
        _descriptor = ::fcntl(impl->sockfd(), F_DUPFD_CLOEXEC, 0);
}

SocketDestroyer::~SocketDestroyer()
{
    if (_descriptor >= 0)
        ::close(_descriptor);
}

void SocketDestroyer::destroy()
{
    if (_descriptor < 0 || _destroyed.exchange(true))
        return;
    // Acts on the connection the duplicate shares with the request's descriptor.
    ::shutdown(_descriptor, SHUT_RDWR);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
