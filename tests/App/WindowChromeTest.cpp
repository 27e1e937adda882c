// The main window's chrome under a window manager (openbox): no decorations, moved by the
// transport bar's background through the window manager, maximised and restored by a
// double-click on it.
#include "ChromeTestSupport.h"

#include "support/Command.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QStyleHints>
#include <QWindow>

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

// What the mouse buttons did, as Qt delivered it to its windows: shown when a check fails.
class ClickLog : public QObject
{
public:
    ClickLog() { qApp->installEventFilter(this); }

    ~ClickLog() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!qobject_cast<QWindow*>(watched))
            return false;
        const char* name = nullptr;
        switch (event->type())
        {
        case QEvent::MouseButtonPress: name = "press"; break;
        case QEvent::MouseButtonRelease: name = "release"; break;
        case QEvent::MouseButtonDblClick: name = "double-click"; break;
        default: return false;
        }
        if (event->type() == QEvent::MouseButtonDblClick)
            ++doubleClicks;
        const QMouseEvent* mouse = static_cast<QMouseEvent*>(event);
        _text += std::string(name) + " on " + watched->metaObject()->className() + " at " +
                 PelloroTest::point(mouse->pos()) + " (screen " + PelloroTest::point(mouse->globalPos()) + ") time " +
                 std::to_string(mouse->timestamp()) + "\n";
        return false;
    }

    const std::string& text() const { return _text; }

    int doubleClicks = 0;

private:
    std::string _text;
};

// Double-clicks at `at` until a window has seen a double-click; false after three tries. On a
// starved machine one press of a pair was seen to reach no window at all.
bool doubleClick(const std::string& at, const ClickLog& log)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int before = log.doubleClicks;
        xdotool("mousemove --sync " + at + " click --repeat 2 --delay 60 1");
        if (processUntil([&]() { return log.doubleClicks > before; }, 10000))
            return true;
    }
    return false;
}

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
    // Qt times a double-click by the X server's stamps on the presses, and a starved xdotool
    // may send the second press of a pair later than a person would. A long limit keeps every
    // pair a double-click; a press after a double-click starts afresh, so each double-click
    // below toggles the window once whether or not the press before it joins it.
    struct Interval
    {
        const int saved = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        Interval() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(10000); }
        ~Interval() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(saved); }
    } interval;
    ClickLog log;
    // A plain click leaves no move behind that would catch the next clicks.
    xdotool("mousemove --sync " + at + " click 1");
    ASSERT_TRUE(doubleClick(at, log)) << log.text();
    EXPECT_TRUE(processUntil([&]() { return maximized(w.id()); }))
        << "clicked at " << at << "; window at " << PelloroTest::point(PelloroTest::windowPosition(w.id()))
        << " (Qt: " << PelloroTest::point(w.window.mapToGlobal(QPoint(0, 0))) << ")\n" << log.text();
    EXPECT_TRUE(processUntil([&]() { return w.window.isMaximized() && w.window.width() > 640; }));

    ASSERT_TRUE(doubleClick(PelloroTest::point(w.barBackground()), log)) << log.text();
    EXPECT_TRUE(processUntil([&]() { return neitherMaximized(w.id()); })) << log.text();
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
