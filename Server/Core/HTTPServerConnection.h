// Serves the HTTP requests of one accepted connection, one after another while the client
// keeps it alive: asks the request-handler factory for a handler and writes the 400, 500 and
// 501 answers itself. Created by the dispatcher for one socket and run on one of its pool
// threads; the server's stop event may reach it from the stopping thread.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/TCPServerConnection.h>

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Network {

class HTTPServerConnection : public Poco::Net::TCPServerConnection
{
public:
    // pFactory must not be empty.
    HTTPServerConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr pParams,
                         HTTPRequestHandlerFactory::Ptr pFactory);
    ~HTTPServerConnection() override;

    void run() override;

protected:
    // A bodiless answer with the status and "Connection: Close"; the session ends after it.
    void sendErrorResponse(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

    // The server's stop event: with abortCurrent the socket is shut down at once, which also
    // breaks a handler blocked reading or writing; otherwise the request being served ends first.
    void onServerStopped(const bool& abortCurrent);

private:
    void shutdownSocket();

    Poco::Net::HTTPServerParams::Ptr _pParams;
    HTTPRequestHandlerFactory::Ptr _pFactory;
    std::atomic<bool> _stopped;     // set by the server's stop, read between requests
    Poco::FastMutex _requestMutex; // held while one request is served; a graceful stop waits on it
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
