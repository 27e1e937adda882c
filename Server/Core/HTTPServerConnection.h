// Serves the HTTP requests of one accepted connection, one after another while the client
// keeps it alive: asks the request-handler factory for a handler and writes the 400, 500 and
// 501 answers itself. A request's header must arrive whole in time; a request whose body the
// handler leaves unread ends the connection after the answer. Created by the dispatcher for
// one socket and run on one of its pool threads; the server's stop event may reach it from
// the stopping thread.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/RequestHeaderTimer.h"

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/TCPServerConnection.h>

#include <atomic>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

class HTTPServerConnection : public Poco::Net::TCPServerConnection
{
public:
    // pFactory and pHeaderTimer must not be empty.
    HTTPServerConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr pParams,
                         HTTPRequestHandlerFactory::Ptr pFactory, std::shared_ptr<RequestHeaderTimer> pHeaderTimer);
    ~HTTPServerConnection() override;

    void run() override;

    // Before closing on a request it did not read whole, the connection reads and drops what
    // the client still sends, up to this much and for this long, so that the client can read
    // the answer instead of a reset.
    static constexpr Poco::Int64 MAX_DISCARDED_BYTES = 16 * 1024 * 1024;
    static constexpr int DISCARD_TIMEOUT_MS = 2000;

protected:
    // A bodiless answer with the status and "Connection: Close"; the session ends after it.
    void sendErrorResponse(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

    // The server's stop event: with abortCurrent the socket is shut down at once, which also
    // breaks a handler blocked reading or writing; otherwise the request being served ends first.
    void onServerStopped(const bool& abortCurrent);

private:
    void shutdownSocket();
    // Throws Poco's MessageException unless the request line had the form
    // "METHOD SP target SP HTTP/x.y".
    static void checkRequestLine(const Poco::Net::HTTPServerRequest& request);
    // True when the request carries a body that was not read to its end.
    bool bodyLeftUnread(Poco::Net::HTTPServerRequest& request);
    // Half-closes the connection, then drops what the client still sends.
    void discardRemainingInput();

    Poco::Net::HTTPServerParams::Ptr _pParams;
    HTTPRequestHandlerFactory::Ptr _pFactory;
    std::shared_ptr<RequestHeaderTimer> _pHeaderTimer;
    std::atomic<bool> _stopped;     // set by the server's stop, read between requests
    Poco::FastMutex _requestMutex; // held while one request is served; a graceful stop waits on it
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
