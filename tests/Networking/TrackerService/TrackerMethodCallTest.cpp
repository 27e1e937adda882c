/*
 * Checks TrackerMethodCall::callMethod against a fake tracker by comparing the returned error, the
 * output value and the requests the fake recorded. Each test first builds a TrackerTestSetup on
 * its own loopback number, because that points the preferences at the fake; tests that expect
 * traffic then serve a configuration naming the fake as tracker. Scripted replies are chosen by
 * method name, and the record lasts for the whole test, so counts grow from call to call.
 */
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Server/Core/InfoUtil.h"
#include "TrackerTestSetup.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Vantrell::Halvern;
namespace Foundation = Vantrell::Foundation;
using namespace Networking::TrackerService;
using PelloroTest::TrackerTestSetup;

namespace {

Json::Value params(const char* name, const char* value)
{
    Json::Value object(Json::objectValue);
    object[name] = value;
    return object;
}

} // namespace

TEST(TrackerMethodCall, WithoutTrackersNothingIsSent)
{
    TrackerTestSetup setup(31);
    ASSERT_TRUE(setup.fake.ok());
    // The configuration server knows no file: no tracker hosts.
    PelloroTest::LogCapture log;
    TrackerMethodCall call;
    Json::Value result;
    const TrackerError error = call.callMethod(false, "generateServerPin", Json::Value(Json::objectValue), result);
    EXPECT_EQ(TRACKER_NOT_RESPONDING, error.code);
    EXPECT_EQ("Server is not responding", error.description.str());
    EXPECT_TRUE(result.isNull());
    // The fake may also have recorded the configuration being fetched, so only POST, the verb that
    // method calls use, is ruled out.
    for (const Json::Value& request : setup.fake.requests())
        EXPECT_NE("POST", request["method"].asString());
}

TEST(TrackerMethodCall, RequestsAndRepliesTable)
{
    TrackerTestSetup setup(32);
    ASSERT_TRUE(setup.fake.ok());
    // Interval 0: every call asks the configuration server, so the change below is seen.
    setup.serveConfiguration(0);

    // The code and description columns are what callMethod() must return. The m500 row expects 0
    // because the body is judged and the HTTP status 500 is not, while the charset row fails on
    // the added parameter although its body is valid. An errorCode is passed on as it is, with an
    // empty description when the reply has none.
    struct Case
    {
        const char* method;
        bool secure;
        int status;
        const char* contentType;
        const char* body;
        TrackerErrorCode code;
        const char* description;
    } cases[] = {
        {"m500", false, 500, "application/json", "{}", 0, ""},
        {"charset", true, 200, "application/json; charset=utf-8", "{}", 101, "Wrong content type"},
        {"notjson", false, 200, "application/json", "<html>", 103, "Json parsing failed!"},
        {"error7", true, 200, "application/json", "{\"errorCode\":7,\"description\":\"x\"}", 7, "x"},
        {"error7bare", false, 200, "application/json", "{\"errorCode\":7}", 7, ""},
        {"ok-described", false, 200, "application/json", "{\"errorCode\":0,\"description\":\"fine\"}", 0, "fine"},
    };
    for (const Case& c : cases)
        setup.fake.setReply(c.method, c.status, c.contentType, c.body);

    // requests() returns everything since the setup was built, so the expected number of posts
    // rises by one per row: the third row, notjson, must find 3, and back() is the request just
    // made.
    size_t seen = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.method);
        TrackerMethodCall call;
        Json::Value result;
        // "name" and "version" in the parameters are replaced.
        Json::Value input = params("name", "ignored");
        input["version"] = 5;
        input["extra"] = "kept";
        const TrackerError error = call.callMethod(c.secure, c.method, input, result);
        EXPECT_EQ(c.code, error.code);
        EXPECT_EQ(c.description, error.description.str());
        EXPECT_EQ(0, TrackerMethodCall::callsInFlight());

        std::vector<Json::Value> posts;
        for (const Json::Value& request : setup.fake.requests())
            if (request["method"].asString() == "POST")
                posts.push_back(request);
        ASSERT_EQ(++seen, posts.size());
        const Json::Value& request = posts.back();
        EXPECT_EQ(c.secure ? "secure" : "plain", request["server"].asString());
        EXPECT_EQ("/method", request["path"].asString());
        // Json::Value keeps object members sorted by key, which fixes the order here. For m500 the
        // input with name "ignored", version 5 and extra "kept" goes out as extra "kept", name
        // "m500", version 100, followed by a newline.
        EXPECT_EQ("{\"extra\":\"kept\",\"name\":\"" + std::string(c.method) + "\",\"version\":100}\n",
                  request["raw"].asString());
        EXPECT_TRUE(request["content_type"].isNull());
    }

    // Only the first tracker is asked; an unreachable one fails the call.
    Json::Value plist;
    plist["pollingInterval"] = 0;
    plist["serverAddresses"].append("127.0.0.3"); // nobody listens there
    plist["serverAddresses"].append(setup.fake.address());
    setup.fake.setConfiguration(plist, "Tue, 15 Dec 2026 10:00:00 GMT");
    TrackerMethodCall call;
    Json::Value result;
    const TrackerError error = call.callMethod(false, "m500", Json::Value(Json::objectValue), result);
    EXPECT_EQ(TRACKER_CONNECTION_ERROR, error.code);
    EXPECT_FALSE(error.description.empty());
}

TEST(TrackerMethodCall, InterruptWakesAHeldCall)
{
    TrackerTestSetup setup(33);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    setup.fake.setReply("held", 200, "application/json", "{}", 8000);
    // Refreshed once before, so the held call goes straight to the tracker.
    ASSERT_TRUE(Core::InfoUtil::instance().isTrackerServiceAllowed());

    // A comparison adds 1 or 0 to the count. Requests without a body name give null, whose
    // asString() is empty, so they add nothing.
    const auto heldCalls = [&] {
        size_t count = 0;
        for (const Json::Value& request : setup.fake.requests())
            count += request["body"]["name"].asString() == "held";
        return count;
    };
    for (bool secure : {false, true})
    {
        SCOPED_TRACE(secure ? "secure" : "plain");
        const size_t before = heldCalls();
        // The thread writes error and returned by reference; they are read only after join(),
        // which orders those writes before the checks.
        TrackerError error;
        std::chrono::steady_clock::time_point interrupted;
        std::chrono::steady_clock::time_point returned;
        std::thread caller([&] {
            TrackerMethodCall call;
            Json::Value result;
            error = call.callMethod(secure, "held", Json::Value(Json::objectValue), result);
            returned = std::chrono::steady_clock::now();
        });
        // The fake holds the call once it has the request.
        ASSERT_TRUE(PelloroTest::waitUntil([&] { return heldCalls() == before + 1; }, 10000));
        interrupted = std::chrono::steady_clock::now();
        TrackerMethodCall::interruptAllCalls();
        // The count is checked before join(), so interruptAllCalls() has to bring it to zero
        // before it returns.
        EXPECT_EQ(0, TrackerMethodCall::callsInFlight());
        caller.join();
        EXPECT_EQ(TRACKER_CONNECTION_ERROR, error.code);
        // Well before the fake's 8 s hold would have ended the call.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - interrupted).count(), 4000);
    }
}

TEST(TrackerMethodCall, UntrustedTrackerFailsSecureCalls)
{
    // With false, SSL_CERT_FILE names a certificate made apart from the fake's own, so the TLS
    // handshake fails before a request can be sent.
    TrackerTestSetup setup(34, false);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    TrackerMethodCall call;
    Json::Value result;
    const TrackerError secure = call.callMethod(true, "generateServerPin", Json::Value(Json::objectValue), result);
    EXPECT_EQ(TRACKER_CONNECTION_ERROR, secure.code);
    EXPECT_FALSE(secure.description.empty());
    for (const Json::Value& request : setup.fake.requests())
        EXPECT_NE("secure", request["server"].asString()) << "no request reached the untrusted tracker";
    // Plain calls do not depend on the certificate.
    EXPECT_EQ(TRACKER_OK, call.callMethod(false, "plain", Json::Value(Json::objectValue), result).code);
}
