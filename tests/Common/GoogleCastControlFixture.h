// What the Cast session, media and playback suites share: a main loop on its own thread for
// the whole program, a recorder of what the controls tell their delegates, a resolved test
// device, and a fixture that runs one fake receiver per test and reads its frames.
#pragma once

#include "Common/Device.h"
#include "Common/GoogleCastControl.h"
#include "Common/PlaybackControl.h"
#include "Common/PlaybackControlGoogleCast.h"
#include "fakes/FakeCastReceiver.h"
#include "support/TempDir.h"
#include "support/ThreadMainLoop.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

// The user-interface thread of this test program.
ThreadMainLoop& mainLoop();

// One notification as a delegate heard it.
struct Note
{
    std::string kind; // "state", "position", "end", "error", "password"
    int state;        // the control's state when told
    float position;   // the control's position when told
    std::string text; // the error's text
    std::chrono::steady_clock::time_point at;
    // Of PlaybackControl notifications: the control that reported, and whether it was told
    // on the main loop's thread.
    const void* control = nullptr;
    bool onMainThread = false;
};

// Listens to a Control and to a PlaybackControl; told on the main loop's thread, read from
// the test's.
class Recorder : public Vantrell::GoogleCast::Control::Delegate, public Vantrell::Pelloro::PlaybackControl::Delegate
{
public:
    void onPlaybackStateChanged(Vantrell::GoogleCast::Control& control) override;
    void onItemPlayedToEnd(Vantrell::GoogleCast::Control& control) override;
    void onErrorReceived(Vantrell::GoogleCast::Control& control, const Vantrell::Foundation::String& text) override;

    void onPlaybackStateChanged(Vantrell::Pelloro::PlaybackControl& control) override;
    void onPlaybackPositionChanged(Vantrell::Pelloro::PlaybackControl& control) override;
    void onItemPlayedToEnd(Vantrell::Pelloro::PlaybackControl& control) override;
    void onErrorReceived(Vantrell::Pelloro::PlaybackControl& control,
                         const Vantrell::Pelloro::PlaybackControl::Error& error) override;
    void onInvalidPassword(Vantrell::Pelloro::PlaybackControl& control) override;

    std::vector<Note> notes(size_t from = 0) const;
    size_t size() const;

    // Waits until done holds for the notes from index from on.
    bool waitFor(const std::function<bool(const std::vector<Note>&)>& done, int timeoutMs, size_t from = 0);

    // The states of the notes from index from on, repeats of the same state folded into one.
    std::vector<int> stateSequence(size_t from = 0) const;

private:
    void add(const Note& note);
    void addFrom(const Vantrell::Pelloro::PlaybackControl& control, Note note);

    mutable std::mutex _mutex; // guards _notes
    std::condition_variable _changed;
    std::vector<Note> _notes;
};

// A receiver that discovery has resolved; a Cast receiver unless told otherwise.
class TestDevice : public Vantrell::Pelloro::Device
{
public:
    TestDevice(int port, const std::string& model, const std::string& host = "127.0.0.1",
               DeviceType type = GOOGLE_CAST);

    Vantrell::Foundation::String displayName() const override { return "Test Receiver"; }
    Vantrell::Foundation::String deviceId() const override { return "test-id"; }
    Vantrell::Foundation::String model() const override { return _model; }
    DeviceType deviceType() const override { return _type; }
    Poco::Net::IPAddress hostAddress() const override { return _host; }
    Poco::Int32 port() const override { return _port; }

private:
    std::string _model;
    Poco::Net::IPAddress _host;
    Poco::Int32 _port;
    DeviceType _type;
};

class CastControlTest : public ::testing::Test
{
protected:
    // An id the fake takes for ours; receivers refuse it when told to.
    static const char* const OWN_APP;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Runs work on the main loop's thread.
    template <class F>
    auto ui(F work) -> decltype(work())
    {
        return mainLoop().call(work);
    }

    // A fake receiver with the suite's certificate.
    std::unique_ptr<FakeCastReceiver> startFake();

    // The Cast session control, made and connected on the main loop with the recorder as its
    // delegate; launched applications take appId.
    void makeControl(const std::string& appId, const std::string& model);
    // The playback control likewise, connected to a TestDevice of the fake.
    void makePlayback(const std::string& appId, const std::string& model);

    // Sets the fake's answering rules (see cast_receiver.py, command "set").
    void setFake(const Json::Value& rules);
    // Sends a message to the client as the receiver.
    void sendFromReceiver(const std::string& nameSpace, const Json::Value& payload);

    // Returns once the fake's reports of every frame it has answered so far have been read.
    void syncFake() const;
    // The frames the fake received, heartbeat and device authentication left out; both
    // sync with the fake first.
    std::vector<Json::Value> frames() const;
    // Those of one namespace and type.
    std::vector<Json::Value> frames(const std::string& nameSpace, const std::string& type) const;
    // Waits until count frames of the namespace and type have come; the last of them.
    Json::Value waitForFrames(const std::string& nameSpace, const std::string& type, size_t count = 1,
                              int timeoutMs = 10000) const;

    // A media description whose URLs are on the example host.
    static Vantrell::GoogleCast::Control::MediaDescription media(double duration, bool subtitles = true);
    static Vantrell::Pelloro::PlaybackControl::MediaDescription playbackMedia(double duration);

    // Waits for a future (10 s at most); whether it completed.
    static bool settled(const Vantrell::Foundation::Future<void>& future);

    std::unique_ptr<FakeCastReceiver> fake;
    Recorder recorder;
    Vantrell::GoogleCast::Control::Ptr control;
    Vantrell::GoogleCast::PlaybackControlGoogleCast::Ptr playback;

    static std::unique_ptr<TempDir> certificates;
};

// A frame's JSON payload, and its "type" member.
Json::Value payloadOf(const Json::Value& frame);
std::string typeOf(const Json::Value& frame);

// The member names of a JSON text in the order written, depth first (nested ones as
// "outer.inner").
std::vector<std::string> keyOrder(const std::string& text);

} // namespace PelloroTest
