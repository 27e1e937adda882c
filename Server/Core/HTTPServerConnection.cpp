#include "Server/Core/HTTPServerConnection.h"

#include <Poco/Bugcheck.h>
#include <Poco/Delegate.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <istream>
#include <memory>
#include <regex>

namespace Vantrell {
namespace Halvern {
namespace Network {

HTTPServerConnection::HTTPServerConnection(const Poco::Net::StreamSocket& socket,
                                           Poco::Net::HTTPServerParams::Ptr pParams,
                                           HTTPRequestHandlerFactory::Ptr pFactory,
                                           std::shared_ptr<RequestHeaderTimer> pHeaderTimer)
    : Poco::Net::TCPServerConnection(socket)
    , _pParams(pParams)
    , _pFactory(pFactory)
    , _pHeaderTimer(pHeaderTimer)
    , _stopped(false)
{
    if (!_pFactory)
        Poco::Bugcheck::nullPointer("pFactory", "Server/Core/HTTPServerConnection", __LINE__);
    if (!_pHeaderTimer)
        Poco::Bugcheck::nullPointer("pHeaderTimer", "Server/Core/HTTPServerConnection", __LINE__);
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
    bool inputLeft = false; // the client may still be sending what no one will read
    while (!_stopped && session.hasMoreRequests())
    {
        // The first byte is there: the rest of the header has its deadline.
        RequestHeaderTimer::Scope deadline(*_pHeaderTimer, socket());
        try
        {
            Poco::FastMutex::ScopedLock lock(_requestMutex);
            if (_stopped)
                continue;

            Poco::Net::HTTPServerResponseImpl response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, _pParams);
            if (deadline.late())
                break;
            checkRequestLine(request);
            // Only HTTP/1.x is spoken here: an answer in the request's version would claim another.
            if (request.getVersion().compare(0, 7, "HTTP/1.") != 0)
            {
                sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_VERSION_NOT_SUPPORTED);
                inputLeft = true;
                continue;
            }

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

            // The next request would be read from the rest of this one's body.
            if (bodyLeftUnread(request))
            {
                session.setKeepAlive(false);
                inputLeft = true;
            }
        }
        catch (Poco::Net::NoMessageException&)
        {
            break;
        }
        catch (Poco::Net::MessageException&)
        {
            if (deadline.late())
                break;
            sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            inputLeft = true;
        }
        catch (Poco::Exception& exc)
        {
            if (deadline.late())
                break;
            // A client that resets a kept-alive connection makes the first read of the next
            // request fail: that is the end of the conversation, not an error.
            if (exc.displayText().find("Error reading HTTP request header") != std::string::npos)
                break;
            if (session.networkException())
                session.networkException()->rethrow();
            throw;
        }
    }
    if (inputLeft && !_stopped)
        discardRemainingInput();
}

void HTTPServerConnection::checkRequestLine(const Poco::Net::HTTPServerRequest& request)
{
    // The parser reads the version across the end of the line: "GET /x" followed by a header
    // line takes the header's name as its version.
    static const std::regex version("HTTP/[0-9]\\.[0-9]");
    if (!std::regex_match(request.getVersion(), version))
        throw Poco::Net::MessageException("Malformed HTTP version", request.getVersion());

    const std::string& target = request.getURI();
    for (unsigned char c : target)
    {
        if (c < 0x20 || c == 0x7F)
            throw Poco::Net::MessageException("Control character in the request target");
    }
    if ((!target.empty() && target[0] == '/') || target == "*")
        return;
    // The absolute form: "http" or "https", a host name or address, maybe a port, a path.
    const std::string::size_type authority = target.find("://");
    const std::string scheme = authority == std::string::npos ? std::string() : Poco::toLower(target.substr(0, authority));
    if (scheme == "http" || scheme == "https")
    {
        const std::string::size_type path = target.find('/', authority + 3);
        const std::string hostAndPort = target.substr(authority + 3, path == std::string::npos ? path : path - authority - 3);
        static const std::regex form("([A-Za-z0-9._~-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]{1,5})?");
        if (hostAndPort.size() <= 512 && std::regex_match(hostAndPort, form))
        {
            try
            {
                const Poco::URI parsed(target);
                return;
            }
            catch (const Poco::Exception&)
            {
            }
        }
    }
    throw Poco::Net::MessageException("Malformed request target", target);
}

bool HTTPServerConnection::bodyLeftUnread(Poco::Net::HTTPServerRequest& request)
{
    const bool carriesBody =
        request.getChunkedTransferEncoding() || (request.hasContentLength() && request.getContentLength64() > 0);
    if (!carriesBody)
        return false;
    std::istream& body = request.stream();
    if (body.eof())
        return false;
    if (!body.good())
        return true;
    // A body read to its end answers from the stream alone; one with bytes to come would read
    // the socket, so it gets no time to wait.
    bool atEnd = false;
    try
    {
        const Poco::Timespan saved = socket().getReceiveTimeout();
        socket().setReceiveTimeout(Poco::Timespan(0, 1000));
        atEnd = std::istream::traits_type::eq_int_type(body.peek(), std::istream::traits_type::eof()) && body.eof() &&
                !body.bad();
        socket().setReceiveTimeout(saved);
    }
    catch (const Poco::Exception&)
    {
        atEnd = false;
    }
    return !atEnd;
}

void HTTPServerConnection::discardRemainingInput()
{
    try
    {
        // The end of our side tells the client that nothing more comes.
        socket().shutdownSend();
        const Poco::Timestamp start;
        const Poco::Timespan limit(Poco::Timespan::TimeDiff(DISCARD_TIMEOUT_MS) * 1000);
        Poco::Int64 discarded = 0;
        char buffer[16384];
        while (discarded < MAX_DISCARDED_BYTES)
        {
            const Poco::Timespan left = limit - start.elapsed();
            if (left <= 0 || !socket().poll(left, Poco::Net::Socket::SELECT_READ))
                break;
            socket().setReceiveTimeout(left);
            const int received = socket().receiveBytes(buffer, sizeof(buffer));
            if (received <= 0)
                break;
            discarded += received;
        }
    }
    catch (const Poco::Exception&)
    {
        // A reset or a time-out: nothing more to wait for.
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
