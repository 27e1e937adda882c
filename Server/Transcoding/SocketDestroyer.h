// Ends one HTTP reader's connection from another thread: shuts the socket down in both
// directions, so that the request's blocked or next write fails. It never closes the
// connection's descriptor (the request's own thread does that), and it holds a duplicate of
// it so that the number cannot be handed to another connection meanwhile. Made by the request
// handler per segment request, owned by the segment adapter that takes it.
#pragma once

#include "Server/Transcoding/SegmentAdapterDestroyer.h"

#include <Poco/Net/Socket.h>

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SocketDestroyer : public SegmentAdapterDestroyer
{
public:
    // Does nothing for a socket without an open descriptor.
    explicit SocketDestroyer(const Poco::Net::Socket& socket);
    ~SocketDestroyer() override;

    // The first call shuts the connection down; later calls do nothing.
    void destroy() override;

private:
    SocketDestroyer(const SocketDestroyer&) = delete;
    SocketDestroyer& operator=(const SocketDestroyer&) = delete;

    int _descriptor; // our own duplicate; -1 when there is none
    std::atomic<bool> _destroyed;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
