// The Pelloro program on a user's road, driven from outside as a user would with xdotool and
// wmctrl: it starts in an empty home with the AirPlay fake "Den" announced on the peer of the
// private network, adds a movie through "+" and the open dialog, asks for a receiver, plays on
// the one picked from its menu, and asks before a close while playing. The fake's ffprobe and
// ffmpeg read what it is sent.
#include "App/DevicesMenu.h"
#include "App/MainWindow.h"
#include "App/QMainLoop.h"
#include "App/Style.h"
#include "Common/MainLoop.h"

#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/RunLoop.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/MdnsNetns.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <Poco/File.h>

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Pelloro;
namespace Netns = PelloroTest::MdnsNetns;
using PelloroTest::FakeAirPlayReceiver;
using PelloroTest::stateEvent;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;
using Vantrell::Foundation::RunLoop;

namespace {

typedef std::chrono::steady_clock Clock;

const double START_LIMIT = 180;

template <class Condition>
bool within(double seconds, Condition condition)
{
    const Clock::time_point start = Clock::now();
    while (!condition())
    {
        if (std::chrono::duration<double>(Clock::now() - start).count() > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The visible window whose whole name matches the regular expression, or empty.
std::string windowNamed(const std::string& name)
{
    return firstLine(
        runCommand("xdotool search --onlyvisible --name " + shellQuote("^" + name + "$") + " 2>/dev/null").output);
}

// X, Y, WIDTH and HEIGHT of a window.
std::map<std::string, int> windowGeometry(const std::string& window)
{
    std::map<std::string, int> values;
    std::istringstream lines(runCommand("xdotool getwindowgeometry --shell " + window + " 2>/dev/null").output);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t equals = line.find('=');
        if (equals != std::string::npos && line.compare(0, 6, "WINDOW") != 0 && line.compare(0, 6, "SCREEN") != 0)
            values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
    return values;
}

// What the test needs of the main window's layout: where "+" (addItems) sits in a window of
// that size, and how tall its receiver menu is while it lists only its "Searching..." header. A
// window made here, never shown on the screen, on this screen with its fonts. It does not start
// the engine; its files go to a home of its own.
struct WindowLayout
{
    QPoint plus;
    int searchingMenuHeight = 0;
};

WindowLayout windowLayout(const QSize& size)
{
    TempDir home;
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    WindowLayout layout;
    // The settings panel asks the engine's run loop; the engine itself is not needed.
    RunLoop::initDefaultRunLoop();
    {
        MainWindow window;
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.resize(size);
        window.show();
        QApplication::processEvents();
        QWidget* plus = window.findChild<QWidget*>("addItems");
        layout.plus = plus->mapTo(&window, plus->rect().center());
        // The menu's own header, as it opens, without starting a search.
        QMenu* menu = window.findChild<DevicesMenu*>();
        menu->addAction(QString::fromLatin1("Searching...          "))->setEnabled(false);
        menu->ensurePolished();
        layout.searchingMenuHeight = menu->sizeHint().height();
    }
    RunLoop::deinitDefaultRunLoop();
    setenv("HOME", savedHome.c_str(), 1);
    return layout;
}

class UserRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"xdotool", "wmctrl", "ffmpeg", "ffprobe", "gst-inspect-1.0"})
        {
            if (!PelloroTest::haveTool(tool))
            {
                if (std::getenv("CI"))
                    FAIL() << tool << " is needed";
                GTEST_SKIP() << tool << " is needed";
            }
        }
        const char* binaryDir = std::getenv("PELLORO_BINARY_DIR");
        ASSERT_NE(binaryDir, nullptr);
        _binary = std::string(binaryDir) + "/App/Pelloro";
        ASSERT_TRUE(Poco::File(_binary).exists()) << _binary;
    }

    void TearDown() override
    {
        _process.reset();
        for (int handle : _published)
            Netns::unpublish(handle);
    }

    // The program's GStreamer registry, scanned completely in this process's own way before the
    // start: a first scan inside the program, on a busy machine, may miss plug-ins.
    void prepareRegistry()
    {
        const std::string cache = _home.path() + "/.local/share/Pelloro/Cache";
        ASSERT_EQ(runCommand("mkdir -p " + shellQuote(cache)).exitCode, 0);
        const std::string scan = "GST_REGISTRY_FORK=no GST_REGISTRY=" + shellQuote(cache + "/GStreamerCache64.bin") +
                                 " gst-inspect-1.0 >/dev/null 2>&1";
        ASSERT_EQ(runCommand(scan).exitCode, 0);
        // Marked as made for this executable, so the program keeps it.
        std::ofstream(cache + "/cacheVersion")
            << Vantrell::Halvern::Model::ResourceHash::forFile(_binary).str();
    }

    void launch()
    {
        _output = _home.path() + "/program-output.log";
        PelloroTest::ChildProcess::Options options;
        // The receiver's password store is the file one beside the program's data.
        options.environment = {"DBUS_SESSION_BUS_ADDRESS", "HOME=" + _home.path(), "XDG_CONFIG_HOME=",
                               "XDG_DATA_HOME=",           "XDG_STATE_HOME=",        "XDG_CACHE_HOME="};
        options.workingDirectory = _home.path();
        options.outputFile = _output;
        _process.reset(new PelloroTest::ChildProcess({_binary}, options));
    }

    std::string programOutput() const { return fileText(_output); }

    // The program's visible windows besides the main one (its menus and dialogs).
    std::vector<std::string> otherWindows(const std::string& main) const
    {
        std::vector<std::string> windows;
        std::istringstream lines(
            runCommand("xdotool search --onlyvisible --pid " + std::to_string(_process->pid()) + " 2>/dev/null").output);
        std::string line;
        while (std::getline(lines, line))
        {
            if (!line.empty() && line != main)
                windows.push_back(line);
        }
        return windows;
    }

    TempDir _home;
    std::string _binary;
    std::string _output;
    // Stopped with the test if it still runs; ended by a signal the test did not send, it fails
    // the test.
    std::unique_ptr<PelloroTest::ChildProcess> _process;
    std::vector<int> _published;
};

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

    // As the program sets itself up: its images, its style, its main-thread hand-off.
    const std::string resources = std::string(std::getenv("PELLORO_BINARY_DIR")) + "/Resources/";
    QDir::addSearchPath("qss", QString::fromStdString(resources + "qss"));
    QDir::addSearchPath("images", QString::fromStdString(resources + "images"));
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setStyle(Style::defaultStyle());
    MainLoop::set(new QMainLoop());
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
    const WindowLayout layout = windowLayout(QSize(geometry["WIDTH"], geometry["HEIGHT"]));
    const QPoint plus = layout.plus;
    const std::string click = "xdotool mousemove --sync " + std::to_string(geometry["X"] + plus.x()) + " " +
                              std::to_string(geometry["Y"] + plus.y()) + " click 1";
    ASSERT_EQ(runCommand(click).exitCode, 0);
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

    // 4. Playing, a close asks first.
    ASSERT_TRUE(den.command(stateEvent("playing", 1, 60)));
    ASSERT_EQ(runCommand("wmctrl -c Pelloro").exitCode, 0);
    std::string question;
    ASSERT_TRUE(within(60, [&] { return !(question = windowNamed("Close Window\\?")).empty(); }))
        << runCommand("wmctrl -l").output;
    EXPECT_TRUE(_process->running());

    // "Close" (the default button) disconnects the receiver and the program quits cleanly.
    ASSERT_EQ(runCommand("xdotool windowactivate --sync " + question + " key --clearmodifiers Return").exitCode, 0);
    EXPECT_EQ(_process->waitForExit(60000), 0) << programOutput();
    EXPECT_EQ(programOutput().find("terminate called"), std::string::npos) << programOutput();
}
