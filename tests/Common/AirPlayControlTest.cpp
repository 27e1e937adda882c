/*
 * Drives the AirPlay control against a scripted fake receiver and checks both ends: the requests
 * that the fake reports and the callbacks that a delegate records. A test typically gives the fake
 * its rules, connects, calls the control, waits for the returned future and syncs with the fake
 * before reading its reports. Callbacks arrive while the test thread blocks, so the recorder
 * stores copies under a mutex and lets tests wait for a count. HTTP errors are expected at the
 * delegates, while broken connections and cancelled requests show in the future.
 */
#include "Common/AirPlayControl.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Server/Foundation/OperationCancelledException.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using Vantrell::AirPlay::Control;
using Vantrell::AirPlay::Error;
using Vantrell::AirPlay::ServerInfo;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Future;
using Vantrell::Foundation::String;
using PelloroTest::FakeAirPlayReceiver;

namespace {

const int PASSWORD_REQUIRED = Error::PASSWORD_REQUIRED_ERROR_CODE;
const int PLAYBACK_ERROR = Error::PLAYBACK_ERROR_CODE;
// Matched word for word against the description of the error that a 403 answer produces.
const char* const DEVICE_VERIFICATION =
    "Device Verification is not supported. Please disable the 'Require Device Verification' option in AirPlay "
    "settings on your Apple TV.";
const char* const MEDIA_URL = "http://10.0.0.5:46634/live-transcoding/playlist/7/master.m3u8";

// What a delegate heard, with the control's values at that moment.
struct Heard
{
    std::string kind;
    int state = -1;
    float position = 0;
    float duration = 0;
    Error error;
};

// Keeps a snapshot for every callback, taken while the callback runs, so a test can later check
// what the control's values were at that moment and not what they have become since.
class Recorder : public Control::Delegate
{
public:
    void onPlaybackStateChanged(Control& control) override { add("state", control); }
    void onPlaybackPositionChanged(Control& control) override { add("position", control); }
    void onItemPlayedToEnd(Control& control) override { add("end", control); }
    void onErrorReceived(Control& control, const Error& error) override { add("error", control, error); }

    // The count covers everything heard since the recorder was made, not just what is new. To wait
    // for one more callback, a test takes the count beforehand and asks for that plus one. A
    // callback that came before the wait began is counted too, so none is missed.
    bool waitFor(const std::string& kind, size_t count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return countLocked(kind) >= count; });
    }

    // Returns copies in order of arrival, which the caller can index without holding the lock
    // while further callbacks come in.
    std::vector<Heard> of(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<Heard> result;
        for (const Heard& heard : _heard)
            if (heard.kind == kind)
                result.push_back(heard);
        return result;
    }

    size_t count(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return countLocked(kind);
    }

    size_t total()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _heard.size();
    }

private:
    // Reads the control's values before taking the mutex, so the recorder's lock is never held
    // during a call into the control. The kinds are plain strings that must match those the tests
    // pass to waitFor, of and count.
    void add(const std::string& kind, Control& control, const Error& error = Error())
    {
        Heard heard;
        heard.kind = kind;
        heard.state = control.lastPlaybackState();
        heard.position = control.lastPlaybackPosition().first;
        heard.duration = control.lastPlaybackPosition().second;
        heard.error = error;
        std::lock_guard<std::mutex> lock(_mutex);
        _heard.push_back(heard);
        _changed.notify_all();
    }

    // The caller must already hold _mutex. Locking it here again would be an error, as std::mutex
    // is not recursive.
    size_t countLocked(const std::string& kind) const
    {
        size_t found = 0;
        for (const Heard& heard : _heard)
            found += heard.kind == kind;
        return found;
    }

    std::mutex _mutex; // guards _heard
    std::condition_variable _changed;
    std::vector<Heard> _heard;
};

// Builds the command that tells the fake how to answer a path. A rule for "/rate" also answers
// "/rate?value=0.5", and it stays in force until cleared unless a number of times is added, as
// once does.
Json::Value rule(const std::string& path, int status, const std::string& body = std::string())
{
    Json::Value value;
    value["cmd"] = "rule";
    value["path"] = path;
    value["status"] = status;
    value["body"] = body;
    return value;
}

// For literals written in the tests. Parse errors are dropped, so a mistyped literal shows only
// through the checks that follow.
Json::Value parsed(const std::string& text)
{
    Json::Value value;
    std::istringstream stream(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, stream, &value, &errors);
    return value;
}

// The property list of an event, as plistlib writes it on the fake's side.
Json::Value event(const std::string& plistJson)
{
    Json::Value value;
    value["cmd"] = "event";
    value["plist"] = parsed(plistJson);
    return value;
}

// The text-style body, built from its template: each element after its run of spaces.
std::string expectedTextStyle(const std::string& red, const std::string& green, const std::string& blue,
                              const std::string& size)
{
    // Each pair is the number of spaces and the text after them. No line breaks are added, so the
    // whole body is a single line, and the last pair stands for sixteen spaces after the closing
    // tag. The colour arrays hold four numbers with alpha first, which is why a fixed 1 precedes
    // red, green and blue.
    const std::vector<std::pair<int, std::string>> elements = {
        {0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
        {16, "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"},
        {16, "<plist version=\"1.0\">"},
        {16, "<dict>"},
        {20, "<key>value</key>"},
        {20, "<array>"},
        {24, "<dict>"},
        {28, "<key>CMTextSelector</key>"},
        {28, "<string>CMTextSelectorDefault</string>"},
        {28, "<key>CMCharacterEdgeStyle</key>"},
        {28, "<string>CMCharacterEdgeStyle_Uniform</string>"},
        {28, "<key>CMCharacterBackgroundColorARGB</key>"},
        {28, "<array>"},
        {32, "<integer>0</integer>"},
        {32, "<integer>0</integer>"},
        {32, "<integer>0</integer>"},
        {32, "<integer>0</integer>"},
        {28, "</array>"},
        {28, "<key>CMBackgroundColorARGB</key>"},
        {28, "<array>"},
        {32, "<integer>0</integer>"},
        {32, "<integer>0</integer>"},
        {32, "<integer>0</integer>"},
        {32, "<integer>0</integer>"},
        {28, "</array>"},
        {28, "<key>CMForegroundColorARGB</key>"},
        {28, "<array>"},
        {32, "<real>1</real>"},
        {32, "<real>" + red + "</real>"},
        {32, "<real>" + green + "</real>"},
        {32, "<real>" + blue + "</real>"},
        {28, "</array>"},
        {28, "<key>CMRelativeFontSize</key>"},
        {28, "<real>" + size + "</real>"},
        {24, "</dict>"},
        {20, "</array>"},
        {16, "</dict>"},
        {16, "</plist>"},
        {16, ""},
    };
    std::string text;
    for (const auto& element : elements)
        text += std::string(element.first, ' ') + element.second;
    return text;
}

std::string exceptionName(const Future<void>& future)
{
    return future.exception() ? future.exception()->name() : std::string("<none>");
}

} // namespace

class AirPlayControlTest : public ::testing::Test
{
protected:
    // Runs once before the first test of a suite. The AirPlayControlFailures suite inherits it and
    // runs it again, so within one process the initialisation can be called twice.
    static void SetUpTestSuite() { Vantrell::Halvern::Network::NetworkSettingsInitializer::instance().initialize(false); }

    void SetUp() override
    {
        // A fatal failure here skips the test body but not TearDown, which then finds the control
        // still null.
        ASSERT_TRUE(fake.ok());
        control = new Control(String());
        control->addDelegate(&recorder);
    }

    void TearDown() override
    {
        // The control is null when SetUp gave up early or when a test released it itself.
        if (control)
        {
            control->disconnect();
            // The control was given the address of the recorder, a member of this fixture, so it
            // has to be unregistered before the fixture goes.
            control->removeDelegate(&recorder);
        }
        control = nullptr;
    }

    // An empty password stands for none: the control then answers a digest challenge with an error
    // and sends no second request.
    void connect(const std::string& password = std::string())
    {
        control->connect(String("127.0.0.1"), fake.port, String(password));
    }

    // Plays and waits until the event channel is up.
    void playAndOpenChannel()
    {
        // Position 600 of 1200 is what makes the first play start at 0.5. A failed ASSERT leaves
        // only this helper, so the calling test runs on and its later checks fail as well.
        Future<void> play = control->playURL(String(MEDIA_URL), 600, 1200);
        ASSERT_TRUE(play.tryWait(5000));
        ASSERT_FALSE(play.failed()) << play.error().str();
        // The event channel is requested separately from the play, so the end of the play's future
        // does not yet mean that "/reverse" has reached the fake.
        ASSERT_TRUE(fake.waitFor(FakeAirPlayReceiver::request("POST", "/reverse")));
        ASSERT_TRUE(fake.sync());
    }

    // Waits for the request's end and for the fake's reports of it.
    void expectDone(const Future<void>& future)
    {
        ASSERT_TRUE(future.tryWait(5000));
        EXPECT_FALSE(future.failed()) << future.error().str();
        ASSERT_TRUE(fake.sync());
    }

    FakeAirPlayReceiver fake;
    Recorder recorder;
    AutoPtr<Control> control;
};

TEST_F(AirPlayControlTest, PlaysAndControlsOverOneConnectionBesideTheEventChannel)
{
    connect();
    playAndOpenChannel();

    std::vector<Json::Value> plays = fake.reports(FakeAirPlayReceiver::request("POST", "/play"));
    ASSERT_EQ(plays.size(), 1u);
    const Json::Value& play = plays[0];
    // The fake names connections in the order it accepts them: c1 carries the ordinary requests
    // and c2 the event channel.
    EXPECT_EQ(play["conn"].asString(), "c1");
    EXPECT_EQ(play["version"].asString(), "HTTP/1.1");
    // The complete list is compared, so an added, missing or reordered header fails the test.
    const std::vector<std::string> playOrder = {"User-Agent", "X-Apple-Session-ID", "Content-Type", "Content-Length",
                                                "Host"};
    EXPECT_EQ(PelloroTest::headerNames(play), playOrder);
    EXPECT_EQ(PelloroTest::headerValue(play, "User-Agent"),
              "iTunes/10.6 (Macintosh; Intel Mac OS X 10.7.3) AppleWebKit/535.18.5");
    EXPECT_EQ(PelloroTest::headerValue(play, "Content-Type"), "text/parameters");
    const std::string session = PelloroTest::headerValue(play, "X-Apple-Session-ID");
    // 36 characters is the length of a UUID in text form. The same identifier must be found on the
    // event channel below, which is what ties the two connections together.
    ASSERT_EQ(session.size(), 36u);
    EXPECT_EQ(session, control->sessionIdentifier().str());
    EXPECT_EQ(play["body"].asString(), std::string("Content-Location: ") + MEDIA_URL + "\r\nStart-Position: 0.5\r\n\r\n");
    EXPECT_EQ(PelloroTest::headerValue(play, "Content-Length"), std::to_string(play["body"].asString().size()));

    const std::vector<Json::Value> infos = fake.reports(FakeAirPlayReceiver::request("GET", "/server-info"));
    // The test never asks for the server information; this one request comes from the play itself.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]["conn"].asString(), "c1");
    const std::vector<std::string> infoOrder = {"X-Apple-Device-ID", "Content-Length", "User-Agent",
                                                "X-Apple-Session-ID", "Host"};
    EXPECT_EQ(PelloroTest::headerNames(infos[0]), infoOrder);
    const std::string device = PelloroTest::headerValue(infos[0], "X-Apple-Device-ID");
    EXPECT_EQ(device, control->deviceIdentifier().str());
    EXPECT_EQ(device.size(), 36u);
    EXPECT_NE(device, session);
    EXPECT_EQ(PelloroTest::headerValue(infos[0], "User-Agent"), "MediaControl/1.0");
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::request("POST", "/reverse"))[0]["conn"].asString(), "c2");
    EXPECT_EQ(PelloroTest::headerValue(fake.reports(FakeAirPlayReceiver::request("POST", "/reverse"))[0],
                                       "X-Apple-Session-ID"),
              session);
    EXPECT_TRUE(control->isConnected());

    // Before any event the position is the play's own, and a seek is a new play from there
    // with the first duration.
    EXPECT_EQ(control->lastPlaybackPosition(), Control::Position(600, 1200));
    // 300 of the remembered 1200 gives the 0.25 in the second play's body.
    expectDone(control->setPlaybackPosition(300));
    plays = fake.reports(FakeAirPlayReceiver::request("POST", "/play"));
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1]["body"].asString(), std::string("Content-Location: ") + MEDIA_URL + "\r\nStart-Position: 0.25\r\n\r\n");

    expectDone(control->setPlaybackRate(0.5f));
    expectDone(control->setPlaybackRate(1.0f));
    ASSERT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/rate")).size(), 2u);
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/rate"))[0]["path"].asString(), "/rate?value=0.5");
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/rate"))[1]["path"].asString(), "/rate?value=1");
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/rate"))[1]["method"].asString(), "POST");

    // With a duration reported, a seek is a scrub.
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "state": "playing",
                                       "params": {"uuid": "u1", "duration": 1200.0, "position": 301.0}})")));
    // The event reaches the control on its own channel. Without this wait the seek could run
    // before the duration is known and be sent as another play.
    ASSERT_TRUE(recorder.waitFor("state", 1));
    expectDone(control->setPlaybackPosition(30.25));
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/scrub?")).back()["path"].asString(),
              "/scrub?position=30.25");
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/scrub?")).back()["method"].asString(), "POST");
    // Still the two earlier plays, the first one and the seek to 300, so this seek did not start
    // playback afresh.
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::request("POST", "/play")).size(), 2u);

    expectDone(control->setTextStyle(1, 1, 0, 1.5f));
    const std::vector<Json::Value> styles =
        fake.reports(FakeAirPlayReceiver::request("PUT", "/setProperty?textMarkupArray"));
    ASSERT_EQ(styles.size(), 1u);
    EXPECT_EQ(PelloroTest::headerValue(styles[0], "Content-Type"), "text/x-apple-plist+xml");
    const std::string style = styles[0]["body"].asString();
    // The text comparison pins every byte of the template; reading the same body with Python's
    // plistlib below shows that it is also a valid property list with the intended numbers.
    EXPECT_EQ(style, expectedTextStyle("1", "1", "0", "1.5"));
    PelloroTest::TempDir folder;
    // Binary mode keeps the bytes as sent, and the temporary stream closes the file at the end of
    // this statement, before Python opens it.
    std::ofstream(folder.file("style.plist"), std::ios::binary) << style;
    const PelloroTest::CommandResult read = PelloroTest::runCommand(
        "/usr/bin/python3 -c " +
        PelloroTest::shellQuote("import plistlib, sys\n"
                                "value = plistlib.loads(open(sys.argv[1], 'rb').read())\n"
                                "print(value == {'value': [{'CMTextSelector': 'CMTextSelectorDefault', "
                                "'CMCharacterEdgeStyle': 'CMCharacterEdgeStyle_Uniform', "
                                "'CMCharacterBackgroundColorARGB': [0, 0, 0, 0], 'CMBackgroundColorARGB': [0, 0, 0, 0], "
                                "'CMForegroundColorARGB': [1.0, 1.0, 1.0, 0.0], 'CMRelativeFontSize': 1.5}]})") +
        " " + PelloroTest::shellQuote(folder.file("style.plist")));
    EXPECT_EQ(read.output, "True\n");

    // The same target again while the channel is up changes nothing.
    connect();
    expectDone(control->setPlaybackRate(2.0f));
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/rate")).back()["conn"].asString(), "c1");

    // Taken before the stop, so the wait below is met by the stop's own callback and not by an
    // earlier state.
    const size_t statesBeforeStop = recorder.count("state");
    expectDone(control->stop());
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::request("POST", "/stop")).size(), 1u);
    EXPECT_EQ(control->lastPlaybackState(), Vantrell::AirPlay::PLAYBACK_STATE_STOPPED);
    ASSERT_TRUE(recorder.waitFor("state", statesBeforeStop + 1));
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "state": "playing", "params": {"uuid": "u1"}})")));
    // The delegate is still told about the late event, but the state it can read stays stopped: an
    // event that was already on its way must not bring a stopped playback back to life.
    ASSERT_TRUE(recorder.waitFor("state", statesBeforeStop + 2));
    EXPECT_EQ(control->lastPlaybackState(), Vantrell::AirPlay::PLAYBACK_STATE_STOPPED);
    // After the stop there is no URL to play again: a seek is a scrub.
    expectDone(control->setPlaybackPosition(12));
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::request("POST", "/play")).size(), 2u);

    // Every request on all connections, polls included, used two connections.
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::event("accepted")).size(), 2u);
    // The event channel is used for "/reverse" alone; everything else, including polls that the
    // test did not ask for, must have gone over the first connection.
    for (const Json::Value& request : fake.reports(FakeAirPlayReceiver::event("request")))
        EXPECT_EQ(request["conn"].asString(), request["path"].asString() == "/reverse" ? "c2" : "c1")
            << request["path"].asString();
    EXPECT_EQ(recorder.count("error"), 0u);
}

// The start position is a fraction of the duration, and 5/0 or 0/0 would give infinity or
// not-a-number. Both plays must send 0 instead. They are the second and third reports, as the
// helper has already made one play.
TEST_F(AirPlayControlTest, AZeroDurationSendsStartPositionZero)
{
    connect();
    playAndOpenChannel();
    expectDone(control->playURL(String("http://h/a.m3u8"), 5, 0));
    expectDone(control->playURL(String("http://h/b.m3u8"), 0, 0));
    const std::vector<Json::Value> plays = fake.reports(FakeAirPlayReceiver::request("POST", "/play"));
    ASSERT_EQ(plays.size(), 3u);
    EXPECT_EQ(plays[1]["body"].asString(), "Content-Location: http://h/a.m3u8\r\nStart-Position: 0\r\n\r\n");
    EXPECT_EQ(plays[2]["body"].asString(), "Content-Location: http://h/b.m3u8\r\nStart-Position: 0\r\n\r\n");
}

// One failed answer to a rate request, what the delegates hear, and a later request on the
// same connection that must still work (every unread body was read away).
struct ExpectedError
{
    std::string description;
    std::string reason;
    int code;
};

struct FailureCase
{
    const char* name;
    // Sent to the fake in this order before the control connects.
    std::vector<Json::Value> rules;
    std::string password; // the control's; the fake's is "secret"
    std::vector<ExpectedError> errors;
    size_t requests;    // rate requests the fake sees for the failing call
    std::string digest; // of the last of them: "valid", "invalid" or "" (none sent)
};

// Names the row in test output instead of its bytes.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

// Makes the fake answer rate requests with a digest challenge. A positive number of times limits
// the rule to that many answers, while 0 or less leaves it in force until cleared. The body is one
// the control has to read away before it can use the connection again.
Json::Value challenge(int times, const std::string& body)
{
    Json::Value value;
    value["cmd"] = "rule";
    value["path"] = "/rate";
    value["challenge"] = true;
    value["body"] = body;
    if (times > 0)
        value["times"] = times;
    return value;
}

// Works on its own copy and limits the rule to a single answer, so the next request meets the next
// rule or the fake's ordinary answer.
Json::Value once(Json::Value value)
{
    value["times"] = 1;
    return value;
}

// Differs from the next one only by the exclamation mark, and one row expects both in this order.
// The two stand before the table because objects in one file are initialised from top to bottom
// and the table copies them.
const ExpectedError passwordMissing{"Playback Failed", "Password is required!", PASSWORD_REQUIRED};
const ExpectedError passwordRequired{"Playback Failed", "Password is required.", PASSWORD_REQUIRED};

// In the first row the first request is challenged and the second carries a valid digest, so two
// requests and no error. Without a password there is no second request but there are two errors. A
// wrong password is challenged twice, giving two requests and two errors. A 404 is told as a
// missing password, and even a 204 counts as an unexpected answer.
const FailureCase failureCases[] = {
    {"digestThen200", {challenge(1, "challenge body")}, "secret", {}, 2, "valid"},
    {"unauthorizedWithoutPassword", {challenge(1, "no")}, "", {passwordMissing, passwordRequired}, 1, ""},
    {"wrongPassword", {challenge(2, "")}, "wrong", {passwordRequired, passwordRequired}, 2, "invalid"},
    {"forbidden", {once(rule("/rate", 403, "verify"))}, "", {{DEVICE_VERIFICATION, "", PLAYBACK_ERROR}}, 1, ""},
    {"notFound", {once(rule("/rate", 404, "nothing here"))}, "", {passwordRequired}, 1, ""},
    {"noContent", {once(rule("/rate", 204))}, "", {{"Playback Failed", "Unexpected HTTP error (204)", PLAYBACK_ERROR}}, 1,
     ""},
    {"serverErrorWithBody",
     {once(rule("/rate", 500, "<html>internal error</html>"))},
     "",
     {{"Playback Failed", "Unexpected HTTP error (500)", PLAYBACK_ERROR}},
     1,
     ""},
};

class AirPlayControlFailures : public AirPlayControlTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(AirPlayControlFailures, ReportTheRightErrorsAndKeepTheConnectionUsable)
{
    const FailureCase& c = GetParam();
    Json::Value password;
    password["cmd"] = "password";
    password["value"] = "secret";
    ASSERT_TRUE(fake.command(password));
    for (const Json::Value& r : c.rules)
        ASSERT_TRUE(fake.command(r));
    connect(c.password);

    // The future ends without failure even in the rows whose answer is an HTTP error; such errors
    // are told to the delegates only.
    expectDone(control->setPlaybackRate(0.5f));
    const std::vector<Json::Value> requests = fake.reports(FakeAirPlayReceiver::requestPath("/rate"));
    ASSERT_EQ(requests.size(), c.requests);
    const Json::Value& last = requests.back();
    if (c.digest.empty())
    {
        // "<absent>" is what headerValue gives for a header that was not sent.
        EXPECT_EQ(PelloroTest::headerValue(last, "Authorization"), "<absent>");
    }
    else
    {
        EXPECT_EQ(last["digest"].asBool(), c.digest == "valid");
        EXPECT_EQ(PelloroTest::headerNames(last).back(), "Authorization"); // after "Host"
    }

    // Read without a further wait, so the test relies on the errors having been told by the time
    // the request's future is done and the fake is synced.
    const std::vector<Heard> errors = recorder.of("error");
    ASSERT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < errors.size(); ++i)
    {
        EXPECT_EQ(errors[i].error.localizedDescription, c.errors[i].description) << i;
        EXPECT_EQ(errors[i].error.localizedFailureReason, c.errors[i].reason) << i;
        EXPECT_EQ(errors[i].error.localizedRecoverySuggestion, "") << i;
        EXPECT_EQ(errors[i].error.code, c.errors[i].code) << i;
    }

    Json::Value clear;
    clear["cmd"] = "clear_rules";
    ASSERT_TRUE(fake.command(clear));
    expectDone(control->setPlaybackRate(1.0f));
    // The future alone would not show an HTTP error on the follow-up request; the unchanged error
    // count does.
    EXPECT_EQ(recorder.count("error"), c.errors.size());
    const std::vector<Json::Value> all = fake.reports(FakeAirPlayReceiver::requestPath("/rate"));
    // The follow-up needs exactly one request, also after a digest login, so no new challenge
    // takes place.
    ASSERT_EQ(all.size(), c.requests + 1);
    // Bytes left unread from a failed answer would be taken for the start of the next one, or
    // would force a new connection, which would show here under another name.
    for (const Json::Value& request : all)
        EXPECT_EQ(request["conn"].asString(), "c1");
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, AirPlayControlFailures, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(AirPlayControlTest, ARefusedConnectionFailsTheRequestAndTellsNoDelegate)
{
    int closedPort;
    {
        // The inner block exists to close the socket: after it the port is known, but nobody
        // listens there any more.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = socket.address().port();
    }
    control->connect(String("127.0.0.1"), closedPort, String());
    Future<void> rate = control->setPlaybackRate(1.0f);
    ASSERT_TRUE(rate.tryWait(5000));
    EXPECT_TRUE(rate.failed());
    // A refused connection must be distinguishable from a request the control gave up itself, as
    // in the test that releases the control with requests waiting.
    EXPECT_FALSE(rate.cancelled());
    EXPECT_EQ(exceptionName(rate), "Connection refused");
    // No callback of any kind: the caller learns of a connection failure from the future alone.
    EXPECT_EQ(recorder.total(), 0u);
}

TEST_F(AirPlayControlTest, ServerInformationNeedsThePlainPropertyListType)
{
    // Python writes the property list, so the control's reader is tested against another
    // implementation's output. All four values are strings in it; the version and the features
    // must still arrive as numbers, 220.68 and 81.
    const PelloroTest::CommandResult document = PelloroTest::runCommand(
        "/usr/bin/python3 -c " +
        PelloroTest::shellQuote("import plistlib, sys\nsys.stdout.write(plistlib.dumps({'model': 'AppleTV3,2', "
                                "'deviceid': '58:55:CA:00:11:22', 'srcvers': '220.68', 'features': '81'}).decode())"));
    ASSERT_EQ(document.exitCode, 0);
    connect();

    Json::Value xml = once(rule("/server-info", 200, document.output));
    // The length is listed by hand and has to equal the size of the body, or the control would
    // read too little or wait for more.
    xml["headers"] = parsed("[[\"Content-Type\", \"text/x-apple-plist+xml\"], [\"Content-Length\", \"" +
                            std::to_string(document.output.size()) + "\"]]");
    ASSERT_TRUE(fake.command(xml));
    Future<ServerInfo> info = control->getServerInfo();
    ASSERT_TRUE(info.tryWait(5000));
    ASSERT_TRUE(info.hasData()) << info.error().str();
    EXPECT_EQ(info.data().model, "AppleTV3,2");
    EXPECT_EQ(info.data().deviceId, "58:55:CA:00:11:22");
    EXPECT_DOUBLE_EQ(info.data().serverVersion, 220.68);
    EXPECT_EQ(info.data().features, 81);

    struct Wrong
    {
        std::string type;
        std::string body;
    };
    // The second answer has the very body that was accepted above and differs only by the charset
    // parameter, so its refusal can come from the content type alone.
    for (const Wrong& wrong : {Wrong{"application/x-apple-binary-plist", "bplist00 binary"},
                               Wrong{"text/x-apple-plist+xml; charset=utf-8", document.output}})
    {
        Json::Value answer = once(rule("/server-info", 200, wrong.body));
        answer["headers"] = parsed("[[\"Content-Type\", \"" + wrong.type + "\"], [\"Content-Length\", \"" +
                                   std::to_string(wrong.body.size()) + "\"]]");
        ASSERT_TRUE(fake.command(answer));
        Future<ServerInfo> refused = control->getServerInfo();
        ASSERT_TRUE(refused.tryWait(5000)) << wrong.type;
        ASSERT_TRUE(refused.failed()) << wrong.type;
        ASSERT_TRUE(refused.exception());
        EXPECT_EQ(refused.exception()->message(), "Wrong content type received from AirPlay device") << wrong.type;
    }

    // A play whose server information is refused goes on and opens the event channel.
    Json::Value answer = once(rule("/server-info", 200, "bplist00"));
    answer["headers"] = parsed("[[\"Content-Type\", \"application/x-apple-binary-plist\"], [\"Content-Length\", \"8\"]]");
    ASSERT_TRUE(fake.command(answer));
    playAndOpenChannel();
    // One accepted, two refused in the loop and one sent by the play.
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::request("GET", "/server-info")).size(), 4u);
    EXPECT_EQ(recorder.count("error"), 0u);
}

TEST_F(AirPlayControlTest, EventsAndPositionPollsReachTheDelegates)
{
    connect();
    playAndOpenChannel();
    // Matches position polls only. Seeks also use a "/scrub" path but are sent as POST with a
    // query, so they do not count as polls.
    const auto polls = FakeAirPlayReceiver::request("GET", "/scrub");

    // Paused: one poll per two seconds, counted from the event that replaced the pending one.
    Json::Value clear;
    clear["cmd"] = "clear_rules";
    // Position 7 differs from the 6 in the event below, so a callback carrying 7 must come from a
    // poll.
    ASSERT_TRUE(fake.command(rule("/scrub", 200, "duration: 50\nposition: 7\n")));
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "state": "paused",
                                       "params": {"uuid": "u1", "duration": 50.0, "position": 6.0}})")));
    // The moment of the latest response the fake noted, taken from the fake's own clock. The poll
    // times it is compared with come from the same clock, so no two clocks are mixed.
    const double pausedAt = fake.reports(FakeAirPlayReceiver::event("response")).back()["time"].asDouble();
    ASSERT_TRUE(recorder.waitFor("position", 1, 5000));
    EXPECT_EQ(recorder.of("position")[0].position, 7.0f);
    EXPECT_EQ(recorder.of("position")[0].duration, 50.0f);
    const auto pollAfterPause = [&](const Json::Value& report) {
        return polls(report) && report["time"].asDouble() > pausedAt;
    };
    ASSERT_TRUE(fake.waitFor(pollAfterPause, 1, 2000));
    const double firstAfter = fake.reports(pollAfterPause)[0]["time"].asDouble();
    // A poll left over from the faster schedule before the pause would arrive too early and fail
    // this bound; the upper bound leaves a slow machine some room.
    EXPECT_GT(firstAfter - pausedAt, 1.7);
    EXPECT_LT(firstAfter - pausedAt, 3.5);

    // Playing: the event's own values, then the receiver's; both line ends read alike (the
    // space after "position:" and the carriage return are white space).
    ASSERT_TRUE(fake.command(clear));
    ASSERT_TRUE(fake.command(rule("/scrub", 200, "duration: 120.5\nposition: 10.25\n")));
    // The count taken now is also the index of the next state to be heard, which is how the checks
    // below pick out exactly that entry.
    const size_t states = recorder.count("state");
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "state": "playing",
                                       "params": {"uuid": "u1", "duration": 120.5, "position": 10.0}})")));
    const double playingAt = fake.reports(FakeAirPlayReceiver::event("response")).back()["time"].asDouble();
    ASSERT_TRUE(recorder.waitFor("state", states + 1));
    EXPECT_EQ(recorder.of("state")[states].state, Vantrell::AirPlay::PLAYBACK_STATE_PLAYING);
    EXPECT_EQ(recorder.of("state")[states].position, 10.0f);
    EXPECT_EQ(recorder.of("state")[states].duration, 120.5f);
    EXPECT_DOUBLE_EQ(control->lastPlaybackInfo().duration, 120.5);
    ASSERT_TRUE(recorder.waitFor("position", 2, 3000));
    EXPECT_EQ(recorder.of("position")[1].position, 10.25f);
    EXPECT_EQ(recorder.of("position")[1].duration, 120.5f);
    ASSERT_TRUE(fake.command(clear));
    // This answer has carriage returns and an extra "rate" line, which the reader must pass over.
    ASSERT_TRUE(fake.command(rule("/scrub", 200, "duration: 60\r\nposition: 5.5\r\nrate: 1\r\n")));
    ASSERT_TRUE(recorder.waitFor("position", 3, 3000));
    EXPECT_EQ(recorder.of("position")[2].position, 5.5f);
    EXPECT_EQ(recorder.of("position")[2].duration, 60.0f);

    // About two polls a second while playing; unchanged values are not reported again.
    const auto pollWhilePlaying = [&](const Json::Value& report) {
        return polls(report) && report["time"].asDouble() > playingAt;
    };
    ASSERT_TRUE(fake.waitFor(pollWhilePlaying, 3, 4000));
    const std::vector<Json::Value> playing = fake.reports(pollWhilePlaying);
    // Writing the bound as i + 1 < size avoids the unsigned wrap that size - 1 would give on an
    // empty list. The limits are wide around half a second to allow for scheduling delays.
    for (size_t i = 0; i + 1 < playing.size(); ++i)
    {
        const double gap = playing[i + 1]["time"].asDouble() - playing[i]["time"].asDouble();
        EXPECT_GT(gap, 0.35) << i;
        EXPECT_LT(gap, 1.2) << i;
    }
    // At least three polls have been answered since playing began, yet only three positions were
    // told in all: 7, 10.25 and 5.5. Polls that repeat the last values stay silent.
    EXPECT_EQ(recorder.count("position"), 3u);

    // Played to the end only for the reason "ended".
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "state": "stopped", "reason": "ended"})")));
    ASSERT_TRUE(recorder.waitFor("end", 1));
    // The end of the first stop has been heard, and its state comes before it, so this count
    // already includes that state and the next one belongs to "quit".
    const size_t stops = recorder.count("state");
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "state": "stopped", "reason": "quit"})")));
    ASSERT_TRUE(recorder.waitFor("state", stops + 1));
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "state": "stopped", "reason": "ended"})")));
    ASSERT_TRUE(recorder.waitFor("state", stops + 2));
    // The end may be told just after the state.
    ASSERT_TRUE(recorder.waitFor("end", 2));
    // Three stops but two ends: checked after the third stop, this shows that "quit" told none.
    EXPECT_EQ(recorder.count("end"), 2u);

    // A receiver's error keeps its own code.
    ASSERT_TRUE(fake.command(event(R"({"category": "video", "error": {"code": -12938,
                                       "NSLocalizedDescription": "Stream failed"}})")));
    ASSERT_TRUE(recorder.waitFor("error", 1));
    EXPECT_EQ(recorder.of("error")[0].error.code, -12938);
    EXPECT_EQ(recorder.of("error")[0].error.localizedDescription, "Stream failed");
}

TEST_F(AirPlayControlTest, RequestsBeforeConnectFailAndReachNoReceiver)
{
    Future<void> play = control->playURL(String(MEDIA_URL), 0, 10);
    Future<ServerInfo> info = control->getServerInfo();
    ASSERT_TRUE(play.tryWait(5000));
    ASSERT_TRUE(info.tryWait(5000));
    EXPECT_EQ(exceptionName(play), "OperationCancelledException");
    ASSERT_TRUE(info.exception());
    // Checks the exception's type through the base pointer, where the line for the play compares
    // its name.
    EXPECT_TRUE(dynamic_cast<const Vantrell::Foundation::OperationCancelledException*>(info.exception()));
    // The play failed, yet its position and duration have been taken over already.
    EXPECT_EQ(control->lastPlaybackPosition(), Control::Position(0, 10));
    // There is nothing to clear. The command makes a round trip to the fake, so that the check for
    // no accepted connection does not run ahead of it.
    Json::Value nothing;
    nothing["cmd"] = "clear_rules";
    ASSERT_TRUE(fake.command(nothing));
    EXPECT_TRUE(fake.reports(FakeAirPlayReceiver::event("accepted")).empty());
    EXPECT_EQ(recorder.total(), 0u);
    EXPECT_FALSE(control->isConnected());
}

TEST_F(AirPlayControlTest, DisconnectEndsARequestThatWaitsOnASilentReceiver)
{
    Json::Value silent = rule("/rate", 200);
    // Makes the fake take the request and never answer, which leaves the control waiting on an
    // open connection.
    silent["silent"] = true;
    ASSERT_TRUE(fake.command(silent));
    connect();
    Future<void> waiting = control->setPlaybackRate(1.0f);
    ASSERT_TRUE(fake.waitFor(FakeAirPlayReceiver::requestPath("/rate")));

    const auto start = std::chrono::steady_clock::now();
    control->disconnect();
    // The short limit shows that disconnect breaks off the waiting request itself and does not sit
    // out a receive timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(waiting.tryWait(1000));
    EXPECT_TRUE(waiting.failed());
    EXPECT_TRUE(fake.waitFor(FakeAirPlayReceiver::event("closed"), 1, 2000));
    // Disconnecting also forgets the position; -1 for both values marks that nothing is known.
    EXPECT_EQ(control->lastPlaybackPosition(), Control::Position(-1, -1));
}

TEST_F(AirPlayControlTest, ReleasingTheControlCancelsQueuedRequests)
{
    Json::Value silent = rule("/rate", 200);
    silent["silent"] = true;
    ASSERT_TRUE(fake.command(silent));
    connect();
    Future<void> running = control->setPlaybackRate(1.0f);
    ASSERT_TRUE(fake.waitFor(FakeAirPlayReceiver::requestPath("/rate")));
    // All three line up behind the unanswered rate request, because requests go over one
    // connection one after another.
    std::vector<Future<void>> queued = {control->stop(), control->setPlaybackRate(2.0f),
                                        control->setPlaybackPosition(3)};

    const auto start = std::chrono::steady_clock::now();
    control->removeDelegate(&recorder);
    // Drops the fixture's reference to the control. The recorder was unregistered just before, and
    // TearDown skips its work when it finds null.
    control = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_TRUE(running.tryWait(1000));
    EXPECT_TRUE(running.failed());
    for (const Future<void>& future : queued)
    {
        ASSERT_TRUE(future.tryWait(1000));
        // The queued requests never started and so count as cancelled, whereas the running one is
        // only required to have failed.
        EXPECT_TRUE(future.cancelled());
    }
    ASSERT_TRUE(fake.sync());
    // Only the first rate request reached the fake; the queued one for 2.0 was dropped before it
    // was sent.
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::requestPath("/rate")).size(), 1u);
    EXPECT_TRUE(fake.reports(FakeAirPlayReceiver::requestPath("/stop")).empty());
}

TEST_F(AirPlayControlTest, APlayWhoseDigestRetryFailsOnTheServerStillOpensTheEventChannel)
{
    Json::Value password;
    password["cmd"] = "password";
    password["value"] = "secret";
    ASSERT_TRUE(fake.command(password));
    Json::Value challenged = once(rule("/play", 401));
    // The two rules for "/play" are used up in order: the first request gets the digest challenge
    // and the repeated one, now with credentials, gets the 500.
    challenged["challenge"] = true;
    ASSERT_TRUE(fake.command(challenged));
    ASSERT_TRUE(fake.command(once(rule("/play", 500, "busy"))));
    connect("secret");
    // The helper requires a play that did not fail and an open event channel. Both hold despite
    // the 500, which is expected at the delegate below.
    playAndOpenChannel();

    const std::vector<Json::Value> plays = fake.reports(FakeAirPlayReceiver::request("POST", "/play"));
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_TRUE(plays[1]["digest"].asBool());
    ASSERT_TRUE(recorder.waitFor("error", 1));
    EXPECT_EQ(recorder.of("error")[0].error.localizedFailureReason, "Unexpected HTTP error (500)");
    EXPECT_EQ(recorder.of("error")[0].error.code, PLAYBACK_ERROR);
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::request("GET", "/server-info")).size(), 1u);
}
