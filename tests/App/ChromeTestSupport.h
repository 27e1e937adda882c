// The frameless main window driven from outside: xdotool presses and moves the virtual screen's
// pointer, xdotool and xprop read what the X server holds of the window. Header-only; for the
// window chrome's test programs, on the test's (Qt's main) thread.
#pragma once

#include "App/QtUtils.h"
#include "App/ui_MainWindow.h"

#include "QtWait.h"
#include "support/Command.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace PelloroTest {

inline std::string xdotool(const std::string& arguments)
{
    return runCommand("xdotool " + arguments).output;
}

inline std::string point(const QPoint& p)
{
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

// Where the X server has the window's top left corner, as xdotool reports it.
inline QPoint windowPosition(WId window)
{
    std::istringstream lines(xdotool("getwindowgeometry --shell " + std::to_string(window)));
    QPoint position(-1, -1);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("X=", 0) == 0)
            position.setX(std::stoi(line.substr(2)));
        else if (line.rfind("Y=", 0) == 0)
            position.setY(std::stoi(line.substr(2)));
    }
    return position;
}

// Notes the first motion with the left button held that reaches a window.
class MotionWatch : public QObject
{
public:
    explicit MotionWatch(QObject* target)
        : _target(target)
    {
        if (_target)
            _target->installEventFilter(this);
    }

    ~MotionWatch() override
    {
        if (_target)
            _target->removeEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseMove && (static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton))
            seen = true;
        return false;
    }

    bool seen = false;

private:
    QPointer<QObject> _target;
};

// The main window with its form and chrome, shown and placed away from the screen's edges.
struct ChromedWindow
{
    ChromedWindow()
    {
        Vantrell::Pelloro::setupMainWindowUI(&window, &ui);
        window.move(100, 80);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    WId id() { return window.winId(); }

    // A point of the transport bar's own background: above the play button, in the bar's top
    // margin.
    QPoint barBackground() const
    {
        return ui.seekBarContainer->mapToGlobal(QPoint(ui.play->geometry().center().x(), 7));
    }

    QPoint playButton() const { return ui.play->mapToGlobal(ui.play->rect().center()); }

    // Waits until the X server's position of the window stops changing and returns it.
    QPoint settledPosition()
    {
        QPoint last = windowPosition(id());
        processUntil([&]() {
            QTest::qWait(50);
            const QPoint now = windowPosition(id());
            const bool same = now == last;
            last = now;
            return same;
        });
        return last;
    }

    // Presses the left button at `from`, moves the pointer one pixel to the right (the motion
    // that starts a move), then by `by`, and releases it, letting the window process each step.
    // Returns where the window is afterwards. Waits up to `followMs` for the window to reach
    // `expected`: each step runs xdotool three times, which a loaded machine may take seconds for.
    QPoint drag(const QPoint& from, const QPoint& by, const QPoint& expected, int followMs = 30000)
    {
        xdotool("mousemove --sync " + point(from));
        processUntil([]() { return QApplication::mouseButtons() == Qt::NoButton; }, 5000);
        xdotool("mousedown 1");
        processUntil([]() { return QApplication::mouseButtons() & Qt::LeftButton; }, 10000);
        const QPoint started = from + QPoint(1, 0);
        // The chrome starts the window manager's move from where the pointer is when it handles
        // this motion: the pointer waits here until it has.
        MotionWatch motion(window.windowHandle());
        xdotool("mousemove --sync " + point(started));
        processUntil([&]() { return motion.seen; }, 10000);
        // The window manager takes the pointer a moment after the press: move again until the
        // window follows (it moves the window by the pointer's way from the press), or until it
        // is plain that it will not.
        const QPoint target = started + by;
        processUntil(
            [&]() {
                xdotool("mousemove --sync " + point(target + QPoint(1, 1)));
                xdotool("mousemove --sync " + point(target));
                QApplication::processEvents();
                return windowPosition(id()) == expected;
            },
            followMs);
        xdotool("mouseup 1");
        processUntil([]() { return QApplication::mouseButtons() == Qt::NoButton; }, 5000);
        return settledPosition();
    }

    QMainWindow window;
    Vantrell::Pelloro::Ui_MainWindow ui;
};

} // namespace PelloroTest
