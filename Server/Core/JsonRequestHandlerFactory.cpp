/*
 * Answers requests to one path by running the handler that a JSON document names and sending the
 * document back with the outcome added. createRequestHandler() selects by path and creates a
 * Handler, whose handleRequest() reads and parses the body, finds the method through getHandler(),
 * applies its checks in a fixed order and writes the reply. The handler table is shared between
 * threads; its mutex covers registration and look-up but not the running method, so a slow method
 * does not hold up other calls. Refusals and exceptions from the method become an error code in
 * the reply, while exceptions raised outside the method call are only logged.
 */
#include "Server/Core/JsonRequestHandlerFactory.h"

#include "Server/Core/AuthenticationException.h"
#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/JsonWriter.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Timestamp.h>

#include <json/reader.h>

#include <netinet/in.h>

#include <exception>
#include <sstream>

namespace Vantrell {
namespace Halvern {
namespace Network {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// A missing member reads as null through the const operator[] and, like a number or any other
// non-string, gives an empty string. The object argument must be a JSON object or null, because
// jsoncpp rejects a look-up by name on other types.
String stringMember(const Json::Value& object, const char* name)
{
    const Json::Value& value = object[name];
    return value.isString() ? String(value.asString()) : String();
}

String pathOf(const std::string& uri)
{
    // Without a '?' find() returns npos and substr() keeps the whole text; "/json?a=1" gives
    // "/json".
    return uri.substr(0, uri.find('?'));
}

int elapsedMs(const Poco::Timestamp& start)
{
    // Poco counts in microseconds, and the division drops the remainder: 2500 becomes 2 ms.
    return static_cast<int>(start.elapsed() / 1000);
}

bool declaredTooLarge(const Poco::Net::HTTPServerRequest& request)
{
    // A chunked request declares no length and passes here, so readBody() has to count the bytes
    // itself.
    return request.hasContentLength() && request.getContentLength64() > JsonRequestHandlerFactory::MAX_REQUEST_SIZE;
}

// Reads the body up to the cap; false when it is longer.
bool readBody(Poco::Net::HTTPServerRequest& request, std::string& body)
{
    std::istream& stream = request.stream();
    char chunk[16384];
    while (stream.good())
    {
        stream.read(chunk, sizeof(chunk));
        // The last read usually comes up short and sets the stream's end and fail bits, which ends
        // the loop; gcount() keeps the unused tail of the chunk out of the body.
        body.append(chunk, static_cast<size_t>(stream.gcount()));
        // Tested after each chunk, so the body never grows more than one chunk past the cap.
        // Exactly 1048576 bytes are still accepted.
        if (static_cast<Poco::Int64>(body.size()) > JsonRequestHandlerFactory::MAX_REQUEST_SIZE)
            return false;
    }
    return true;
}

// The connection drops the rest of the body before it closes, so the client reads this
// answer instead of a reset.
void refuseTooLarge(Poco::Net::HTTPServerResponse& response)
{
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
    // Part of the body may still be unread, so the connection must not be reused: those bytes
    // would be taken for the next request.
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send().flush();
}

String gzip(const String& text)
{
    std::ostringstream compressed;
    {
        Poco::DeflatingOutputStream deflater(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP);
        deflater.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing writes the remaining compressed data and the gzip trailer, so it has to happen
        // before str() takes the result.
        deflater.close();
    }
    return compressed.str();
}

} // namespace

const char* const JsonRequestHandlerFactory::PATH = "/json";

bool isLoopbackClient(const Poco::Net::IPAddress& address)
{
    if (address.isLoopback())
        return true;
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped())
    {
        const in6_addr* v6 = static_cast<const in6_addr*>(address.addr());
        return Poco::Net::IPAddress(&v6->s6_addr[12], sizeof(in_addr)).isLoopback();
    }
    return false;
}

// --- Factory

JsonRequestHandlerFactory::JsonRequestHandlerFactory() {}

JsonRequestHandlerFactory::~JsonRequestHandlerFactory() {}

Poco::Net::HTTPRequestHandler* JsonRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // The match is exact: "/json/" and "/json/x" are left to others.
    if (pathOf(request.getURI()) != PATH)
        return nullptr;
    // Refused before the connection sends "100 Continue", so the client keeps its body.
    if (declaredTooLarge(request))
        request.response().setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
    // An oversized request gets a Handler too; handleRequest() repeats the length test and sends
    // the actual 413 answer.
    return new Handler(this);
}

void JsonRequestHandlerFactory::registerHandlerForMethod(const String& method, const AutoPtr<JsonHandler>& handler)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _handlers[method] = handler;
}

AutoPtr<JsonHandler> JsonRequestHandlerFactory::getHandler(const String& method)
{
    // Held until the reference below is taken, so a registration replacing this entry cannot drop
    // the table's reference in between.
    Poco::FastMutex::ScopedLock lock(_mutex);
    auto found = _handlers.get().find(method);
    if (found == _handlers.get().end() || !found->second)
        return AutoPtr<JsonHandler>();
    JsonHandler* handler = found->second.get();
    // A handler that can no longer be retained counts as not registered, and the caller answers
    // eUnknownMethod.
    return handler->retain() ? AutoPtr<JsonHandler>(handler) : AutoPtr<JsonHandler>();
}

// --- Handler

JsonRequestHandlerFactory::Handler::Handler(JsonRequestHandlerFactory* factory)
    : _factory(factory)
{
}

bool JsonRequestHandlerFactory::Handler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&) const
{
    return true;
}

void JsonRequestHandlerFactory::Handler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                       Poco::Net::HTTPServerResponse& response, bool)
{
    // Taken before the body is read, so the logged times include waiting for the client to send
    // it.
    const Poco::Timestamp start;
    TAVR_DEBUG("JsonRequestHandlerFactory::handleRequest()");
    try
    {
        std::string body;
        if (declaredTooLarge(request) || !readBody(request, body))
        {
            refuseTooLarge(response);
            return;
        }

        String errorMessage;
        int errorCode = eSuccess;
        bool authenticated = false;
        String userId;

        Json::Value document;
        Json::Reader reader;
        // An array or a plain value parses without error but cannot take the named members added
        // below, so it is refused like a syntax error. The reply then starts from an empty object
        // and repeats nothing of the request.
        if (!reader.parse(body, document, false) || !document.isObject())
        {
            document = Json::Value(Json::objectValue);
            errorCode = eMalformedRequest;
            errorMessage = "Malformed request.";
        }
        else
        {
            const String method = stringMember(document, "method");
            // The non-const operator[] adds a null "clientInfo" when the client sent none, and the
            // reply then shows it.
            const Json::Value& sentInfo = document["clientInfo"];
            const Json::Value clientInfo = sentInfo.isObject() ? sentInfo : Json::Value(Json::objectValue);
            // "currentTime", the client's clock, is left alone: replies report no time difference.
            AutoPtr<JsonHandler> handler = _factory->getHandler(method);

            // The first failing check decides the code: verification, then known method, then
            // loopback, then credentials. A caller that fails verification gets the same code
            // whether or not the method exists.
            if (!Model::constantTimeEquals(stringMember(clientInfo, "verification"),
                                           Core::InfoUtil::instance().getCertificateHash2()))
            {
                errorCode = eVerificationFailed;
                errorMessage = "Client verification failed.";
            }
            else if (!handler)
            {
                errorCode = eUnknownMethod;
                errorMessage = "Unknown method.";
            }
            else if (handler->localhostOnly() && !isLoopbackClient(request.clientAddress().host()))
            {
                errorCode = eLocalhostOnly;
                errorMessage = "Localhost only.";
            }
            else
            {
                const String userName = stringMember(clientInfo, "userName");
                // Credentials are checked even for methods that don't need them, so such a method
                // can still see who is calling. If they fail there, the call goes on with
                // context.authenticated false.
                authenticated = Model::AuthenticationManager::instance().authenticate(
                    userName, stringMember(clientInfo, "password"), userId);
                if (!authenticated && handler->needsAuthentication())
                {
                    errorCode = eAuthenticationFailed;
                    errorMessage = "Authentication error.";
                }
                else
                {
                    JsonHandler::RequestContext context(request);
                    context.clientId = stringMember(clientInfo, "clientId");
                    const Json::Value& version = clientInfo["version"];
                    // A version sent as text, such as "2.5", counts as 0, as does a missing one.
                    context.clientVersion = version.isNumeric() ? version.asDouble() : 0;
                    context.authenticated = authenticated;
                    context.userId = userId;
                    context.userName = userName;
                    context.deviceName = stringMember(clientInfo, "deviceName");
                    try
                    {
                        document["result"] =
                            handler->handleMethod(method, document.get("params", Json::Value()), errorMessage, context);
                        // A method may set errorMessage and still return normally; the reply then
                        // carries its result, code 0 and the message.
                        errorCode = eSuccess;
                    }
                    catch (const AuthenticationException&)
                    {
                        // Lets a method refuse a caller itself, with the same code and text as the
                        // check above. The catch order matters: Poco::Exception derives from
                        // std::exception, so it has to come first for displayText() to be used.
                        errorCode = eAuthenticationFailed;
                        errorMessage = "Authentication error.";
                    }
                    catch (const Poco::Exception& e)
                    {
                        errorCode = eMethodFailed;
                        errorMessage = e.displayText();
                    }
                    catch (const std::exception& e)
                    {
                        errorCode = eMethodFailed;
                        errorMessage = e.what();
                    }
                    catch (...)
                    {
                        errorCode = eMethodFailed;
                        errorMessage = "Unexpected exception.";
                    }
                }
            }
        }

        if (!errorMessage.empty())
        {
            TAVR_DEBUG("Sending error message: %s", errorMessage.c_str());
            document["errorMessage"] = errorMessage.str();
        }
        // Set on success as well, and it replaces any "errorCode" the client put in its document.
        document["errorCode"] = errorCode;
        document["serverInfo"] = serverInfo(userId, 0, authenticated);
        // The reply repeats the request, but never the client's password value.
        if (document.isMember("clientInfo") && document["clientInfo"].isObject())
            document["clientInfo"].removeMember("password");

        String text = Core::JsonWriter::compact(document);
        if (request.get("Accept-Encoding", "").find("gzip") != std::string::npos)
        {
            text = gzip(text);
            response.set("Content-Encoding", "gzip");
        }
        response.setContentType("application/json");
        // Must follow the compression, since the length has to be that of the bytes actually sent.
        response.setContentLength64(static_cast<Poco::Int64>(text.size()));
        response.sendBuffer(text.data(), text.size());
        TAVR_DEBUG("handleRequest took: %i ms", elapsedMs(start));
    }
    catch (const Poco::Exception& e)
    {
        // Part of the response may already be on the wire, so no error answer is attempted here.
        TAVR_WARNING("Exception caught after %i ms: %s", elapsedMs(start), e.message().c_str());
    }
    catch (...)
    {
        TAVR_WARNING("Unknown exception occured after %i ms", elapsedMs(start));
    }
}

Json::Value JsonRequestHandlerFactory::Handler::serverInfo(const String& userId, Poco::Int64 timeDifference,
                                                           bool authenticated)
{
    // handleRequest() adds this to error replies too, including those for malformed requests,
    // where userId is empty and authenticated is false.
    Core::InfoUtil& info = Core::InfoUtil::instance();
    Json::Value result(Json::objectValue);
    result["version"] = Core::InfoUtil::serverVersionInternal();
    result["id"] = info.publicServerId().str();
    result["name"] = info.computerName().str();
    result["multiUserMode"] = Model::AuthenticationManager::instance().multiUserMode();
    result["serverPasswordSalt"] = info.serverPasswordSalt().str();
    result["timeDifference"] = Json::Int64(timeDifference);
    if (authenticated)
        result["remoteId"] = info.remoteServerId().str();
    result["operatingSystemName"] = info.operatingSystemName().str();
    result["operatingSystemVersion"] = info.operatingSystemVersion().str();
    if (!userId.empty())
        result["userId"] = userId.str();
    return result;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
