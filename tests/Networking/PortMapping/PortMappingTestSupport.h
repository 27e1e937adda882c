// What the port-mapping tests behind a gateway share: the statuses a run published (read from
// the state's log lines, which keep every step where the published value keeps only the last),
// a small HTTP server to reach through a mapping, the gateway's mappings as the outside clients
// and nft see them, and the gateway reset to its defaults.
#pragma once

#include "Server/Core/ManagerState.h"
#include "support/GatewayNetns.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <json/value.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace PortMappingTest {

// "STATUS: description" for every status published since construction, oldest first.
class StatusLog
{
public:
    std::vector<std::string> statuses() const
    {
        static const std::string prefix = "Port mapping status ";
        std::vector<std::string> result;
        for (const std::string& text : _log.texts("portmapper"))
        {
            if (text.compare(0, prefix.size(), prefix) == 0)
                result.push_back(text.substr(prefix.size()));
        }
        return result;
    }

    bool contains(const std::string& status) const
    {
        const std::vector<std::string> all = statuses();
        return std::find(all.begin(), all.end(), status) != all.end();
    }

    bool waitFor(const std::string& status, int timeoutMs) const
    {
        return PelloroTest::waitUntil([&] { return contains(status); }, timeoutMs);
    }

    bool logged(const std::string& category, const std::string& text) const
    {
        const std::vector<std::string> all = _log.texts(category);
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // Every text of the category, one a line, for failure messages.
    std::string texts(const std::string& category) const
    {
        std::string result;
        for (const std::string& text : _log.texts(category))
            result += text + "\n";
        return result;
    }

private:
    PelloroTest::LogCapture _log;
};

inline Json::Value published()
{
    return Vantrell::Halvern::Model::ManagerState::instance().value("PortMappingState");
}

inline std::vector<std::string> publishedInterfaces()
{
    std::vector<std::string> result;
    const Json::Value value = published();
    for (const Json::Value& address : value["Interfaces"])
        result.push_back(address.asString());
    return result;
}

// Answers every request with "reached through the gateway", on a free port of all addresses.
class TestHTTPServer
{
public:
    TestHTTPServer() : _socket(Poco::Net::SocketAddress("0.0.0.0", 0)), _server(new Factory, _socket, params())
    {
        _server.start();
    }
    ~TestHTTPServer() { _server.stopAll(true); }

    int port() const { return _socket.address().port(); }

    static const char* body() { return "reached through the gateway"; }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
        {
            response.setContentType("text/plain");
            response.send() << body();
        }
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler;
        }
    };

    static Poco::Net::HTTPServerParams::Ptr params()
    {
        Poco::Net::HTTPServerParams::Ptr result(new Poco::Net::HTTPServerParams);
        result->setMaxThreads(2);
        return result;
    }

    Poco::Net::ServerSocket _socket;
    Poco::Net::HTTPServer _server;
};

// The body curl gets from the gateway's external address and port, from the internet side.
inline std::string fetchFromWan(int externalPort)
{
    return PelloroTest::GatewayNetns::fromWan("curl --noproxy '*' -s --max-time 10 http://" +
                                              PelloroTest::GatewayNetns::externalAddress() + ":" +
                                              std::to_string(externalPort) + "/")
        .output;
}

// upnpc with these arguments, talking to the running miniupnpd without a search first.
inline std::string upnpcCommand(const std::string& arguments)
{
    return "upnpc -u " + PelloroTest::shellQuote(PelloroTest::GatewayNetns::miniupnpdDescriptionUrl()) + " " + arguments;
}

// The mappings `upnpc -l` lists.
inline std::vector<PelloroTest::GatewayNetns::Mapping> upnpcMappings()
{
    // " 0 TCP 46100->10.78.0.2:46100 'NAT-PMP 46100 tcp' '' 3598"
    static const std::regex line(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([0-9.]+):(\d+)\s+'(.*)'\s+'[^']*'\s+\d+\s*$)");
    std::vector<PelloroTest::GatewayNetns::Mapping> result;
    std::istringstream lines(PelloroTest::runCommand(upnpcCommand("-l")).output);
    std::string text;
    std::smatch match;
    while (std::getline(lines, text))
    {
        if (std::regex_match(text, match, line))
            result.push_back({match[1], std::stoi(match[2]), match[3], std::stoi(match[4]), match[5]});
    }
    return result;
}

// A gateway's table against the expected one, entry by entry.
inline void expectMappings(const std::vector<PelloroTest::GatewayNetns::Mapping>& expected,
                           const std::vector<PelloroTest::GatewayNetns::Mapping>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_EQ(expected[i].protocol, actual[i].protocol) << i;
        EXPECT_EQ(expected[i].external, actual[i].external) << i;
        EXPECT_EQ(expected[i].client, actual[i].client) << i;
        EXPECT_EQ(expected[i].internal, actual[i].internal) << i;
        EXPECT_EQ(expected[i].description, actual[i].description) << i;
    }
}

// Whether miniupnpd's NAT chain forwards the external port to this host's port.
inline bool natRuleForwards(int externalPort, const std::string& client, int port)
{
    const std::string chain = PelloroTest::GatewayNetns::nft("list chain inet miniupnpd prerouting_miniupnpd").output;
    return chain.find("dport " + std::to_string(externalPort) + " dnat ip to " + client + ":" + std::to_string(port)) !=
           std::string::npos;
}

inline double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Each test starts from a gateway that speaks both protocols and holds no mapping.
class GatewayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ("fake", PelloroTest::GatewayNetns::kind()) << "run this suite behind the fake gateway";
        ASSERT_TRUE(PelloroTest::GatewayNetns::reset());
    }
};

// The same behind miniupnpd, checked from outside with natpmpc, upnpc and nft.
class MiniupnpdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ("miniupnpd", PelloroTest::GatewayNetns::kind()) << "run this suite behind miniupnpd";
        if (!PelloroTest::haveTool("upnpc") || !PelloroTest::haveTool("natpmpc"))
            GTEST_SKIP() << "upnpc and natpmpc check the gateway from outside";
        ASSERT_TRUE(PelloroTest::GatewayNetns::startMiniupnpd());
    }
};

} // namespace PortMappingTest
