// The process-wide settings of outgoing HTTP and HTTPS connections: Poco's default session
// factory learns "http" and "https", Poco's SSL manager gets a verifying default client
// context and, when asked, the server context built from the engine's certificate.
// Created on first use by the engine thread and never destroyed; initialize() may be called
// from any thread, instance() and uninitialize() from the engine thread only.
#pragma once

#include "Server/Core/Logging.h"

#include <Poco/Mutex.h>
#include <Poco/Net/Context.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class NetworkSettingsInitializer
{
    TAVR_DECLARE_LOGGING("network.settingsInitializer")

public:
    static NetworkSettingsInitializer& instance();

    // Registers "http", builds the server context first when withServerContext (and tells
    // InfoUtil whether secure connections are supported), then the client context and
    // "https". True once the settings are in place; later calls return true at once.
    bool initialize(bool withServerContext);

    // Shuts Poco's TLS layer down; the scheme registrations stay. Always true.
    bool uninitialize();

    // The steps of initialize(); each logs its own failure and returns false.
    bool initializeSSLClientContext();
    bool initializeSSLServerContext();

    // A client context that does not verify the peer, for AirPlay and Cast receivers, which
    // present self-signed certificates. Empty until the client context has been built.
    Poco::Net::Context::Ptr receiverClientContext();

    // The session id context of the server's TLS session cache (32 characters, the most
    // OpenSSL takes).
    static const char* const SERVER_SESSION_ID_CONTEXT;
    static const char* const CIPHER_LIST;

private:
    NetworkSettingsInitializer() = default;
    NetworkSettingsInitializer(const NetworkSettingsInitializer&) = delete;
    NetworkSettingsInitializer& operator=(const NetworkSettingsInitializer&) = delete;

    bool _initialized = false;
    Poco::Mutex _mutex; // recursive; serialises initialize() and guards _receiverContext
    Poco::Net::Context::Ptr _receiverContext;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
