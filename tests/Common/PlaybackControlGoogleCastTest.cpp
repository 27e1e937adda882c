// The Cast playback control as the play queue sees it, against the fake receiver: what its
// delegates hear of state, position, the end of an item and a lost connection.
#include "GoogleCastControlFixture.h"

#include <Poco/Exception.h>

#include <signal.h>

using Vantrell::Foundation::Future;
using Vantrell::GoogleCast::Control;
using Vantrell::Pelloro::Device;

namespace PelloroTest {

namespace {

const std::string NS_RECEIVER = Control::NAMESPACE_RECEIVER;
const std::string NS_MEDIA = Control::NAMESPACE_MEDIA;

std::vector<std::string> kinds(const std::vector<Note>& notes)
{
    std::vector<std::string> result;
    for (const Note& note : notes)
        result.push_back(note.kind);
    return result;
}

double seconds(std::chrono::steady_clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

} // namespace

class PlaybackControlGoogleCastTest : public CastControlTest
{
protected:
    // Plays the media from start on a receiver the fake makes report PLAYING.
    void playFrom(double start)
    {
        Future<void> played = ui([&]() { return playback->play(playbackMedia(600), start); });
        ASSERT_TRUE(settled(played));
        ASSERT_FALSE(played.failed()) << played.error().str();
        ASSERT_TRUE(mainLoop().waitUntil([this]() { return playback->playbackState() == 1; }, 10000));
    }

    void sendStatus(const std::string& playerState, const std::string& idleReason, double currentTime)
    {
        Json::Value status(Json::objectValue);
        status["type"] = "MEDIA_STATUS";
        status["requestId"] = 0;
        Json::Value entry(Json::objectValue);
        // The fake numbers its media sessions from 1, one per load.
        entry["mediaSessionId"] = static_cast<int>(frames(NS_MEDIA, "LOAD").size());
        entry["playerState"] = playerState;
        if (!idleReason.empty())
            entry["idleReason"] = idleReason;
        entry["currentTime"] = currentTime;
        status["status"].append(entry);
        sendFromReceiver(NS_MEDIA, status);
    }
};

TEST_F(PlaybackControlGoogleCastTest, ThePlayingStatusIsToldOnceAndThePositionEverySecond)
{
    makePlayback(OWN_APP, "Google Nest Hub");
    EXPECT_TRUE(ui([this]() { return playback->isConnected(); }));
    EXPECT_EQ(ui([this]() { return playback->playbackState(); }), 4);
    EXPECT_FALSE(ui([this]() { return playback->videoHeightAffectsTextSize(); }));

    playFrom(30);
    // The reply to the load said PLAYING: one state and one position notification.
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Note>& notes) { return notes.size() >= 4; }, 10000));
    const std::vector<Note> notes = recorder.notes();
    EXPECT_EQ(notes[0].kind, "state");
    EXPECT_EQ(notes[0].state, 1);
    EXPECT_EQ(notes[1].kind, "position");
    // Then positions only, about a second apart, running on with the clock.
    for (size_t i = 2; i < 4; ++i)
    {
        EXPECT_EQ(notes[i].kind, "position");
        const double gap = seconds(notes[i].at - notes[i - 1].at);
        EXPECT_GT(gap, 0.9);
        EXPECT_LT(gap, 2.5);
        const double moved = notes[i].position - notes[i - 1].position;
        EXPECT_NEAR(moved, gap, 0.2);
    }
    EXPECT_GT(notes[3].position, 30.9f);
    EXPECT_FLOAT_EQ(ui([this]() { return playback->playbackPosition().second; }), 600);

    // Paused, the position stands, and the notifications stop.
    Future<void> paused = ui([this]() { return playback->setPlaybackRate(0); });
    ASSERT_TRUE(settled(paused));
    ASSERT_TRUE(mainLoop().waitUntil([this]() { return playback->playbackState() == 2; }, 10000));
    const size_t mark = recorder.size();
    const float stood = ui([this]() { return playback->playbackPosition().first; });
    EXPECT_FALSE(recorder.waitFor([](const std::vector<Note>& later) { return !later.empty(); }, 1500, mark));
    EXPECT_FLOAT_EQ(ui([this]() { return playback->playbackPosition().first; }), stood);
    // The fake keeps the time of the load; a paused status is taken as it is.
    EXPECT_FLOAT_EQ(stood, 30);

    // Half a rate plays no more than none.
    const size_t pauses = frames(NS_MEDIA, "PAUSE").size();
    Future<void> half = ui([this]() { return playback->setPlaybackRate(0.5f); });
    ASSERT_TRUE(settled(half));
    EXPECT_EQ(frames(NS_MEDIA, "PAUSE").size(), pauses + 1);
}

TEST_F(PlaybackControlGoogleCastTest, AFinishedItemIsToldAfterTheStateChange)
{
    struct Case
    {
        std::string reason;
        std::vector<std::string> kinds;
    };
    const std::vector<Case> cases = {
        {"FINISHED", {"state", "position", "end"}},
        {"CANCELLED", {"state", "position"}},
        {"ERROR", {"state", "position"}},
    };
    makePlayback(OWN_APP, "Google Nest Hub");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        playFrom(0);
        size_t mark = 0;
        // Marked on the loop: no periodic notification comes in between.
        ui([&]() { mark = recorder.size(); });
        sendStatus("IDLE", c.reason, 0);
        ASSERT_TRUE(mainLoop().waitUntil([this]() { return playback->playbackState() == 3; }, 10000));
        // Whatever follows the state change was told in the same turn.
        std::vector<Note> notes = ui([&]() { return recorder.notes(mark); });
        // A periodic position may have come before the status.
        while (!notes.empty() && notes.front().kind == "position")
            notes.erase(notes.begin());
        EXPECT_EQ(kinds(notes), c.kinds);
        EXPECT_EQ(notes.front().state, 3);
    }
}

TEST_F(PlaybackControlGoogleCastTest, StopLeavesTheApplicationRunningForTheNextPlay)
{
    makePlayback(OWN_APP, "Google Nest Hub");
    playFrom(0);
    Future<void> stopped = ui([this]() { return playback->stop(); });
    ASSERT_TRUE(settled(stopped));
    EXPECT_FALSE(stopped.failed());
    // The fake reports the stopped media once as idle.
    ASSERT_TRUE(mainLoop().waitUntil([this]() { return playback->playbackState() == 3; }, 10000));
    EXPECT_TRUE(ui([this]() { return playback->isConnected(); }));

    playFrom(5);
    EXPECT_FALSE(waitForFrames(NS_MEDIA, "LOAD", 2).isNull());
    EXPECT_EQ(frames(NS_RECEIVER, "LAUNCH").size(), 1u);
    EXPECT_EQ(frames(NS_RECEIVER, "STOP").size(), 0u);
    EXPECT_EQ(frames(NS_MEDIA, "LOAD").size(), 2u);
}

TEST_F(PlaybackControlGoogleCastTest, ALostConnectionIsToldInOrderAndCancelsWhatIsOutstanding)
{
    makePlayback(OWN_APP, "Google Nest Hub");
    playFrom(0);
    Json::Value rules(Json::objectValue);
    rules["silent"].append("PAUSE");
    setFake(rules);
    Future<void> unanswered = ui([this]() { return playback->setPlaybackRate(0); });
    ASSERT_FALSE(waitForFrames(NS_MEDIA, "PAUSE").isNull());

    size_t mark = 0;
    ui([&]() { mark = recorder.size(); });
    fake->kill(SIGKILL);
    ASSERT_TRUE(recorder.waitFor(
        [](const std::vector<Note>& notes) { return !notes.empty() && notes.back().kind == "error"; }, 10000, mark));
    std::vector<Note> notes = recorder.notes(mark);
    while (!notes.empty() && notes.front().kind == "position" && notes.front().state == 1)
        notes.erase(notes.begin());
    EXPECT_EQ(kinds(notes), (std::vector<std::string>{"state", "position", "error"}));
    EXPECT_EQ(notes.front().state, 3);
    EXPECT_EQ(notes.back().text, "Connection to GoogleCast device was interrupted");
    ASSERT_TRUE(settled(unanswered));
    EXPECT_TRUE(unanswered.cancelled());
    EXPECT_FALSE(ui([this]() { return playback->isConnected(); }));

    // A request now waits for a receiver, and a disconnect gives it up.
    Future<void> waiting = ui([this]() { return playback->setPlaybackRate(1); });
    EXPECT_FALSE(waiting.tryWait(0));
    ui([this]() { playback->disconnect(); });
    ASSERT_TRUE(settled(waiting));
    EXPECT_TRUE(waiting.cancelled());
}

TEST_F(PlaybackControlGoogleCastTest, ConnectRefusesAReceiverThatWasNotResolved)
{
    ui([this]() {
        playback = new Vantrell::GoogleCast::PlaybackControlGoogleCast;
        playback->addDelegate(&recorder);
    });
    const std::vector<Device::Ptr> unresolved = {Device::Ptr(new TestDevice(-1, "Chromecast")),
                                                 Device::Ptr(new TestDevice(70000, "Chromecast")),
                                                 Device::Ptr(new TestDevice(8009, "Chromecast", "0.0.0.0")),
                                                 Device::Ptr()};
    for (const Device::Ptr& device : unresolved)
    {
        EXPECT_THROW(ui([&]() { playback->connect(device, ""); }), Poco::InvalidArgumentException);
        EXPECT_FALSE(ui([this]() { return playback->isConnected(); }));
    }
    EXPECT_EQ(recorder.size(), 0u);
}

} // namespace PelloroTest
