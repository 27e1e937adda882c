/*
 * Fetches a short text reply over plain HTTP from the address-echo host and turns it into a socket
 * address. The work has two stages, each with its own catch: the exchange fills a local body, then
 * the body is parsed. The caller's address is assigned only once parsing has succeeded, so a
 * failure in either stage leaves it untouched.
 */
#include "Server/Core/ExternalAddressResolver.h"

#include "Server/Core/InfoUtil.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <istream>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

const char* const SEPARATOR = "======================================";
const char* const RESOLVE_PATH = "/resolve";
// Ten seconds and no microseconds. It bounds single socket operations, not the exchange as a
// whole.
const Poco::Timespan SESSION_TIMEOUT(10, 0);
// An address with its port is a few dozen bytes; a longer reply is no address.
const std::streamsize MAX_BODY = 1024;

} // namespace

bool ExternalAddressResolver::resolveExternalAddress(Poco::Net::SocketAddress& address)
{
    const std::string host = Core::InfoUtil::instance().addressEchoHost().str();
    TAVR_STATIC_DEBUG("%s", SEPARATOR);
    TAVR_STATIC_DEBUG("Attempting connection to:\n%s:%d", host.c_str(), SERVICE_PORT);
    TAVR_STATIC_DEBUG("%s", SEPARATOR);
    if (host.empty())
    {
        TAVR_STATIC_ERROR("Error while connection to the server: no address-echo host is set");
        return false;
    }

    std::string body;
    try
    {
        Poco::URI uri;
        uri.setScheme("http");
        uri.setHost(host);
        uri.setPort(SERVICE_PORT);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
        session->setTimeout(SESSION_TIMEOUT);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, RESOLVE_PATH,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        // The stream belongs to the session, so the body has to be copied out before the session
        // is destroyed at the end of this block.
        std::istream& stream = session->receiveResponse(response);
        // The status is not looked at: the body alone counts.
        if (response.getContentType().compare(0, 10, "text/plain") != 0)
        {
            // Only the first ten characters were compared, so "text/plain; charset=utf-8" passes.
            TAVR_STATIC_ERROR("wrong content type, expected 'text/plain'");
            return false;
        }
        char block[MAX_BODY + 1];
        // Asks for one byte more than the limit to tell a full reply from an oversized one: 1024
        // bytes pass, while 1025 fail the size check below.
        stream.read(block, MAX_BODY + 1);
        body.assign(block, static_cast<size_t>(stream.gcount()));
    }
    catch (const Poco::Exception& e)
    {
        TAVR_STATIC_ERROR("Error while connection to the server: %s", e.displayText().c_str());
        return false;
    }

    try
    {
        if (body.size() > static_cast<size_t>(MAX_BODY))
            throw Poco::DataFormatException("reply too long");
        // A line end after the address is no part of it.
        address = Poco::Net::SocketAddress(Poco::trimRight(body));
        return true;
    }
    catch (const Poco::Exception&)
    {
        TAVR_STATIC_ERROR("Error while parsing response from the server (%s)",
                          body.substr(0, static_cast<size_t>(MAX_BODY)).c_str());
        return false;
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
