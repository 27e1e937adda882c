#include "App/QMainLoop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimerEvent>

#include <utility>

namespace Vantrell {
namespace Pelloro {

namespace {

std::atomic<int> runnersAlive{0};

// A runner is made on one thread and reaches the main thread through Qt's event queue, whose
// locks race checkers cannot see. Every runner's fields are written and read under this lock,
// which makes the hand-over visible to them; it is held for a few instructions at a time.
std::mutex runnerMutex;

// Makes a runner on the calling thread and sends it to the main thread. Nothing is made once
// the application object is gone: there is no main thread left to move to.
void post(const std::function<void()>& closure, int delay)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    RunnerObject* runner = new RunnerObject(closure, delay);
    runner->moveToThread(application->thread());
    QCoreApplication::postEvent(runner, new QEvent(QEvent::User), Qt::NormalEventPriority);
}

} // namespace

// --- RunnerObject

RunnerObject::RunnerObject(const std::function<void()>& closure, int delay)
    : _timerId(-1)
    , _delay(delay)
    , _closure(closure)
{
    // Released here, taken by the main thread: everything above happens before it reads.
    std::lock_guard<std::mutex> lock(runnerMutex);
    ++runnersAlive;
}

RunnerObject::~RunnerObject()
{
    --runnersAlive;
}

int RunnerObject::liveCount()
{
    return runnersAlive.load();
}

void RunnerObject::customEvent(QEvent*)
{
    {
        std::lock_guard<std::mutex> lock(runnerMutex);
        if (_delay > 0 && _closure)
        {
            _timerId = startTimer(_delay, Qt::CoarseTimer);
            return;
        }
    }
    run();
}

void RunnerObject::timerEvent(QTimerEvent*)
{
    run();
}

void RunnerObject::run()
{
    std::function<void()> closure;
    {
        std::lock_guard<std::mutex> lock(runnerMutex);
        if (_timerId != -1)
        {
            killTimer(_timerId);
            _timerId = -1;
        }
        closure.swap(_closure);
    }
    // Before the call: a closure that throws must not leave its runner behind.
    deleteLater();
    if (closure)
        closure();
}

void RunnerObject::cancel()
{
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(runnerMutex);
        dropped.swap(_closure);
        if (_timerId != -1)
        {
            killTimer(_timerId);
            _timerId = -1;
        }
    }
    deleteLater();
}

// --- QMainLoop

QMainLoop::QMainLoop()
    : _pending(std::make_shared<Pending>())
{
}

QMainLoop::~QMainLoop() {}

bool QMainLoop::isMainThread() const
{
    return isUIThread();
}

std::uint64_t QMainLoop::schedulePerform(const Closure& closure, std::int32_t delay)
{
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(_pending->mutex);
        id = ++_pending->counter;
    }

    std::shared_ptr<Pending> pending = _pending;
    const std::function<void()> wrapper = [pending, id, closure]() {
        {
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->runners.remove(id);
        }
        closure();
    };

    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return id;
    RunnerObject* runner = new RunnerObject(wrapper, delay);
    {
        std::lock_guard<std::mutex> lock(_pending->mutex);
        _pending->runners.insert(id, runner);
    }
    runner->moveToThread(application->thread());
    QCoreApplication::postEvent(runner, new QEvent(QEvent::User), Qt::NormalEventPriority);
    return id;
}

void QMainLoop::cancelPerform(std::uint64_t id)
{
    if (isMainThread())
    {
        _pending->cancelNow(id);
        return;
    }
    std::shared_ptr<Pending> pending = _pending;
    schedulePerform([pending, id]() { pending->cancelNow(id); }, 0);
}

void QMainLoop::Pending::cancelNow(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    RunnerObject* runner = runners.take(id);
    if (runner)
        runner->cancel();
}

int QMainLoop::pendingCount() const
{
    std::lock_guard<std::mutex> lock(_pending->mutex);
    return _pending->runners.size();
}

// --- Free functions

bool isUIThread()
{
    QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

void scheduleOnUIThread(const std::function<void()>& closure, int delay)
{
    post(closure, delay);
}

} // namespace Pelloro
} // namespace Vantrell
