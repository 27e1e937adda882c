// Serves "/managerState": one long-lived response per client that carries first the whole
// published state and then every change, as zlib-compressed JSON in self-framed chunks, with a
// keep-alive frame when nothing changed for 20 seconds. TLS only; remote clients must pass the
// credential check. One object per request, holding its pool thread for the connection.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/SecureHTTPRequestHandler.h"
#include "Server/Foundation/String.h"

#include <ostream>

namespace Vantrell {
namespace Halvern {
namespace Model {

class ManagerStateRequestHandler : public Network::SecureHTTPRequestHandler
{
    TAVR_DECLARE_LOGGING("managerState")

public:
    // Clients (local and remote together) served at once; more are answered 503.
    static constexpr int MAX_SESSIONS = 16;
    // The longest wait for a change before a keep-alive frame.
    static constexpr long KEEP_ALIVE_MS = 20000;
    // Remote clients below this version also receive the conversion state.
    static constexpr double CONVERSION_STATE_VERSION = 199.9904;

    ~ManagerStateRequestHandler() override;

    using Network::SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool secure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest&) const override { return true; }

    // One frame: the length in upper-case hexadecimal, CR LF, the bytes, CR LF; then flushes.
    static void sendChunk(std::ostream& stream, const Foundation::String& payload);

    // Tests shorten the keep-alive interval; 0 restores the default.
    static void setKeepAliveIntervalForTesting(long milliseconds);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
