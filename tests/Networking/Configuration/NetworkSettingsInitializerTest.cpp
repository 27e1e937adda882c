#include "Networking/Configuration/NetworkSettingsInitializer.h"

#include "Server/Core/InfoUtil.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Network::NetworkSettingsInitializer;

namespace PelloroTest {

namespace {

const char* const KEY_PASSWORD = "Quiet-Lantern-7";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool loggedContaining(const LogCapture& capture, const std::string& part)
{
    for (const std::string& text : capture.texts("network.settingsinitializer"))
        if (contains(text, part))
            return true;
    return false;
}

// A self-signed certificate and its plain key for name, made by openssl.
void makeSelfSigned(const TempDir& folder, const std::string& name)
{
    const CommandResult made = runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " +
        shellQuote(folder.file(name + ".key")) + " -out " + shellQuote(folder.file(name + ".crt")) + " 2>/dev/null");
    ASSERT_EQ(made.exitCode, 0);
}

void setCredentials(const std::string& certificatePath, const std::string& keyPath)
{
    auto preferences = InfoUtil::instance().preferencesDictionary();
    preferences->setValue("CertificatePath", String(certificatePath));
    preferences->setValue("PrivateKeyPath", String(keyPath));
    preferences->setValue("PrivateKeyPassword", KEY_PASSWORD);
}

// The key file encrypted under the key password, as the generator writes it.
std::string encryptedKey(const TempDir& folder, const std::string& name)
{
    const std::string path = folder.file(name + ".enc.key");
    EXPECT_EQ(runCommand("openssl pkcs8 -topk8 -v2 des3 -in " + shellQuote(folder.file(name + ".key")) + " -out " +
                         shellQuote(path) + " -passout pass:" + KEY_PASSWORD)
                  .exitCode,
              0);
    return path;
}

} // namespace

class NetworkSettingsInitializerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        NetworkSettingsInitializer::instance().uninitialize();
        auto preferences = InfoUtil::instance().preferencesDictionary();
        for (const char* key : {"CertificatePath", "PrivateKeyPath", "PrivateKeyPassword"})
            preferences->remove(key);
    }
};

TEST_F(NetworkSettingsInitializerTest, ClientSettingsRegisterSchemesOnceAndReportNoSecureServer)
{
    NetworkSettingsInitializer& settings = NetworkSettingsInitializer::instance();
    InfoUtil::instance().setAreSecureConnectionsSupported(true);
    ASSERT_TRUE(settings.initialize(false));
    EXPECT_FALSE(InfoUtil::instance().areSecureConnectionsSupported());
    EXPECT_TRUE(settings.initialize(false));

    Poco::Net::HTTPSessionFactory& factory = Poco::Net::HTTPSessionFactory::defaultFactory();
    EXPECT_TRUE(factory.supportsProtocol("http"));
    EXPECT_TRUE(factory.supportsProtocol("https"));
    std::unique_ptr<Poco::Net::HTTPClientSession> https(factory.createClientSession(Poco::URI("https://127.0.0.1:9/")));
    EXPECT_NE(dynamic_cast<Poco::Net::HTTPSClientSession*>(https.get()), nullptr);
    EXPECT_FALSE(settings.receiverClientContext().isNull());
}

// The default context verifies the peer; receivers, which present self-signed certificates,
// are reached through the receiver context.
TEST_F(NetworkSettingsInitializerTest, DefaultContextRefusesSelfSignedPeerReceiverContextAcceptsIt)
{
    TempDir folder;
    makeSelfSigned(folder, "localhost");
    const std::string script =
        "import http.server, ssl, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
        "        self.wfile.write(b'ok')\n"
        "    def log_message(self, *a): pass\n"
        "server = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
        "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
        "print(server.server_address[1], flush=True)\n"
        "server.timeout = 20\n"
        "for _ in range(4): server.handle_request()\n";
    ChildProcess server({"/usr/bin/python3", "-c", script, folder.file("localhost.crt"), folder.file("localhost.key")});
    std::string port;
    ASSERT_TRUE(server.readLine(port, 10000));

    ASSERT_TRUE(NetworkSettingsInitializer::instance().initialize(false));
    const Poco::URI uri("https://localhost:" + port + "/");
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;

    std::unique_ptr<Poco::Net::HTTPClientSession> verifying(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
    EXPECT_ANY_THROW({
        verifying->sendRequest(request);
        verifying->receiveResponse(response);
    });

    Poco::Net::HTTPSClientSession receiver("localhost", static_cast<Poco::UInt16>(std::stoi(port)),
                                           NetworkSettingsInitializer::instance().receiverClientContext());
    receiver.sendRequest(request);
    std::istream& body = receiver.receiveResponse(response);
    std::string text;
    body >> text;
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_EQ(text, "ok");
}

TEST_F(NetworkSettingsInitializerTest, ServerContextPresentsChainInFileOrderAndResumesSessions)
{
    TempDir folder;
    for (const char* name : {"leaf", "middle", "top"})
        makeSelfSigned(folder, name);
    const std::string chain = folder.file("chain.pem");
    ASSERT_EQ(runCommand("cat " + shellQuote(folder.file("leaf.crt")) + " " + shellQuote(folder.file("middle.crt")) +
                         " " + shellQuote(folder.file("top.crt")) + " > " + shellQuote(chain))
                  .exitCode,
              0);
    setCredentials(chain, encryptedKey(folder, "leaf"));

    InfoUtil::instance().setAreSecureConnectionsSupported(false);
    ASSERT_TRUE(NetworkSettingsInitializer::instance().initialize(true));
    EXPECT_TRUE(InfoUtil::instance().areSecureConnectionsSupported());

    Poco::Net::SecureServerSocket listener(0);
    const std::string port = std::to_string(listener.address().port());
    // The server closes each connection after one byte of data, which follows the session ticket:
    // a client that left on its own (at the end of its input) may leave before the ticket and save
    // no session. A client that never comes does not keep the thread.
    std::thread serving([&listener] {
        for (int i = 0; i < 2 && listener.poll(Poco::Timespan(60, 0), Poco::Net::Socket::SELECT_READ); ++i)
        {
            try
            {
                Poco::Net::SecureStreamSocket peer = listener.acceptConnection();
                peer.sendBytes("x", 1);
                peer.close();
            }
            catch (const Poco::Exception&)
            {
            }
        }
    });

    const std::string session = folder.file("session.pem");
    const std::string connect = "openssl s_client -ign_eof -connect 127.0.0.1:" + port + " ";
    const CommandResult first =
        runCommand(connect + "-showcerts -sess_out " + shellQuote(session) + " </dev/null 2>/dev/null");
    const CommandResult second = runCommand(connect + "-sess_in " + shellQuote(session) + " </dev/null 2>/dev/null");
    serving.join();

    const size_t leaf = first.output.find(" 0 s:CN = leaf");
    const size_t middle = first.output.find(" 1 s:CN = middle");
    const size_t top = first.output.find(" 2 s:CN = top");
    ASSERT_NE(leaf, std::string::npos) << first.output;
    ASSERT_NE(middle, std::string::npos) << first.output;
    ASSERT_NE(top, std::string::npos) << first.output;
    EXPECT_LT(leaf, middle);
    EXPECT_LT(middle, top);
    EXPECT_TRUE(contains(second.output, "Reused")) << second.output;
}

TEST_F(NetworkSettingsInitializerTest, UnreadableCertificateOrKeyFailsAndLeavesSecureServerOff)
{
    TempDir folder;
    makeSelfSigned(folder, "localhost");
    const std::string key = encryptedKey(folder, "localhost");
    // Another password than the one the settings give.
    const std::string otherKey = folder.file("other.key");
    ASSERT_EQ(runCommand("openssl pkcs8 -topk8 -v2 des3 -in " + shellQuote(folder.file("localhost.key")) + " -out " +
                         shellQuote(otherKey) + " -passout pass:not-the-setting")
                  .exitCode,
              0);
    struct Case
    {
        std::string certificate;
        std::string key;
        std::string message;
    };
    // A folder stands for an unreadable file: the tests run as root, who reads any file.
    const Case cases[] = {
        {folder.path(), key, "Error setting certificate from file " + folder.path()},
        {folder.file("localhost.crt"), otherKey, "Error loading private key from file " + otherKey},
    };
    for (const Case& entry : cases)
    {
        setCredentials(entry.certificate, entry.key);
        InfoUtil::instance().setAreSecureConnectionsSupported(true);
        LogCapture capture;
        EXPECT_FALSE(NetworkSettingsInitializer::instance().initialize(true)) << entry.message;
        EXPECT_TRUE(loggedContaining(capture, "Error occurred while initializing SSL: ")) << entry.message;
        EXPECT_TRUE(loggedContaining(capture, entry.message)) << entry.message;
        EXPECT_FALSE(InfoUtil::instance().areSecureConnectionsSupported());
    }
}

} // namespace PelloroTest
