#include "Server/Foundation/AsyncExecutor.h"

#include "Server/Foundation/CancellableRunnable.h"
#include "Server/Foundation/GuardedCall.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/ThreadLocal.h>
#include <Poco/Timestamp.h>

#include <mutex>

namespace Vantrell {
namespace Foundation {

namespace {

// The wrapper whose run() is on the current thread, so LongLivedScope can find its executor.
thread_local AsyncExecutor::RunnableWrapper* currentWrapper = nullptr;

// How often a scheduler retries, yielding, when every pool thread has just finished its work
// but not yet gone back to the pool (see serveQueue).
const int START_RETRIES = 10000;

// Each piece of work is one pooled task: thread-local state (the listing cache of
// FileInfoProvider) ends with it, also when the next queued piece runs on the same thread.
void runGuarded(Poco::Runnable& runnable)
{
    callGuarded([&runnable] { runnable.run(); });
    Poco::ThreadLocalStorage::clear();
}

// The default pool and executor. Constant-initialised, so defaultExecutor() works from any
// static initialiser; at exit it frees nothing, because pool threads (the default run loop)
// may still be running then.
class AsyncExecutorSingletonHolder
{
public:
    constexpr AsyncExecutorSingletonHolder() noexcept = default;

    AsyncExecutor& get()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_pool)
            _pool = new Poco::ThreadPool("Async Executor", 2, 16, 60, 0);
        if (!_executor)
            _executor = new AsyncExecutor(*_pool);
        return *_executor;
    }

    void release()
    {
        Poco::ThreadPool* pool = nullptr;
        AsyncExecutor* executor = nullptr;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            pool = _pool;
            executor = _executor;
            _pool = nullptr;
            _executor = nullptr;
        }
        delete pool;
        delete executor;
    }

private:
    std::mutex _mutex; // guards both pointers
    Poco::ThreadPool* _pool = nullptr;
    AsyncExecutor* _executor = nullptr;
};

AsyncExecutorSingletonHolder defaultHolder;

} // namespace

AsyncExecutor::RunnableWrapper::RunnableWrapper(Poco::Runnable* wrapped, AsyncExecutor& executor)
    : _wrapped(wrapped)
    , _executor(executor)
    , _longLivedDepth(0)
{
    if (!wrapped)
        throw Poco::NullPointerException("wrapped");
}

void AsyncExecutor::RunnableWrapper::run()
{
    currentWrapper = this;
    runGuarded(*_wrapped);
    _wrapped = nullptr;
    while (Poco::Runnable* next = _executor.nextQueued())
        runGuarded(*next);
    currentWrapper = nullptr;

    AsyncExecutor& executor = _executor;
    delete this;
    executor.wrapperDone();
}

AsyncExecutor::LongLivedScope::LongLivedScope()
    : _wrapper(currentWrapper)
{
    if (_wrapper && _wrapper->_longLivedDepth++ == 0)
        _wrapper->_executor.enterLongLived(*_wrapper);
}

AsyncExecutor::LongLivedScope::~LongLivedScope()
{
    if (_wrapper && --_wrapper->_longLivedDepth == 0)
        _wrapper->_executor.leaveLongLived(*_wrapper);
}

AsyncExecutor::AsyncExecutor(Poco::ThreadPool& pool)
    : _pool(pool)
    , _draining(0)
    , _longLived(0)
    , _wrappers(0)
{
}

AsyncExecutor::~AsyncExecutor()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Continuations of cancelled futures may queue new work; that is cancelled too.
    while (!_queue.empty())
    {
        Poco::ScopedUnlock<Poco::Mutex> unlock(_mutex);
        clearQueue();
    }
    // Running wrappers still reach this executor when their work ends.
    while (_wrappers > 0)
        _allDone.wait(_mutex);
}

AsyncExecutor& AsyncExecutor::defaultExecutor()
{
    return defaultHolder.get();
}

void AsyncExecutor::releaseDefaultExecutor()
{
    defaultHolder.release();
}

void AsyncExecutor::schedule(Poco::Runnable* runnable)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _queue->push_back(runnable);
    serveQueue();
}

// Starts queued work, front first, while the pool has room. Called with the mutex held.
void AsyncExecutor::serveQueue()
{
    int retries = 0;
    while (!_queue.empty())
    {
        Poco::Runnable* first = _queue->front();
        _queue->pop_front();
        if (startWrapper(first))
            continue;
        _queue->push_front(first);

        // No room. Normally a running wrapper takes the work when its own ends. When none is
        // left to do so, the busy threads are ones whose wrappers have just finished and are
        // on their way back to the pool: wait the moment that takes instead of leaving the
        // work behind until some later call.
        if (_draining > 0 || ++retries > START_RETRIES)
            return;
        Poco::ScopedUnlock<Poco::Mutex> unlock(_mutex);
        Poco::Thread::yield();
    }
}

bool AsyncExecutor::startWrapper(Poco::Runnable* runnable)
{
    if (_pool.available() <= 0)
        return false;
    RunnableWrapper* wrapper = new RunnableWrapper(runnable, *this);
    ++_draining;
    ++_wrappers;
    try
    {
        _pool.start(*wrapper);
        return true;
    }
    catch (const Poco::NoThreadAvailableException&)
    {
        --_draining;
        --_wrappers;
        delete wrapper;
        return false;
    }
}

Poco::Runnable* AsyncExecutor::nextQueued()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_queue.empty())
    {
        // From here on this wrapper will not look at the queue again.
        --_draining;
        return nullptr;
    }
    Poco::Runnable* next = _queue->front();
    _queue->pop_front();
    return next;
}

void AsyncExecutor::wrapperDone()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    --_wrappers;
    _allDone.broadcast();
}

void AsyncExecutor::enterLongLived(RunnableWrapper&)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    ++_longLived;
    --_draining;
    _pool.addCapacity(1);
    serveQueue();
    _allDone.broadcast();
}

void AsyncExecutor::leaveLongLived(RunnableWrapper&)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    --_longLived;
    ++_draining;
    _pool.addCapacity(-1);
}

void AsyncExecutor::clearQueue()
{
    List<Poco::Runnable*> cancelled;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        cancelled.swap(_queue);
    }
    // Outside the lock: the continuations that cancelling runs may schedule on this executor.
    for (Poco::Runnable* runnable : cancelled)
    {
        if (CancellableRunnable* cancellable = dynamic_cast<CancellableRunnable*>(runnable))
            cancellable->cancel();
        dispose(runnable);
    }
}

void AsyncExecutor::dispose(Poco::Runnable* runnable)
{
    if (RefCountedObject* counted = dynamic_cast<RefCountedObject*>(runnable))
        counted->release();
    else
        delete runnable;
}

bool AsyncExecutor::waitUntilIdle(long milliseconds)
{
    // Waiting for itself would never end.
    const RunnableWrapper* own = currentWrapper;
    const int ownWork = own && &own->_executor == this && own->_longLivedDepth == 0 ? 1 : 0;
    const Poco::Timestamp start;
    Poco::Mutex::ScopedLock lock(_mutex);
    while (!_queue.empty() || _wrappers - _longLived - ownWork > 0)
    {
        const long left = milliseconds - static_cast<long>(start.elapsed() / 1000);
        if (left <= 0)
            return false;
        _allDone.tryWait(_mutex, left);
    }
    return true;
}

int AsyncExecutor::queuedCount() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return static_cast<int>(_queue.size());
}

int AsyncExecutor::longLivedCount() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return static_cast<int>(_longLived);
}

} // namespace Foundation
} // namespace Vantrell
