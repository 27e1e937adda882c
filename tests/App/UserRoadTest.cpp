// The Pelloro program on a user's road, driven from outside as a user would with xdotool and
// wmctrl: it starts in an empty home with the AirPlay fake "Den" announced on the peer of the
// private network, adds a movie through "+" and the open dialog, asks for a receiver, plays on
// the one picked from its menu, and asks before a close while playing, from the window manager
// or from its own close button. The fake's ffprobe and ffmpeg read what it is sent. Its window
// buttons maximise, restore, minimise and close it, judged by what the window manager holds.
#include "ProgramRoad.h"

#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/Command.h"
#include "support/MdnsNetns.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace Netns = PelloroTest::MdnsNetns;
using PelloroTest::FakeAirPlayReceiver;
using PelloroTest::stateEvent;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::within;
using PelloroTest::windowNamed;
using PelloroTest::windowGeometry;

namespace {

const double START_LIMIT = 180;

using UserRoad = PelloroTest::ProgramRoad;

// Clicks where the point of the window (its own coordinates) shows on the screen.
bool clickInWindow(const std::map<std::string, int>& geometry, const QPoint& point)
{
    return PelloroTest::clickAt(geometry.at("X") + point.x(), geometry.at("Y") + point.y());
}

bool holds(const std::string& window, const char* state)
{
    return runCommand("xprop -id " + window + " _NET_WM_STATE").output.find(state) != std::string::npos;
}

const std::vector<QString> WINDOW_BUTTONS = {"addItems", "minimize", "maximize", "close"};

} // namespace

TEST_F(UserRoad, AddsAFilePicksDenFromTheMenuPlaysItAndIsAskedOnClose)
{
    const char* harness = std::getenv("PELLORO_MDNS_NETNS");
    ASSERT_NE(harness, nullptr);
    FakeAirPlayReceiver den(Netns::peerAddress(), 7000, {harness, "peer"}, {"--player"});
    ASSERT_TRUE(den.ok());
    const int handle = Netns::publish("Den", "_airplay._tcp", 7000, {"deviceid=AA:BB:CC:00:00:50", "model=AppleTV3,2"});
    ASSERT_GT(handle, 0);
    _published.push_back(handle);
    const std::string movie = PelloroTest::mediaFixture(
        "movie-60.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:duration=60 -f lavfi -i sine=duration=60 "
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac");

    PelloroTest::setUpLikeTheProgram();
    prepareRegistry();
    launch();
    std::string window;
    ASSERT_TRUE(within(START_LIMIT, [&] { return !(window = windowNamed("Pelloro")).empty(); })) << programOutput();

    // 1. "+" opens "Open File"; the movie's path and Return add it.
    std::map<std::string, int> geometry;
    ASSERT_TRUE(within(30, [&] {
        geometry = windowGeometry(window);
        return geometry["WIDTH"] > 0;
    }));
    const PelloroTest::WindowLayout layout =
        PelloroTest::windowLayout(QSize(geometry["WIDTH"], geometry["HEIGHT"]), WINDOW_BUTTONS);
    const QPoint plus = layout.centre("addItems");
    ASSERT_TRUE(PelloroTest::clickAt(geometry["X"] + plus.x(), geometry["Y"] + plus.y()));
    std::string dialog;
    ASSERT_TRUE(within(60, [&] { return !(dialog = windowNamed("Open File")).empty(); }))
        << "clicked at " << plus.x() << "," << plus.y() << " of the window at " << geometry["X"] << ","
        << geometry["Y"] << " " << geometry["WIDTH"] << "x" << geometry["HEIGHT"] << "\n"
        << runCommand("wmctrl -l").output << programOutput();
    ASSERT_EQ(runCommand("xdotool windowactivate --sync " + dialog + " type --delay 10 " + shellQuote(movie)).exitCode,
              0);
    // The first Return may only take the completer's proposal. Another goes only once the
    // dialog has had its time to close: a Return it no longer takes would reach the receiver
    // menu.
    EXPECT_TRUE(within(60, [&] {
        if (windowNamed("Open File").empty())
            return true;
        runCommand("xdotool key --clearmodifiers Return");
        return within(10, [&] { return windowNamed("Open File").empty(); });
    }));

    // 2. The movie is current and no receiver is chosen: the receiver menu opens. Once "Den" is
    // listed below its header the menu is taller than the header alone (Den may be listed before
    // the menu is first measured); the first entry that can be chosen is Den.
    // The first other window seen can still be one of the closing dialog's: once it has gone,
    // the other windows are looked at again.
    std::string menu;
    int height = 0;
    ASSERT_TRUE(within(90, [&] {
        std::map<std::string, int> menuGeometry;
        if (!menu.empty())
            menuGeometry = windowGeometry(menu);
        if (menuGeometry.empty())
        {
            const std::vector<std::string> menus = otherWindows(window);
            menu = menus.empty() ? std::string() : menus.front();
            return false;
        }
        return (height = menuGeometry["HEIGHT"]) > layout.searchingMenuHeight;
    })) << "menu " << menu << " height " << height << ", with its header alone " << layout.searchingMenuHeight
        << "\n"
        << programOutput();
    ASSERT_EQ(runCommand("xdotool key --clearmodifiers Down Return").exitCode, 0);

    // 3. Den is asked to play, and its player reads the movie.
    ASSERT_TRUE(den.waitFor(FakeAirPlayReceiver::request("POST", "/play"), 1, 60000)) << programOutput();
    ASSERT_TRUE(den.waitFor(FakeAirPlayReceiver::event("player"), 1, 120000));
    const Json::Value player = den.reports(FakeAirPlayReceiver::event("player")).front();
    EXPECT_EQ(player["ffprobe_exit"].asInt(), 0) << player.toStyledString();
    std::vector<std::string> codecs;
    for (const Json::Value& stream : player["ffprobe"]["streams"])
        codecs.push_back(stream["codec_name"].asString());
    std::sort(codecs.begin(), codecs.end());
    EXPECT_EQ(codecs, std::vector<std::string>({"aac", "h264"})) << player.toStyledString();
    EXPECT_NEAR(std::atof(player["ffprobe"]["format"]["duration"].asString().c_str()), 60.0, 1.0)
        << player.toStyledString();
    EXPECT_EQ(player["ffmpeg_exit"].asInt(), 0) << player["ffmpeg_stderr"].asString();

    // 4. Playing, a close asks first: the window manager's close, answered "No" (Escape), and
    // the window's own close button.
    ASSERT_TRUE(den.command(stateEvent("playing", 1, 60)));
    ASSERT_EQ(runCommand("wmctrl -c Pelloro").exitCode, 0);
    std::string question;
    ASSERT_TRUE(within(60, [&] { return !(question = windowNamed("Close Window\\?")).empty(); }))
        << runCommand("wmctrl -l").output;
    ASSERT_EQ(runCommand("xdotool windowactivate --sync " + question + " key --clearmodifiers Escape").exitCode, 0);
    ASSERT_TRUE(within(30, [&] { return windowNamed("Close Window\\?").empty(); }));
    EXPECT_TRUE(_process->running());
    ASSERT_TRUE(clickInWindow(geometry, layout.centre("close")));
    ASSERT_TRUE(within(60, [&] { return !(question = windowNamed("Close Window\\?")).empty(); }))
        << runCommand("wmctrl -l").output;
    EXPECT_TRUE(_process->running());

    // "Close" (the default button) disconnects the receiver and the program quits cleanly.
    ASSERT_EQ(runCommand("xdotool windowactivate --sync " + question + " key --clearmodifiers Return").exitCode, 0);
    EXPECT_EQ(_process->waitForExit(60000), 0) << programOutput();
    EXPECT_EQ(programOutput().find("terminate called"), std::string::npos) << programOutput();
}

TEST_F(UserRoad, WindowButtonsMaximiseRestoreMinimiseAndCloseTheIdleProgram)
{
    PelloroTest::setUpLikeTheProgram();
    prepareRegistry();
    launch();
    const std::string window = waitForMainWindow();
    ASSERT_FALSE(window.empty()) << programOutput();
    std::map<std::string, int> placed;
    ASSERT_TRUE(within(30, [&] {
        placed = windowGeometry(window);
        return placed["WIDTH"] > 0;
    }));
    const PelloroTest::WindowLayout normal =
        PelloroTest::windowLayout(QSize(placed["WIDTH"], placed["HEIGHT"]), {"minimize", "maximize", "close"});

    // Maximise fills the screen.
    ASSERT_TRUE(clickInWindow(placed, normal.centre("maximize")));
    std::map<std::string, int> maximised;
    EXPECT_TRUE(within(30, [&] {
        maximised = windowGeometry(window);
        return holds(window, "_NET_WM_STATE_MAXIMIZED_VERT") && holds(window, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
               maximised["X"] == 0 && maximised["Y"] == 0 && maximised["WIDTH"] == 1280 && maximised["HEIGHT"] == 800;
    })) << runCommand("xprop -id " + window + " _NET_WM_STATE").output;

    // Restore, where maximise was, brings the earlier place and size back.
    ASSERT_TRUE(clickInWindow(maximised, PelloroTest::windowLayout(QSize(1280, 800), {"restore"}, true).centre("restore")));
    EXPECT_TRUE(within(30, [&] { return !holds(window, "_NET_WM_STATE_MAXIMIZED") && windowGeometry(window) == placed; }))
        << runCommand("xprop -id " + window + " _NET_WM_STATE").output;

    // Minimise hides it.
    ASSERT_TRUE(clickInWindow(placed, normal.centre("minimize")));
    EXPECT_TRUE(within(30, [&] { return holds(window, "_NET_WM_STATE_HIDDEN"); }))
        << runCommand("xprop -id " + window + " _NET_WM_STATE").output;
    ASSERT_EQ(runCommand("wmctrl -i -a " + window).exitCode, 0);
    ASSERT_TRUE(within(30, [&] { return !holds(window, "_NET_WM_STATE_HIDDEN"); }));

    // Close, with nothing playing, asks nothing: the program quits cleanly.
    ASSERT_TRUE(clickInWindow(placed, normal.centre("close")));
    EXPECT_EQ(_process->waitForExit(60000), 0) << programOutput();
}
