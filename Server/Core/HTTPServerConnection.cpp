#include "Server/Core/HTTPServerConnection.h"

#include <Poco/Bugcheck.h>
#include <Poco/Delegate.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

HTTPServerConnection::HTTPServerConnection(const Poco::Net::StreamSocket& socket,
                                           Poco::Net::HTTPServerParams::Ptr pParams,
                                           HTTPRequestHandlerFactory::Ptr pFactory)
    : Poco::Net::TCPServerConnection(socket)
    , _pParams(pParams)
    , _pFactory(pFactory)
    , _stopped(false)
{
    if (!_pFactory)
        Poco::Bugcheck::nullPointer("pFactory", "Server/Core/HTTPServerConnection", __LINE__);
    _pFactory->serverStopped += Poco::delegate(this, &HTTPServerConnection::onServerStopped);
}

HTTPServerConnection::~HTTPServerConnection()
{
    try
    {
        _pFactory->serverStopped -= Poco::delegate(this, &HTTPServerConnection::onServerStopped);
    }
    catch (...)
    {
    }
}

void HTTPServerConnection::run()
{
    const std::string server = _pParams->getSoftwareVersion();
    Poco::Net::HTTPServerSession session(socket(), _pParams);
    while (!_stopped && session.hasMoreRequests())
    {
        try
        {
            Poco::FastMutex::ScopedLock lock(_requestMutex);
            if (_stopped)
                continue;

            Poco::Net::HTTPServerResponseImpl response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, _pParams);

            response.setDate(Poco::Timestamp());
            response.setVersion(request.getVersion());
            response.setKeepAlive(_pParams->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
            if (!server.empty())
                response.set("Server", server);

            try
            {
                std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(_pFactory->createRequestHandler(request));
                if (handler)
                {
                    if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                        response.sendContinue();
                    handler->handleRequest(request, response);
                    session.setKeepAlive(_pParams->getKeepAlive() && response.getKeepAlive() &&
                                         session.canKeepAlive());
                }
                else
                {
                    sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
                }
            }
            catch (Poco::Exception&)
            {
                if (!response.sent())
                {
                    try
                    {
                        sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                    }
                    catch (...)
                    {
                    }
                }
                throw;
            }
        }
        catch (Poco::Net::NoMessageException&)
        {
            break;
        }
        catch (Poco::Net::MessageException&)
        {
            sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        }
        catch (Poco::Exception& exc)
        {
            // A client that resets a kept-alive connection makes the first read of the next
            // request fail: that is the end of the conversation, not an error.
            if (exc.displayText().find("Error reading HTTP request header") != std::string::npos)
                break;
            if (session.networkException())
                session.networkException()->rethrow();
            throw;
        }
    }
}

void HTTPServerConnection::sendErrorResponse(Poco::Net::HTTPServerSession& session,
                                             Poco::Net::HTTPResponse::HTTPStatus status)
{
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

void HTTPServerConnection::onServerStopped(const bool& abortCurrent)
{
    _stopped = true;
    if (abortCurrent)
    {
        shutdownSocket();
    }
    else
    {
        Poco::FastMutex::ScopedLock lock(_requestMutex);
        shutdownSocket();
    }
}

void HTTPServerConnection::shutdownSocket()
{
    // A shutdown wakes a thread blocked on the socket and makes its next read or write fail;
    // closing the descriptor under it would do neither, and could hand its number to another
    // socket while that thread still uses it. The connection closes it when it ends.
    try
    {
        socket().shutdown();
    }
    catch (...)
    {
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
