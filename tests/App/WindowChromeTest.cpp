// The main window's chrome under a window manager (openbox): no decorations, moved by the
// transport bar's background through the window manager, maximised and restored by a
// double-click on it.
#include "ChromeTestSupport.h"

#include "support/Command.h"

#include <QElapsedTimer>
#include <QResizeEvent>

#include <gtest/gtest.h>

#include <string>

using PelloroTest::ChromedWindow;
using PelloroTest::processUntil;
using PelloroTest::runCommand;
using PelloroTest::xdotool;

namespace {

std::string property(WId window, const std::string& name)
{
    return runCommand("xprop -id " + std::to_string(window) + " " + name).output;
}

bool maximized(WId window)
{
    const std::string state = property(window, "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

bool neitherMaximized(WId window)
{
    const std::string state = property(window, "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") == std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") == std::string::npos;
}

// Milliseconds since the watched widget's last resize (or since the watch began).
class ResizeWatch : public QObject
{
public:
    ResizeWatch() { _last.start(); }

    qint64 quietFor() const { return _last.elapsed(); }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            _last.restart();
        return false;
    }

private:
    QElapsedTimer _last;
};

} // namespace

TEST(WindowChrome, AsksForNoDecorations)
{
    ChromedWindow w;
    // flags, functions, decorations, input mode, status: the decorations flag (bit 1) set and no
    // decoration asked for.
    const std::string hints = property(w.id(), "_MOTIF_WM_HINTS");
    ASSERT_NE(hints.find("="), std::string::npos) << hints;
    std::string values = hints.substr(hints.find('=') + 1);
    unsigned long fields[5] = {};
    ASSERT_EQ(std::sscanf(values.c_str(), " 0x%lx, 0x%lx, 0x%lx, 0x%lx, 0x%lx", &fields[0], &fields[1], &fields[2],
                          &fields[3], &fields[4]),
              5)
        << hints;
    EXPECT_TRUE(fields[0] & 0x2) << hints;
    EXPECT_EQ(fields[2], 0u) << hints;
    EXPECT_TRUE(w.ui.windowButtons->isVisible());
}

TEST(WindowChrome, TransportBarBackgroundMovesTheWindowButAButtonDoesNot)
{
    ChromedWindow w;
    ASSERT_EQ(w.window.childAt(w.window.mapFromGlobal(w.barBackground())), w.ui.seekBarContainer);
    const QPoint start = w.settledPosition();
    const QPoint moved = w.drag(w.barBackground(), QPoint(120, 80), start + QPoint(120, 80));
    EXPECT_EQ(moved, start + QPoint(120, 80));

    // A window that will not move is waited for a shorter while.
    const QPoint still = w.drag(w.playButton(), QPoint(120, 80), moved + QPoint(120, 80), 1500);
    EXPECT_EQ(still, moved);
}

TEST(WindowChrome, DoubleClickOnTheTransportBarMaximisesAndRestores)
{
    ChromedWindow w;
    w.settledPosition();
    ASSERT_TRUE(neitherMaximized(w.id()));
    const std::string at = PelloroTest::point(w.barBackground());
    // A plain click leaves no move behind that would catch the next clicks.
    xdotool("mousemove --sync " + at + " click 1");
    xdotool("mousemove --sync " + at + " click --repeat 2 --delay 60 1");
    EXPECT_TRUE(processUntil([&]() { return maximized(w.id()); }));
    EXPECT_TRUE(processUntil([&]() { return w.window.isMaximized() && w.window.width() > 640; }));

    xdotool("mousemove --sync " + PelloroTest::point(w.barBackground()) + " click --repeat 2 --delay 60 1");
    EXPECT_TRUE(processUntil([&]() { return neitherMaximized(w.id()); }));
}

TEST(WindowChrome, ResizeEventsInQuickSuccessionAreALiveResize)
{
    ChromedWindow w;
    w.settledPosition();
    // The window manager's own resizes at mapping must be over, or the first one below would
    // follow them closely enough to count as live.
    ResizeWatch watch;
    w.window.installEventFilter(&watch);
    ASSERT_TRUE(processUntil([&]() { return watch.quietFor() > 400; }));
    EXPECT_FALSE(Vantrell::Pelloro::inLiveResize(w.ui.playQueue));
    QResizeEvent first(QSize(700, 500), w.window.size());
    QApplication::sendEvent(&w.window, &first);
    EXPECT_FALSE(Vantrell::Pelloro::inLiveResize(w.ui.playQueue)) << "one resize alone";
    QElapsedTimer clock;
    clock.start();
    QResizeEvent second(QSize(720, 520), QSize(700, 500));
    QApplication::sendEvent(&w.window, &second);
    EXPECT_TRUE(Vantrell::Pelloro::inLiveResize(w.ui.playQueue));
    EXPECT_TRUE(processUntil([&]() { return !Vantrell::Pelloro::inLiveResize(w.ui.playQueue); }));
    EXPECT_GE(clock.elapsed(), 190);
}
