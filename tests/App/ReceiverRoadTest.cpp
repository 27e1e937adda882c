// The Pelloro program on a long road with one receiver, driven from outside: its stored queue
// holds an AC-3 Matroska file, an old Windows file (WMV2 and WMA2 in ASF), an M2TS file and an
// audio-only file; the user plays on the receiver of the last run (the Cast fake "Kitchen", or
// the AirPlay fake "Den", each announced on the peer of the private network), presses "next"
// forty times in a row with the playback of each item read between, clicks the seek bar twenty
// times (on the Windows file, whose decoders are VLC's) and closes the window. The program must
// end with exit code 0 and leave no core, and the receiver's player (ffprobe and ffmpeg, as a
// receiver fetches) must have read every item it was sent, and the segment it fetched first after
// each seek.
#include "ProgramRoad.h"

#include "fakes/FakeCastReceiver.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/Command.h"
#include "support/MdnsNetns.h"
#include "support/MediaFixtures.h"
#include "support/TreePaths.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Netns = PelloroTest::MdnsNetns;
using PelloroTest::FakeAirPlayReceiver;
using PelloroTest::FakeCastReceiver;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::within;

namespace {

const int NEXT_PRESSES = 40;
const int SEEK_CLICKS = 20;
const double ITEM_SECONDS = 20;
// The player reads this much of each item: enough to fetch its first segments.
const double PLAYER_SECONDS = 2;
// Each item plays at least this long, in milliseconds, before "next".
const int PLAYBACK_MS = 2000;
// How long one item may take until the player has read it, on a busy machine.
const double ITEM_LIMIT = 120;
const char* const NS_MEDIA = "urn:x-cast:com.google.cast.media";

// The four files of the queue, made once per run.
std::vector<std::string> queueFiles()
{
    const std::string seconds = std::to_string(int(ITEM_SECONDS));
    const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25:duration=" + seconds;
    const std::string tone = " -f lavfi -i sine=frequency=440:duration=" + seconds;
    return {
        PelloroTest::mediaFixture("road-ac3.mkv", picture + tone +
                                                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50"
                                                      " -c:a ac3 -ac 6 -b:a 384k"),
        PelloroTest::mediaFixture("road-wmv2.wmv", picture + tone + " -c:v wmv2 -b:v 600k -c:a wmav2 -b:a 128k"),
        PelloroTest::mediaFixture("road-h264.m2ts", picture + tone +
                                                        " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50"
                                                        " -c:a ac3 -f mpegts -mpegts_m2ts_mode 1"),
        PelloroTest::mediaFixture("road-tone.mp3", tone.substr(1) + " -c:a libmp3lame -b:a 128k"),
    };
}

// A receiver on the peer as the road sees it: what it was sent, what its player read.
class Receiver
{
public:
    virtual ~Receiver() = default;
    virtual bool ok() const = 0;
    virtual std::string name() const = 0;
    virtual int type() const = 0; // as the stored queue names it: 0 AirPlay, 1 Cast
    virtual std::vector<std::string> sentURLs() = 0;
    virtual std::vector<Json::Value> playerReports() = 0;
    // What the player read first after each seek it was asked for.
    virtual std::vector<Json::Value> seekReads() = 0;
    // What a receiver tells the program once it plays the latest item.
    virtual void startedPlaying() {}
};

class CastReceiver : public Receiver
{
public:
    CastReceiver()
    {
        FakeCastReceiver::Options options;
        options.folder = _folder.path();
        options.host = Netns::peerAddress();
        options.port = 8009;
        options.player = true;
        options.playerSeconds = PLAYER_SECONDS;
        options.launcher = {std::getenv("PELLORO_MDNS_NETNS"), "peer"};
        _fake.reset(new FakeCastReceiver(options));
    }

    bool ok() const override { return _fake->port() == 8009; }
    std::string name() const override { return "Kitchen"; }
    int type() const override { return 1; }

    std::vector<std::string> sentURLs() override
    {
        std::vector<std::string> urls;
        for (const Json::Value& frame : _fake->frames(NS_MEDIA))
        {
            const Json::Value payload = parse(frame["payload_utf8"].asString());
            if (payload["type"].asString() == "LOAD")
                urls.push_back(payload["media"]["contentId"].asString());
        }
        return urls;
    }

    std::vector<Json::Value> playerReports() override { return eventsNamed("player"); }

    std::vector<Json::Value> seekReads() override { return eventsNamed("seek_read"); }

private:
    static Json::Value parse(const std::string& text)
    {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }

    std::vector<Json::Value> eventsNamed(const std::string& name)
    {
        std::vector<Json::Value> found;
        for (const Json::Value& event : _fake->events())
        {
            if (event["event"].asString() == name)
                found.push_back(event);
        }
        return found;
    }

    PelloroTest::TempDir _folder;
    std::unique_ptr<FakeCastReceiver> _fake;
};

class AirPlayReceiver : public Receiver
{
public:
    AirPlayReceiver()
        : _fake(Netns::peerAddress(), 7000, {std::getenv("PELLORO_MDNS_NETNS"), "peer"},
                {"--player", "--player-seconds", std::to_string(PLAYER_SECONDS)})
    {
        // Its position, as a playing receiver answers the program's polls.
        if (_fake.ok())
            _fake.command(PelloroTest::scrubAnswer(1, ITEM_SECONDS));
    }

    bool ok() const override { return _fake.ok(); }
    std::string name() const override { return "Den"; }
    int type() const override { return 0; }

    std::vector<std::string> sentURLs() override
    {
        std::vector<std::string> urls;
        for (const Json::Value& request : _fake.reports(FakeAirPlayReceiver::request("POST", "/play")))
        {
            const std::string body = request["body"].asString();
            const size_t at = body.find("Content-Location: ");
            urls.push_back(at == std::string::npos ? std::string()
                                                   : body.substr(at + 18, body.find_first_of("\r\n", at) - at - 18));
        }
        return urls;
    }

    std::vector<Json::Value> playerReports() override { return _fake.reports(FakeAirPlayReceiver::event("player")); }

    std::vector<Json::Value> seekReads() override { return _fake.reports(FakeAirPlayReceiver::event("seek_read")); }

    void startedPlaying() override { _fake.command(PelloroTest::stateEvent("playing", 1, ITEM_SECONDS)); }

private:
    FakeAirPlayReceiver _fake;
};

struct Road
{
    const char* name;
    bool cast;
};

class ReceiverRoad : public PelloroTest::ProgramRoad, public ::testing::WithParamInterface<Road>
{
protected:
    // Waits until the receiver was sent one item more than sent and its player has read it.
    ::testing::AssertionResult nextItemRead(size_t sent)
    {
        if (!within(ITEM_LIMIT, [&] { return _receiver->sentURLs().size() > sent; }))
            return ::testing::AssertionFailure() << "item " << sent + 1 << " was not sent\n" << programOutput();
        const auto playing = std::chrono::steady_clock::now();
        _receiver->startedPlaying();
        if (!within(ITEM_LIMIT, [&] { return _receiver->playerReports().size() > sent; }))
            return ::testing::AssertionFailure() << "item " << sent + 1 << " was not read";
        // The item plays a little longer, its pipeline still running when the next one comes.
        std::this_thread::sleep_until(playing + std::chrono::milliseconds(PLAYBACK_MS));
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<Receiver> _receiver;
};

} // namespace

TEST_P(ReceiverRoad, FortyNextsTwentySeeksAndAQuitEndCleanlyWithEveryItemRead)
{
    if (GetParam().cast)
        _receiver.reset(new CastReceiver());
    else
        _receiver.reset(new AirPlayReceiver());
    ASSERT_TRUE(_receiver->ok());
    const int handle =
        GetParam().cast
            ? Netns::publish("Kitchen", "_googlecast._tcp", 8009,
                             {"id=0123456789abcdef0123456789abcdef", "md=Fake Cast", "fn=Kitchen"})
            : Netns::publish("Den", "_airplay._tcp", 7000, {"deviceid=AA:BB:CC:00:00:51", "model=AppleTV3,2"});
    ASSERT_GT(handle, 0);
    _published.push_back(handle);

    // The queue and the receiver of a run before, which ended cleanly; the Windows file is the
    // current item, and after forty "next" presses it is again.
    std::string items;
    for (const std::string& file : queueFiles())
        items += (items.empty() ? "\"" : ", \"") + file + "\"";
    storePlayQueue("\"lastDeviceName\": \"" + _receiver->name() + "\",\n\"lastDeviceType\": " +
                   std::to_string(_receiver->type()) + ",\n\"queue\": {\"items\": [" + items +
                   "], \"currentItemIndex\": 1}\n");
    PelloroTest::setUpLikeTheProgram();
    prepareRegistry();
    launch();
    const std::string window = waitForMainWindow();
    ASSERT_FALSE(window.empty()) << programOutput();
    std::map<std::string, int> geometry;
    ASSERT_TRUE(within(30, [&] { return (geometry = PelloroTest::windowGeometry(window))["WIDTH"] > 0; }));
    const PelloroTest::WindowLayout layout =
        PelloroTest::windowLayout(QSize(geometry["WIDTH"], geometry["HEIGHT"]), {"play", "skip", "seekSlider"});
    const auto click = [&](const QPoint& point) {
        return PelloroTest::clickAt(geometry["X"] + point.x(), geometry["Y"] + point.y());
    };

    // Play the first item, then "next" forty times, each once the player has read the item.
    ASSERT_TRUE(click(layout.centre("play")));
    ASSERT_TRUE(nextItemRead(0));
    for (int press = 1; press <= NEXT_PRESSES; ++press)
    {
        ASSERT_TRUE(click(layout.centre("skip")));
        ASSERT_TRUE(nextItemRead(static_cast<size_t>(press))) << "after next " << press;
    }

    // Twenty clicks along the seek bar, each a seek the receiver is asked for and reads from.
    const QRect bar = layout.widgets.at("seekSlider");
    for (int seek = 0; seek < SEEK_CLICKS; ++seek)
    {
        const size_t before = _receiver->seekReads().size();
        // From one end to the other and back: 10 %, 86 %, 18 %, 78 %, ...
        const double fraction = seek % 2 == 0 ? 0.1 + 0.04 * seek : 0.9 - 0.04 * seek;
        ASSERT_TRUE(click(QPoint(bar.left() + static_cast<int>(bar.width() * fraction), bar.center().y())));
        ASSERT_TRUE(within(ITEM_LIMIT, [&] { return _receiver->seekReads().size() > before; }))
            << "seek click " << seek + 1;
    }

    EXPECT_EQ(closeWhilePlaying(), 0) << programOutput();
    const PelloroTest::CommandResult cores = runCommand(
        "/usr/bin/python3 " + shellQuote(PelloroTest::sourcePath("scripts/find-cores.py")) + " " +
        shellQuote(_home.path()));
    EXPECT_EQ(cores.exitCode, 0) << cores.output;

    // Every item sent was read whole, as far as the player reads.
    const std::vector<std::string> sent = _receiver->sentURLs();
    EXPECT_EQ(sent.size(), static_cast<size_t>(NEXT_PRESSES + 1));
    std::set<std::string> read;
    for (const Json::Value& report : _receiver->playerReports())
    {
        read.insert(report["url"].asString());
        EXPECT_EQ(report["ffprobe_exit"].asInt(), 0) << report.toStyledString();
        EXPECT_EQ(report["ffmpeg_exit"].asInt(), 0) << report.toStyledString();
    }
    for (const std::string& url : sent)
        EXPECT_EQ(read.count(url), 1u) << url << " was sent and not read";
    for (const Json::Value& report : _receiver->seekReads())
    {
        EXPECT_GT(report["size"].asInt64(), 0) << report.toStyledString();
        EXPECT_EQ(report["ffprobe_exit"].asInt(), 0) << report.toStyledString();
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, ReceiverRoad, ::testing::Values(Road{"Cast", true}, Road{"AirPlay", false}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });
