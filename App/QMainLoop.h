// The Qt side of the hand-off to the user-interface thread: QMainLoop implements MainLoop
// with posted events and timers, RunnerObject carries one closure to the Qt main thread, and
// scheduleOnUIThread and runOnUIThread post closures for widgets. The program installs one
// QMainLoop right after the application object; everything here may be called from any thread
// while the application object exists.
#pragma once

#include "Common/MainLoop.h"

#include <QMap>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Vantrell {
namespace Pelloro {

// One closure on its way to the main thread. Made on the calling thread and moved to the main
// thread before its event is posted; runs or is cancelled there, then deletes itself later.
class RunnerObject : public QObject
{
public:
    // A delay of 0 or less runs the closure when the posted event arrives; a positive one
    // starts a timer of that many milliseconds then.
    RunnerObject(const std::function<void()>& closure, int delay);
    ~RunnerObject() override;

    // Main thread only: the closure will not run; the runner goes.
    void cancel();

    // Runners that exist now, for diagnostics and tests.
    static int liveCount();

protected:
    void customEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void run();

    // Guarded by one lock shared by all runners (see QMainLoop.cpp).
    int _timerId; // -1 while no timer runs
    int _delay;
    std::function<void()> _closure;
};

class QMainLoop : public MainLoop
{
public:
    QMainLoop();
    ~QMainLoop() override;

    bool isMainThread() const override;
    // Closures scheduled after the application object has gone are dropped: the runner
    // would have no main thread to move to.
    std::uint64_t schedulePerform(const Closure& closure, std::int32_t delay) override;
    void cancelPerform(std::uint64_t id) override;

    // Scheduled closures that have neither run nor been cancelled, for diagnostics and tests.
    int pendingCount() const;

private:
    // Shared with every scheduled closure, so a closure outliving its loop still finds it.
    struct Pending
    {
        std::mutex mutex; // a standard mutex, visible to race checkers; guards the two below
        QMap<std::uint64_t, RunnerObject*> runners; // not owned: runners delete themselves
        std::uint64_t counter = 0; // the last id handed out

        void cancelNow(std::uint64_t id);
    };

    std::shared_ptr<Pending> _pending;
};

// True on the thread of the application object.
bool isUIThread();

// Posts closure to the main thread, to run after delay milliseconds (0 or less: at once when
// the event arrives). Not cancellable; dropped when the application object is gone.
void scheduleOnUIThread(const std::function<void()>& closure, int delay);

// Runs closure on the main thread for owner: inline when called there with delay -1,
// otherwise posted like scheduleOnUIThread and skipped if owner has been destroyed by then.
template <class T>
void runOnUIThread(T* owner, const std::function<void()>& closure, int delay = -1)
{
    if (delay == -1 && isUIThread())
    {
        closure();
        return;
    }
    QPointer<T> guard(owner);
    scheduleOnUIThread(
        [guard, closure]() {
            if (guard)
                closure();
        },
        delay);
}

} // namespace Pelloro
} // namespace Vantrell
