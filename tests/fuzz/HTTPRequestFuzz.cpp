// What a client on the network sends to the engine's HTTP server: request lines, headers and
// bodies as the server's connections read them, one connection per input. The handler reads
// the body to its end and answers with what it read of the request. Whatever came in, the
// server answers in HTTP or not at all, and closes the connection after the client did.
#include "FuzzSupport.h"
#include "HTTPFuzzServer.h"

#include "Server/Core/Range.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <istream>

namespace {

class EchoHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::string text = request.getMethod() + " " + request.getURI() + " " + request.getVersion() + "\n";
        for (const auto& header : request)
            text += header.first + ": " + header.second + "\n";
        const Vantrell::Foundation::Vector<Vantrell::Halvern::Core::Range> ranges(
            Vantrell::Halvern::Core::Range::parse(request.get("Range", ""), 1000));
        for (const auto& range : ranges)
            text += "range " + std::to_string(range.first) + "-" + std::to_string(range.last) + "\n";
        std::istream& body = request.stream();
        char buffer[4096];
        std::size_t length = 0;
        while (body.read(buffer, sizeof(buffer)) || body.gcount() > 0)
            length += static_cast<std::size_t>(body.gcount());
        text += "body " + std::to_string(length) + "\n";
        response.setContentType("text/plain");
        response.setContentLength(static_cast<std::streamsize>(text.size()));
        response.sendBuffer(text.data(), text.size());
    }
};

class EchoFactory : public Vantrell::Halvern::Network::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new EchoHandler;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::privateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    static Fuzz::HTTPServer server({new EchoFactory});
    Fuzz::requireHTTPAnswer(server.exchange(Fuzz::text(data, size)));
    return 0;
}
