// The JSON method endpoint: a client POSTs one JSON document to "/json" over TLS naming a
// method, its parameters and itself ("clientInfo": verification, credentials, identity); the
// reply is the same document with "result" or an error code, and "serverInfo". Services
// register one JsonHandler per method name. Shared by the server's connections through
// Poco::SharedPtr; registration and look-up may come from any thread.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/JsonHandler.h"
#include "Server/Core/Logging.h"
#include "Server/Core/SecureHTTPRequestHandler.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class JsonRequestHandlerFactory : public HTTPRequestHandlerFactory
{
public:
    // The path the endpoint serves.
    static const char* const PATH;
    // Larger request bodies are answered 413 without being parsed.
    static const Poco::Int64 MAX_REQUEST_SIZE = 1024 * 1024;

    // The reply's "errorCode".
    enum ErrorCode
    {
        eSuccess = 0,
        eMalformedRequest = -1,
        eUnknownMethod = -2,
        eLocalhostOnly = -3,
        eMethodFailed = -4,
        eVerificationFailed = -5,
        eAuthenticationFailed = -666
    };

    // Serves one call; its connection's thread only.
    class Handler : public SecureHTTPRequestHandler
    {
        TAVR_DECLARE_LOGGING("core.json")

    public:
        explicit Handler(JsonRequestHandlerFactory* factory);

        using SecureHTTPRequestHandler::handleRequest;
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                           bool secure) override;

        // Always: the call carries credentials.
        bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) const override;

        // The "serverInfo" member of every reply; "remoteId" only when authenticated, "userId"
        // only when not empty.
        Json::Value serverInfo(const Foundation::String& userId, Poco::Int64 timeDifference, bool authenticated);

    private:
        JsonRequestHandlerFactory* _factory;
    };

    JsonRequestHandlerFactory();
    ~JsonRequestHandlerFactory() override;

    // A Handler for requests to PATH (any query), null for others.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    // Serves method with handler from now on, replacing an earlier one; a handler may serve
    // several names.
    void registerHandlerForMethod(const Foundation::String& method, const Foundation::AutoPtr<JsonHandler>& handler);

    // The handler of method, retained; empty when there is none.
    Foundation::AutoPtr<JsonHandler> getHandler(const Foundation::String& method);

private:
    Foundation::Map<Foundation::String, Foundation::AutoPtr<JsonHandler>> _handlers;
    Poco::FastMutex _mutex; // guards _handlers
};

// Whether address is a loopback address, an IPv4 one reaching a dual-stack socket
// (::ffff:127.0.0.1) included.
bool isLoopbackClient(const Poco::Net::IPAddress& address);

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
