// Whom the Cast connection talks to: the TLS versions it accepts, the receiver's proof of
// identity against trusted Cast roots, and a real client (pychromecast) against the fake.
#include "GoogleCastTestSupport.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/AutoPtr.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/ProgramEnd.h"
#include "support/Wait.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <json/reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <sys/wait.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::GoogleCast::Connection;
using Vantrell::Halvern::Core::InfoUtil;
using namespace PelloroTest;

namespace {

// The connection's bound on the handshake and on the wait for the receiver's proof. A bound
// of a second was reached by a sound handshake under AddressSanitizer on two busy cores.
const int IO_TIMEOUT_MS = 10000;
// How long a test waits for what must happen: far beyond IO_TIMEOUT_MS, however slow the machine.
const int EVENT_LIMIT_MS = 60000;

// Counts log entries, not occurrences: a text holding the needle twice counts once. Tests compare
// the result with an exact number, so a message logged twice fails them as a missing one does.
int countTexts(const LogCapture& log, const std::string& needle)
{
    const std::vector<std::string> texts = log.texts("googlecast.connection");
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(needle) != std::string::npos;
    }));
}

// `openssl s_server` on a port of its choosing, stopped by its process id with the object.
class OpensslServer
{
public:
    OpensslServer(const std::string& version, const std::string& ciphers, const std::string& certificate,
                  const std::string& key)
    {
        Poco::Process::Args args{"s_server", version, "-cipher", ciphers, "-accept", "127.0.0.1:0",
                                 "-cert", certificate, "-key", key};
        _process.reset(new Poco::ProcessHandle(Poco::Process::launch("openssl", args, &_input, &_output, &_output)));
        Poco::PipeInputStream stream(_output);
        std::string line;
        // "ACCEPT 127.0.0.1:PORT" once it listens.
        while (_port == 0 && std::getline(stream, line))
            if (line.rfind("ACCEPT ", 0) == 0)
                _port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }

    // SIGKILL cannot be caught or ignored, so the blocking wait that follows ends, and it reaps
    // the child so that no zombie is left behind.
    ~OpensslServer()
    {
        ::kill(_process->id(), SIGKILL);
        int status = 0;
        ::waitpid(_process->id(), &status, 0);
        PelloroTest::expectOrderlyEnd("openssl s_server", status, {0}, SIGKILL);
    }

    int port() const { return _port; }

private:
    Poco::Pipe _input;
    Poco::Pipe _output;
    std::unique_ptr<Poco::ProcessHandle> _process;
    // Stays 0 when the server ended without announcing a port; tests assert that it is above 0
    // before connecting.
    int _port = 0;
};

// Each test gets a fresh folder of certificates and a fresh delegate. Within one test the delegate
// is shared by all connections from makeConnection(), so its interruption count adds up across
// them and waits must name the running total.
class GoogleCastTrust : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cast roots, an intermediate and a device certificate under it; a second, unrelated
        // root.
        ASSERT_TRUE(FakeCastReceiver::makeCertificate(folder.path(), "root", true));
        // Each signer has to exist before the certificate it signs, so the order is root,
        // intermediate, device.
        ASSERT_TRUE(FakeCastReceiver::makeSignedCertificate(folder.path(), "intermediate", "root", true));
        ASSERT_TRUE(FakeCastReceiver::makeSignedCertificate(folder.path(), "device", "intermediate"));
        ASSERT_TRUE(FakeCastReceiver::makeCertificate(folder.path(), "other-root", true));
    }

    // The path sits in a process-wide singleton, so without this reset the roots one test chose
    // would carry over into the next.
    void TearDown() override { InfoUtil::instance().setTrustedCastRootsPath(""); }

    AutoPtr<Connection> makeConnection()
    {
        Connection::Timings timings;
        // The ping and pong times are longer than the waits they could disturb: a pong timeout of
        // 120 seconds lies beyond the 60-second event limit, so an interruption seen by a test
        // comes from the handshake or the proof and not from a missed pong.
        timings.pingInterval = Poco::Timespan(30, 0);
        timings.pongTimeout = Poco::Timespan(120, 0);
        // The second argument is in microseconds: 10000 ms times 1000 is 10,000,000, or ten
        // seconds.
        timings.ioTimeout = Poco::Timespan(0, IO_TIMEOUT_MS * 1000);
        AutoPtr<Connection> connection(new Connection);
        connection->setTimings(timings);
        connection->addDelegate(&delegate);
        return connection;
    }

    std::unique_ptr<FakeCastReceiver> startFake(const std::string& auth, bool withIntermediate = true)
    {
        FakeCastReceiver::Options options;
        options.folder = folder.path();
        options.auth = auth;
        options.deviceCertificate = folder.file("device.pem");
        options.deviceKey = folder.file("device.key");
        // Left out, the device certificate arrives without the link between it and the root, so no
        // chain can be built even though the root is the right one.
        if (withIntermediate)
            options.intermediates.push_back(folder.file("intermediate.pem"));
        std::unique_ptr<FakeCastReceiver> fake(new FakeCastReceiver(options));
        // A fatal assertion cannot be used in a function that returns a value, so a failed start
        // is recorded here and the test goes on with the returned object.
        EXPECT_GT(fake->port(), 0) << "the fake receiver did not start";
        return fake;
    }

    TempDir folder;
    RecordingDelegate delegate;
};

} // namespace

// Runs one connection per row against a fake that answers the challenge in a given way. Only the
// first row may stay connected; each other row breaks a single part of the proof, so its log text
// shows which check ended the connection.
TEST_F(GoogleCastTrust, OnlyReceiversThatProveTheirIdentityStayConnected)
{
    struct Case
    {
        const char* name;
        const char* auth;
        const char* root;
        bool withIntermediate;
        bool stays;
        // Part of the message that must appear exactly once; it tells apart refusals that look the
        // same to the delegate.
        const char* logged;
    };
    const Case cases[] = {
        {"well signed, chained to the trusted root", "signed", "root", true, true, "proved its identity"},
        {"chained to another root", "signed", "other-root", true, false, "not trusted"},
        {"intermediate left out", "signed", "root", false, false, "not trusted"},
        {"signature over other bytes", "bad-signature", "root", true, false, "did not sign"},
        {"answered with an error", "error", "root", true, false, "answered with error 0"},
        {"never answered", "none", "root", true, false, "did not answer the device-authentication challenge"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InfoUtil::instance().setTrustedCastRootsPath(folder.file(std::string(c.root) + ".pem"));
        // Earlier rows have already raised the count. The third row, for instance, starts with 1
        // from the second and therefore waits for 2.
        const int before = delegate.interruptions();
        auto fake = startFake(c.auth, c.withIntermediate);
        AutoPtr<Connection> connection = makeConnection();
        LogCapture log;
        connection->connect(localAddress(fake->port()));
        // Seeing the challenge arrive shows that the TLS handshake succeeded, so what follows is
        // decided by the proof alone.
        ASSERT_FALSE(
            fake->waitFor(FakeCastReceiver::frameOn(Connection::NAMESPACE_DEVICE_AUTH), EVENT_LIMIT_MS).isNull());
        if (c.stays)
        {
            // Past the time the proof is waited for.
            EXPECT_FALSE(delegate.waitForInterruptions(before + 1, IO_TIMEOUT_MS + 1000));
            EXPECT_EQ(connection->currentAddress(), localAddress(fake->port()));
        }
        else
        {
            EXPECT_TRUE(delegate.waitForInterruptions(before + 1, EVENT_LIMIT_MS));
            EXPECT_FALSE(fake->waitFor(FakeCastReceiver::event("closed"), EVENT_LIMIT_MS).isNull());
        }
        EXPECT_EQ(countTexts(log, c.logged), 1);
        // With roots configured, the connection must not fall back to the unauthenticated mode,
        // whatever the receiver answers.
        EXPECT_EQ(countTexts(log, "is not authenticated"), 0);
    }
}

// A configured but unusable roots file must end the connection rather than count as no roots at
// all. Both a missing file and a file without a certificate are tried.
TEST_F(GoogleCastTrust, UnreadableTrustedRootsFailTheConnection)
{
    std::ofstream(folder.file("empty.pem")) << "no certificate here\n";
    for (const std::string& path : {folder.file("missing.pem"), folder.file("empty.pem")})
    {
        SCOPED_TRACE(path);
        InfoUtil::instance().setTrustedCastRootsPath(path);
        const int before = delegate.interruptions();
        // This fake signs correctly, which leaves the roots file as the only reason to fail.
        auto fake = startFake("signed");
        AutoPtr<Connection> connection = makeConnection();
        LogCapture log;
        connection->connect(localAddress(fake->port()));
        EXPECT_TRUE(delegate.waitForInterruptions(before + 1, EVENT_LIMIT_MS));
        EXPECT_EQ(countTexts(log, "trusted Cast roots"), 1);
    }
}

TEST_F(GoogleCastTrust, WithoutTrustedRootsEachConnectionSaysItIsUnauthenticated)
{
    // A signature that would fail the check is used on purpose: if the reply were judged here, the
    // delegate would see an interruption.
    auto fake = startFake("bad-signature");
    AutoPtr<Connection> connection = makeConnection();
    LogCapture log;
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        // Marks the events already recorded, so that the second attempt waits for its own
        // challenge and is not satisfied by the first one's.
        const size_t from = fake->events().size();
        connection->connect(localAddress(fake->port()));
        ASSERT_FALSE(
            fake->waitFor(FakeCastReceiver::frameOn(Connection::NAMESPACE_DEVICE_AUTH), EVENT_LIMIT_MS, from).isNull());
        // The log spans both attempts, so the expected total equals the attempt number. Waiting
        // for at least that many comes first; the exact comparison after the pause then catches a
        // duplicate.
        EXPECT_TRUE(waitUntil([&] { return countTexts(log, "is not authenticated") >= attempt; }, EVENT_LIMIT_MS));
        // Time for a second report of the same connection to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(countTexts(log, "is not authenticated"), attempt);
        // Ending the connection from this side must not be reported as an interruption, since the
        // final count is expected to be 0.
        connection->disconnect();
    }
    // The reply is not checked, so even a bad one keeps the connection.
    EXPECT_EQ(delegate.interruptions(), 0);
}

TEST_F(GoogleCastTrust, ATls10OnlyReceiverIsRefusedAndTls12Connects)
{
    ASSERT_TRUE(FakeCastReceiver::makeCertificate(folder.path(), "server"));
    {
        // Current OpenSSL releases do not offer TLS 1.0 above security level 0, so the server
        // needs the lowered level to speak it at all. The refusal under test is then the client's
        // own.
        OpensslServer old("-tls1", "DEFAULT:@SECLEVEL=0", folder.file("server.pem"), folder.file("server.key"));
        ASSERT_GT(old.port(), 0);
        AutoPtr<Connection> connection = makeConnection();
        LogCapture log;
        connection->connect(localAddress(old.port()));
        EXPECT_TRUE(delegate.waitForInterruptions(1, EVENT_LIMIT_MS));
        EXPECT_EQ(countTexts(log, "Caught exception"), 1);
    }
    OpensslServer current("-tls1_2", "DEFAULT", folder.file("server.pem"), folder.file("server.key"));
    ASSERT_GT(current.port(), 0);
    // The refused connection left the delegate's count at 1, so trouble with this one would show
    // as 2. The server speaks TLS but not Cast, and this test sets no trusted roots, so only the
    // handshake is being judged.
    AutoPtr<Connection> connection = makeConnection();
    connection->connect(localAddress(current.port()));
    // Past the handshake's bound: a refused or stalled handshake would have ended it.
    EXPECT_FALSE(delegate.waitForInterruptions(2, IO_TIMEOUT_MS + 1000));
    EXPECT_EQ(connection->currentAddress(), localAddress(current.port()));
}

// Drives the fake with an independent client instead of the Connection class, so that the fake's
// behaviour is not only measured against the code it is used to test. It needs no certificate
// chain and so does without the fixture.
TEST(CastFakeReceiver, PychromecastLaunchesAndLoadsAUrl)
{
    TempDir folder;
    FakeCastReceiver::Options options;
    options.folder = folder.path();
    FakeCastReceiver fake(options);
    ASSERT_GT(fake.port(), 0);
    const std::string url = "http://127.0.0.1:46634/live-transcoding/playlist/1/master.m3u8";
    // Falls back to the current directory when the variable is unset, which works when the program
    // is started from the source root.
    const char* source = std::getenv("PELLORO_SOURCE_DIR");
    const CommandResult result =
        runCommand("/usr/bin/python3 " + shellQuote(std::string(source ? source : ".") + "/tests/fakes/pychromecast_client.py") +
                   " " + std::to_string(fake.port()) + " " + shellQuote(url));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "PLAYING " + url + "\n");
    const Json::Value launch =
        fake.waitFor(FakeCastReceiver::frameOfType("urn:x-cast:com.google.cast.receiver", "LAUNCH"), EVENT_LIMIT_MS);
    ASSERT_FALSE(launch.isNull());
    // The fake reports what it read through a pipe, which a busy machine may leave unread a while.
    const Json::Value load =
        fake.waitFor(FakeCastReceiver::frameOfType("urn:x-cast:com.google.cast.media", "LOAD"), EVENT_LIMIT_MS);
    ASSERT_FALSE(load.isNull());
    Json::Value payload;
    Json::Reader reader;
    // The payload is JSON carried as a string inside the reported JSON event, so it has to be
    // parsed a second time.
    ASSERT_TRUE(reader.parse(load["payload_utf8"].asString(), payload));
    EXPECT_EQ(payload["media"]["contentId"].asString(), url);
    // A result of 0 from this search means the text starts with the prefix. LOAD must go to the
    // launched application's transport and not to the receiver itself.
    EXPECT_EQ(load["destination"].asString().rfind("transport-", 0), 0u);
}
