// The play queue's receiver control against an AirPlay and a Cast fake receiver on loopback:
// which inner control a device selects, what happens to the previous receiver when the user
// picks another, and that the delegates only ever hear the compound, on the main loop.
#include "GoogleCastControlFixture.h"

#include "Common/CompoundPlaybackControl.h"
#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Server/Core/InfoUtil.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Vantrell::Foundation::Future;
using Vantrell::Foundation::String;
using Vantrell::Pelloro::CompoundPlaybackControl;
using Vantrell::Pelloro::Device;
using Vantrell::Pelloro::PlaybackControl;

namespace PelloroTest {

namespace {

// Expected error of every entry in COMMANDS while no receiver is selected. expectIdle compares it
// as a whole, so changing the wording in the control means changing it here too.
const char* const NOT_CONNECTED = "Can't issue command without being connected to device";

// Builds the command that makes the fake push one event down its event channel. Json::Value
// creates the nested "plist" object on first access, so the entries can be set in any order.
Json::Value airPlayEvent(const std::string& state)
{
    Json::Value command;
    command["cmd"] = "event";
    command["plist"]["category"] = "video";
    command["plist"]["state"] = state;
    return command;
}

// The five commands, each as the compound answers it.
struct Command
{
    // Printed with a failed check, since the loop over the table would otherwise not show which
    // command went wrong.
    const char* name;
    std::function<Future<void>(PlaybackControl&)> issue;
};

// The argument values carry no meaning: expectIdle issues these with nothing connected, and each
// must be refused whatever it was given.
const std::vector<Command> COMMANDS = {
    {"play", [](PlaybackControl& c) { return c.play(PlaybackControl::MediaDescription(), 0); }},
    {"setPlaybackRate", [](PlaybackControl& c) { return c.setPlaybackRate(0); }},
    {"setPlaybackPosition", [](PlaybackControl& c) { return c.setPlaybackPosition(12.5); }},
    {"stop", [](PlaybackControl& c) { return c.stop(); }},
    {"setTextStyle", [](PlaybackControl& c) { return c.setTextStyle(1, 1, 1, 100); }},
};

} // namespace

// Adds the AirPlay fake and the compound to the Cast fixture. The compound is created, commanded
// and released inside ui(), while the test body itself waits, pushes events from the fakes and
// reads what the recorder noted.
class CompoundPlaybackControlTest : public CastControlTest
{
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the one of the base class and GoogleTest calls just this one,
        // so the base's suite set-up has to be called by hand.
        CastControlTest::SetUpTestSuite();
        Vantrell::Halvern::Network::NetworkSettingsInitializer::instance().initialize(false);
        Vantrell::Halvern::Core::InfoUtil::instance().setCastApplicationId(OWN_APP);
    }

    void SetUp() override
    {
        CastControlTest::SetUp();
        // A failure here leaves SetUp before the compound exists. GoogleTest then skips the test
        // body but still runs TearDown, which is why that checks the pointer.
        ASSERT_TRUE(airPlay.ok());
        ui([this]() {
            compound = PlaybackControl::createDefaultPlaybackControl();
            compound->addDelegate(&recorder);
        });
    }

    void TearDown() override
    {
        ui([this]() {
            if (compound)
                compound->removeDelegate(&recorder);
            // The reference is dropped inside ui(), after the delegate is removed, so that a
            // destruction it causes runs there and not on the test's thread. The base's TearDown
            // has to come afterwards, as ui() is still needed here.
            compound = nullptr;
        });
        CastControlTest::TearDown();
    }

    Device::Ptr airPlayDevice() const
    {
        return new TestDevice(airPlay.port, "AppleTV5,3", "127.0.0.1", Device::AIRPLAY);
    }
    // The port is the caller's choice: the fake's port gives a receiver that can be reached, -1
    // stands for one that has not been resolved.
    Device::Ptr castDevice(int port) const { return new TestDevice(port, "Chromecast"); }

    void connect(const Device::Ptr& device)
    {
        ui([&]() { compound->connect(device, String()); });
    }

    // Plays on the AirPlay fake and waits until its event channel is up.
    void playOnAirPlay()
    {
        // The compound counts as connected to an AirPlay receiver only some time after play has
        // succeeded, so the future, the /reverse request and isConnected() are waited for in turn.
        // A failed ASSERT leaves just this helper, not the test that called it.
        Future<void> played = ui([this]() { return compound->play(playbackMedia(120), 0); });
        ASSERT_TRUE(settled(played));
        ASSERT_FALSE(played.failed()) << played.error().str();
        ASSERT_TRUE(airPlay.waitFor(FakeAirPlayReceiver::request("POST", "/reverse")));
        ASSERT_TRUE(mainLoop().waitUntil([this]() { return compound->isConnected(); }, 10000));
    }

    // Pushes a state from the AirPlay fake and waits until the delegates hear it.
    void expectHeard(const std::string& state, int expected)
    {
        // Taken before the push and handed to waitFor, so that the same state heard earlier in the
        // test does not end the wait.
        const size_t from = recorder.size();
        ASSERT_TRUE(airPlay.command(airPlayEvent(state)));
        ASSERT_TRUE(recorder.waitFor(
            [expected](const std::vector<Note>& notes) {
                // Looks through all the notes rather than at the last one, because other kinds of
                // notification may arrive around the state.
                for (const Note& note : notes)
                    if (note.kind == "state" && note.state == expected)
                        return true;
                return false;
            },
            10000, from));
    }

    // Every notification since from came from the compound, on the main loop.
    void expectToldByCompound(size_t from = 0)
    {
        // The recorder's pointer is compared as a bare address. An object can have different
        // addresses as different base types, so the compound is taken as a PlaybackControl first.
        const void* self = static_cast<const PlaybackControl*>(compound.get());
        // An empty list passes: this shows who spoke and on which thread, not that anything was
        // said.
        for (const Note& note : recorder.notes(from))
        {
            EXPECT_EQ(note.control, self) << note.kind;
            EXPECT_TRUE(note.onMainThread) << note.kind;
        }
    }

    // Lets what the inner controls have posted run.
    void flushMainLoop()
    {
        // More than one round, so that a task posted by another posted task gets its turn as well.
        for (int i = 0; i < 3; ++i)
            ui([]() {});
    }

    // Checks the whole resting state: no playback state, a position pair of -1 and -1, no
    // connection and every command refused. It holds for a new compound, after disconnect() and
    // after a failed connect, so it must not depend on what was played before.
    void expectIdle()
    {
        EXPECT_EQ(ui([this]() { return compound->playbackState(); }), Vantrell::Pelloro::PLAYBACK_STATE_NONE);
        EXPECT_EQ(ui([this]() { return compound->playbackPosition(); }), std::make_pair(-1.0f, -1.0f));
        EXPECT_FALSE(ui([this]() { return compound->isConnected(); }));
        EXPECT_FALSE(ui([this]() { return compound->videoHeightAffectsTextSize(); }));
        for (const Command& command : COMMANDS)
        {
            Future<void> answer = ui([&]() { return command.issue(*compound); });
            // The refusal must be there as soon as the call returns. Asserting this first also
            // keeps failed() and error() from being asked of an unfinished answer.
            ASSERT_TRUE(answer.available()) << command.name;
            EXPECT_TRUE(answer.failed()) << command.name;
            EXPECT_EQ(answer.error(), NOT_CONNECTED) << command.name;
        }
    }

    // Declared before the compound: members are destroyed in reverse order, so a compound still
    // held at the end goes before the receiver it talks to.
    FakeAirPlayReceiver airPlay;
    PlaybackControl::Ptr compound;
};

TEST_F(CompoundPlaybackControlTest, ANewControlIsIdleAndRefusesCommands)
{
    expectIdle();
    // Neither creating the control nor refusing commands may notify the delegates; a refusal is
    // told through the future alone.
    EXPECT_EQ(recorder.size(), 0u);
}

TEST_F(CompoundPlaybackControlTest, SwitchingToACastReceiverClosesTheAirPlayEventChannel)
{
    connect(airPlayDevice());
    playOnAirPlay();
    expectHeard("playing", 1);

    connect(castDevice(fake->port()));
    // Waiting for the close comes before the next push, otherwise the "paused" event could still
    // travel over the old channel and be heard.
    ASSERT_TRUE(airPlay.waitForReverseClosed());
    EXPECT_TRUE(ui([this]() { return compound->isConnected(); }));
    // The Cast control answers now: it leaves the subtitle size alone.
    EXPECT_FALSE(ui([this]() { return compound->videoHeightAffectsTextSize(); }));

    // From this mark on the recorder must stay silent. There is nothing to wait for when no event
    // is expected, so the main loop is flushed before the notes are counted.
    const size_t heard = recorder.size();
    ASSERT_TRUE(airPlay.command(airPlayEvent("paused")));
    flushMainLoop();
    EXPECT_EQ(recorder.notes(heard).size(), 0u);
    expectToldByCompound();
}

TEST_F(CompoundPlaybackControlTest, ConnectingTwiceToOneReceiverKeepsItsEventChannel)
{
    connect(airPlayDevice());
    playOnAirPlay();
    // Another object for the same receiver, as a new search would find it.
    connect(airPlayDevice());
    // Still connected without a new play: the second connect() recognised the receiver although
    // the Device object is a different one.
    EXPECT_TRUE(ui([this]() { return compound->isConnected(); }));
    playOnAirPlay();

    ASSERT_TRUE(airPlay.sync());
    // Two plays but one /reverse request: the second play used the channel that was already open.
    // The push at the end proves that this channel still delivers.
    EXPECT_EQ(airPlay.reports(FakeAirPlayReceiver::request("POST", "/reverse")).size(), 1u);
    EXPECT_EQ(airPlay.reports(FakeAirPlayReceiver::request("POST", "/play")).size(), 2u);
    expectHeard("playing", 1);
}

TEST_F(CompoundPlaybackControlTest, AfterDisconnectCommandsFailAndEventsAreDropped)
{
    connect(airPlayDevice());
    playOnAirPlay();
    expectHeard("playing", 1);

    ui([this]() { compound->disconnect(); });
    ASSERT_TRUE(airPlay.waitForReverseClosed());
    const size_t heard = recorder.size();
    ASSERT_TRUE(airPlay.command(airPlayEvent("paused")));
    flushMainLoop();
    EXPECT_EQ(recorder.notes(heard).size(), 0u);
    // The last state heard was "playing", yet the compound must now answer like a new one, so no
    // state of the former inner control may show through.
    expectIdle();
    expectToldByCompound();
}

TEST_F(CompoundPlaybackControlTest, AnUnresolvedCastReceiverIsReportedNotThrown)
{
    // The port of -1 makes the connect fail. The caller sees no exception; the failure reaches the
    // delegates as a single "error" note, which the test then waits for.
    EXPECT_NO_THROW(connect(castDevice(-1)));
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Note>& notes) { return !notes.empty(); }, 5000));
    const std::vector<Note> notes = recorder.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, "error");
    EXPECT_EQ(notes[0].text, "The receiver \"Test Receiver\" has not been resolved to an address");
    expectToldByCompound();
    // Nothing is connected: commands fail at once instead of waiting for a receiver.
    expectIdle();
}

// Which inner control a device type selects: AirPlay sizes subtitles by the picture's
// height, Cast does not.
struct TypeCase
{
    // Kept as a plain number so that it can be printed and put into the test name; the test casts
    // it back to the enum.
    int type;
    // Picks the fake to connect to and is at the same time the expected answer of
    // videoHeightAffectsTextSize().
    bool airPlay;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TypeCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << "type " << c.type;
}

class CompoundDeviceTypes : public CompoundPlaybackControlTest, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(CompoundDeviceTypes, SelectTheMatchingControl)
{
    const TypeCase c = GetParam();
    const int port = c.airPlay ? airPlay.port : fake->port();
    connect(new TestDevice(port, "Receiver", "127.0.0.1", static_cast<Device::DeviceType>(c.type)));
    // Asked straight after connect(), before anything is played: the device type alone decides
    // which inner control answers.
    EXPECT_EQ(ui([this]() { return compound->videoHeightAffectsTextSize(); }), c.airPlay);
    if (c.airPlay)
    {
        playOnAirPlay();
        // The delegates get states as numbers: "paused" arrives as 2, where the tests above expect
        // 1 for "playing".
        expectHeard("paused", 2);
    }
    else
    {
        EXPECT_TRUE(ui([this]() { return compound->isConnected(); }));
        ASSERT_TRUE(fake->waitFor(FakeCastReceiver::event("connected"), 10000).isObject());
    }
    expectToldByCompound();
}

INSTANTIATE_TEST_SUITE_P(Table, CompoundDeviceTypes,
                         ::testing::Values(TypeCase{Device::AIRPLAY, true}, TypeCase{Device::GOOGLE_CAST, false}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                             // The suffix must be unique within the table and free of spaces and
                             // punctuation; the type number gives both.
                             return "Type" + std::to_string(info.param.type);
                         });

} // namespace PelloroTest
