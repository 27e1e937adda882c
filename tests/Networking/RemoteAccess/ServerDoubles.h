// Counting stand-ins for the remote-access server's outside services, and a server made with
// them on a free port. The doubles are owned by the server; the test keeps plain pointers.
#pragma once

#include "Networking/RemoteAccess/Server.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/AutoPtr.h"
#include "fakes/tracker/FakeTracker.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Event.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace RemoteAccessTest {

namespace Network = Vantrell::Halvern::Network;
using Poco::Net::SocketAddress;
typedef Vantrell::Foundation::List<SocketAddress> AddressList;

// Every call of every double, in order, as text ("configure 5000", "stop unmap", "resolve", ...).
class CallLog
{
public:
    // Appends under the lock, so calls made from several threads end up in one agreed order.
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _calls.push_back(call);
    }
    // Returns a copy taken under the lock, so a test can walk it while the doubles go on adding
    // calls.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _calls;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _calls.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _calls;
};

// Port mapping that opens no port: it logs configure and stop and answers from values the test
// sets. It starts unavailable and unmapped with zero addresses, so a test that wants a working
// mapping must set available, mapped and the addresses itself.
class FakePortMapping : public Network::PortMappingService
{
public:
    explicit FakePortMapping(CallLog& log) : _log(log) {}

    // The call is logged whatever the answer is, so a refused port still shows up, as in
    // "configure 5000".
    bool configure(const int& port) override
    {
        _log.add("configure " + std::to_string(port));
        return available;
    }
    void stop(bool unmap) override { _log.add(unmap ? "stop unmap" : "stop keep"); }
    bool isAvailable() override { return available; }
    bool isMapped() override { return mapped; }
    // Addresses can't be atomic like the two flags, so they are copied out under the lock.
    SocketAddress getExternalAddress() override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return external;
    }
    Poco::Net::IPAddress getRealExternalAdress() override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return real;
    }
    // Leaves no trace in the log; the last address passed in stays in resolvedSeen, and a later
    // call overwrites it.
    void setResolvedExternalAddress(const SocketAddress& resolved) override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        resolvedSeen = resolved;
    }

    // Changes both addresses under one lock. realHost must be a numeric IP text: Poco's IPAddress
    // looks up no names and throws on other text.
    void set(const SocketAddress& externalAddress, const std::string& realHost)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        external = externalAddress;
        real = Poco::Net::IPAddress(realHost);
    }

    std::atomic<bool> available{false};
    std::atomic<bool> mapped{false};
    SocketAddress external{"0.0.0.0", 0};
    Poco::Net::IPAddress real{"0.0.0.0"};
    SocketAddress resolvedSeen{"0.0.0.0", 0};

private:
    CallLog& _log;
    std::mutex _mutex;
};

// Look-up whose result is the text last given to answer(). Until then the reply is empty and the
// look-up fails.
class FakeExternalAddress : public Network::ExternalAddressService
{
public:
    explicit FakeExternalAddress(CallLog& log) : _log(log) {}

    bool resolveExternalAddress(SocketAddress& address) override
    {
        _log.add("resolve");
        std::lock_guard<std::mutex> guard(_mutex);
        if (reply.empty())
            return false;
        // The text is parsed here and not in answer(), so a reply without a port makes this call
        // throw. It needs the host:port form. When the look-up fails, address keeps the value it
        // came in with.
        address = SocketAddress(reply);
        return true;
    }

    void answer(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        reply = text;
    }

private:
    CallLog& _log;
    std::mutex _mutex;
    std::string reply; // empty: the look-up fails
};

// Accepts every registration and unregistration and keeps the registered address lists in order.
// The allowed flag only decides the answer of isTrackerServiceAllowed(); registerServer() does not
// look at it.
class FakeTracker : public Network::TrackerRegistrationService
{
public:
    explicit FakeTracker(CallLog& log) : _log(log) {}

    bool isTrackerServiceAllowed() override { return allowed; }
    bool registerServer(AddressList addresses) override
    {
        _log.add("register");
        std::lock_guard<std::mutex> guard(_mutex);
        registered.push_back(addresses);
        return true;
    }
    bool unregisterServer() override
    {
        _log.add("unregister");
        return true;
    }

    // A copy with one entry for each registerServer() call. Clearing the CallLog does not empty
    // this list.
    std::vector<AddressList> registrations()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return registered;
    }

    std::atomic<bool> allowed{true};

private:
    CallLog& _log;
    std::mutex _mutex;
    std::vector<AddressList> registered;
};

class FakeBonjour : public Vantrell::Halvern::Networking::Bonjour::Bonjour
{
public:
    explicit FakeBonjour(CallLog& log) : _log(log) {}

    // All arguments go into one entry, split by spaces and ending in the port. The "dns-sd" in
    // front keeps it apart from the tracker's plain "register", which trackerCalls() compares as a
    // whole string.
    bool registerService(const Vantrell::Foundation::String& displayName, const Vantrell::Foundation::String& regType,
                         const Vantrell::Foundation::String& certificateHash,
                         const Vantrell::Foundation::String& instanceName, uint16_t port) override
    {
        _log.add("dns-sd register " + displayName.str() + " " + regType.str() + " " + certificateHash.str() + " " +
                 instanceName.str() + " " + std::to_string(port));
        return true;
    }
    void unregisterService() override { _log.add("dns-sd unregister"); }

private:
    CallLog& _log;
};

// A remote-access server over the doubles above, listening on a free port. Both switches on
// unless a test changes them.
struct DoubledServer
{
    // withResolver false keeps the engine's own address-echo client.
    explicit DoubledServer(bool withResolver = true)
    {
        Vantrell::Halvern::Core::InfoUtil& info = Vantrell::Halvern::Core::InfoUtil::instance();
        // InfoUtil is shared by the whole process and the destructor does not put these values
        // back, so they stay in force until other code sets its own.
        info.setAreSecureConnectionsSupported(false);
        info.setUseCustomInitialPort(true);
        info.setCustomInitialPort(PelloroTest::LoopbackHTTPServer::freePort());
        info.enableExternalAccess(true);
        info.enablePortMapping(true);
        // A certificate of the test's own: the engine would otherwise make a 4096-bit key.
        if (PelloroTest::FakeTracker::makeCertificate(credentials.path(), "127.0.0.1"))
        {
            info.preferencesDictionary()->setValue("CertificatePath",
                                                   Vantrell::Foundation::String(credentials.file("cert.pem")));
            info.preferencesDictionary()->setValue("PrivateKeyPath",
                                                   Vantrell::Foundation::String(credentials.file("key.pem")));
        }

        // Starts from the engine's own services and swaps in the doubles; reset() hands each one
        // over before the whole set moves into the server. With withResolver false,
        // externalAddress stays null and must not be used by the test.
        Network::ServerServices services = Network::ServerServices::defaults();
        portMapping = new FakePortMapping(log);
        services.portMapping.reset(portMapping);
        if (withResolver)
        {
            externalAddress = new FakeExternalAddress(log);
            services.externalAddress.reset(externalAddress);
        }
        tracker = new FakeTracker(log);
        services.tracker.reset(tracker);
        bonjour = new FakeBonjour(log);
        services.bonjour.reset(bonjour);
        server = new Network::Server(Network::BaseServer::TRY_PORTS, std::move(services));
    }

    // The doubles go with this object: the server must be done with them first.
    ~DoubledServer()
    {
        // The stop comes before the reference is dropped, since stopping can still call the
        // doubles, and they write to log.
        if (server)
            server->stopServer();
        server = nullptr;
    }

    // Starts and waits until the start's networking set-up has reached the tracker.
    bool start()
    {
        // Counting from the calls already logged makes start() usable more than once: after 2
        // earlier tracker calls it waits for a third.
        const size_t before = trackerCalls();
        server->startServer();
        // An unregistration counts as well, so the wait also ends when the set-up decides against
        // registering.
        return PelloroTest::waitUntil([&] { return trackerCalls() > before; }, 10000);
    }

    size_t trackerCalls() const
    {
        size_t count = 0;
        for (const std::string& call : log.calls())
            if (call == "register" || call == "unregister")
                ++count;
        return count;
    }

    PelloroTest::TempDir credentials;
    // The doubles hold references to this log, so it is declared before server: members are
    // destroyed in reverse order.
    CallLog log;
    FakePortMapping* portMapping = nullptr;
    FakeExternalAddress* externalAddress = nullptr;
    FakeTracker* tracker = nullptr;
    FakeBonjour* bonjour = nullptr;
    Vantrell::Foundation::AutoPtr<Network::Server> server;
};

} // namespace RemoteAccessTest
