/*
 * Drives the AirPlay event receiver against a scripted fake device and checks what both ends
 * observe. The fake runs as a child process, takes its whole behaviour from a list of JSON
 * commands and reports what it sees as JSON lines, while the receiver's callbacks are collected as
 * plain records. A network test builds the script first, because the port to connect to is known
 * only once the fake listens, then connects and reads the reports in script order. Callbacks may
 * come from another thread, so the records are guarded by a mutex and waited for by count. The
 * last test skips the network and feeds property lists straight into the parser.
 */
#include "Common/AirPlayEventReceiver.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Text.h"

#include <Poco/Net/ServerSocket.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using Vantrell::AirPlay::Error;
using Vantrell::AirPlay::EventCategory;
using Vantrell::AirPlay::EventReceiver;
using Vantrell::AirPlay::PlaybackInfo;
using Vantrell::AirPlay::PlaybackState;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using PelloroTest::lines;

namespace PelloroTest {

namespace {

// Without the environment variable the path is relative to the current directory, so the tests
// must then be started from the source root.
std::string fakePath()
{
    const char* source = std::getenv("PELLORO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/fakes/airplay/fake_receiver.py";
}

// The fake receiver running one script of JSON commands; its reports are read in order.
class FakeReceiver
{
public:
    // Returns only after the fake has reported its port, so a test can connect right away. If no
    // report comes, next() gives a null value, whose port reads as 0. ADD_FAILURE marks the test
    // as failed but does not stop it.
    explicit FakeReceiver(const std::vector<std::string>& commands)
    {
        std::ofstream script(_folder.file("script.jsonl"));
        for (const std::string& command : commands)
            script << command << "\n";
        // Ends the script, so a fake that has run through its commands exits instead of waiting
        // for more.
        script << "{\"cmd\": \"quit\"}\n";
        // The commands must be on disk before the child opens the file; until the close some may
        // still sit in the stream's buffer.
        script.close();
        // The shell is needed only for the input redirection; exec then replaces it with Python,
        // so the child held here is the fake itself. Both paths are quoted because they may
        // contain spaces.
        _process.reset(new ChildProcess({"/bin/sh", "-c",
                                         "exec /usr/bin/python3 " + shellQuote(fakePath()) + " < " +
                                             shellQuote(_folder.file("script.jsonl"))}));
        // Python's start alone takes seconds on a busy machine.
        const Json::Value listening = next(30000);
        port = listening["port"].asInt();
        if (port == 0)
            ADD_FAILURE() << "the fake receiver did not start listening within 30 s";
    }

    // The next report; a null value when none came in time.
    Json::Value next(int timeoutMs = 10000)
    {
        std::string line;
        if (!_process->readLine(line, timeoutMs))
            return Json::Value();
        Json::Value value;
        std::istringstream stream(line);
        Json::CharReaderBuilder builder;
        std::string errors;
        Json::parseFromStream(builder, stream, &value, &errors);
        return value;
    }

    // The next report of one kind, passing over others (which are collected).
    Json::Value nextOf(const std::string& event, int timeoutMs = 10000)
    {
        // Reports passed over are consumed, so calls must follow the order of the script; asking
        // for a later kind first makes an earlier report reachable only through skipped. The
        // timeout applies to each report separately: with 10000 ms and two other reports in
        // between, the wait can approach 30 s.
        for (;;)
        {
            Json::Value value = next(timeoutMs);
            if (value.isNull() || value["event"].asString() == event)
                return value;
            skipped.push_back(value);
        }
    }

    // Stays 0 until the fake has reported the port it listens on.
    int port = 0;
    std::vector<Json::Value> skipped;

private:
    // Declared before _process and therefore destroyed after it, so the script's folder outlives
    // the child process object.
    TempDir _folder;
    std::unique_ptr<ChildProcess> _process;
};

// The empty indentation puts the value on one line, which keeps failure messages short.
std::string json(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Headers come as an array of [name, value] pairs rather than as an object, so the order on the
// wire and repeated names survive and can be compared.
std::vector<std::string> headerNames(const Json::Value& message)
{
    std::vector<std::string> names;
    for (const Json::Value& header : message["headers"])
        names.push_back(header[0].asString());
    return names;
}

// Takes the first header whose name matches exactly, including case. The marker for a missing
// header keeps it apart from one sent with an empty value.
std::string headerValue(const Json::Value& message, const std::string& name)
{
    for (const Json::Value& header : message["headers"])
        if (header[0].asString() == name)
            return header[1].asString();
    return "<absent>";
}

// One record type serves all callbacks; fields a callback does not supply keep their defaults.
// Category and state start at -1 because 0 is a real category (video), so a value that was never
// set cannot pass for one.
struct Call
{
    std::string kind;
    int sessionId = 0;
    int category = -1;
    int state = -1;
    std::string reason;
    PlaybackInfo info{String()};
    Error error;
    bool closedByItself = false;
};

Call callOf(const std::string& kind)
{
    Call call;
    call.kind = kind;
    return call;
}

// Turns delegate callbacks into Call records that the test thread can wait for and inspect. It
// must outlive its registration with a receiver, which keeps calling it until it is removed.
class Recorder : public EventReceiver::Delegate
{
public:
    void onConnectionEstablished(EventReceiver*) override { add(callOf("established")); }
    void onConnectionClosed(EventReceiver*, bool closedByItself) override
    {
        Call call = callOf("closed");
        call.closedByItself = closedByItself;
        add(call);
    }
    void onAirPlayEventReceived(EventReceiver*, int sessionId, EventCategory category, PlaybackState state,
                                const String& reason, const PlaybackInfo& info) override
    {
        Call call = callOf("event");
        call.sessionId = sessionId;
        call.category = category;
        call.state = state;
        call.reason = reason.str();
        call.info = info;
        add(call);
    }
    void onAccessLogChanged(EventReceiver*) override { add(callOf("accessLog")); }
    void onErrorReceived(EventReceiver*, EventCategory category, const Error& error) override
    {
        Call call = callOf("error");
        call.category = category;
        call.error = error;
        add(call);
    }

    // Waits until count calls of kind arrived; false after timeoutMs.
    bool waitFor(const std::string& kind, size_t count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The condition is tested under the lock before any waiting, so calls that arrived earlier
        // count too. It asks for at least count calls; a test that needs an exact number must
        // check the size of calls() afterwards.
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return countLocked(kind) >= count; });
    }

    // Returns copies in order of arrival, so a test can examine them without the lock while
    // further calls come in.
    std::vector<Call> calls(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<Call> result;
        for (const Call& call : _calls)
            if (call.kind == kind)
                result.push_back(call);
        return result;
    }

private:
    // Storing and notifying happen under the same lock that waitFor() tests its condition with, so
    // no wakeup is lost between the test and the wait.
    void add(const Call& call)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _calls.push_back(call);
        _changed.notify_all();
    }
    // The caller must hold _mutex. Locking here would be wrong, since waitFor() evaluates its
    // condition with the lock held and std::mutex is not recursive.
    size_t countLocked(const std::string& kind) const
    {
        size_t count = 0;
        for (const Call& call : _calls)
            count += call.kind == kind;
        return count;
    }

    std::mutex _mutex; // guards _calls
    std::condition_variable _changed;
    std::vector<Call> _calls;
};

// Three commands in one string, separated by newlines; script() splits them into single lines.
const char* const ACCEPT_AND_UPGRADE = "{\"cmd\": \"accept\"}\n{\"cmd\": \"read_request\"}\n"
                                       "{\"cmd\": \"respond\", \"status\": 101, \"reason\": \"Switching Protocols\", "
                                       "\"headers\": [[\"Upgrade\", \"PTTH/1.0\"], [\"Connection\", \"Upgrade\"]]}";

// Documents written by Python's plistlib from Python expressions, in order.
std::vector<std::string> plistlibDocuments(const std::vector<std::string>& expressions)
{
    // The expressions become elements of a Python list and are evaluated there, so they may use
    // any Python literal. The documents are separated by a form feed, which XML does not allow
    // inside a document, whereas line breaks occur in them.
    std::string script = "import plistlib, sys\nfor value in [\n";
    for (const std::string& expression : expressions)
        script += "  " + expression + ",\n";
    script += "]:\n    sys.stdout.write(plistlib.dumps(value).decode() + '\\f')\n";
    const CommandResult result = runCommand("/usr/bin/python3 -c " + shellQuote(script));
    EXPECT_EQ(result.exitCode, 0);
    std::vector<std::string> documents;
    std::istringstream stream(result.output);
    std::string document;
    // The output ends with a separator, but getline yields no empty extra element for it: "A\fB\f"
    // gives A and B.
    while (std::getline(stream, document, '\f'))
        documents.push_back(document);
    return documents;
}

// Flattens parts of several lines into one command per element, so ACCEPT_AND_UPGRADE plus one
// command gives four. A "\\r\\n" inside a command is a JSON escape rather than a real line break
// and is not split.
std::vector<std::string> script(const std::vector<std::string>& parts)
{
    std::vector<std::string> result;
    for (const std::string& part : parts)
        for (const std::string& line : lines(part))
            result.push_back(line);
    return result;
}

// Counts entries that start with the prefix, so a test can leave out variable endings such as an
// address or attempt number. An entry shorter than the prefix does not match.
int countLogged(const LogCapture& capture, const std::string& prefix)
{
    int count = 0;
    for (const std::string& text : capture.texts("airplay.event"))
        count += text.compare(0, prefix.size(), prefix) == 0;
    return count;
}

} // namespace

class AirPlayEventReceiverTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite creates a receiver.
    static void SetUpTestSuite() { Vantrell::Halvern::Network::NetworkSettingsInitializer::instance().initialize(false); }

    void SetUp() override
    {
        // A fresh receiver for each test, with the recorder attached before any connect, so that
        // the first callback is not missed.
        receiver = new EventReceiver(String());
        receiver->addDelegate(&recorder);
    }
    void TearDown() override
    {
        // Runs even when an ASSERT ended the test early. The fake is a local of the test body and
        // already gone by now, so the receiver may be trying to reconnect; it is stopped before
        // its delegate is taken away. After tests that disconnected themselves this is a second
        // call.
        receiver->disconnect();
        receiver->removeDelegate(&recorder);
    }

    Recorder recorder;
    AutoPtr<EventReceiver> receiver;
};

TEST_F(AirPlayEventReceiverTest, UpgradesAndDeliversMergedEventsIncludingOneBehindThe101)
{
    // The first event is part of the respond command, so it follows directly behind the 101
    // answer; the receiver must not lose bytes it has read beyond the response headers. The second
    // event is sent on its own.
    FakeReceiver fake(script({
        "{\"cmd\": \"accept\"}",
        "{\"cmd\": \"read_request\"}",
        "{\"cmd\": \"respond\", \"status\": 101, \"reason\": \"Switching Protocols\", \"headers\": [[\"Upgrade\", "
        "\"PTTH/1.0\"], [\"Connection\", \"Upgrade\"]], \"event\": {\"plist\": {\"category\": \"video\", \"state\": "
        "\"loading\", \"params\": {\"uuid\": \"u-1\", \"duration\": 100.0}}}}",
        "{\"cmd\": \"send_event\", \"plist\": {\"category\": \"video\", \"state\": \"playing\", \"sessionID\": 3, "
        "\"params\": {\"uuid\": \"u-1\", \"position\": 5.5, \"loadedTimeRanges\": [{\"start\": 0.0, \"duration\": "
        "9.0}]}}}",
        "{\"cmd\": \"wait_closed\", \"timeout\": 20}",
    }));
    receiver->connect(String("127.0.0.1"), fake.port, String());

    const Json::Value request = fake.nextOf("request");
    ASSERT_FALSE(request.isNull());
    EXPECT_EQ(request["method"].asString(), "POST");
    EXPECT_EQ(request["path"].asString(), "/reverse");
    EXPECT_EQ(request["version"].asString(), "HTTP/1.1");
    // The whole sequence is compared, so a reordered, missing or additional header fails the test.
    const std::vector<std::string> order = {"Upgrade",         "Connection",         "User-Agent", "X-Apple-Purpose",
                                            "X-Apple-Session-ID", "Content-Length", "Host"};
    EXPECT_EQ(headerNames(request), order) << json(request);
    EXPECT_EQ(headerValue(request, "Upgrade"), "PTTH/1.0");
    EXPECT_EQ(headerValue(request, "Connection"), "Upgrade");
    EXPECT_EQ(headerValue(request, "User-Agent"), "iTunes/11.0.2");
    EXPECT_EQ(headerValue(request, "X-Apple-Purpose"), "event");
    EXPECT_EQ(headerValue(request, "Content-Length"), "0");
    EXPECT_EQ(headerValue(request, "Host"), "127.0.0.1:" + std::to_string(fake.port));
    const std::string session = headerValue(request, "X-Apple-Session-ID");
    // 32 hexadecimal digits and 4 hyphens. The version digit opens the third group, at index 8 + 1
    // + 4 + 1 = 14; the ASSERT keeps that index in range.
    ASSERT_EQ(session.size(), 36u);
    EXPECT_EQ(session[14], '4'); // a random (version 4) UUID
    EXPECT_EQ(receiver->sessionIdentifier(), session);

    // One answer for each of the two events, the one behind the 101 included.
    for (int i = 0; i < 2; ++i)
    {
        const Json::Value answer = fake.nextOf("response");
        ASSERT_FALSE(answer.isNull()) << i;
        EXPECT_EQ(answer["status"].asInt(), 200);
        EXPECT_EQ(answer["reason"].asString(), "OK");
        EXPECT_EQ(headerNames(answer), (std::vector<std::string>{"Date", "Connection", "Content-Length"}));
        EXPECT_EQ(headerValue(answer, "Connection"), "Keep-Alive");
        EXPECT_EQ(headerValue(answer, "Content-Length"), "0");
    }
    // The fake's reports come from another process and say nothing about how far the callbacks
    // have got, so these are waited for separately.
    ASSERT_TRUE(recorder.waitFor("event", 2));
    const std::vector<Call> events = recorder.calls("event");
    EXPECT_EQ(events[0].state, Vantrell::AirPlay::PLAYBACK_STATE_LOADING);
    EXPECT_EQ(events[1].state, Vantrell::AirPlay::PLAYBACK_STATE_PLAYING);
    EXPECT_EQ(events[1].category, Vantrell::AirPlay::EVENT_CATEGORY_VIDEO);
    EXPECT_EQ(events[1].sessionId, 3);
    // The second event has no duration; the value stays because both events carry the uuid u-1.
    EXPECT_DOUBLE_EQ(events[1].info.duration, 100.0); // from the first event
    EXPECT_DOUBLE_EQ(events[1].info.position, 5.5);
    EXPECT_EQ(events[1].info.uuid, "u-1");
    EXPECT_EQ(events[1].info.loadedTimeRanges.size(), 1u);
    EXPECT_EQ(recorder.calls("established").size(), 1u);
    EXPECT_TRUE(receiver->isConnected());

    EXPECT_TRUE(receiver->disconnect());
    EXPECT_FALSE(receiver->isConnected());
    EXPECT_FALSE(fake.nextOf("closed").isNull());
    // Read without waiting: the closed callback is expected to be over when disconnect() returns.
    ASSERT_EQ(recorder.calls("closed").size(), 1u);
    EXPECT_FALSE(recorder.calls("closed")[0].closedByItself);
}

TEST_F(AirPlayEventReceiverTest, AnswersContinueStaysSilentOnEmptyBodyAndRefusesLongMethod)
{
    // Four exchanges in a row: an event that waits for an interim answer, one with an empty body,
    // a raw request whose method has 26 + 7 = 33 characters, and the new connection expected after
    // its refusal.
    FakeReceiver fake(script({
        ACCEPT_AND_UPGRADE,
        "{\"cmd\": \"send_event\", \"expect_continue\": true, \"plist\": {\"state\": \"paused\"}}",
        "{\"cmd\": \"send_event\", \"raw_body\": \"\", \"timeout\": 1.0}",
        "{\"cmd\": \"send_raw\", \"data\": \"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG /event HTTP/1.1\\r\\nContent-Length: "
        "0\\r\\n\\r\\n\"}",
        "{\"cmd\": \"read_response\"}",
        "{\"cmd\": \"accept\", \"conn\": \"again\"}",
        "{\"cmd\": \"read_request\", \"conn\": \"again\"}",
        "{\"cmd\": \"close\", \"conn\": \"again\"}",
    }));
    receiver->connect(String("127.0.0.1"), fake.port, String());

    const Json::Value interim = fake.nextOf("continue");
    EXPECT_EQ(interim["line"].asString(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(fake.nextOf("response")["status"].asInt(), 200);
    // The 5 s given here must exceed the fake's own 1 s, or the wait would end before the report
    // of silence is written.
    EXPECT_FALSE(fake.nextOf("no_response", 5000).isNull()); // Content-Length 0: no answer in 1 s
    const Json::Value refused = fake.nextOf("response");
    EXPECT_EQ(refused["status"].asInt(), 400);
    EXPECT_EQ(refused["reason"].asString(), "Bad Request");
    EXPECT_EQ(headerValue(refused, "Connection"), "Close");
    // The upgrade request of the first connection was already passed over while looking for the
    // interim answer, so this is the one sent after reconnecting.
    const Json::Value again = fake.nextOf("request");
    EXPECT_EQ(again["path"].asString(), "/reverse");
    EXPECT_EQ(again["conn"].asString(), "again");

    ASSERT_TRUE(recorder.waitFor("event", 1));
    EXPECT_EQ(recorder.calls("event")[0].state, Vantrell::AirPlay::PLAYBACK_STATE_PAUSED);
    // The event named no category, which is delivered as OTHER.
    EXPECT_EQ(recorder.calls("event")[0].category, Vantrell::AirPlay::EVENT_CATEGORY_OTHER);
}

TEST_F(AirPlayEventReceiverTest, RequestUriLongerThan4096CharactersGets400)
{
    // With the slash the URI has 4097 characters, one more than the limit.
    const std::string uri = "/" + std::string(4096, 'u');
    FakeReceiver fake(script({ACCEPT_AND_UPGRADE,
                              "{\"cmd\": \"send_raw\", \"data\": \"POST " + uri +
                                  " HTTP/1.1\\r\\nContent-Length: 0\\r\\n\\r\\n\"}",
                              "{\"cmd\": \"read_response\"}"}));
    receiver->connect(String("127.0.0.1"), fake.port, String());
    EXPECT_EQ(fake.nextOf("response")["status"].asInt(), 400);
}

TEST_F(AirPlayEventReceiverTest, OversizedOrMalformedEventGets500AndReconnects)
{
    // Two bodies that cannot be used: 1048577 bytes, one more than 1024 * 1024, and a property
    // list that ends with its elements still open.
    for (const std::string& event : {std::string("{\"cmd\": \"send_event\", \"filler_bytes\": 1048577}"),
                                     std::string("{\"cmd\": \"send_event\", \"raw_body\": \"<plist><dict>\"}")})
    {
        SCOPED_TRACE(event);
        FakeReceiver fake(script({ACCEPT_AND_UPGRADE, event, "{\"cmd\": \"accept\", \"conn\": \"again\"}",
                                  "{\"cmd\": \"read_request\", \"conn\": \"again\"}"}));
        receiver->connect(String("127.0.0.1"), fake.port, String());
        const Json::Value answer = fake.nextOf("response");
        EXPECT_EQ(answer["status"].asInt(), 500);
        EXPECT_EQ(answer["reason"].asString(), "Internal Server Error");
        EXPECT_EQ(fake.nextOf("request")["path"].asString(), "/reverse");
        // The receiver is shared by both rounds and has just reconnected to this fake. It has to
        // be stopped before the next fake, with a port of its own, takes over.
        receiver->disconnect();
    }
    // The recorder is shared too, so this covers both rounds.
    EXPECT_TRUE(recorder.calls("event").empty());
}

TEST_F(AirPlayEventReceiverTest, AnswersDigestChallengeWithThePassword)
{
    // Only one accept is scripted, so both requests travel over the same connection. The 101
    // answer carries no headers here, and the connection still has to count as established.
    FakeReceiver fake(script({
        "{\"cmd\": \"accept\"}",
        "{\"cmd\": \"read_request\"}",
        "{\"cmd\": \"challenge\", \"realm\": \"AirPlay\"}",
        "{\"cmd\": \"read_request\"}",
        "{\"cmd\": \"check_digest\", \"password\": \"open sesame\"}",
        "{\"cmd\": \"respond\", \"status\": 101, \"reason\": \"Switching Protocols\", \"headers\": []}",
        "{\"cmd\": \"wait_closed\", \"timeout\": 20}",
    }));
    receiver->connect(String("127.0.0.1"), fake.port, String("open sesame"));
    const Json::Value first = fake.nextOf("request");
    // The password is known from the start, but a digest needs values from the challenge, so the
    // first request goes out without it.
    EXPECT_EQ(headerValue(first, "Authorization"), "<absent>");
    const Json::Value second = fake.nextOf("request");
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(headerNames(second).back(), "Authorization");
    EXPECT_EQ(headerValue(second, "Authorization").compare(0, 7, "Digest "), 0);
    EXPECT_TRUE(fake.nextOf("digest")["valid"].asBool());
    EXPECT_TRUE(recorder.waitFor("established", 1));
}

TEST_F(AirPlayEventReceiverTest, MissingOrWrongPasswordStopsAfterOneAttempt)
{
    // The message is compared as a prefix of the log entry. The two texts differ right after "401.
    // ", so neither case can match the other's message.
    struct Case
    {
        const char* password;
        std::vector<std::string> commands;
        const char* message;
    };
    // An empty password ends the exchange at the first challenge. A wrong one is tried once and
    // stops at the second challenge.
    const Case cases[] = {
        {"",
         {"{\"cmd\": \"accept\"}", "{\"cmd\": \"read_request\"}", "{\"cmd\": \"challenge\"}",
          "{\"cmd\": \"wait_closed\"}"},
         "Authorization failed, HTTP status = 401. Please provide valid password!"},
        {"wrong",
         {"{\"cmd\": \"accept\"}", "{\"cmd\": \"read_request\"}", "{\"cmd\": \"challenge\"}",
          "{\"cmd\": \"read_request\"}", "{\"cmd\": \"check_digest\", \"password\": \"right\"}",
          "{\"cmd\": \"challenge\"}", "{\"cmd\": \"wait_closed\"}"},
         "Authorization failed, HTTP status = 401. Current password is invalid. Please provide valid password!"},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.password);
        // Each case has its own recorder, receiver and log capture, so the exact counts below are
        // not mixed with those of the other case.
        Recorder local;
        AutoPtr<EventReceiver> channel(new EventReceiver(String()));
        channel->addDelegate(&local);
        FakeReceiver fake(entry.commands);
        LogCapture capture;
        channel->connect(String("127.0.0.1"), fake.port, String(entry.password));
        ASSERT_TRUE(local.waitFor("closed", 1));
        EXPECT_TRUE(local.calls("closed")[0].closedByItself);
        // The request that answers the challenge reuses the connection and does not count as
        // another attempt.
        EXPECT_EQ(countLogged(capture, "Trying to connect to "), 1);
        EXPECT_EQ(countLogged(capture, entry.message), 1);
        EXPECT_EQ(countLogged(capture, "Authentication failed, will retry once we have new password"), 1);
        if (std::string(entry.password) == "wrong")
        {
            EXPECT_FALSE(fake.nextOf("digest")["valid"].asBool());
        }
        EXPECT_FALSE(channel->isConnected());
        // The channel has already closed by itself; disconnecting now must not report a second
        // close.
        channel->disconnect();
        EXPECT_EQ(local.calls("closed").size(), 1u);
        channel->removeDelegate(&local);
    }
}

TEST_F(AirPlayEventReceiverTest, ClosedPortGivesUpAfterEightAttempts)
{
    int port;
    {
        // Port 0 lets the system choose a free port. The socket closes at the end of the block,
        // which leaves a number on which nothing listens and connections are refused.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    LogCapture capture;
    receiver->connect(String("127.0.0.1"), port, String());
    // Allows more than the default 10 s, because the attempts are separated by pauses.
    ASSERT_TRUE(recorder.waitFor("closed", 1, 20000));
    EXPECT_TRUE(recorder.calls("closed")[0].closedByItself);
    std::vector<std::string> attempts;
    for (const std::string& text : capture.texts("airplay.event"))
        if (text.compare(0, 17, "Trying to connect") == 0)
            attempts.push_back(text);
    // Must stop the test on a mismatch, since the loop indexes eight entries.
    ASSERT_EQ(attempts.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(attempts[i], "Trying to connect to 127.0.0.1:" + std::to_string(port) + " (attempt " +
                                   std::to_string(i + 1) + ")");
    EXPECT_EQ(countLogged(capture, "Can not connect to AirPlay device, giving up"), 1);
    EXPECT_EQ(countLogged(capture, "Repeating connection attempt in 700 ms"), 1);
    EXPECT_FALSE(receiver->isConnected());
}

TEST_F(AirPlayEventReceiverTest, DisconnectWhileWaitingForEventsReturnsAtOnce)
{
    // The receiver keeps the connection open for a minute: a disconnect that waited for it
    // would take that long, one that wakes the event thread takes a fraction of the bound.
    FakeReceiver fake(script({ACCEPT_AND_UPGRADE, "{\"cmd\": \"wait_closed\", \"timeout\": 60}"}));
    receiver->connect(String("127.0.0.1"), fake.port, String());
    // Makes sure the disconnect meets a receiver that is past the upgrade, not one still
    // connecting.
    ASSERT_TRUE(recorder.waitFor("established", 1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(receiver->disconnect());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Wide enough for a busy machine and still far below the 60 s the fake would wait.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    ASSERT_EQ(recorder.calls("closed").size(), 1u);
    EXPECT_FALSE(recorder.calls("closed")[0].closedByItself);
    EXPECT_FALSE(fake.nextOf("closed").isNull());
}

// The event handler on its own, fed documents written by plistlib.
TEST_F(AirPlayEventReceiverTest, EventDocumentsTurnIntoTheRightDelegateCalls)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> events; // Python expressions, parsed in order
        std::function<void(Recorder&, const LogCapture&)> check;
    };
    // Categories and states are compared as plain numbers here, which also pins their values:
    // video 0, photo 1, other 3; paused 2, stopped 3, timeJumped 4. An ASSERT inside a check
    // leaves only that lambda, so the loop still removes the delegate afterwards.
    const Case cases[] = {
        {"paused video without reason",
         {"{'category': 'video', 'state': 'paused'}"},
         [](Recorder& r, const LogCapture&) {
             ASSERT_EQ(r.calls("event").size(), 1u);
             // A copy, because the vector returned by calls() is gone at the end of this
             // statement.
             const Call call = r.calls("event")[0];
             EXPECT_EQ(call.category, 0);
             EXPECT_EQ(call.state, 2);
             EXPECT_EQ(call.sessionId, 0);
             EXPECT_EQ(call.reason, "");
         }},
        {"time jumped, no category",
         {"{'state': 'timeJumped', 'reason': 'seek'}"},
         [](Recorder& r, const LogCapture&) {
             ASSERT_EQ(r.calls("event").size(), 1u);
             EXPECT_EQ(r.calls("event")[0].state, 4);
             EXPECT_EQ(r.calls("event")[0].category, 3);
             EXPECT_EQ(r.calls("event")[0].reason, "seek");
         }},
        {"unknown state", {"{'category': 'video', 'state': 'buffering'}"},
         [](Recorder& r, const LogCapture&) { EXPECT_TRUE(r.calls("event").empty()); }},
        {"new uuid clears, same uuid merges",
         {"{'state': 'playing', 'params': {'uuid': 'a', 'duration': 50.0, 'position': 1.0}}",
          "{'state': 'playing', 'params': {'uuid': 'a', 'position': 2.0}}",
          "{'state': 'playing', 'params': {'uuid': 'b', 'position': 3.0}}"},
         [](Recorder& r, const LogCapture& log) {
             // The second event keeps the duration of 50.0 and moves the position from 1.0 to 2.0.
             // The third has another uuid, so the duration falls back to 0.0 instead of being
             // carried over.
             ASSERT_EQ(r.calls("event").size(), 3u);
             EXPECT_DOUBLE_EQ(r.calls("event")[1].info.duration, 50.0);
             EXPECT_DOUBLE_EQ(r.calls("event")[1].info.position, 2.0);
             EXPECT_DOUBLE_EQ(r.calls("event")[2].info.duration, 0.0);
             EXPECT_EQ(r.calls("event")[2].info.uuid, "b");
             EXPECT_EQ(countLogged(log, "Playback UUID changed from 'a' to 'b'. Clearing cached playback info."), 1);
         }},
        {"error wins over state",
         {"{'category': 'photo', 'state': 'playing', 'error': {'code': -1, 'domain': 'AirPlay'}}"},
         [](Recorder& r, const LogCapture&) {
             // The event also has a valid state, but with an error present only the error callback
             // may fire.
             EXPECT_TRUE(r.calls("event").empty());
             ASSERT_EQ(r.calls("error").size(), 1u);
             EXPECT_EQ(r.calls("error")[0].category, 1);
             EXPECT_EQ(r.calls("error")[0].error.code, -1);
             EXPECT_EQ(r.calls("error")[0].error.domain, "AirPlay");
         }},
        {"access log wins over state", {"{'type': 'accessLogChanged', 'state': 'playing'}"},
         [](Recorder& r, const LogCapture&) {
             EXPECT_TRUE(r.calls("event").empty());
             EXPECT_EQ(r.calls("accessLog").size(), 1u);
         }},
        {"played to end is logged, then the state",
         {"{'type': 'itemPlayedToEnd', 'uuid': 'item-9', 'state': 'stopped', 'hijacked': True}"},
         [](Recorder& r, const LogCapture& log) {
             // This type and the hijacked flag only add log entries; unlike accessLogChanged, they
             // do not keep the state from being delivered.
             EXPECT_EQ(countLogged(log, "Item with uuid item-9 played to the end"), 1);
             EXPECT_EQ(countLogged(log, "AirPlay device was hijacked"), 1);
             ASSERT_EQ(r.calls("event").size(), 1u);
             EXPECT_EQ(r.calls("event")[0].state, 3);
         }},
        {"state given as a dictionary", {"{'state': {'x': 1}}"},
         [](Recorder& r, const LogCapture& log) {
             // Where a text is expected, a dictionary is logged with its number of entries and
             // produces no callback.
             EXPECT_TRUE(r.calls("event").empty());
             EXPECT_EQ(countLogged(log, "Unknown dictionary: state (1 items)"), 1);
         }},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        Recorder local;
        // Never connected: parse() is called on the test's own thread and the checks read the
        // calls without waiting. A new handler for each case keeps cached playback info from
        // reaching the next one.
        AutoPtr<EventReceiver> handler(new EventReceiver(String()));
        handler->addDelegate(&local);
        LogCapture capture;
        // The documents of one case go to the same handler in order, which is what lets later ones
        // merge with earlier ones.
        for (const std::string& document : plistlibDocuments(entry.events))
            handler->parse(String(document));
        entry.check(local, capture);
        handler->removeDelegate(&local);
    }
}

} // namespace PelloroTest
