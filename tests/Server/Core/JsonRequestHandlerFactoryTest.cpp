/*
 * Exercises the JSON request endpoint at two levels. JsonEndpoint calls the handler directly with
 * a request and response held in memory, so a test can claim any client address, while JsonServer
 * starts a real server and talks to it with curl to cover TLS, compression, size limits and status
 * codes. In both, a TestMethod registered with the factory plays the called method and records the
 * context it receives. AuthenticationManager and InfoUtil are process-wide singletons, so the
 * fixtures put back the state they change, and methods and credentials are set before a request is
 * made.
 */
#include "HTTPTestSupport.h"
#include "IdentityTestSupport.h"

#include "Server/Core/AuthenticationException.h"
#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/JsonRequestHandlerFactory.h"
#include "Server/Foundation/Crypto.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SocketAddress.h>

#include <json/reader.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::AuthenticationManager;
using Vantrell::Halvern::Network::AuthenticationException;
using Vantrell::Halvern::Network::JsonHandler;
using Vantrell::Halvern::Network::JsonRequestHandlerFactory;
using namespace PelloroTest;

namespace {

// --- A request and response in memory, for calls from any client address

class MemoryResponse : public Poco::Net::HTTPServerResponse
{
public:
    void sendContinue() override {}
    // The caller writes to the returned stream after this call, so body is complete only once the
    // handler has returned.
    std::ostream& send() override
    {
        _sent = true;
        return body;
    }
    void sendFile(const std::string&, const std::string&) override {}
    // Appends to the same body as send(), so a test reads the reply in one place whichever way it
    // was sent. The explicit length keeps zero bytes intact.
    void sendBuffer(const void* buffer, std::size_t length) override
    {
        _sent = true;
        body.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    }
    void redirect(const std::string&, HTTPStatus) override {}
    void requireAuthentication(const std::string&) override {}
    bool sent() const override { return _sent; }

    std::ostringstream body;

private:
    bool _sent = false;
};

// Carries a POST to /json whose client address is whatever the test says, which a real socket on
// one machine could not offer. It owns its response, so both live equally long.
class MemoryRequest : public Poco::Net::HTTPServerRequest
{
public:
    // The client text must include a port, and an IPv6 address needs brackets, as in "[::1]:4000",
    // because SocketAddress parses it.
    MemoryRequest(const std::string& body, const std::string& client)
        : _body(body)
        , _client(client)
        , _server("127.0.0.1:1")
        , _params(new Poco::Net::HTTPServerParams)
    {
        setMethod("POST");
        setURI("/json");
        // Declares the length in bytes, as an HTTP client would, so a reader that relies on the
        // header sees the whole body.
        setContentLength(static_cast<std::streamsize>(body.size()));
    }
    std::istream& stream() override { return _body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return _client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return _server; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *_params; }
    // The base class makes this accessor const yet wants a modifiable response, which is why the
    // member is mutable.
    Poco::Net::HTTPServerResponse& response() const override { return _response; }
    // Claims an encrypted connection although no TLS is involved; the refusal of plain HTTP is
    // tested by JsonServer.
    bool secure() const override { return true; }

private:
    std::istringstream _body;
    Poco::Net::SocketAddress _client;
    Poco::Net::SocketAddress _server;
    Poco::Net::HTTPServerParams::Ptr _params;
    mutable MemoryResponse _response;
};

// A method whose behaviour each test picks, recording the context it was called with.
class TestMethod : public JsonHandler
{
public:
    // Two ways to return and four kinds of exception, each of which the endpoint has to turn into
    // an error code and message.
    enum Behaviour
    {
        eReturn,
        eReturnWithMessage,
        eThrowAuthentication,
        eThrowPoco,
        eThrowStandard,
        eThrowOther
    };

    TestMethod(bool needsAuthentication, bool localhostOnly, Behaviour behaviour = eReturn)
        : _needsAuthentication(needsAuthentication)
        , _localhostOnly(localhostOnly)
        , _behaviour(behaviour)
    {
    }

    Json::Value handleMethod(const String& method, const Json::Value& params, String& errorMessage,
                             const RequestContext& context) override
    {
        // Counting and recording come before the switch, so a call that ends in an exception is
        // still counted. Zero calls therefore means that the endpoint refused the request before
        // dispatch.
        ++calls;
        authenticated = context.authenticated;
        userId = context.userId.str();
        userName = context.userName.str();
        clientId = context.clientId.str();
        deviceName = context.deviceName.str();
        clientVersion = context.clientVersion;
        switch (_behaviour)
        {
        case eReturnWithMessage:
            // Leaves the switch and still returns a result, so a message can accompany a success
            // with code 0.
            errorMessage = "partly done";
            break;
        case eThrowAuthentication:
            throw AuthenticationException("not yours");
        case eThrowPoco:
            throw Poco::NotFoundException("no such item");
        case eThrowStandard:
            throw std::runtime_error("broken");
        case eThrowOther:
            // An int derives from no exception class, so only a catch-all handler can stop it.
            throw 42;
        case eReturn:
            break;
        }
        Json::Value result(Json::objectValue);
        // Echoes the name and parameters so that a test can see in the reply what reached the
        // method.
        result["method"] = method.str();
        result["params"] = params;
        return result;
    }
    bool needsAuthentication() override { return _needsAuthentication; }
    bool localhostOnly() override { return _localhostOnly; }

    int calls = 0;
    bool authenticated = false;
    std::string userId;
    std::string userName;
    std::string clientId;
    std::string deviceName;
    // Stays at -1 until a call records a version.
    double clientVersion = -1;

private:
    bool _needsAuthentication;
    bool _localhostOnly;
    Behaviour _behaviour;
};

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    // A failed parse marks the test as failed and prints the text, but the function still returns,
    // so the checks that follow run too.
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

std::string verification()
{
    // The value a client must send as "verification". It is read from InfoUtil each time, so the
    // tests hold no fixed hash.
    return InfoUtil::instance().getCertificateHash2().str();
}

// A request document; clientInfo members given as JSON text.
std::string request(const std::string& method, const std::string& clientInfo, const std::string& params = "")
{
    // Params go in as raw JSON, so "[true]" becomes an array and a string would need its own
    // quotes. Empty params leave the member out altogether. Nothing is escaped here.
    return "{\"method\":\"" + method + "\"" + (params.empty() ? "" : ",\"params\":" + params) +
           ",\"clientInfo\":{" + clientInfo + "}}";
}

std::string verified(const std::string& more = "")
{
    // Puts a valid verification first and appends further members after a comma; without any, no
    // comma is written, which keeps the JSON valid.
    return "\"verification\":\"" + verification() + "\"" + (more.empty() ? "" : "," + more);
}

// Runs the handler in memory against a factory of its own. The authentication singleton is reset
// on both sides of each test, so credentials neither leak in nor out.
class JsonEndpoint : public ::testing::Test
{
protected:
    void SetUp() override { AuthenticationManager::instance().reset(); }
    void TearDown() override { AuthenticationManager::instance().reset(); }

    // Serves body as if it came from client; the reply document.
    Json::Value call(const std::string& body, const std::string& client = "127.0.0.1:50000")
    {
        MemoryRequest request(body, client);
        // The cast holds because MemoryRequest::response() returns its own MemoryResponse; it
        // gives access to the collected body.
        MemoryResponse& response = static_cast<MemoryResponse&>(request.response());
        JsonRequestHandlerFactory::Handler handler(&factory);
        handler.handleRequest(request, response, true);
        // Failures of the JSON protocol travel in errorCode, so even a malformed or refused
        // request is expected to have HTTP status 200 here.
        EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
        EXPECT_EQ(response.getContentType(), "application/json");
        EXPECT_EQ(response.getContentLength64(), static_cast<Poco::Int64>(response.body.str().size()));
        return parse(response.body.str());
    }

    AutoPtr<TestMethod> registered(const std::string& name, TestMethod* method)
    {
        // The factory and the caller share the method through counted pointers, so the test can
        // still read its records after another method has taken the name.
        AutoPtr<TestMethod> held(method);
        factory.registerHandlerForMethod(name, held);
        return held;
    }

    void useSingleUser(const std::string& password)
    {
        // The name "owner" is what later appears as userId in the context and in serverInfo.
        AuthenticationManager::instance().setSingleUserCredentials("owner", password);
    }

    std::string clientValue(const std::string& password)
    {
        // Clients send the password with the server's salt applied, not the plain text, so tests
        // build the value the same way.
        return Vantrell::Foundation::Crypto::applyServerSalt(password, InfoUtil::instance().serverPasswordSalt()).str();
    }

    // GoogleTest creates a new fixture object for each test, so registrations do not carry over.
    JsonRequestHandlerFactory factory;
};

} // namespace

TEST_F(JsonEndpoint, AMalformedBodyGetsItsCodeAndAFullServerInfo)
{
    // Covers text that is no JSON, an empty body, valid JSON that is not an object, and an object
    // cut short; all must end in the same code.
    for (const char* body : {"not json", "", "[1,2]", "42", "{\"method\":"})
    {
        const Json::Value reply = call(body);
        EXPECT_EQ(reply["errorCode"].asInt(), -1) << body;
        EXPECT_EQ(reply["errorMessage"].asString(), "Malformed request.") << body;
        const Json::Value& info = reply["serverInfo"];
        EXPECT_EQ(info["id"].asString(), InfoUtil::instance().publicServerId().str());
        // Compared exactly, so the number must survive being written as JSON and parsed back.
        EXPECT_EQ(info["version"].asDouble(), 202.02096);
        EXPECT_EQ(info["name"].asString(), InfoUtil::instance().computerName().str());
        EXPECT_EQ(info["serverPasswordSalt"].asString(), InfoUtil::instance().serverPasswordSalt().str());
        EXPECT_FALSE(info["multiUserMode"].asBool());
        EXPECT_EQ(info["timeDifference"].asInt64(), 0);
        EXPECT_TRUE(info.isMember("operatingSystemName"));
        EXPECT_TRUE(info.isMember("operatingSystemVersion"));
        // These two members appear only after a successful login, as
        // CredentialsGateOnlyMethodsThatNeedThem shows, and nobody has logged in here.
        EXPECT_FALSE(info.isMember("remoteId"));
        EXPECT_FALSE(info.isMember("userId"));
    }
}

TEST_F(JsonEndpoint, VerificationIsCheckedBeforeTheMethodIsLookedUp)
{
    registered("known", new TestMethod(false, false));
    struct Case
    {
        std::string method;
        std::string clientInfo;
        int code;
        const char* message;
    };
    // The first two rows differ only in the verification: the unknown method gives -2 when it is
    // right and -5 when it is wrong, which proves the order of the checks. The upper-case row
    // shows that case matters, and the last that a number in place of the string is a failed
    // verification, not an exception.
    const std::vector<Case> cases = {
        {"nope", verified(), -2, "Unknown method."},
        {"nope", "\"verification\":\"wrong\"", -5, "Client verification failed."},
        {"nope", "", -5, "Client verification failed."},
        {"known", "\"verification\":\"" + String(verification()).toUpperCase().str() + "\"", -5,
         "Client verification failed."},
        {"known", "\"verification\":7", -5, "Client verification failed."},
    };
    for (const Case& c : cases)
    {
        const Json::Value reply = call(request(c.method, c.clientInfo));
        EXPECT_EQ(reply["errorCode"].asInt(), c.code) << c.method << " " << c.clientInfo;
        EXPECT_EQ(reply["errorMessage"].asString(), c.message) << c.method << " " << c.clientInfo;
        EXPECT_FALSE(reply.isMember("result"));
    }
}

TEST_F(JsonEndpoint, LocalOnlyMethodsRunForLoopbackClientsOnly)
{
    // Single-user credentials are configured and the request carries the right password, so a
    // refusal below can only come from the address.
    useSingleUser("secret");
    AutoPtr<TestMethod> method = registered("local", new TestMethod(false, true));
    const std::string body = request("local", verified("\"password\":\"" + clientValue("secret") + "\""));
    struct Case
    {
        const char* client;
        int code;
    };
    for (const Case& c : {Case{"127.0.0.1:4000", 0}, Case{"127.8.9.10:4000", 0}, Case{"[::1]:4000", 0},
                          Case{"[::ffff:127.0.0.1]:4000", 0}, Case{"192.0.2.7:4000", -3},
                          Case{"[::ffff:192.0.2.7]:4000", -3}, Case{"[2001:db8::1]:4000", -3}})
    {
        const Json::Value reply = call(body, c.client);
        EXPECT_EQ(reply["errorCode"].asInt(), c.code) << c.client;
        // A missing errorMessage reads as "", so the successful rows also check that no message
        // was sent.
        EXPECT_EQ(reply.get("errorMessage", "").asString(), c.code == -3 ? "Localhost only." : "") << c.client;
    }
    // Four of the seven clients are loopback; the other three must be turned away before the
    // method runs.
    EXPECT_EQ(method->calls, 4);
}

TEST_F(JsonEndpoint, CredentialsGateOnlyMethodsThatNeedThem)
{
    useSingleUser("secret");
    AutoPtr<TestMethod> guarded = registered("guarded", new TestMethod(true, false));
    AutoPtr<TestMethod> open = registered("open", new TestMethod(false, false));

    Json::Value reply = call(request("guarded", verified("\"password\":\"" + clientValue("wrong") + "\"")));
    EXPECT_EQ(reply["errorCode"].asInt(), -666);
    EXPECT_EQ(reply["errorMessage"].asString(), "Authentication error.");
    EXPECT_FALSE(reply.isMember("result"));
    // The refusal has to come before dispatch, not after the method has already had its effect.
    EXPECT_EQ(guarded->calls, 0);

    // A wrong password does not block a method that needs none; it runs, but with authenticated
    // false and without remoteId in the reply.
    reply = call(request("open", verified("\"password\":\"" + clientValue("wrong") + "\"")));
    EXPECT_EQ(reply["errorCode"].asInt(), 0);
    EXPECT_EQ(open->calls, 1);
    EXPECT_FALSE(open->authenticated);
    EXPECT_FALSE(reply["serverInfo"].isMember("remoteId"));

    reply = call(request("guarded", verified("\"password\":\"" + clientValue("secret") +
                                             "\",\"clientId\":\"C1\",\"version\":3.5,\"deviceName\":\"Phone\"")));
    EXPECT_EQ(reply["errorCode"].asInt(), 0);
    EXPECT_TRUE(guarded->authenticated);
    EXPECT_EQ(guarded->userId, "owner");
    // The request names no user, so userName stays empty although userId is filled in from the
    // login.
    EXPECT_EQ(guarded->userName, "");
    EXPECT_EQ(guarded->clientId, "C1");
    EXPECT_EQ(guarded->deviceName, "Phone");
    EXPECT_EQ(guarded->clientVersion, 3.5);
    EXPECT_EQ(reply["serverInfo"]["remoteId"].asString(), InfoUtil::instance().remoteServerId().str());
    EXPECT_EQ(reply["serverInfo"]["userId"].asString(), "owner");

    // Nothing configured: a method that needs credentials is closed to everyone.
    AuthenticationManager::instance().reset();
    // The empty password must not pass as a match for credentials that were never set.
    reply = call(request("guarded", verified("\"password\":\"\"")));
    EXPECT_EQ(reply["errorCode"].asInt(), -666);
}

TEST_F(JsonEndpoint, MethodOutcomesBecomeCodesAndMessages)
{
    struct Case
    {
        TestMethod::Behaviour behaviour;
        int code;
        const char* message; // "" when none is sent
        bool result;
    };
    const std::vector<Case> cases = {
        {TestMethod::eReturn, 0, "", true},
        {TestMethod::eReturnWithMessage, 0, "partly done", true},
        {TestMethod::eThrowAuthentication, -666, "Authentication error.", false},
        {TestMethod::eThrowPoco, -4, "Not found: no such item", false},
        {TestMethod::eThrowStandard, -4, "broken", false},
        {TestMethod::eThrowOther, -4, "Unexpected exception.", false},
    };
    for (const Case& c : cases)
    {
        // Each round registers under the same name and so replaces the method of the round before.
        registered("m", new TestMethod(false, false, c.behaviour));
        const Json::Value reply = call(request("m", verified(), "{\"n\":[1,2]}"));
        EXPECT_EQ(reply["errorCode"].asInt(), c.code) << c.behaviour;
        // For the Poco exception the expected text is its display text, the exception's name
        // followed by the message, while the standard exception gives just its what().
        EXPECT_EQ(reply.get("errorMessage", "").asString(), c.message) << c.behaviour;
        // A result goes with code 0 only; after an exception the member is absent, not null.
        EXPECT_EQ(reply.isMember("result"), c.result) << c.behaviour;
        if (c.result)
        {
            EXPECT_EQ(reply["result"]["method"].asString(), "m");
            EXPECT_EQ(reply["result"]["params"]["n"][1].asInt(), 2);
        }
    }
}

TEST_F(JsonEndpoint, TheReplyRepeatsTheRequestButNotThePassword)
{
    useSingleUser("secret");
    registered("m", new TestMethod(false, false));
    // Kept in a variable because the last check searches the whole reply for this exact text.
    const std::string value = clientValue("secret");
    const Json::Value reply =
        call(request("m", verified("\"password\":\"" + value + "\",\"userName\":\"\",\"currentTime\":1700000000"),
                     "[true]"));
    EXPECT_EQ(reply["method"].asString(), "m");
    EXPECT_TRUE(reply["params"][0].asBool());
    // The client's other members come back unchanged; the password alone is expected to be taken
    // out.
    EXPECT_EQ(reply["clientInfo"]["verification"].asString(), verification());
    EXPECT_EQ(reply["clientInfo"]["currentTime"].asInt64(), 1700000000);
    EXPECT_FALSE(reply["clientInfo"].isMember("password"));
    // Searching the full text also catches a copy of the value under some other member, which the
    // isMember check would miss.
    EXPECT_EQ(reply.toStyledString().find(value), std::string::npos);
}

TEST_F(JsonEndpoint, HandlersAreReplacedAndLookedUpByName)
{
    AutoPtr<TestMethod> first = registered("a", new TestMethod(false, false));
    // One object may serve several names; both lookups must give the same pointer, not a copy.
    factory.registerHandlerForMethod("b", first);
    EXPECT_EQ(factory.getHandler("a").get(), first.get());
    EXPECT_EQ(factory.getHandler("b").get(), first.get());
    AutoPtr<TestMethod> second = registered("a", new TestMethod(false, false));
    EXPECT_EQ(factory.getHandler("a").get(), second.get());
    // An unregistered name gives a null pointer, so a caller has to test it before use.
    EXPECT_TRUE(factory.getHandler("c").isNull());

    MemoryRequest json("", "127.0.0.1:1");
    MemoryRequest other("", "127.0.0.1:1");
    // Shares its first five characters with "/json", so matching by prefix alone would wrongly
    // accept it.
    other.setURI("/jsonx");
    // In Poco the caller owns the handler that a factory creates, so unique_ptr deletes each one
    // when it is replaced or goes out of scope.
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory.createRequestHandler(json));
    EXPECT_TRUE(handler);
    // The query string must not take part in matching the path.
    json.setURI("/json?x=1");
    handler.reset(factory.createRequestHandler(json));
    EXPECT_TRUE(handler);
    handler.reset(factory.createRequestHandler(other));
    // A null handler is how a factory declines a request that is not its own.
    EXPECT_FALSE(handler);
}

// --- Over the engine's HTTP server, with curl

namespace {

// The server of these tests, over TLS with InfoUtil's own certificate and key, or plain.
class JsonServer : public ::testing::Test
{
protected:
    // Sets up the server without starting it, so a test can first register methods and then choose
    // TLS or plain HTTP through start().
    void SetUp() override
    {
        AuthenticationManager::instance().reset();
        prepareHTTPServerTests();
        server = new TestServer(findFreePorts(1));
        factory = new JsonRequestHandlerFactory;
        server->registerFactory(factory);
    }

    void TearDown() override
    {
        // The server is stopped before its reference is dropped, so it takes no more requests
        // while the shared settings are put back.
        server->stopServer();
        server = nullptr;
        // start() changes this flag in a singleton, so it has to be reset or it would carry over
        // into later tests.
        InfoUtil::instance().setAreSecureConnectionsSupported(false);
        AuthenticationManager::instance().reset();
    }

    void start(bool secure)
    {
        if (secure)
        {
            String certificate;
            String key;
            ASSERT_TRUE(InfoUtil::instance().getCredentialsLocation(certificate, key));
            Poco::Net::initializeSSL();
            // The file arguments are empty because the certificate and key are loaded separately
            // below, where the key's password can be supplied. VERIFY_NONE means that clients are
            // not asked for a certificate.
            Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, "", "", "",
                                                                     Poco::Net::Context::VERIFY_NONE);
            context->useCertificate(Poco::Crypto::X509Certificate(certificate.str()));
            context->usePrivateKey(
                Poco::Crypto::EVPPKey("", key.str(), InfoUtil::instance().getPrivateKeyPassword().str()));
            // Makes this the default server context; it has to be in place before startServer().
            Poco::Net::SSLManager::instance().initializeServer(nullptr, nullptr, context);
        }
        InfoUtil::instance().setAreSecureConnectionsSupported(secure);
        server->startServer();
        // The port is read only after the server reports that it is running.
        ASSERT_TRUE(server->waitForState(Vantrell::Halvern::Network::eServerRunning));
        port = server->getPort();
    }

    std::string url(bool secure) const
    {
        return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/json";
    }

    Vantrell::Foundation::AutoPtr<TestServer> server;
    Poco::SharedPtr<JsonRequestHandlerFactory> factory;
    // Holds no usable port until start() has succeeded, so url() must be called after it.
    int port = -1;
    TempDir dir;
};

} // namespace

TEST_F(JsonServer, CurlGetsAnUnknownMethodAnswerWithoutItsPassword)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    start(true);
    const std::string body = request("nope", verified("\"password\":\"SECRETVALUE\""));
    // With --compressed curl asks for a compressed reply and unpacks it, so the searches below see
    // plain text; -k skips checking the server's certificate.
    const CommandResult result =
        runCommand("curl -sk --compressed --max-time 30 -d " + shellQuote(body) + " " + shellQuote(url(true)));
    EXPECT_EQ(result.exitCode, 0);
    // The search text has no space after the colon, so it also relies on the reply being written
    // compactly.
    EXPECT_NE(result.output.find("\"errorCode\":-2"), std::string::npos) << result.output;
    // Not even the member's name may remain, so a password that was merely blanked would fail.
    EXPECT_EQ(result.output.find("password"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("SECRETVALUE"), std::string::npos) << result.output;
}

TEST_F(JsonServer, GzipRepliesAreCompleteStreamsOfTheirDeclaredLength)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    start(true);
    const std::string headers = dir.file("headers");
    const std::string reply = dir.file("reply.gz");
    const std::string body = request("nope", verified());
    // Gzip is listed second and with a quality value, so comparing the whole header with "gzip"
    // would miss it. Without --compressed curl stores the bytes exactly as received.
    ASSERT_EQ(runCommand("curl -sk --max-time 30 -H 'Accept-Encoding: deflate, gzip;q=1.0' -D " + shellQuote(headers) +
                         " -o " + shellQuote(reply) + " -d " + shellQuote(body) + " " + shellQuote(url(true)))
                  .exitCode,
              0);
    const std::string head = readTextFile(headers);
    EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    const std::string compressed = readTextFile(reply);
    // The declared length must be that of the compressed bytes; the length of the JSON text would
    // make a client wait for more data or cut the reply short.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(compressed.size()) + "\r\n"), std::string::npos) << head;
    // Python's gzip.decompress raises an error when the stream is cut off or its checksum is
    // wrong, so exit code 0 shows that the stream is complete.
    const CommandResult text = runCommand("/usr/bin/python3 -c 'import gzip,sys; sys.stdout.write(gzip.decompress(open(sys.argv[1],"
                                          "\"rb\").read()).decode())' " +
                                          shellQuote(reply));
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(parse(text.output)["errorCode"].asInt(), -2) << text.output;

    // Without the header the same reply comes uncompressed.
    const CommandResult plain =
        runCommand("curl -sk --max-time 30 -d " + shellQuote(body) + " " + shellQuote(url(true)));
    EXPECT_EQ(parse(plain.output)["errorCode"].asInt(), -2) << plain.output;
}

TEST_F(JsonServer, BodiesOverOneMebibyteAreRefusedWith413)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    start(true);
    const std::string big = dir.file("big.json");
    // The temporary stream is closed at the end of the statement, so the file is fully written
    // before curl reads it.
    std::ofstream(big) << "{\"method\":\"nope\",\"params\":\"" << std::string(2 * 1024 * 1024, 'x') << "\"}";
    const std::string exact = dir.file("exact.json");
    const std::string prefix = "{\"method\":\"nope\",\"params\":\"";
    // The prefix has 27 characters and the ending 2, so 1048576 - 27 - 2 = 1048547 fill characters
    // make the file exactly one mebibyte.
    std::ofstream(exact) << prefix << std::string(1024 * 1024 - prefix.size() - 2, 'x') << "\"}";

    // With and without "Expect: 100-continue"; a body of exactly the cap is still served.
    struct Case
    {
        std::string file;
        const char* options;
        const char* status;
    };
    // An empty "Expect:" stops curl from sending that header. A chunked body declares no length,
    // so the limit must also hold for bytes actually read. The exact file gets 200 although its
    // method is unknown, because such errors are reported inside the JSON.
    for (const Case& c : {Case{big, "", "413"}, Case{big, "-H 'Expect:'", "413"}, Case{exact, "", "200"},
                          Case{big, "-H 'Transfer-Encoding: chunked'", "413"}})
    {
        // The reply itself is discarded and -w prints the status, so the output is just the three
        // digits.
        const CommandResult result = runCommand("curl -sk --max-time 30 -o /dev/null -w '%{http_code}' " +
                                                std::string(c.options) + " --data-binary @" + shellQuote(c.file) + " " +
                                                shellQuote(url(true)));
        EXPECT_EQ(result.output, c.status) << c.options;
    }
}

TEST_F(JsonServer, PlainHttpIsRefusedWith403)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    AutoPtr<TestMethod> method(new TestMethod(false, false));
    factory->registerHandlerForMethod("m", method);
    start(false);
    // The method exists, needs no login and the verification is right, so the plain connection is
    // the only reason left for a refusal.
    const CommandResult result = runCommand("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -d " +
                                            shellQuote(request("m", verified())) + " " + shellQuote(url(false)));
    EXPECT_EQ(result.output, "403");
    // The status alone would not show whether the method ran before the refusal was sent.
    EXPECT_EQ(method->calls, 0);
}
