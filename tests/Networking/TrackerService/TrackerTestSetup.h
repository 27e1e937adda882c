// What every tracker test needs: the fake tracker on the test's own loopback address
// (127.0.0.N), trusted through SSL_CERT_FILE before the network settings build their client
// context, the engine's preferences pointing at it (configuration host, state vector,
// certificate) and the tracker configuration installed in InfoUtil. One per test, on the
// test's thread.
#pragma once

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Networking/TrackerService/TrackerRemoteAccess.h"
#include "Server/Core/InfoUtil.h"
#include "fakes/tracker/FakeTracker.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace PelloroTest {

// The vector the tests' tracker uses, as the preference holds it.
inline const char* trackerTestIV()
{
    return "a1b2c3d4e5f60718293a4b5c6d7e8f90";
}

class CountingRemoteAccess : public Vantrell::Halvern::Networking::TrackerService::TrackerRemoteAccess
{
public:
    void serverStateChanged() override { ++changes; }
    std::atomic<int> changes{0};
};

// Bytes as lower-case hexadecimal, as openssl takes keys and vectors.
inline std::string hexBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes)
    {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

inline Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value, false)) << text;
    return value;
}

inline void setPreference(const char* key, const std::string& value)
{
    Vantrell::Halvern::Core::InfoUtil::instance().preferencesDictionary()->setValue(
        key, Vantrell::Foundation::String(value));
}

struct TrackerTestSetup
{
    // n picks the address 127.0.0.n; trustFake false leaves the fake's certificate untrusted.
    explicit TrackerTestSetup(int n, bool trustFake = true) : fake("127.0.0." + std::to_string(n))
    {
        if (!fake.ok())
            return;
        if (trustFake)
            setenv("SSL_CERT_FILE", fake.certificatePath().c_str(), 1);
        else if (FakeTracker::makeCertificate(other.path(), fake.address()))
            setenv("SSL_CERT_FILE", other.file("cert.pem").c_str(), 1);
        // Without the server context: no engine certificate is made for it.
        Vantrell::Halvern::Network::NetworkSettingsInitializer::instance().initialize(false);
        setPreference("TrackerConfigurationHost", fake.configHost());
        setPreference("TrackerStateIV", trackerTestIV());
        setPreference("CertificatePath", fake.certificatePath());
        setPreference("PrivateKeyPath", fake.keyPath());
        Vantrell::Halvern::Core::InfoUtil::instance().setRemoteAccess(&access);
    }

    ~TrackerTestSetup() { Vantrell::Halvern::Core::InfoUtil::instance().setRemoteAccess(nullptr); }

    // Serves a configuration that lists the fake as the only tracker.
    void serveConfiguration(int pollingInterval = 24)
    {
        Json::Value plist;
        plist["pollingInterval"] = pollingInterval;
        plist["serverAddresses"].append(fake.address());
        fake.setConfiguration(plist, "Mon, 14 Dec 2026 10:00:00 GMT");
    }

    FakeTracker fake;
    TempDir other;
    CountingRemoteAccess access;
};

} // namespace PelloroTest
