// The XML-RPC client against Python's own server and client: every value kind survives the
// round trip, faults and HTTP failures reach the error callback, ids count up, cancelled calls
// stay silent, and raw answers of every awkward shape give the documented outcome.
#include "App/XMLRPCManager.h"
#include "XMLRPCTestSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

using PelloroTest::FakeXMLRPCService;
using PelloroTest::InstalledMainLoop;
using Vantrell::Foundation::String;
using Vantrell::Pelloro::XMLRPC::Error;
using Vantrell::Pelloro::XMLRPC::Manager;
using Vantrell::Pelloro::XMLRPC::Value;

namespace {

typedef Manager::Values Values;

// What one call delivered.
struct Outcome
{
    // Counted rather than flagged, so a callback that runs twice fails the checks for exactly 1.
    int results = 0;
    int errors = 0;
    Values values;
    // Null until an error is delivered, so tests check errors or the pointer before they look
    // inside.
    std::unique_ptr<Error> error;

    // The callback keeps a pointer to this Outcome. The Outcome must therefore stay where it is,
    // neither moved nor destroyed, until the call has completed or its cancellation has been
    // carried out.
    Manager::ResultCallback onResult()
    {
        return [this](const Values& delivered) {
            ++results;
            values = delivered;
        };
    }
    Manager::ErrorCallback onError()
    {
        return [this](const Error& delivered) {
            ++errors;
            error.reset(new Error(delivered));
        };
    }
    bool done() const { return results + errors > 0; }
};

// Waits by processing Qt events, because answers are delivered through the main loop. A plain
// blocking wait on this thread would hold back the very callback it waits for.
bool waitDone(const Outcome& outcome)
{
    return QTest::qWaitFor([&]() { return outcome.done(); }, 30000);
}

Value typed(Value::Type type)
{
    Value value;
    value.reset(type);
    return value;
}

// Builds a repeatable pattern of bytes. The factor 37 is odd, so all 256 byte values occur before
// the pattern repeats: it starts 11, 48, 85 and wraps at i = 7, where 270 becomes 14. Long buffers
// thus hold zero bytes and bytes above 127; a count of 0 gives an empty buffer.
Value bytes(int count)
{
    Value value = typed(Value::TYPE_BASE64);
    std::string data;
    for (int i = 0; i < count; ++i)
        data.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    value.binaryValue = Vantrell::Foundation::Buffer(data.begin(), data.end());
    return value;
}

// Compares two values by walking into arrays and structs, and extends the path in the trace at
// each step, as in "param 20.Zed[1]". The function returns void because a failed ASSERT returns
// from it; that ends only the current level, and the caller goes on with the next element.
void expectSame(const Value& sent, const Value& received, const std::string& where)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(received.type(), sent.type());
    switch (sent.type())
    {
    case Value::TYPE_ARRAY:
        ASSERT_EQ(received.size(), sent.size());
        for (int i = 0; i < sent.size(); ++i)
            expectSame(sent[i], received[i], where + "[" + std::to_string(i) + "]");
        break;
    case Value::TYPE_STRUCT:
        ASSERT_EQ(received.size(), sent.size());
        // Equal sizes together with every sent key being found mean that both structs have the
        // same keys. The key is checked before the lookup, since reading a missing member of a
        // constant value throws.
        for (const auto& member : sent.structValue)
        {
            ASSERT_TRUE(received.hasKey(member.first)) << member.first.str();
            expectSame(member.second, received[member.first], where + "." + member.first.str());
        }
        break;
    case Value::TYPE_BASE64:
        EXPECT_TRUE(received.binaryValue == sent.binaryValue);
        break;
    case Value::TYPE_BOOLEAN:
        EXPECT_EQ(received.boolValue, sent.boolValue);
        break;
    case Value::TYPE_DOUBLE:
        EXPECT_EQ(received.doubleValue, sent.doubleValue);
        break;
    default:
        // Integers, strings, nil and dates are compared by their text. For dates that text goes
        // down to the second, so fractions of a second would go unnoticed here.
        EXPECT_EQ(received.asString().str(), sent.asString().str());
    }
}

// Binding to port 0 lets the system pick a free port, and closing the socket leaves nobody
// listening on it. The refusal that the caller expects holds as long as no other process takes the
// port in between.
int freeClosedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return port;
}

} // namespace

TEST(XMLRPCManager, PythonEchoesEveryValueKindBackUnchanged)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"echo"});
    ASSERT_GT(service.port(), 0);

    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would give a wider type.
    Values params{Value(0), Value(-2147483647 - 1), Value(2147483647), Value("Grüße, мир, 日本 — \"<&>\""),
                  Value("  blanks around  "), Value(""), Value(), typed(Value::TYPE_BOOLEAN)};
    Value yes = typed(Value::TYPE_BOOLEAN);
    yes.boolValue = true;
    params.pushBack(yes);
    Value number = typed(Value::TYPE_DOUBLE);
    // Exactly representable in binary, since .5625 is 9/16, so the exact comparison in expectSame
    // is fair.
    number.doubleValue = -1234.5625;
    params.pushBack(number);
    Value date = typed(Value::TYPE_DATE_TIME);
    date.dateTimeValue = Poco::DateTime(2014, 5, 6, 7, 8, 9);
    params.pushBack(date);
    // Sizes 1, 2 and 3 need two, one and no base64 padding characters. Sizes 54 to 57 lie around
    // the MIME line length, as 57 bytes encode to exactly 76 characters, and 300 bytes encode to
    // 400, which spans several such lines.
    for (int size : {0, 1, 2, 3, 54, 55, 56, 57, 300})
        params.pushBack(bytes(size));
    Value nested;
    // A nil value turns into a struct when a member is named and into an array when something is
    // appended, so the nesting builds itself. Empty containers have no such trigger and need
    // reset, as below.
    nested["Zed"].append(Value(1));
    nested["Zed"].append(Value("two"));
    nested["äpfel"]["inner"] = Value();
    nested["empty"].reset(Value::TYPE_ARRAY);
    nested["none"].reset(Value::TYPE_STRUCT);
    params.pushBack(nested);

    Outcome outcome;
    Manager::instance().call("127.0.0.1", service.port(), "/xml-rpc", "echo", params, outcome.onResult(),
                             outcome.onError());
    ASSERT_TRUE(waitDone(outcome));
    ASSERT_EQ(outcome.errors, 0) << outcome.error->message.str();
    ASSERT_EQ(outcome.values.size(), 1u);
    // The echo comes back as one result value, an array holding all 21 parameters in the order
    // they were sent.
    const Value& echoed = outcome.values[0];
    ASSERT_EQ(echoed.size(), static_cast<int>(params.size()));
    for (size_t i = 0; i < params.size(); ++i)
        expectSame(params[i], echoed[static_cast<int>(i)], "param " + std::to_string(i));
}

// The code and the text travel out as parameters and must come back in the error. KIND_XMLRPC is
// what distinguishes this 401 from an HTTP status of the same number.
TEST(XMLRPCManager, FaultReachesOnErrorWithItsCodeAndString)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"echo"});
    Outcome outcome;
    Manager::instance().call("127.0.0.1", service.port(), "/xml-rpc", "fault", Values{Value(401), Value("Unauthorized ü")},
                             outcome.onResult(), outcome.onError());
    ASSERT_TRUE(waitDone(outcome));
    ASSERT_EQ(outcome.errors, 1);
    EXPECT_EQ(outcome.error->kind, Error::KIND_XMLRPC);
    EXPECT_EQ(outcome.error->code, 401);
    EXPECT_EQ(outcome.error->message.str(), "Unauthorized ü");
}

TEST(XMLRPCManager, IdsCountUpAndACancelledSlowCallRunsNoCallback)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"echo"});
    Outcome slow;
    Outcome quick;
    const int first = Manager::instance().call("127.0.0.1", service.port(), "/xml-rpc", "slow", Values{Value(3)},
                                               slow.onResult(), slow.onError());
    const int second = Manager::instance().call("127.0.0.1", service.port(), "/xml-rpc", "echo", Values{Value(1)},
                                                quick.onResult(), quick.onError());
    // The exact ids assume that counting starts at 1 for this test; another call placed before
    // these two would shift all three expected numbers.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    Manager::instance().cancel(first);
    Manager::instance().cancel(99); // never issued
    ASSERT_TRUE(waitDone(quick));
    EXPECT_EQ(quick.results, 1);
    // The cancelled call completes silently and its record goes.
    EXPECT_TRUE(QTest::qWaitFor([]() { return PelloroTest::managerImpl().liveCount() == 0; }, 30000));
    // Meaningful only after the live count has dropped to 0. Checked earlier, it would pass merely
    // because the slow answer had not come yet.
    EXPECT_FALSE(slow.done());
    Manager::instance().cancel(second); // finished: nothing happens
    // Waited for: its callbacks point at this test's outcomes, which go before the loop does.
    Outcome third;
    EXPECT_EQ(Manager::instance().call("127.0.0.1", service.port(), "/xml-rpc", "echo", Values(), third.onResult(),
                                       third.onError()),
              3);
    EXPECT_TRUE(waitDone(third));
    EXPECT_EQ(third.results, 1);
}

TEST(XMLRPCManager, CancelAfterTheAnswerArrivedStillSuppressesIt)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"echo"});
    Outcome outcome;
    const int id = Manager::instance().call("127.0.0.1", service.port(), "/xml-rpc", "echo", Values{Value(1)},
                                            outcome.onResult(), outcome.onError());
    // Without processing events the completion cannot run: wait until the worker has posted it.
    ASSERT_TRUE(PelloroTest::waitUntil([]() { return Vantrell::Pelloro::RunnerObject::liveCount() > 0; }, 30000));
    // At this point the completion is posted but has not run. The wait below processes events and
    // so lets it run, which means the cancellation has to be honoured at delivery and not just
    // while the request is under way.
    Manager::instance().cancel(id);
    EXPECT_TRUE(QTest::qWaitFor([]() { return PelloroTest::managerImpl().liveCount() == 0; }, 30000));
    EXPECT_FALSE(outcome.done());
}

TEST(XMLRPCManager, RawAnswersGiveTheirOutcomesAndRequestsAreWellFormed)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"raw"});
    ASSERT_GT(service.port(), 0);
    PelloroTest::TempDir dir;
    const std::string secret = dir.file("secret.txt");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any request names it.
    std::ofstream(secret) << "TOP-SECRET-LINE";

    struct Case
    {
        std::string path;
        int kind; // -1: a result; -2: either, as long as nothing of the named file shows
        int code;
        std::string message;
        // Compared with every delivered value: "/empty-value" expects two empty strings. It is
        // null only in rows that deliver no values, so the null is never compared.
        const char* firstValue; // asString of the first result value, when a result
        int valueCount;
    };
    const Case cases[] = {
        {"/404-phrase", Error::KIND_HTTP, 404, "Gone Fishing", nullptr, 0},
        {"/404-bare", Error::KIND_HTTP, 404, "Not Found", nullptr, 0},
        {"/not-xml", Error::KIND_XMLRPC, -1, "Malformed XML-RPC response", nullptr, 0},
        {"/gzip-caps", Error::KIND_XMLRPC, -1, "Malformed XML-RPC response", nullptr, 0},
        {"/fault-string", Error::KIND_XMLRPC, -1, "Malformed XML-RPC response", nullptr, 0},
        {"/empty-params", -1, 0, "", nullptr, 0},
        {"/empty-value", -1, 0, "", "", 2},
        {"/entity" + secret, -2, 0, "", "", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        Outcome outcome;
        Value param;
        param["name"] = Value("ü");
        Manager::instance().call("127.0.0.1", service.port(), c.path, "method.name", Values{param, Value(5)},
                                 outcome.onResult(), outcome.onError());
        std::string request;
        // Waiting for the peer's line also processes events, so the answer may already have been
        // delivered when this returns; waitDone then returns at once.
        ASSERT_TRUE(service.nextLine("REQUEST ", request));
        EXPECT_EQ(request.find("\"error\""), std::string::npos) << request;
        EXPECT_NE(request.find("\"method\": \"method.name\", \"params\": [{\"name\": \"\\u00fc\"}, 5]"), std::string::npos)
            << request;
        EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
        EXPECT_NE(request.find("\"Accept-Encoding\": \"gzip\""), std::string::npos) << request;
        EXPECT_NE(request.find("\"Content-Type\": \"text/xml\""), std::string::npos) << request;

        ASSERT_TRUE(waitDone(outcome));
        if (c.kind == -2)
        {
            for (const Value& value : outcome.values)
                EXPECT_EQ(value.toString().str().find("TOP-SECRET"), std::string::npos);
            if (outcome.error)
            {
                EXPECT_EQ(outcome.error->message.str().find("TOP-SECRET"), std::string::npos);
            }
        }
        else if (c.kind == -1)
        {
            ASSERT_EQ(outcome.results, 1) << (outcome.error ? outcome.error->message.str() : "");
            ASSERT_EQ(static_cast<int>(outcome.values.size()), c.valueCount);
            for (const Value& value : outcome.values)
            {
                EXPECT_EQ(value.type(), Value::TYPE_STRING);
                EXPECT_EQ(value.asString().str(), c.firstValue);
                EXPECT_EQ(value.toString().str().find("TOP-SECRET"), std::string::npos);
            }
        }
        else
        {
            ASSERT_EQ(outcome.errors, 1);
            EXPECT_EQ(outcome.error->kind, c.kind);
            EXPECT_EQ(outcome.error->code, c.code);
            EXPECT_EQ(outcome.error->message.str(), c.message);
        }
    }
}

TEST(XMLRPCManager, RefusedConnectionIsATransportError)
{
    InstalledMainLoop loop;
    Outcome outcome;
    Manager::instance().call("127.0.0.1", freeClosedPort(), "/xml-rpc", "echo", Values(), outcome.onResult(),
                             outcome.onError());
    ASSERT_TRUE(waitDone(outcome));
    ASSERT_EQ(outcome.errors, 1);
    EXPECT_EQ(outcome.error->kind, Error::KIND_TRANSPORT);
    EXPECT_EQ(outcome.error->code, 0);
    // The wording is left open; only the kind, the code 0 and the presence of some message are
    // fixed.
    EXPECT_FALSE(outcome.error->message.empty());
}

TEST(XMLRPCManager, RequestBodyIsPrettyPrintedWithAnEmptyParamsElement)
{
    std::ostringstream body;
    Vantrell::Pelloro::XMLRPC::ManagerImpl::writeRequestBody(body, "LogOut", Values());
    const std::string text = body.str();
    // The 21 characters end with the "e" after the version, so a further attribute has to follow,
    // but its name and value are not pinned down.
    EXPECT_EQ(text.compare(0, 21, "<?xml version=\"1.0\" e"), 0) << text;
    EXPECT_NE(text.find("<methodName>LogOut</methodName>"), std::string::npos) << text;
    EXPECT_NE(text.find("<params/>"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\t"), std::string::npos) << text;
}
