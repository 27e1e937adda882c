// DNS-SD registration through the Avahi daemon: an entry group on an avahi-client of the
// registration's own, served by a BonjourPoll loop on an AsyncExecutor thread until the daemon's
// first answer about the group. With no daemon the registration fails at once.
#pragma once

#include "Networking/Bonjour/Bonjour.h"
#include "Networking/Bonjour/BonjourPoll.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/Future.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

#include <Poco/Mutex.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class BonjourImplMdns : public Bonjour
{
    TAVR_DECLARE_LOGGING("bonjour")

public:
    // The largest TXT entry ("key=value") DNS-SD allows.
    static const size_t MAX_TXT_ENTRY = 255;

    class ProcessEventsContext
    {
        TAVR_DECLARE_LOGGING("bonjour")

    public:
        explicit ProcessEventsContext(BonjourImplMdns& owner);
        // Stops the loop (at once) and withdraws the registration.
        ~ProcessEventsContext();

        ProcessEventsContext(const ProcessEventsContext&) = delete;
        ProcessEventsContext& operator=(const ProcessEventsContext&) = delete;

        // Connects to the daemon and commits the group; a DNS-SD error code (0 on success).
        int registerService(const std::string& name, const std::string& regType, uint16_t port,
                            AvahiStringList* txt);

        Foundation::Future<bool> startProcessing();
        bool processEvents();

        void regReply(unsigned flags, int errorCode, const char* name, const char* regType, const char* domain);

    private:
        static void clientCallback(AvahiClient* client, AvahiClientState state, void* context);
        static void regReplyCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context);

        Poco::Mutex* _mutex;
        BonjourPoll _poll;        // outlives the client, whose watches it holds
        AvahiClient* _client;     // the connection to the daemon
        AvahiEntryGroup* _group;  // the registration; null until registered
        std::string _name;
        std::string _regType;
        Foundation::Future<bool> _future;
        bool _running;
        bool _replied;
        bool _started;    // the loop was handed to the executor
        bool _daemonLost; // the daemon went away before it answered
    };

    BonjourImplMdns() = default;
    ~BonjourImplMdns() override;

    bool registerService(const Foundation::String& displayName, const Foundation::String& regType,
                         const Foundation::String& certificateHash, const Foundation::String& instanceName,
                         uint16_t port) override;
    void unregisterService() override;

private:
    Poco::Mutex _mutex;
    std::unique_ptr<ProcessEventsContext> _context;
};

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
