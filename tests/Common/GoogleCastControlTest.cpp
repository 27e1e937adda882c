// The Cast session against the fake receiver: launching (with the fallback), joining the
// application, numbering and holding requests, the application going away, disconnecting.
#include "GoogleCastControlFixture.h"

#include "Common/GoogleCastConnection.h"
#include "support/LogCapture.h"

#include <Poco/Net/SocketAddress.h>

#include <set>

using Vantrell::Foundation::Future;
using Vantrell::GoogleCast::Connection;
using Vantrell::GoogleCast::Control;

namespace PelloroTest {

namespace {

const std::string NS_CONNECTION = Control::NAMESPACE_CONNECTION;
const std::string NS_RECEIVER = Control::NAMESPACE_RECEIVER;
const std::string NS_MEDIA = Control::NAMESPACE_MEDIA;

// Keeps the order in which the launches arrived, so a test can compare the whole sequence of
// attempts.
std::vector<std::string> launchedIds(const std::vector<Json::Value>& launches)
{
    std::vector<std::string> ids;
    for (const Json::Value& frame : launches)
        ids.push_back(payloadOf(frame)["appId"].asString());
    return ids;
}

} // namespace

// Adds nothing to the fixture; the name groups these tests into one suite, which shares one
// certificate.
class GoogleCastSession : public CastControlTest
{
};

// Pins down the whole exchange for one playback: CONNECT to the receiver, LAUNCH, CONNECT to the
// application, LOAD, EDIT_TRACKS_INFO. A message added, dropped or reordered in the control shows
// up here first.
TEST_F(GoogleCastSession, FirstPlaybackLaunchesJoinsAndLoadsMessageByMessage)
{
    makeControl(OWN_APP, "Google Nest Hub");
    Future<void> played = ui([this]() {
        // Subtitles are on by default, and they are what brings the fifth message,
        // EDIT_TRACKS_INFO.
        control->setMediaDescription(media(600));
        return control->setPlaybackPosition(12.5, true);
    });
    // Waits for the last message expected, so that the list read below is complete and not merely
    // what had arrived when the future settled.
    ASSERT_FALSE(waitForFrames(NS_MEDIA, "EDIT_TRACKS_INFO").isNull());
    ASSERT_TRUE(settled(played));
    EXPECT_FALSE(played.failed()) << played.error().str();

    // The device-authentication challenge opens the channel.
    const std::vector<Json::Value> all = fake->frames();
    // Reads the fake directly because the fixture's frames() leaves device authentication out. The
    // check for emptiness guards the index below.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0]["namespace"], Connection::NAMESPACE_DEVICE_AUTH);

    const std::vector<Json::Value> sent = frames();
    ASSERT_EQ(sent.size(), 5u);
    for (const Json::Value& frame : sent)
        EXPECT_EQ(frame["source"], "sender-pelloro");

    EXPECT_EQ(sent[0]["namespace"], NS_CONNECTION);
    EXPECT_EQ(sent[0]["destination"], "receiver-0");
    EXPECT_EQ(typeOf(sent[0]), "CONNECT");
    // One member: "type" and nothing besides.
    EXPECT_EQ(payloadOf(sent[0]).size(), 1u);

    const Json::Value launch = payloadOf(sent[1]);
    EXPECT_EQ(sent[1]["namespace"], NS_RECEIVER);
    EXPECT_EQ(sent[1]["destination"], "receiver-0");
    EXPECT_EQ(launch["type"], "LAUNCH");
    EXPECT_EQ(launch["appId"], OWN_APP);
    // The launch has id 2 although it is sent before the LOAD with id 1: the playback request took
    // its number when it was asked for, then had to wait for the launch.
    EXPECT_EQ(launch["requestId"], 2);
    EXPECT_EQ(keyOrder(sent[1]["payload_utf8"].asString()), (std::vector<std::string>{"appId", "requestId", "type"}));

    // The application's transport, as the receiver's status named it.
    const std::string transport = sent[2]["destination"].asString();
    // rfind with position 0 tests for a prefix. The rest of the name is the receiver's to choose,
    // so the later messages are compared with the value found here.
    EXPECT_EQ(transport.rfind("transport-session-", 0), 0u) << transport;
    EXPECT_EQ(sent[2]["namespace"], NS_CONNECTION);
    EXPECT_EQ(typeOf(sent[2]), "CONNECT");

    const Json::Value load = payloadOf(sent[3]);
    EXPECT_EQ(sent[3]["namespace"], NS_MEDIA);
    EXPECT_EQ(sent[3]["destination"], transport);
    EXPECT_EQ(load["type"], "LOAD");
    EXPECT_EQ(load["requestId"], 1);
    EXPECT_DOUBLE_EQ(load["currentTime"].asDouble(), 12.5);
    EXPECT_EQ(load["customData"]["logoURL"], "");
    EXPECT_EQ(load["customData"]["placeholderText"], "Pelloro is ready to cast");
    EXPECT_EQ(load["media"]["contentId"], "http://192.0.2.1:46634/live-transcoding/playlist/7/master.m3u8");
    EXPECT_EQ(load["media"]["contentType"], "application/x-mpegURL");
    EXPECT_EQ(load["media"]["metadata"]["metadataType"], 0);
    EXPECT_EQ(load["media"]["metadata"]["title"], "Holiday");
    EXPECT_EQ(load["media"]["streamType"], "BUFFERED");
    // The parsed value can't show the order of members, so the raw text is compared as well.
    EXPECT_EQ(keyOrder(sent[3]["payload_utf8"].asString()),
              (std::vector<std::string>{"currentTime", "customData", "customData.logoURL",
                                        "customData.placeholderText", "media", "media.contentId",
                                        "media.contentType", "media.metadata", "media.metadata.metadataType",
                                        "media.metadata.title", "media.streamType", "requestId", "type"}));

    const Json::Value tracks = payloadOf(sent[4]);
    EXPECT_EQ(sent[4]["destination"], transport);
    EXPECT_EQ(tracks["type"], "EDIT_TRACKS_INFO");
    // Follows 1 for the LOAD and 2 for the LAUNCH: the control numbers its requests in one series
    // across namespaces.
    EXPECT_EQ(tracks["requestId"], 3);
    EXPECT_EQ(tracks["activeTrackIds"].size(), 1u);
    EXPECT_EQ(tracks["activeTrackIds"][0], 2);
    EXPECT_EQ(tracks["mediaSessionId"], 1);
    EXPECT_EQ(keyOrder(sent[4]["payload_utf8"].asString()),
              (std::vector<std::string>{"activeTrackIds", "mediaSessionId", "requestId", "type"}));
}

// Covers requests that pile up while the application is still starting: they must share the launch
// under way and be sent once it is done.
TEST_F(GoogleCastSession, ASecondRequestDuringTheLaunchSendsNoSecondLaunch)
{
    makeControl(OWN_APP, "Google Nest Hub");
    std::vector<Future<void>> futures = ui([this]() {
        // Without subtitles no EDIT_TRACKS_INFO is sent, which leaves exactly LOAD and PAUSE to
        // count below.
        control->setMediaDescription(media(600, false));
        // Both requests are made in one piece of work on the loop's thread, so the test adds no
        // gap in which the launch could finish between them.
        return std::vector<Future<void>>{control->setPlaybackPosition(0, true), control->setPlaybackRate(0)};
    });
    ASSERT_FALSE(waitForFrames(NS_MEDIA, "PAUSE").isNull());
    for (const Future<void>& future : futures)
    {
        ASSERT_TRUE(settled(future));
        EXPECT_FALSE(future.failed());
    }
    EXPECT_EQ(frames(NS_RECEIVER, "LAUNCH").size(), 1u);
    // Both went out in the order asked, with the ids reserved when they were asked.
    const std::vector<Json::Value> media = fake->frames(NS_MEDIA);
    // The frames() call above has synced with the fake, so its list can be read directly here.
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(payloadOf(media[0])["requestId"], 1);
    // Position took 1, the launch 2 and the rate change 3.
    EXPECT_EQ(payloadOf(media[1])["requestId"], 3);
    EXPECT_EQ(typeOf(media[1]), "PAUSE");
}

TEST_F(GoogleCastSession, ARefusedApplicationFallsBackOnceToTheDefaultReceiver)
{
    Json::Value rules(Json::objectValue);
    // JsonCpp turns the missing member into an array on the first append.
    rules["reject_apps"].append(OWN_APP);
    // Set before the control exists, so no launch can slip through under the old rules.
    setFake(rules);
    makeControl(OWN_APP, "Google Nest Hub");
    // Asked before and after the launch: the answer has to change from false to true once the
    // fallback application is the one running.
    EXPECT_FALSE(ui([this]() { return control->videoHeightAffectsTextSize(); }));

    Future<void> played = ui([this]() {
        control->setMediaDescription(media(600, false));
        return control->setPlaybackPosition(0, true);
    });
    ASSERT_TRUE(settled(played));
    EXPECT_FALSE(played.failed());
    // Exactly two attempts, ours and then the fallback, though playback was asked for once.
    EXPECT_EQ(launchedIds(frames(NS_RECEIVER, "LAUNCH")), (std::vector<std::string>{OWN_APP, "CC1AD845"}));
    EXPECT_TRUE(ui([this]() { return control->videoHeightAffectsTextSize(); }));
}

// A refused launch must not fail the request that caused it: the request stays pending and goes
// out when a later request brings about a successful launch.
TEST_F(GoogleCastSession, WhenNoLaunchSucceedsRequestsWaitForTheNextOne)
{
    struct Case
    {
        std::string appId;
        std::vector<std::string> refused;
        std::vector<std::string> launches; // up to the second request
    };
    const std::vector<Case> cases = {
        // Our application and the fallback both refused: one fallback, no more.
        {OWN_APP, {OWN_APP, "CC1AD845"}, {OWN_APP, "CC1AD845", OWN_APP}},
        // Our id is the default receiver's: nothing to fall back to.
        {"CC1AD845", {"CC1AD845"}, {"CC1AD845", "CC1AD845"}},
    };
    // Each case gets a control and a fake of its own, because frames and launches add up over the
    // life of a fake.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.appId);
        // The first case uses the fake that SetUp started; the later one finds it reset at the end
        // of the loop body.
        if (!fake)
            fake = startFake();
        Json::Value rules(Json::objectValue);
        for (const std::string& id : c.refused)
            rules["reject_apps"].append(id);
        setFake(rules);
        makeControl(c.appId, "Google Nest Hub");
        // Starts before the request, so that no refusal is logged unseen.
        LogCapture log;
        Future<void> first = ui([this]() {
            control->setMediaDescription(media(600, false));
            return control->setPlaybackPosition(0, true);
        });
        // Every refusal has been handled.
        ASSERT_TRUE(mainLoop().waitUntil(
            [&log, &c]() {
                size_t refusals = 0;
                // The comparison adds 1 for a text that starts with the phrase and 0 otherwise.
                for (const std::string& text : log.texts("googlecast.control"))
                    refusals += text.rfind("Could not launch receiver application", 0) == 0;
                return refusals == c.refused.size();
            },
            10000));
        // A zero timeout just polls: the request must be neither completed nor failed at this
        // point.
        EXPECT_FALSE(first.tryWait(0));

        // The receiver takes launches again; the next request starts one and both go out.
        rules["reject_apps"] = Json::Value(Json::arrayValue);
        setFake(rules);
        Future<void> second = ui([this]() { return control->setPlaybackRate(1); });
        ASSERT_TRUE(settled(first));
        ASSERT_TRUE(settled(second));
        EXPECT_FALSE(first.failed());
        EXPECT_FALSE(second.failed());
        // In the first case the second request starts again with our own application, not with the
        // fallback tried last, which makes three launches. In the second case there are two.
        EXPECT_EQ(launchedIds(frames(NS_RECEIVER, "LAUNCH")), c.launches);

        // Lets the control go on the loop's thread while its fake still runs. TearDown then finds
        // null pointers and skips both.
        ui([this]() {
            control->removeDelegate(&recorder);
            control = nullptr;
        });
        fake.reset();
    }
}

// A receiver may repeat its status many times. However often it names a foreign application, or
// none, the loss must be reported once, and the next request must start over with a launch.
TEST_F(GoogleCastSession, AnotherApplicationTakingOverStopsPlaybackOnce)
{
    makeControl(OWN_APP, "Google Nest Hub");
    Future<void> played = ui([this]() {
        control->setMediaDescription(media(600, false));
        return control->setPlaybackPosition(0, true);
    });
    ASSERT_TRUE(settled(played));
    // Waited for separately from the request, so that the takeover meets a control that already
    // reports state 1.
    ASSERT_TRUE(mainLoop().waitUntil([this]() { return control->playbackState() == 1; }, 10000));

    // Notes up to here belong to the first playback and are left out of the count below.
    const size_t mark = recorder.size();
    Json::Value status(Json::objectValue);
    status["type"] = "RECEIVER_STATUS";
    status["requestId"] = 0;
    Json::Value other(Json::objectValue);
    other["appId"] = "E8C28D3C";
    other["sessionId"] = "someone-else";
    other["transportId"] = "transport-someone-else";
    status["status"]["applications"].append(other);
    // With the empty list that follows, four statuses tell of the same loss; one notification for
    // each would give a count of 4 instead of 1.
    for (int i = 0; i < 3; ++i)
        sendFromReceiver(NS_RECEIVER, status);
    // A receiver with no application at all says the same.
    status["status"]["applications"] = Json::Value(Json::arrayValue);
    sendFromReceiver(NS_RECEIVER, status);

    // The statuses are read on the control's own thread: the next request must come after it
    // has let the lost application go.
    ASSERT_TRUE(recorder.waitFor(
        [](const std::vector<Note>& notes) {
            for (const Note& note : notes)
                if (note.kind == "state" && note.state == 3)
                    return true;
            return false;
        },
        10000, mark));

    // The next request launches ours again; its reply comes after every status above.
    Future<void> resumed = ui([this]() { return control->setPlaybackRate(1); });
    ASSERT_TRUE(settled(resumed));
    // One launch for the first playback and one after the loss.
    EXPECT_EQ(frames(NS_RECEIVER, "LAUNCH").size(), 2u);

    size_t stopped = 0;
    for (const Note& note : recorder.notes(mark))
        if (note.kind == "state" && note.state == 3)
            ++stopped;
    EXPECT_EQ(stopped, 1u);
    // The new application was joined afresh.
    EXPECT_EQ(frames(NS_CONNECTION, "CONNECT").size(), 3u);
}

TEST_F(GoogleCastSession, DisconnectStopsTheApplicationBeforeTheChannelCloses)
{
    makeControl(OWN_APP, "Google Nest Hub");
    Future<void> played = ui([this]() {
        control->setMediaDescription(media(600, false));
        return control->setPlaybackPosition(0, true);
    });
    ASSERT_TRUE(settled(played));
    // The LOAD has been answered, but the fake's report of it may still be on its way; without the
    // sync, index 0 below could be out of range.
    syncFake();
    const std::string transport = fake->frames(NS_MEDIA)[0]["destination"].asString();
    // The fake builds the transport name from the session id, so transport-session-1 would belong
    // to session-1. The STOP is checked against this id further down.
    const std::string session = transport.substr(std::string("transport-").size());

    // A request the receiver never answers is cancelled by the disconnect.
    setFake([] {
        Json::Value rules(Json::objectValue);
        rules["silent"].append("PAUSE");
        return rules;
    }());
    Future<void> unanswered = ui([this]() { return control->setPlaybackRate(0); });
    // Makes sure the request has reached the receiver, so that what gets cancelled is a request
    // awaiting its answer and not one still held back.
    ASSERT_FALSE(waitForFrames(NS_MEDIA, "PAUSE").isNull());
    const size_t before = recorder.size();
    ui([this]() { control->disconnect(); });
    // Must hold as soon as disconnect() returns, although the fake may see the channel close
    // later.
    EXPECT_FALSE(ui([this]() { return control->isConnected(); }));
    ASSERT_TRUE(settled(unanswered));
    EXPECT_TRUE(unanswered.cancelled());
    EXPECT_EQ(recorder.size(), before) << "delegates are not told of a disconnect";

    size_t closedAt = 0;
    // closedAt receives the index of the event, which bounds the loop below to what came before
    // the close.
    ASSERT_FALSE(fake->waitFor(FakeCastReceiver::event("closed"), 10000, 0, &closedAt).isNull());
    const std::vector<Json::Value> events = fake->events();
    std::vector<std::string> tail;
    std::string stopSession;
    for (size_t i = 0; i < closedAt; ++i)
    {
        const Json::Value& e = events[i];
        // Keeps the receiver and connection namespaces, the two that STOP and DISCONNECT use;
        // media and heartbeat frames could otherwise fall between them.
        if (e["event"] != "frame" || (e["namespace"] != NS_RECEIVER && e["namespace"] != NS_CONNECTION))
            continue;
        tail.push_back(typeOf(e));
        if (typeOf(e) == "STOP")
            stopSession = payloadOf(e)["sessionId"].asString();
    }
    // Guards the step back from the end in the next check.
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 2, tail.end()), (std::vector<std::string>{"STOP", "DISCONNECT"}));
    EXPECT_EQ(stopSession, session);

    // Without a session only the channel is closed.
    fake.reset();
    fake = startFake();
    makeControl(OWN_APP, "Google Nest Hub");
    // Waits until the channel is open. No playback is asked for, so no application is launched and
    // there is no session to stop.
    ASSERT_FALSE(waitForFrames(NS_CONNECTION, "CONNECT").isNull());
    ui([this]() { control->disconnect(); });
    ASSERT_FALSE(fake->waitFor(FakeCastReceiver::event("closed"), 10000).isNull());
    EXPECT_EQ(frames(NS_RECEIVER, "STOP").size(), 0u);
    EXPECT_EQ(frames(NS_CONNECTION, "DISCONNECT").size(), 1u);
}

// Connecting again to the same address must keep the session, while a different address must end
// it properly on the receiver left behind.
TEST_F(GoogleCastSession, ConnectingElsewhereStopsTheApplicationOnTheFirstReceiver)
{
    makeControl(OWN_APP, "Google Nest Hub");
    Future<void> played = ui([this]() {
        control->setMediaDescription(media(600, false));
        return control->setPlaybackPosition(0, true);
    });
    ASSERT_TRUE(settled(played));

    // The same receiver again: only the channel CONNECT once more.
    const size_t before = frames().size();
    const int port = fake->port();
    ui([&]() { control->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), ""); });
    // The third CONNECT: the receiver and the application each had one during the first playback.
    ASSERT_FALSE(waitForFrames(NS_CONNECTION, "CONNECT", 3).isNull());
    // Exactly one more frame rules out a STOP, a DISCONNECT or a second LAUNCH along with it.
    EXPECT_EQ(frames().size(), before + 1);
    EXPECT_EQ(frames().back()["destination"], "receiver-0");

    std::unique_ptr<FakeCastReceiver> second = startFake();
    ASSERT_NE(second->port(), 0);
    const int secondPort = second->port();
    ui([&]() { control->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(secondPort)), ""); });
    // Waits on the first receiver, so its STOP and DISCONNECT have had their chance to arrive
    // before they are counted.
    ASSERT_FALSE(fake->waitFor(FakeCastReceiver::event("closed"), 10000).isNull());
    EXPECT_EQ(frames(NS_RECEIVER, "STOP").size(), 1u);
    EXPECT_EQ(frames(NS_CONNECTION, "DISCONNECT").size(), 1u);
    EXPECT_FALSE(second->waitFor(FakeCastReceiver::frameOfType(NS_CONNECTION, "CONNECT"), 10000).isNull());
    EXPECT_TRUE(ui([this]() { return control->isConnected(); }));
}

// Messages the control has no use for may be logged, but must neither end the session nor upset
// the requests that follow.
TEST_F(GoogleCastSession, RepliesThatAnswerNothingOfOursChangeNothing)
{
    makeControl(OWN_APP, "Google Nest Hub");
    Future<void> played = ui([this]() {
        control->setMediaDescription(media(600, false));
        return control->setPlaybackPosition(0, true);
    });
    ASSERT_TRUE(settled(played));
    syncFake();
    const std::string transport = fake->frames(NS_MEDIA)[0]["destination"].asString();

    // The receiver closes the virtual connection, sends an unsolicited reply, answers a
    // request id we never used and sends text that is no JSON.
    LogCapture log;
    Json::Value close(Json::objectValue);
    close["type"] = "CLOSE";
    sendFromReceiver(NS_CONNECTION, close);
    Json::Value stray(Json::objectValue);
    stray["type"] = "SOMETHING";
    // Id 0 belongs to no request and must pass without a complaint; id 99 below looks like an
    // answer and must be reported as unmatched.
    stray["requestId"] = 0;
    sendFromReceiver(NS_MEDIA, stray);
    stray["requestId"] = 99;
    sendFromReceiver(NS_MEDIA, stray);
    // Built by hand, since sendFromReceiver takes a JSON value and could not carry malformed text.
    Json::Value garbage(Json::objectValue);
    garbage["cmd"] = "send";
    garbage["namespace"] = NS_MEDIA;
    // The outer bracket is never closed, so parsing fails.
    garbage["text"] = "[1, {\"requestId\": \"x\"}";
    ASSERT_TRUE(fake->commandAndWait(garbage));
    // Valid JSON, but an array where an object is expected.
    garbage["text"] = "[1, 2]";
    ASSERT_TRUE(fake->commandAndWait(garbage));
    garbage["namespace"] = NS_RECEIVER;
    // An object this time, with members of the wrong kind: a number for the type and an array for
    // the status.
    garbage["text"] = "{\"type\": 7, \"status\": [\"applications\"]}";
    ASSERT_TRUE(fake->commandAndWait(garbage));

    // Still in the same session: the next request goes straight to the same application.
    Future<void> paused = ui([this]() { return control->setPlaybackRate(0); });
    ASSERT_TRUE(settled(paused));
    EXPECT_FALSE(paused.failed());
    EXPECT_EQ(frames(NS_RECEIVER, "LAUNCH").size(), 1u);
    syncFake();
    // The last media frame is the PAUSE, and it must carry the transport that the LOAD used.
    EXPECT_EQ(fake->frames(NS_MEDIA).back()["destination"], transport);

    std::vector<std::string> missing;
    size_t unhandled = 0;
    for (const std::string& text : log.texts("googlecast.control"))
    {
        if (text.rfind("Did not find response", 0) == 0)
            missing.push_back(text);
        unhandled += text.rfind("Unhandled message urn:x-cast:com.google.cast.tp.connection: ", 0) == 0;
    }
    // Comparing the whole list shows that id 99 was reported once and that id 0 and the malformed
    // texts were not reported this way.
    EXPECT_EQ(missing, (std::vector<std::string>{"Did not find response for requestId 99"}));
    // The one CLOSE sent above, logged as unhandled.
    EXPECT_EQ(unhandled, 1u);
}

} // namespace PelloroTest
