// The Pelloro program ended by a signal while it plays, as a desktop session's logout, `kill`, a
// service manager, Ctrl-C or a closed terminal end it: it starts with a stored queue of two
// movies and the Cast fake "Kitchen" (announced on the peer of the private network) as the
// receiver of the last run, plays the first movie, is asked to seek, and gets SIGTERM, SIGINT or
// SIGHUP. It must end in order: exit code 0 within the bound, the receiver told to stop and the
// connection closed, the queue and the position stored, and the next start asks no question and
// resumes where the movie was left.
#include "ProgramRoad.h"

#include "fakes/FakeCastReceiver.h"
#include "support/Command.h"
#include "support/MdnsNetns.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace Netns = PelloroTest::MdnsNetns;
using PelloroTest::FakeCastReceiver;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::within;

namespace {

const char* const NS_MEDIA = "urn:x-cast:com.google.cast.media";
const char* const NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
// The one-second drain and the engine's stop, on a busy machine.
const int END_LIMIT_MS = 30000;
const double MOVIE_SECONDS = 60;
// Where the seek bar is clicked: early enough that the position is resumed (not within 30 s of
// the end) once the receiver's playing has moved it on a little.
const double SEEK_FRACTION = 0.25;

Json::Value payloadOf(const Json::Value& frame)
{
    Json::Value payload;
    Json::Reader().parse(frame["payload_utf8"].asString(), payload);
    return payload;
}

struct Ending
{
    const char* name;
    int signal;
};

class SignalRoad : public PelloroTest::ProgramRoad, public ::testing::WithParamInterface<Ending>
{
protected:
    // The index of the first frame of that type at or after from, or -1.
    int frameIndex(const std::string& nameSpace, const std::string& type, size_t from = 0)
    {
        size_t found = 0;
        const Json::Value frame =
            _cast->waitFor(FakeCastReceiver::frameOfType(nameSpace, type), 60000, from, &found);
        return frame.isNull() ? -1 : static_cast<int>(found);
    }

    // The position stored for the played movie, or -1.
    double storedPosition()
    {
        const std::string database = _home.path() + "/.local/share/Pelloro/Data/LastPositionManager.db";
        const PelloroTest::CommandResult result = runCommand(
            "/usr/bin/python3 -c 'import sqlite3, sys; rows = sqlite3.connect(sys.argv[1]).execute("
            "\"select position from last_position\").fetchall(); print(max([r[0] for r in rows] + [-1]))' " +
            shellQuote(database));
        return result.exitCode == 0 ? std::atof(result.output.c_str()) : -1;
    }

    std::unique_ptr<FakeCastReceiver> _cast;
};

} // namespace

TEST_P(SignalRoad, PlayingProgramEndsInOrderAndResumesThereNextTime)
{
    PelloroTest::TempDir fakeFolder;
    FakeCastReceiver::Options options;
    options.folder = fakeFolder.path();
    options.host = Netns::peerAddress();
    options.port = 8009;
    options.launcher = {std::getenv("PELLORO_MDNS_NETNS"), "peer"};
    _cast.reset(new FakeCastReceiver(options));
    ASSERT_EQ(_cast->port(), 8009);
    const int handle = Netns::publish("Kitchen", "_googlecast._tcp", 8009,
                                      {"id=0123456789abcdef0123456789abcdef", "md=Fake Cast", "fn=Kitchen"});
    ASSERT_GT(handle, 0);
    _published.push_back(handle);

    const std::string picture =
        "-f lavfi -i testsrc=size=320x240:rate=25:duration=60 -f lavfi -i sine=duration=60 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac";
    const std::string first = PelloroTest::mediaFixture("signal-road-first.mp4", picture);
    const std::string second = PelloroTest::mediaFixture("signal-road-second.mp4", picture);
    storePlayQueue("\"lastDeviceName\": \"Kitchen\",\n\"lastDeviceType\": 1,\n\"queue\": {\"items\": [\"" + first +
                   "\", \"" + second + "\"], \"currentItemIndex\": 0}\n");
    PelloroTest::setUpLikeTheProgram();
    prepareRegistry();

    // Playing the first movie, seeked a quarter in.
    launch();
    std::string window = waitForMainWindow();
    ASSERT_FALSE(window.empty()) << programOutput();
    std::map<std::string, int> geometry;
    ASSERT_TRUE(within(30, [&] { return (geometry = PelloroTest::windowGeometry(window))["WIDTH"] > 0; }));
    const PelloroTest::WindowLayout layout =
        PelloroTest::windowLayout(QSize(geometry["WIDTH"], geometry["HEIGHT"]), {"play", "seekSlider"});
    const auto click = [&](const QPoint& point) {
        return PelloroTest::clickAt(geometry["X"] + point.x(), geometry["Y"] + point.y());
    };
    ASSERT_TRUE(click(layout.centre("play")));
    const int load = frameIndex(NS_MEDIA, "LOAD");
    ASSERT_GE(load, 0) << programOutput();
    const QRect bar = layout.widgets.at("seekSlider");
    const QPoint quarter(bar.left() + static_cast<int>(bar.width() * SEEK_FRACTION), bar.center().y());
    // The bar takes clicks once the receiver reports the movie playing.
    int seek = -1;
    ASSERT_TRUE(within(60, [&] {
        click(quarter);
        size_t found = 0;
        seek = _cast->waitFor(FakeCastReceiver::frameOfType(NS_MEDIA, "SEEK"), 2000, load, &found).isNull()
                   ? -1
                   : static_cast<int>(found);
        return seek >= 0;
    })) << programOutput();
    const double target = payloadOf(_cast->events()[seek])["currentTime"].asDouble();
    EXPECT_GT(target, 5);
    EXPECT_LT(target, MOVIE_SECONDS - 35);

    // The signal: an orderly end, as after a confirmed close.
    ASSERT_EQ(::kill(_process->pid(), GetParam().signal), 0);
    EXPECT_EQ(_process->waitForExit(END_LIMIT_MS), 0) << programOutput();
    const std::string log = PelloroTest::fileText(_home.path() + "/.local/share/Pelloro/Logs/Pelloro.log");
    EXPECT_NE(log.find("Ending on signal " + std::to_string(GetParam().signal)), std::string::npos) << log;

    // The receiver was told to stop its application and the connection was closed.
    const int stop = frameIndex(NS_RECEIVER, "STOP", seek);
    EXPECT_GE(stop, 0);
    EXPECT_FALSE(_cast->waitFor(FakeCastReceiver::event("closed"), 10000, seek).isNull());

    // The queue and the position are stored; the run counts as ended cleanly.
    const std::string stored = PelloroTest::fileText(_home.path() + "/.local/share/Pelloro/PlayQueue.prefs");
    EXPECT_NE(stored.find(first), std::string::npos) << stored;
    EXPECT_NE(stored.find(second), std::string::npos) << stored;
    const double position = storedPosition();
    EXPECT_GE(position, target - 1);
    EXPECT_LT(position, MOVIE_SECONDS - 30);
    const std::string settings = PelloroTest::fileText(_home.path() + "/.config/Vantrell/Pelloro.conf");
    EXPECT_NE(settings.find("quitRequested=true"), std::string::npos) << settings;

    // The next start asks nothing: play resumes the movie where it was left.
    const size_t before = _cast->events().size();
    launch();
    window = waitForMainWindow();
    ASSERT_FALSE(window.empty()) << programOutput();
    ASSERT_TRUE(click(layout.centre("play")));
    const int resumed = frameIndex(NS_MEDIA, "LOAD", before);
    ASSERT_GE(resumed, 0) << programOutput();
    EXPECT_TRUE(PelloroTest::windowNamed("Restore Items").empty());
    EXPECT_NEAR(payloadOf(_cast->events()[resumed])["currentTime"].asDouble(), position, 1.0);

    ASSERT_EQ(::kill(_process->pid(), GetParam().signal), 0);
    EXPECT_EQ(_process->waitForExit(END_LIMIT_MS), 0) << programOutput();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalRoad,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });
