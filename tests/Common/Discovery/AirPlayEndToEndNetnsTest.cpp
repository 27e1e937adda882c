// From discovery to playback inside the private network namespaces of tests/support/mdns-netns.sh:
// the fake AirPlay receiver listens on the peer (10.77.0.2:7000) and is announced there with
// avahi-publish; the browser finds and resolves it, and the control client plays on it and
// hears its events. Browser callbacks come through a test main loop drained on this thread.
#include "Common/AirPlayControl.h"
#include "Common/Browser.h"
#include "Common/Device.h"
#include "Common/MainLoop.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "TestMainLoop.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/MdnsNetns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using PelloroTest::FakeAirPlayReceiver;
using Vantrell::AirPlay::Control;
using Vantrell::AirPlay::Error;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Future;
using Vantrell::Foundation::String;
using Vantrell::Pelloro::Browser;
using Vantrell::Pelloro::Device;
using Vantrell::Pelloro::MainLoop;
namespace Netns = PelloroTest::MdnsNetns;
using namespace std::chrono;

namespace {

// Announced in the TXT record and expected back from the resolved device, so both sides of the
// check use this one constant.
const char* const DEVICE_ID = "AA:BB:CC:00:00:33";

PelloroTest::TestMainLoop& loop()
{
    // Created and installed on the first call, then kept until the process ends: discovery threads
    // may post to the loop after a test is over, so it is not deleted.
    static PelloroTest::TestMainLoop* installed = [] {
        PelloroTest::TestMainLoop* made = new PelloroTest::TestMainLoop();
        MainLoop::set(made);
        return made;
    }();
    return *installed;
}

// Counts state changes, which come on the control's own thread.
class StateRecorder : public Control::Delegate
{
public:
    // Every state counts alike. The recorder tells that something changed; which state it was is
    // read from the control afterwards.
    void onPlaybackStateChanged(Control&) override { add(_states); }
    void onPlaybackPositionChanged(Control&) override {}
    void onItemPlayedToEnd(Control&) override {}
    void onErrorReceived(Control&, const Error&) override { add(_errors); }

    bool waitForState(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The condition is tested before sleeping, so a state that came before this call is not
        // missed, and waking without cause does not end the wait.
        return _changed.wait_for(lock, milliseconds(timeoutMs), [&] { return _states > 0; });
    }

    int errors()
    {
        // The control's thread may be counting at this moment, so even a plain read takes the
        // lock.
        std::lock_guard<std::mutex> lock(_mutex);
        return _errors;
    }

private:
    void add(int& counter)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++counter;
        _changed.notify_all();
    }

    std::mutex _mutex; // guards the counters
    std::condition_variable _changed;
    int _states = 0;
    int _errors = 0;
};

} // namespace

TEST(AirPlayEndToEnd, AnnouncedReceiverIsFoundResolvedAndPlaysWithEvents)
{
    // Called for its effect: the main loop must be installed before the browser is used, since its
    // callbacks are delivered through it.
    loop();
    ASSERT_TRUE(Vantrell::Halvern::Network::NetworkSettingsInitializer::instance().initialize(false));
    const char* harness = std::getenv("PELLORO_MDNS_NETNS");
    ASSERT_TRUE(harness);
    // The port is fixed and not chosen by the fake, because the same 7000 is announced below and
    // expected from the resolved device.
    FakeAirPlayReceiver fake(Netns::peerAddress(), 7000, {harness, "peer"});
    ASSERT_TRUE(fake.ok());
    ASSERT_EQ(fake.port, 7000);
    const int published =
        Netns::publish("Den", "_airplay._tcp", 7000, {std::string("deviceid=") + DEVICE_ID, "model=AppleTV3,2"});
    // The handle is kept to withdraw the announcement at the end; a value of 0 or less means that
    // publishing failed.
    ASSERT_GT(published, 0);

    Device::Ptr device;
    int found = 0;
    Browser::instance().browseForSingleDevice(Device::AIRPLAY, String("Den"), [&](Device::Ptr result) {
        ++found;
        device = result;
    });
    // Ends on the first report or after 12 s. A report may also carry an empty device, so the
    // device is checked separately from the count.
    loop().runUntil([&] { return found > 0; }, seconds(12));
    ASSERT_TRUE(device) << "the announced receiver was not found";

    // Counting the calls apart from the outcome lets the loop end on a refusal too, instead of
    // waiting out the 7 s.
    int resolves = 0;
    bool resolved = false;
    Browser::instance().resolve(
        device,
        [&](bool ok) {
            ++resolves;
            resolved = ok;
        },
        false);
    loop().runUntil([&] { return resolves > 0; }, seconds(7));
    ASSERT_TRUE(resolved);
    // resolve() hands back no new object: it fills in the device that the browse delivered.
    EXPECT_EQ(device->hostAddress().toString(), Netns::peerAddress());
    EXPECT_EQ(device->port(), 7000);
    EXPECT_EQ(device->deviceId(), DEVICE_ID);

    StateRecorder recorder;
    AutoPtr<Control> control = new Control(String());
    control->addDelegate(&recorder);
    control->connect(String(device->hostAddress().toString()), device->port(), String());
    const std::string url = "http://" + Netns::hostAddress() + ":46634/live-transcoding/playlist/1/master.m3u8";
    // Starts 15 s into a 60 s item. The receiver is told a fraction, so the body expected below
    // holds 15 / 60 = 0.25.
    Future<void> play = control->playURL(String(url), 15, 60);
    ASSERT_TRUE(play.tryWait(5000));
    EXPECT_FALSE(play.failed()) << play.error().str();
    ASSERT_TRUE(fake.waitFor(FakeAirPlayReceiver::request("POST", "/play")));
    EXPECT_EQ(fake.reports(FakeAirPlayReceiver::request("POST", "/play"))[0]["body"].asString(),
              "Content-Location: " + url + "\r\nStart-Position: 0.25\r\n\r\n");
    // The event below needs this channel to travel on, so it must have been requested before the
    // fake pushes anything.
    ASSERT_TRUE(fake.waitFor(FakeAirPlayReceiver::request("POST", "/reverse")));

    Json::Value playing;
    playing["cmd"] = "event";
    playing["plist"]["category"] = "video";
    playing["plist"]["state"] = "playing";
    playing["plist"]["params"]["uuid"] = "e2e";
    playing["plist"]["params"]["duration"] = 60.0;
    // Differs from the 15 that play asked for, so the position check below can pass only with the
    // value from the event, and not with the start position.
    playing["plist"]["params"]["position"] = 15.5;
    ASSERT_TRUE(fake.command(playing));
    ASSERT_TRUE(recorder.waitForState(5000));
    EXPECT_EQ(control->lastPlaybackState(), Vantrell::AirPlay::PLAYBACK_STATE_PLAYING);
    EXPECT_EQ(control->lastPlaybackPosition(), Control::Position(15.5f, 60.0f));
    EXPECT_EQ(recorder.errors(), 0);

    // Disconnected first and the delegate removed next, so that the recorder is no longer
    // registered when the control is let go.
    control->disconnect();
    control->removeDelegate(&recorder);
    control = nullptr;
    Netns::unpublish(published);
    // Runs what the browser has still posted while the locals captured by the callbacks above
    // exist.
    loop().runFor(milliseconds(200));
}
