// The external address resolver against the fake tracker's address-echo answer on
// 127.0.0.51:1112.
#include "Server/Core/ExternalAddressResolver.h"
#include "Server/Core/InfoUtil.h"

#include "fakes/tracker/FakeTracker.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <Poco/Net/HTTPSessionInstantiator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using Vantrell::Halvern::Network::ExternalAddressResolver;

// The engine's preferences live in a folder of this program's own.
struct TestHome
{
    // The XDG directories fall back to paths under HOME, so the three overrides have to go: an
    // XDG_CONFIG_HOME inherited from the shell would otherwise win over the temporary home.
    TestHome()
    {
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
            unsetenv(name);
        setenv("HOME", home.path().c_str(), 1);
    }
    PelloroTest::TempDir home;
};
// Built during static initialisation, before main() runs, so the environment is in place before a
// test body first touches the InfoUtil singleton.
TestHome testHome;

// The singleton keeps the host after a test ends, so each test here sets its own before it
// resolves.
void setEchoHost(const std::string& host)
{
    Vantrell::Halvern::Core::InfoUtil::instance().preferencesDictionary()->setValue(
        "AddressEchoHost", Vantrell::Foundation::String(host));
}

// Compares whole messages, so the expected text has to be complete, line breaks included.
bool logged(const PelloroTest::LogCapture& log, const std::string& text)
{
    const std::vector<std::string> texts = log.texts("core.server");
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class ExternalAddressResolverTest : public testing::Test
{
protected:
    // Registers Poco's creator of plain HTTP sessions with the default session factory, once for
    // the whole suite.
    static void SetUpTestSuite() { Poco::Net::HTTPSessionInstantiator::registerInstantiator(); }
};

TEST_F(ExternalAddressResolverTest, RepliesTable)
{
    PelloroTest::FakeTracker echo("127.0.0.51");
    ASSERT_TRUE(echo.ok());
    setEchoHost(echo.address());

    struct Case
    {
        int status;
        const char* contentType;
        const char* body;
        bool resolved;
        const char* expected; // the address after the call
        const char* logLine;  // a line the call must log, or null
    };
    const Case cases[] = {
        {200, "text/plain; charset=utf-8", "11.22.33.44:0", true, "11.22.33.44:0", nullptr},
        {200, "text/plain", "11.22.33.44:5123\n", true, "11.22.33.44:5123", nullptr},
        {500, "text/plain", "9.9.9.9:17", true, "9.9.9.9:17", nullptr},
        {200, "text/html", "11.22.33.44:0", false, "1.2.3.4:9", "wrong content type, expected 'text/plain'"},
        {200, "text/plain", "11.22.33.44", false, "1.2.3.4:9",
         "Error while parsing response from the server (11.22.33.44)"},
        {200, "text/plain", "", false, "1.2.3.4:9", "Error while parsing response from the server ()"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.body);
        echo.setResolveReply(c.status, c.contentType, c.body);
        PelloroTest::LogCapture log;
        Poco::Net::SocketAddress address("1.2.3.4:9");
        EXPECT_EQ(c.resolved, ExternalAddressResolver::resolveExternalAddress(address));
        EXPECT_EQ(c.expected, address.toString());
        if (c.logLine)
        {
            EXPECT_TRUE(logged(log, c.logLine));
        }
        EXPECT_TRUE(logged(log, "Attempting connection to:\n127.0.0.51:1112"));
    }
    // One plain GET "/resolve" for each case.
    const std::vector<Json::Value> requests = echo.requests();
    // Equal counts mean one request for each row, so a reply that cannot be used is not asked for
    // again.
    ASSERT_EQ(std::size(cases), requests.size());
    for (const Json::Value& request : requests)
    {
        EXPECT_EQ("plain", request["server"].asString());
        EXPECT_EQ("GET", request["method"].asString());
        EXPECT_EQ("/resolve", request["path"].asString());
    }
}

TEST_F(ExternalAddressResolverTest, UnreachableOrUnsetServiceFails)
{
    for (const std::string host : {"127.0.0.52", ""})
    {
        SCOPED_TRACE(host);
        setEchoHost(host);
        PelloroTest::LogCapture log;
        Poco::Net::SocketAddress address("1.2.3.4:9");
        EXPECT_FALSE(ExternalAddressResolver::resolveExternalAddress(address));
        EXPECT_EQ("1.2.3.4:9", address.toString());
        const std::vector<std::string> texts = log.texts("core.server");
        // Only the beginning of the line is compared, since the text after it may vary with the
        // cause of the failure.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.rfind("Error while connection to the server: ", 0) == 0;
        }));
    }
}

} // namespace
