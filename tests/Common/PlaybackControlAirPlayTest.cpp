// The AirPlay playback control against the fake receiver: what it sends for a play, how the
// receiver's events reach the delegates (mapped, on the main loop), the texts of its errors,
// and a receiver that wants a password.
#include "GoogleCastControlFixture.h"

#include "Common/PlaybackControlAirPlay.h"
#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Vantrell::Foundation::Future;
using Vantrell::Foundation::String;
using Vantrell::Pelloro::Device;
using Vantrell::Pelloro::PlaybackControl;
using Vantrell::Pelloro::PlaybackControlAirPlay;

namespace PelloroTest {

namespace {

// The tests drive one control against a fake receiver, which takes JSON commands from the test and
// records the requests it gets. Calls on the control run on the main loop through ui(), while the
// test thread waits for futures and conditions. A test calls connect(), then play(), which waits
// until the event channel is up, then push(), which needs that channel to carry an event back.
// What the control tells its delegates lands in the recorder, and the assertions read those notes
// or the fake's reports.
const char* const MEDIA_URL = "http://10.0.0.5:46634/live-transcoding/playlist/7/master.m3u8";

// The "cmd" member selects the command; callers add the members that belong to it before sending.
Json::Value fakeCommand(const std::string& name)
{
    Json::Value command;
    command["cmd"] = name;
    return command;
}

// Adds each comparison as 0 or 1, so notes of the kinds state, password, password give 2 for
// "password".
size_t countOf(const std::vector<Note>& notes, const std::string& kind)
{
    size_t count = 0;
    for (const Note& note : notes)
        count += note.kind == kind;
    return count;
}

} // namespace

class PlaybackControlAirPlayTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Must come before SetUp() builds the first control. The derived error suite inherits this
        // function, so a run of both suites calls initialize twice.
        Vantrell::Halvern::Network::NetworkSettingsInitializer::instance().initialize(false);
    }

    void SetUp() override
    {
        // A failure here skips the test body but not TearDown(), which then finds no control.
        ASSERT_TRUE(fake.ok());
        ui([this]() {
            control = new PlaybackControlAirPlay;
            control->addDelegate(&recorder);
        });
    }

    void TearDown() override
    {
        ui([this]() {
            if (control)
                control->removeDelegate(&recorder);
            // Dropped on the main loop; left to the member's destructor, the reference would be
            // released on the test thread.
            control = nullptr;
        });
    }

    // Callers capture their locals by reference and use the result, so work must have run to its
    // end when this returns.
    template <class F>
    auto ui(F work) -> decltype(work())
    {
        return mainLoop().call(work);
    }

    // Hands the device over without waiting for a connection; play() does the waiting.
    void connect(const std::string& password = std::string())
    {
        Device::Ptr device(new TestDevice(fake.port, "AppleTV5,3", "127.0.0.1", Device::AIRPLAY));
        ui([&]() { control->connect(device, String(password)); });
    }

    // Plays from start and waits until the event channel is up.
    void play(double start, double duration)
    {
        PlaybackControl::MediaDescription media;
        media.title = "Holiday";
        media.url = MEDIA_URL;
        media.duration = duration;
        // The future is fetched on the main loop but waited for on the test thread, which leaves
        // the loop free to run meanwhile.
        Future<void> played = ui([&]() { return control->play(media, start); });
        ASSERT_TRUE(played.tryWait(10000));
        ASSERT_FALSE(played.failed()) << played.error().str();
        // The request at the fake shows that the channel was asked for, and isConnected() that the
        // control has taken it as up; an event pushed between the two could be lost.
        ASSERT_TRUE(fake.waitFor(FakeAirPlayReceiver::request("POST", "/reverse")));
        ASSERT_TRUE(mainLoop().waitUntil([this]() { return control->isConnected(); }, 10000));
    }

    // Pushes an event from the receiver and waits until the delegates hear one of kind.
    Note push(const Json::Value& plist, const std::string& kind)
    {
        // Taken before the command goes out, so that a quick note is not missed and an older one
        // of the same kind does not count.
        const size_t from = recorder.size();
        Json::Value command = fakeCommand("event");
        command["plist"] = plist;
        EXPECT_TRUE(fake.command(command));
        Note heard;
        // EXPECT, because a failed ASSERT returns without a value and this function returns a
        // Note. On a timeout the caller gets heard as it was constructed.
        EXPECT_TRUE(recorder.waitFor(
            [&](const std::vector<Note>& notes) {
                for (const Note& note : notes)
                    if (note.kind == kind)
                    {
                        heard = note;
                        return true;
                    }
                return false;
            },
            10000, from))
            << kind;
        return heard;
    }

    // Converted to the base before losing its type: a base's address can differ from the whole
    // object's, and the notes are compared by address.
    const void* self() const { return static_cast<const PlaybackControl*>(control.get()); }

    // Members are destroyed in reverse order, so the recorder and the fake outlast the control's
    // pointer.
    FakeAirPlayReceiver fake;
    Recorder recorder;
    PlaybackControlAirPlay::Ptr control;
};

TEST_F(PlaybackControlAirPlayTest, PlaysFromAFractionOfTheDuration)
{
    // Before any play the client knows nothing; AirPlay always sizes text by the picture.
    EXPECT_EQ(ui([this]() { return control->playbackState(); }), Vantrell::Pelloro::PLAYBACK_STATE_NONE);
    // The pair is position and duration in seconds, both -1 while unknown.
    EXPECT_EQ(ui([this]() { return control->playbackPosition(); }), std::make_pair(-1.0f, -1.0f));
    EXPECT_TRUE(ui([this]() { return control->videoHeightAffectsTextSize(); }));

    connect();
    play(30, 120);
    const std::vector<Json::Value> plays = fake.reports(FakeAirPlayReceiver::request("POST", "/play"));
    ASSERT_EQ(plays.size(), 1u);
    // The line end is part of the match, so a URL with anything appended fails.
    EXPECT_NE(plays[0]["body"].asString().find(std::string("Content-Location: ") + MEDIA_URL + "\r\n"),
              std::string::npos);
    // The request carries a fraction, not seconds: 30 / 120 = 0.25.
    EXPECT_NE(plays[0]["body"].asString().find("Start-Position: 0.25\r\n"), std::string::npos)
        << plays[0]["body"].asString();
    EXPECT_EQ(ui([this]() { return control->playbackPosition(); }), std::make_pair(30.0f, 120.0f));
}

TEST_F(PlaybackControlAirPlayTest, ReceiverStatesReachTheDelegatesMappedOnTheMainLoop)
{
    connect();
    play(0, 120);
    // The receiver's word and the number the delegates get for it. A time jump is not swallowed
    // but arrives as 0.
    const std::vector<std::pair<std::string, int>> states = {
        {"playing", 1}, {"paused", 2}, {"timeJumped", 0}, {"stopped", 3}};
    for (const auto& state : states)
    {
        Json::Value plist;
        plist["category"] = "video";
        plist["state"] = state.first;
        const Note note = push(plist, "state");
        EXPECT_EQ(note.state, state.second) << state.first;
        EXPECT_TRUE(note.onMainThread) << state.first;
        EXPECT_EQ(note.control, self()) << state.first;
    }

    Json::Value ended;
    ended["category"] = "video";
    ended["state"] = "stopped";
    ended["reason"] = "ended";
    // The same "stopped" as in the table, but with the reason "ended" it must also give an "end"
    // note.
    const Note end = push(ended, "end");
    EXPECT_TRUE(end.onMainThread);
    EXPECT_EQ(end.control, self());
}

// An error event's description and failure reason, and the one text the delegates get.
struct ErrorCase
{
    const char* name;
    const char* description; // nullptr: not in the event
    // As with the description, nullptr leaves the key out, while an empty string is sent as an
    // empty value.
    const char* reason;
    const char* text;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlaybackControlAirPlayErrors : public PlaybackControlAirPlayTest,
                                     public ::testing::WithParamInterface<ErrorCase>
{
};

TEST_P(PlaybackControlAirPlayErrors, BecomeOneText)
{
    const ErrorCase c = GetParam();
    connect();
    play(0, 120);
    Json::Value plist;
    plist["category"] = "video";
    // Code, domain and recovery suggestion go out in each case; the whole text is compared below,
    // so none of them may show up in it.
    plist["error"]["code"] = -12938;
    plist["error"]["domain"] = "AVFoundationErrorDomain";
    plist["error"]["NSLocalizedRecoverySuggestion"] = "Try again later.";
    if (c.description)
        plist["error"]["NSLocalizedDescription"] = c.description;
    if (c.reason)
        plist["error"]["NSLocalizedFailureReason"] = c.reason;
    const Note note = push(plist, "error");
    EXPECT_EQ(note.text, c.text);
    EXPECT_TRUE(note.onMainThread);
    EXPECT_EQ(note.control, self());
    EXPECT_EQ(countOf(recorder.notes(), "password"), 0u);
}

// Description and reason are joined by a line break. An absent or empty part takes the break with
// it, and a reason the description already ends with is not repeated.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaybackControlAirPlayErrors,
    ::testing::Values(ErrorCase{"DescriptionAndReason", "Stream failed", "The server is not responding.",
                                "Stream failed\nThe server is not responding."},
                      ErrorCase{"ReasonOnly", nullptr, "The server is not responding.",
                                "The server is not responding."},
                      ErrorCase{"EmptyDescription", "", "Timed out", "Timed out"},
                      ErrorCase{"DescriptionOnly", "Stream failed", nullptr, "Stream failed"},
                      ErrorCase{"EmptyReason", "Stream failed", "", "Stream failed"},
                      ErrorCase{"ReasonAlreadyAtTheEnd", "Playback failed: timed out", "timed out",
                                "Playback failed: timed out"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(PlaybackControlAirPlayTest, AMissingPasswordAsksForOneAndDisconnects)
{
    // Setting the password does not hinder the play that follows; the challenge comes with the
    // rule for /rate.
    Json::Value password = fakeCommand("password");
    password["value"] = "pw";
    ASSERT_TRUE(fake.command(password));
    connect();
    play(0, 120);

    // The receiver challenges the next command, which the client has no password for.
    Json::Value challenge = fakeCommand("rule");
    challenge["path"] = "/rate";
    challenge["challenge"] = true;
    ASSERT_TRUE(fake.command(challenge));
    Future<void> paused = ui([this]() { return control->setPlaybackRate(0); });
    // The future has to settle; whether it settles as a failure is left open.
    ASSERT_TRUE(paused.tryWait(10000));

    ASSERT_TRUE(fake.waitForReverseClosed());
    EXPECT_FALSE(ui([this]() { return control->isConnected(); }));

    // The client reports twice for one refused request (no password to answer with, then the
    // refusing status): one request for a password each time, and no error.
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Note>& notes) { return countOf(notes, "password") >= 2; },
                                 10000));
    // An empty turn of the main loop lets work queued before it run, so a third note would be in
    // the copy taken next.
    ui([]() {});
    const std::vector<Note> notes = recorder.notes();
    EXPECT_EQ(countOf(notes, "password"), 2u);
    EXPECT_EQ(countOf(notes, "error"), 0u);
    for (const Note& note : notes)
        if (note.kind == "password")
        {
            EXPECT_TRUE(note.onMainThread);
            EXPECT_EQ(note.control, self());
        }
}

} // namespace PelloroTest
