// Waiting on a condition in GUI tests: Qt's events are processed meanwhile, so that timers,
// animations and window-system events move on. A bounded poll instead of a fixed sleep.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QtTest/QTest>

#include <functional>

namespace PelloroTest {

// Processes events until `condition` holds (true) or `timeoutMs` have passed (false).
inline bool processUntil(const std::function<bool()>& condition, int timeoutMs = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
        if (timer.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qWait(2);
    }
    return true;
}

// The earliest a Qt::CoarseTimer of `intervalMs` fires, read on a clock started before the timer:
// Qt moves it up to 5 % earlier and drops the part of a millisecond of the time it is then due.
constexpr qint64 earliestCoarseTimeout(int intervalMs)
{
    return intervalMs - intervalMs / 20 - 1;
}

} // namespace PelloroTest
