// Shared pieces of the Cast connection suites: the process set-up the engine host would do,
// a delegate that records what it is told, and small helpers around the fake receiver.
#pragma once

#include "Common/GoogleCastConnection.h"
#include "Common/GoogleCastMessage.h"
#include "fakes/FakeCastReceiver.h"
#include "support/TempDir.h"

#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

// A private HOME for the preference files and SIGPIPE ignored, as the engine host does;
// installed once for the whole test program.
class CastTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;

    static const std::string& home();

private:
    std::unique_ptr<TempDir> _home;
};

class RecordingDelegate : public Vantrell::GoogleCast::Connection::Delegate
{
public:
    typedef std::function<void(Vantrell::GoogleCast::Connection&, const Vantrell::GoogleCast::Message&)> Hook;

    void onConnectionInterrupted(Vantrell::GoogleCast::Connection& connection) override;
    void onMessageReceived(Vantrell::GoogleCast::Connection& connection,
                           const Vantrell::GoogleCast::Message& message) override;

    // Runs on the loop thread inside onMessageReceived.
    void setHook(const Hook& hook);

    bool waitForMessages(size_t count, int timeoutMs);
    bool waitForInterruptions(int count, int timeoutMs);

    std::vector<Vantrell::GoogleCast::Message> messages();
    int interruptions();

private:
    std::mutex _mutex; // guards the fields below
    std::condition_variable _changed;
    std::vector<Vantrell::GoogleCast::Message> _messages;
    int _interruptions = 0;
    Hook _hook;
};

// The address of the fake (or any local port).
Poco::Net::SocketAddress localAddress(int port);

// The "type" member of a frame's JSON payload as the fake reported it.
std::string frameType(const Json::Value& frame);

// A frame (length and message) in hexadecimal, as the fake's raw commands take it.
std::string frameHex(const Vantrell::GoogleCast::Message& message);

// A text message on a test namespace with {"type": type}.
Vantrell::GoogleCast::Message testMessage(const std::string& type);

// Seconds of CPU time the test process has used.
double processCpuSeconds();

} // namespace PelloroTest
