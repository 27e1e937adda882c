/*
 * Drives the built program from outside through shell tools, passing X window ids around as
 * strings, with an empty string for a window that was not found. Files the program should find at
 * its start go into the temporary home first, then it is launched, its window awaited, and
 * questions answered by key presses. Separately, a main window built inside the test process gives
 * the widget positions that clicks on the real window need.
 */
#include "ProgramRoad.h"

#include "App/DevicesMenu.h"
#include "App/MainWindow.h"
#include "App/QMainLoop.h"
#include "App/Style.h"
#include "Common/MainLoop.h"

#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/RunLoop.h"
#include "support/Command.h"
#include "support/MdnsNetns.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QMenu>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace PelloroTest {

namespace {

// Text without a newline comes back whole, since find then gives npos; "12\n34\n" gives "12".
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace

// A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The name goes into an anchored regular expression, so "Pelloro" does not match a longer title,
// and a literal question mark must come escaped. When several windows match, the first one listed
// is taken.
std::string windowNamed(const std::string& name)
{
    return firstLine(
        runCommand("xdotool search --onlyvisible --name " + shellQuote("^" + name + "$") + " 2>/dev/null").output);
}

// Each KEY=VALUE line becomes an entry, so "WIDTH=1000" is stored as 1000 under "WIDTH"; the
// WINDOW and SCREEN lines are dropped. If xdotool prints nothing, the map is empty.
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

bool clickAt(int x, int y)
{
    // "mousemove --sync" waits for a motion that never comes when the pointer is there already.
    const std::string where = runCommand("xdotool getmouselocation --shell 2>/dev/null").output;
    // The closing newline matters: without it, a wanted Y=10 would also match a pointer at Y=100.
    const std::string here = "X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\n";
    const std::string move =
        where.compare(0, here.size(), here) == 0 ? std::string() : "mousemove --sync " + std::to_string(x) + " " +
                                                                        std::to_string(y) + " ";
    return runCommand("xdotool " + move + "click 1").exitCode == 0;
}

WindowLayout windowLayout(const QSize& size, const std::vector<QString>& widgetNames, bool maximised)
{
    TempDir home;
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    WindowLayout layout;
    // The settings panel asks the engine's run loop; the engine itself is not needed.
    Vantrell::Foundation::RunLoop::initDefaultRunLoop();
    {
        // The inner block destroys the window before the run loop is taken down and before HOME is
        // put back.
        Vantrell::Pelloro::MainWindow window;
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.resize(size);
        window.show();
        QApplication::processEvents();
        window.findChild<QWidget*>("maximize")->setVisible(!maximised);
        window.findChild<QWidget*>("restore")->setVisible(maximised);
        // Swapping the two buttons changes the layout; activating it here places the widgets at
        // once, before their positions are read.
        window.layout()->activate();
        for (const QString& name : widgetNames)
        {
            // A name the window does not have is left out of the map, and centre() then throws for
            // it.
            QWidget* widget = window.findChild<QWidget*>(name);
            if (widget)
                layout.widgets[name] = QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        }
        // The menu's own header, as it opens, without starting a search.
        QMenu* menu = window.findChild<Vantrell::Pelloro::DevicesMenu*>();
        menu->addAction(QString::fromLatin1("Searching...          "))->setEnabled(false);
        // The style has to be applied before the size hint is asked for, or its fonts and padding
        // might not count in the height.
        menu->ensurePolished();
        layout.searchingMenuHeight = menu->sizeHint().height();
    }
    Vantrell::Foundation::RunLoop::deinitDefaultRunLoop();
    setenv("HOME", savedHome.c_str(), 1);
    return layout;
}

// Later calls return at once, so the search paths and the main loop are set only once per process.
// PELLORO_BINARY_DIR must be set by the first call.
void setUpLikeTheProgram()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const std::string resources = std::string(std::getenv("PELLORO_BINARY_DIR")) + "/Resources/";
    QDir::addSearchPath("qss", QString::fromStdString(resources + "qss"));
    QDir::addSearchPath("images", QString::fromStdString(resources + "images"));
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setStyle(Vantrell::Pelloro::Style::defaultStyle());
    Vantrell::Pelloro::MainLoop::set(new Vantrell::Pelloro::QMainLoop());
}

void ProgramRoad::SetUp()
{
    // A missing tool skips the test, whereas a missing or non-executable program fails it.
    for (const char* tool : {"xdotool", "xprop", "wmctrl", "ffmpeg", "ffprobe", "gst-inspect-1.0"})
    {
        if (!haveTool(tool))
            GTEST_SKIP() << tool << " is needed";
    }
    const char* binaryDir = std::getenv("PELLORO_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr);
    _binary = std::string(binaryDir) + "/App/Pelloro";
    ASSERT_EQ(::access(_binary.c_str(), X_OK), 0) << _binary;
}

void ProgramRoad::TearDown()
{
    // The program is let go before the published names are withdrawn and before its home folder
    // goes with the fixture's members.
    _process.reset();
    for (int handle : _published)
        MdnsNetns::unpublish(handle);
}

// Call this before launch() and after SetUp(), which sets the program path that the marker's hash
// is taken from.
void ProgramRoad::prepareRegistry()
{
    const std::string cache = _home.path() + "/.local/share/Pelloro/Cache";
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(cache)).exitCode, 0);
    const std::string scan = "GST_REGISTRY_FORK=no GST_REGISTRY=" + shellQuote(cache + "/GStreamerCache64.bin") +
                             " gst-inspect-1.0 >/dev/null 2>&1";
    ASSERT_EQ(runCommand(scan).exitCode, 0);
    // Marked as made for this executable, so the program keeps it.
    std::ofstream(cache + "/cacheVersion") << Vantrell::Halvern::Model::ResourceHash::forFile(_binary).str();
}

// Takes effect only if called before launch(); the folder is made first because ofstream does not
// create directories.
void ProgramRoad::storePlayQueue(const std::string& text)
{
    const std::string folder = _home.path() + "/.local/share/Pelloro";
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(folder)).exitCode, 0);
    std::ofstream(folder + "/PlayQueue.prefs") << text;
}

void ProgramRoad::launch()
{
    _output = _home.path() + "/program-output.log";
    ChildProcess::Options options;
    // The receiver's password store is the file one beside the program's data.
    options.environment = {"DBUS_SESSION_BUS_ADDRESS", "HOME=" + _home.path(), "XDG_CONFIG_HOME=",
                           "XDG_DATA_HOME=",           "XDG_STATE_HOME=",        "XDG_CACHE_HOME="};
    options.workingDirectory = _home.path();
    options.outputFile = _output;
    _process.reset(new ChildProcess({_binary}, options));
}

std::string ProgramRoad::waitForMainWindow()
{
    // A first start scans GStreamer's plug-ins: slow on a busy machine.
    std::string window;
    // The condition stores each search result in window, so the id that ends the wait is the one
    // returned.
    within(180, [&] { return !(window = windowNamed("Pelloro")).empty(); });
    return window;
}

// The main window is excluded by comparing id strings, so pass the id as waitForMainWindow() gave
// it. Needs a launched program for its process id.
std::vector<std::string> ProgramRoad::otherWindows(const std::string& main) const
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

int ProgramRoad::closeWhilePlaying()
{
    if (runCommand("wmctrl -c Pelloro").exitCode != 0)
        return -1;
    std::string question;
    // The name is a regular expression, hence the escaped question mark.
    if (!within(60, [&] { return !(question = windowNamed("Close Window\\?")).empty(); }))
    {
        ADD_FAILURE() << "no question on close\n" << runCommand("wmctrl -l").output;
        return -1;
    }
    // Waiting for the activation makes sure that Return reaches the question and not the window
    // that had the focus before.
    if (runCommand("xdotool windowactivate --sync " + question + " key --clearmodifiers Return").exitCode != 0)
        return -1;
    return _process->waitForExit(60000);
}

} // namespace PelloroTest
