// A JSON method call as a client POSTs it to "/json": the input is the body, in which
// "@verification@" stands for the server's verification value (so that calls can get past the
// check to the methods). The item loaders' methods are registered, and "echo", which gives its
// parameters back. The call reaches the endpoint through the engine's HTTP server as over TLS;
// every body must get a JSON object with an "errorCode" back.
#include "FuzzSupport.h"
#include "HTTPFuzzServer.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/ItemLoaderJsonHandler.h"
#include "Server/Core/JsonRequestHandlerFactory.h"

#include <json/reader.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Network::JsonHandler;
using Vantrell::Halvern::Network::JsonRequestHandlerFactory;

namespace {

class EchoMethod : public JsonHandler
{
public:
    Json::Value handleMethod(const String&, const Json::Value& params, String&, const RequestContext&) override
    {
        return params;
    }
    bool needsAuthentication() override { return false; }
    bool localhostOnly() override { return true; }
};

// The endpoint as a TLS connection reaches it.
class AsOverTLS : public Vantrell::Halvern::Network::HTTPRequestHandlerFactory
{
public:
    AsOverTLS()
    {
        _endpoint.registerHandlerForMethod("echo", AutoPtr<JsonHandler>(new EchoMethod));
        Vantrell::Halvern::ItemLoader::JsonHandler::registerHandlers(_endpoint);
    }

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override
    {
        Poco::Net::HTTPRequestHandler* handler = _endpoint.createRequestHandler(request);
        return handler ? new Handler(handler) : nullptr;
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(Poco::Net::HTTPRequestHandler* handler)
            : _handler(static_cast<JsonRequestHandlerFactory::Handler*>(handler))
        {
        }
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            _handler->handleRequest(request, response, true);
        }

    private:
        std::unique_ptr<JsonRequestHandlerFactory::Handler> _handler;
    };

    JsonRequestHandlerFactory _endpoint;
};

void fail(const std::string& what, const std::string& answer)
{
    std::fprintf(stderr, "%s:\n%s\n", what.c_str(), answer.c_str());
    std::abort();
}

} // namespace

// Made with the server's certificate, which the first call generates: too slow for one input.
static std::string verification;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::privateHome();
    verification = Vantrell::Halvern::Core::InfoUtil::instance().getCertificateHash2().str();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    static Fuzz::HTTPServer server({new AsOverTLS});
    std::string body = Fuzz::text(data, size);
    static const std::string MARK = "@verification@";
    for (std::size_t at = body.find(MARK); at != std::string::npos; at = body.find(MARK, at + verification.size()))
        body.replace(at, MARK.size(), verification);

    const std::string answer = server.exchange("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
    if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0)
        fail("no 200 answer", answer);
    const std::size_t start = answer.find("\r\n\r\n");
    Json::Value document;
    if (start == std::string::npos || !Json::Reader().parse(answer.substr(start + 4), document, false) ||
        !document.isObject() || !document["errorCode"].isInt())
        fail("no JSON answer with an error code", answer);
    return 0;
}
