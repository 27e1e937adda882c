// The fake tracker and tracker configuration server (fake_tracker.py) on one loopback address
// of the test's own (127.0.0.N): POST "/method" on 1112 (plain) and 1113 (TLS), the
// configuration on 1114. Makes its own self-signed certificate for that address, which a test
// trusts through SSL_CERT_FILE. The test sets the replies and the configuration file and reads
// back every request the fake received. Stopped by its process id with the object.
#pragma once

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace PelloroTest {

class FakeTracker
{
public:
    static const int CONFIG_PORT = 1114;

    // address: "127.0.0.N", distinct for each test that runs at the same time. launcher: a
    // command the fake runs under (e.g. one that enters another network namespace).
    explicit FakeTracker(const std::string& address, const std::vector<std::string>& launcher = {});
    ~FakeTracker();

    bool ok() const { return _ready; }
    const std::string& address() const { return _address; }
    // "127.0.0.N:1114": the configuration host as the engine's preference takes it.
    std::string configHost() const { return _address + ":" + std::to_string(CONFIG_PORT); }
    // The fake's certificate (its own authority).
    std::string certificatePath() const { return _folder.file("cert.pem"); }
    std::string keyPath() const { return _folder.file("key.pem"); }

    // What the fake answers to the tracker method name from now on.
    void setReply(const std::string& method, int status, const std::string& contentType, const std::string& body,
                  int holdMs = 0);
    // What the plain port answers to GET "/resolve", the address-echo service's request.
    void setResolveReply(int status, const std::string& contentType, const std::string& body, int holdMs = 0);
    // The configuration it serves: plist is a JSON object that the fake writes as a property
    // list with plistlib; lastModified an HTTP date.
    void setConfiguration(const Json::Value& plist, const std::string& lastModified);

    // Every request so far, oldest first: "server" ("plain", "secure", "config"), "method",
    // "path", and for POSTs "raw" (the body) and "body" (it parsed, or null).
    std::vector<Json::Value> requests() const;
    // Waits until at least count requests have arrived.
    bool waitForRequests(size_t count, int timeoutMs = 10000) const;

    // A certificate of another authority, for a client that must not trust the fake.
    static bool makeCertificate(const std::string& folder, const std::string& address);

private:
    void writeControl(const std::string& name, const Json::Value& value);

    std::string _address;
    TempDir _folder;
    Json::Value _replies;
    std::unique_ptr<ChildProcess> _process;
    bool _ready = false;
};

} // namespace PelloroTest
