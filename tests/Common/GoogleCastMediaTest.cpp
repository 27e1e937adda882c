// Cast media requests against the fake receiver: the stream form a model gets, what a load
// and a seek carry, the default receiver's paused loads, subtitle style, and the media status.
#include "GoogleCastControlFixture.h"

#include <cmath>

using Vantrell::Foundation::Future;
using Vantrell::GoogleCast::Control;

namespace PelloroTest {

namespace {

const std::string NS_MEDIA = Control::NAMESPACE_MEDIA;

} // namespace

// Adds two helpers to the shared fixture. Both work on the requests the fake has received, so a
// test checks what went over the wire rather than what the control believes it sent. The ASSERT
// macros in load() return from load() alone: after a failed load the failure is recorded and the
// test body carries on.
class GoogleCastMedia : public CastControlTest
{
protected:
    // Loads the media at start and waits until the receiver's answer has been handled.
    void load(const Control::MediaDescription& description, double start)
    {
        // Both calls share one ui() call, so the description is in place when setPlaybackPosition
        // sends the load. The flag true asks for a load; with false the same method seeks in what
        // is already loaded.
        Future<void> loaded = ui([&]() {
            control->setMediaDescription(description);
            return control->setPlaybackPosition(start, true);
        });
        ASSERT_TRUE(settled(loaded));
        ASSERT_FALSE(loaded.failed()) << loaded.error().str();
    }

    // Takes the newest request of the type. back() needs a non-empty list, so call this after a
    // load has settled or after waiting for the frame.
    Json::Value lastMedia(const std::string& type) { return payloadOf(frames(NS_MEDIA, type).back()); }
};

// The name has to begin with "chromecast", in any letter case, to get the Matroska stream.
// "chromecast ultra" matches, while "My Chromecast" holds the word but does not begin with it and
// gets HLS, as does an empty name.
TEST_F(GoogleCastMedia, TheModelNameChoosesTheStreamForm)
{
    struct Case
    {
        std::string model;
        std::string contentType;
    };
    const std::vector<Case> cases = {
        {"Chromecast", "video/x-matroska"},
        {"chromecast ultra", "video/x-matroska"},
        {"CHROMECAST", "video/x-matroska"},
        {"My Chromecast", "application/x-mpegURL"},
        {"", "application/x-mpegURL"},
        {"Google Nest Hub", "application/x-mpegURL"},
    };
    makeControl(OWN_APP, "Google Nest Hub");
    const int port = fake->port();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].model);
        // The same receiver: the form is chosen anew, the connection stays.
        ui([&]() {
            control->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                             cases[i].model);
        });
        load(media(600, false), 0);
        // The fake keeps the frames of earlier rounds, so case i must bring the total to i + 1. A
        // missing load, or a second one caused by connecting again, breaks the count.
        ASSERT_EQ(frames(NS_MEDIA, "LOAD").size(), i + 1);
        EXPECT_EQ(lastMedia("LOAD")["media"]["contentType"], cases[i].contentType);
    }
}

// The start of 3725.9 s is cut to 3725 in the stream and the subtitle URL, so both begin at the
// same second. The currentTime member, where it is sent, keeps the fraction.
TEST_F(GoogleCastMedia, AProgressiveLoadStartsAtTheWholeSecondInBothURLs)
{
    struct Case
    {
        std::string appId;
        bool currentTime; // sent along
        bool autoplay;
    };
    // The default media receiver is loaded paused and without a start time.
    const std::vector<Case> cases = {{OWN_APP, true, true}, {"CC1AD845", false, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.appId);
        // The end of a round resets the fake, so the next round starts a new one with an empty
        // frame list.
        if (!fake)
            fake = startFake();
        makeControl(c.appId, "Chromecast");
        load(media(7200), 3725.9);
        // Kept as a local because tracks and style below are references into it.
        const Json::Value payload = lastMedia("LOAD");
        EXPECT_EQ(payload["media"]["contentId"],
                  "http://192.0.2.1:46634/live-transcoding/progressive/7/3725/stream.mkv");
        EXPECT_EQ(payload["media"]["contentType"], "video/x-matroska");
        EXPECT_EQ(payload["media"]["duration"].asDouble(), 7200);
        EXPECT_EQ(payload["media"]["streamType"], "BUFFERED");
        EXPECT_EQ(payload["media"]["metadata"]["title"], "Holiday");
        EXPECT_EQ(payload["autoplay"], c.autoplay);
        EXPECT_EQ(payload.isMember("currentTime"), c.currentTime);
        if (c.currentTime)
        {
            EXPECT_NEAR(payload["currentTime"].asDouble(), 3725.9, 1e-9);
        }

        const Json::Value& tracks = payload["media"]["tracks"];
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0]["trackContentId"],
                  "http://192.0.2.1:46634/live-transcoding/progressive/7/3725/subtitles.vtt");
        EXPECT_EQ(tracks[0]["trackContentType"], "text/vtt");
        EXPECT_EQ(tracks[0]["trackId"], 1);
        EXPECT_EQ(tracks[0]["subtype"], "SUBTITLES");
        EXPECT_EQ(tracks[0]["type"], "TEXT");
        const Json::Value& style = payload["media"]["textTrackStyle"];
        // Colours are written as #RRGGBBAA. The last two digits are the opacity, so 00 makes both
        // colours of the loaded style fully transparent.
        EXPECT_EQ(style["backgroundColor"], "#00000000");
        EXPECT_EQ(style["foregroundColor"], "#00000000");
        EXPECT_EQ(style["edgeType"], "NONE");

        // The complete list of members in sorted order, with a parent ahead of its children and
        // the members of an array's entries listed under the array's own path. Any member added to
        // or dropped from the load fails the comparison.
        std::vector<std::string> expectedKeys = {"autoplay", "currentTime", "customData", "customData.logoURL",
                                                 "customData.placeholderText", "media", "media.contentId",
                                                 "media.contentType", "media.duration", "media.metadata",
                                                 "media.metadata.metadataType", "media.metadata.title",
                                                 "media.streamType", "media.textTrackStyle",
                                                 "media.textTrackStyle.backgroundColor",
                                                 "media.textTrackStyle.edgeType",
                                                 "media.textTrackStyle.foregroundColor", "media.tracks",
                                                 "media.tracks.subtype", "media.tracks.trackContentId",
                                                 "media.tracks.trackContentType", "media.tracks.trackId",
                                                 "media.tracks.type", "requestId", "type"};
        // Erases by position: index 1 is currentTime. A new key sorted ahead of it would move it,
        // and this index would have to follow.
        if (!c.currentTime)
            expectedKeys.erase(expectedKeys.begin() + 1);
        // Reads the raw text, because a parsed Json::Value sorts its members by name and would
        // hide the order in which they were sent.
        EXPECT_EQ(keyOrder(frames(NS_MEDIA, "LOAD").back()["payload_utf8"].asString()), expectedKeys);

        // The subtitle track is switched on, as track 1, once for the load.
        ASSERT_TRUE(mainLoop().waitUntil([this]() { return frames(NS_MEDIA, "EDIT_TRACKS_INFO").size() >= 1; },
                                         10000));
        EXPECT_EQ(lastMedia("EDIT_TRACKS_INFO")["activeTrackIds"][0], 1);

        // The control is let go before the fake is reset, so it does not outlive the receiver it
        // is connected to. The recorder is taken off first, since it stays in use for the next
        // round.
        ui([this]() {
            control->removeDelegate(&recorder);
            control = nullptr;
        });
        fake.reset();
    }
}

// A target is held between 0 and five seconds before the end. With a duration of 100 the limit is
// 95, so 99 and 400 both become 95 and 50.5 passes unchanged. A duration of 4 would put the limit
// at -1, and there 0 wins, as it does for a duration of 0. NaN also becomes 0.
TEST_F(GoogleCastMedia, SeeksStayWithinTheMedia)
{
    struct Case
    {
        double duration;
        double target;
        double expected;
    };
    const std::vector<Case> cases = {
        {100, 50.5, 50.5}, {100, 99, 95}, {100, 400, 95}, {100, -3, 0}, {0, 10, 0}, {4, 2, 0},
        {100, std::nan(""), 0},
    };
    makeControl(OWN_APP, "Google Nest Hub");
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.duration) + " " + std::to_string(c.target));
        // A fresh load per case sets that case's duration and opens a new media session, which is
        // why the expected session id below is i + 1.
        load(media(c.duration, false), 0);
        Future<void> sought = ui([&]() { return control->setPlaybackPosition(c.target, false); });
        ASSERT_TRUE(settled(sought));
        const std::vector<Json::Value> seeks = frames(NS_MEDIA, "SEEK");
        ASSERT_EQ(seeks.size(), i + 1);
        const Json::Value seek = payloadOf(seeks.back());
        EXPECT_DOUBLE_EQ(seek["currentTime"].asDouble(), c.expected);
        // The fake numbers its media sessions from 1, one per load.
        EXPECT_EQ(seek["mediaSessionId"], static_cast<int>(i + 1));
        // The list is exact: a seek that also carried a resumeState, for example, would fail here.
        EXPECT_EQ(keyOrder(seeks.back()["payload_utf8"].asString()),
                  (std::vector<std::string>{"currentTime", "mediaSessionId", "requestId", "type"}));
    }
}

// The progressive URL contains the start second, so moving to another position takes a new URL and
// therefore a new LOAD instead of a SEEK. The autoplay member of that load carries over whether
// the media was playing.
TEST_F(GoogleCastMedia, AProgressiveSeekLoadsAgainAndKeepsPlayingOrPaused)
{
    makeControl(OWN_APP, "Chromecast");
    load(media(600, false), 10);
    // State 1 is playing and 2 is paused. The seek must not run before the playing status has been
    // heard, because the autoplay value expected below depends on it.
    ASSERT_TRUE(mainLoop().waitUntil([this]() { return control->playbackState() == 1; }, 10000));

    Future<void> sought = ui([this]() { return control->setPlaybackPosition(100.7, false); });
    ASSERT_TRUE(settled(sought));
    Json::Value reload = lastMedia("LOAD");
    EXPECT_EQ(frames(NS_MEDIA, "LOAD").size(), 2u);
    EXPECT_EQ(frames(NS_MEDIA, "SEEK").size(), 0u);
    EXPECT_EQ(reload["autoplay"], true);
    EXPECT_EQ(reload["media"]["contentId"], "http://192.0.2.1:46634/live-transcoding/progressive/7/100/stream.mkv");
    EXPECT_NEAR(reload["currentTime"].asDouble(), 100.7, 1e-9);

    Future<void> paused = ui([this]() { return control->setPlaybackRate(0); });
    ASSERT_TRUE(settled(paused));
    // A settled future says the request was answered. The paused state is waited for separately,
    // since the next load takes its autoplay from it.
    ASSERT_TRUE(mainLoop().waitUntil([this]() { return control->playbackState() == 2; }, 10000));
    sought = ui([this]() { return control->setPlaybackPosition(200, false); });
    ASSERT_TRUE(settled(sought));
    EXPECT_EQ(lastMedia("LOAD")["autoplay"], false);
}

TEST_F(GoogleCastMedia, ADefaultReceiverLoadIsPlayedOrPausedAsTheUserHadIt)
{
    // The default receiver takes progressive loads without autoplay; the fake then reports
    // them paused.
    makeControl("CC1AD845", "Chromecast");
    // Lists the types of the media requests from the given index on. The index counts frames of
    // the media namespace, so it must come from fake->frames(NS_MEDIA).size() and not from the
    // recorder.
    const auto typesAfter = [this](size_t index) {
        std::vector<std::string> types;
        syncFake();
        const std::vector<Json::Value> all = fake->frames(NS_MEDIA);
        for (size_t i = index; i < all.size(); ++i)
            types.push_back(typeOf(all[i]));
        return types;
    };

    // Two separate logs are followed: mark is a place in the recorder's notes, first a place in
    // the fake's media frames. No media request precedes the first load, so first can begin at 0.
    size_t mark = recorder.size();
    size_t first = 0;
    load(media(600), 30);
    // Paused by the load, then played, paused and played again: as the user had it.
    ASSERT_TRUE(mainLoop().waitUntil(
        [&]() { return recorder.stateSequence(mark) == std::vector<int>{2, 1, 2, 1}; }, 10000))
        << ::testing::PrintToString(recorder.stateSequence(mark));
    EXPECT_EQ(typesAfter(first), (std::vector<std::string>{"LOAD", "EDIT_TRACKS_INFO", "PLAY", "PAUSE", "PLAY"}));
    EXPECT_EQ(lastMedia("LOAD")["autoplay"], false);

    struct Step
    {
        int rate;                        // set before the seek
        std::vector<int> states;         // the states the delegates then hear, repeats folded
        std::vector<std::string> frames; // the media requests from the seek's load on
    };
    // Both steps share LOAD, EDIT_TRACKS_INFO, PLAY and PAUSE. If the user was playing, a last
    // PLAY follows and the states end in 1; if the user had paused, the sequence stops at PAUSE
    // and ends in 2.
    const std::vector<Step> steps = {
        {1, {2, 1, 2, 1}, {"LOAD", "EDIT_TRACKS_INFO", "PLAY", "PAUSE", "PLAY"}},
        {0, {2, 1, 2}, {"LOAD", "EDIT_TRACKS_INFO", "PLAY", "PAUSE"}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.rate);
        Future<void> rate = ui([&]() { return control->setPlaybackRate(step.rate); });
        ASSERT_TRUE(settled(rate));
        ASSERT_TRUE(mainLoop().waitUntil(
            [&]() { return control->playbackState() == (step.rate ? 1 : 2); }, 10000));
        // Lets the fake catch up before its frames are counted. Otherwise a PLAY or PAUSE caused
        // by setPlaybackRate could land after first and be taken for part of the seek.
        syncFake();
        first = fake->frames(NS_MEDIA).size();
        // Marked in the same turn of the loop: no periodic notification slips in between.
        Future<void> sought = ui([&]() {
            mark = recorder.size();
            return control->setPlaybackPosition(120, false);
        });
        ASSERT_TRUE(settled(sought));
        ASSERT_TRUE(mainLoop().waitUntil([&]() { return recorder.stateSequence(mark) == step.states; }, 10000))
            << ::testing::PrintToString(recorder.stateSequence(mark));
        // Nothing more is coming: every request has had its answer handled.
        ASSERT_TRUE(mainLoop().waitUntil([&]() { return typesAfter(first).size() >= step.frames.size(); }, 10000));
        EXPECT_EQ(typesAfter(first), step.frames);
        // The start position reaches the default receiver through the URL alone.
        EXPECT_FALSE(lastMedia("LOAD").isMember("currentTime"));
    }
}

// Each component is multiplied by 255 and cut to a whole number: 0.5 gives 127.5, then 127, which
// is 7F, where rounding would give 80. The size is a percentage, so 150 becomes a scale of 1.5.
// The trailing FF makes the text opaque.
TEST_F(GoogleCastMedia, TextStyleIsAnOpaqueColourAndAScale)
{
    struct Case
    {
        float red, green, blue, size;
        std::string colour;
        double scale;
    };
    const std::vector<Case> cases = {
        {1, 0.5f, 0, 150, "#FF7F00FF", 1.5},
        {0, 0, 0, 100, "#000000FF", 1},
        {1, 1, 1, 50, "#FFFFFFFF", 0.5},
        // Components beyond the range are held at its ends.
        {2, -1, 0.2f, 80, "#FF0033FF", 0.8},
    };
    makeControl(OWN_APP, "Google Nest Hub");
    // The style request names a media session, so something has to be loaded first.
    load(media(600, false), 0);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.colour);
        ui([&]() { control->setTextStyle(c.red, c.green, c.blue, c.size); });
        // This load sends no EDIT_TRACKS_INFO of its own, so frame i + 1 is the one for case i.
        const Json::Value frame = waitForFrames(NS_MEDIA, "EDIT_TRACKS_INFO", i + 1);
        ASSERT_FALSE(frame.isNull());
        const Json::Value payload = payloadOf(frame);
        EXPECT_EQ(payload["mediaSessionId"], 1);
        const Json::Value& style = payload["textTrackStyle"];
        EXPECT_EQ(style["foregroundColor"], c.colour);
        EXPECT_EQ(style["backgroundColor"], "#00000000");
        // The size is a float, and a value such as 0.8 has no exact binary form, hence the
        // tolerance.
        EXPECT_NEAR(style["fontScale"].asDouble(), c.scale, 1e-6);
        // The value is CSS text, and its inner quotes belong to it: it ends one declaration, adds
        // four one-pixel shadows, one towards each corner, and opens a font-family again. It must
        // match to the character.
        EXPECT_EQ(style["fontFamily"], "\";text-shadow: -1px -1px 1px black, 1px -1px 1px black, -1px 1px 1px black, "
                                       "1px 1px 1px black; font-family: \"sans-serif");
        // There is no activeTrackIds member, so a change of style says nothing about which track
        // is on.
        EXPECT_EQ(keyOrder(frame["payload_utf8"].asString()),
                  (std::vector<std::string>{"mediaSessionId", "requestId", "textTrackStyle",
                                            "textTrackStyle.backgroundColor", "textTrackStyle.fontFamily",
                                            "textTrackStyle.fontScale", "textTrackStyle.foregroundColor", "type"}));
    }
}

TEST_F(GoogleCastMedia, StatusesOfAnOlderMediaSessionChangeNothing)
{
    makeControl(OWN_APP, "Google Nest Hub");
    load(media(600, false), 0);
    // The second load makes session 2 the current one and leaves session 1 outdated.
    load(media(600, false), 0);
    ASSERT_TRUE(mainLoop().waitUntil([this]() { return control->playbackState() == 1; }, 10000));
    const size_t mark = recorder.size();

    Json::Value status(Json::objectValue);
    status["type"] = "MEDIA_STATUS";
    // An id of 0 marks a status that answers no request.
    status["requestId"] = 0;
    Json::Value entry(Json::objectValue);
    entry["mediaSessionId"] = 1; // the first load's
    entry["playerState"] = "IDLE";
    entry["idleReason"] = "FINISHED";
    entry["currentTime"] = 500;
    status["status"].append(entry);
    sendFromReceiver(NS_MEDIA, status);
    // Then the current session, paused at 42 s.
    entry["mediaSessionId"] = 2;
    entry["playerState"] = "PAUSED";
    entry["currentTime"] = 42;
    // append() stored a copy, so the changed entry has to be put in again. Writing to index 0
    // replaces the old session's entry instead of adding a second one.
    status["status"][0] = entry;
    sendFromReceiver(NS_MEDIA, status);

    // The second status also serves as a marker: it was sent after the outdated one, so once the
    // paused state shows, the outdated one has been dealt with too.
    ASSERT_TRUE(mainLoop().waitUntil([this]() { return control->playbackState() == 2; }, 10000));
    for (const Note& note : recorder.notes(mark))
    {
        EXPECT_NE(note.kind, "end");
        EXPECT_NE(note.state, 3);
    }
    // The outdated status said 500. While paused the position stands still, so it can be compared
    // directly.
    EXPECT_FLOAT_EQ(ui([this]() { return control->playbackPosition().first; }), 42);
}

TEST_F(GoogleCastMedia, ARefusedRequestFailsItsFutureWithTheReplysType)
{
    struct Case
    {
        Json::Value reply;
        std::string error; // empty: the future succeeds
    };
    // Leaves the reason member out when it is empty; the expected error then has no part in
    // brackets.
    const auto reply = [](const std::string& type, const std::string& reason) {
        Json::Value value(Json::objectValue);
        value["type"] = type;
        if (!reason.empty())
            value["reason"] = reason;
        return value;
    };
    const std::vector<Case> cases = {
        {reply("LOAD_FAILED", ""), "The receiver refused the request: LOAD_FAILED"},
        {reply("LOAD_CANCELLED", ""), "The receiver refused the request: LOAD_CANCELLED"},
        {reply("INVALID_REQUEST", "INVALID_MEDIA_SESSION_ID"),
         "The receiver refused the request: INVALID_REQUEST (INVALID_MEDIA_SESSION_ID)"},
        {reply("INVALID_PLAYER_STATE", ""), "The receiver refused the request: INVALID_PLAYER_STATE"},
        // Any other reply only says the request arrived.
        {reply("QUEUE_ITEM_IDS", ""), ""},
    };
    makeControl(OWN_APP, "Google Nest Hub");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reply["type"].asString());
        Json::Value rules(Json::objectValue);
        rules["replies"]["LOAD"] = c.reply;
        setFake(rules);
        // The load() helper cannot be used here, because it asserts that the future succeeds.
        Future<void> played = ui([this]() {
            control->setMediaDescription(media(600, false));
            return control->setPlaybackPosition(0, true);
        });
        ASSERT_TRUE(settled(played));
        // LOAD_CANCELLED comes from the receiver and counts as a failure; it does not turn the
        // future into a cancelled one.
        EXPECT_FALSE(played.cancelled());
        EXPECT_EQ(played.failed(), !c.error.empty());
        if (!c.error.empty())
        {
            EXPECT_EQ(played.error().str(), c.error);
        }
        // No playback started.
        EXPECT_NE(ui([this]() { return control->playbackState(); }), 1);
    }
}

} // namespace PelloroTest
