// Runs callbacks on a Poco thread pool and hands back a Future for each. Work that finds no
// free thread waits in the executor's own queue and is started in call order. One process-wide
// executor ("Async Executor", 2 to 16 threads) serves the engine; callers may use it from any
// thread.
#pragma once

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/CallbackRunnable.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/List.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include <type_traits>
#include <utility>

namespace Vantrell {
namespace Foundation {

class AsyncExecutor
{
public:
    // What the pool runs: the wrapped runnable, then queued ones until the queue is empty.
    // Deletes itself when done.
    class RunnableWrapper : public Poco::Runnable
    {
    public:
        RunnableWrapper(Poco::Runnable* wrapped, AsyncExecutor& executor);
        void run() override;

    private:
        friend class AsyncExecutor;

        Poco::Runnable* _wrapped;
        AsyncExecutor& _executor;
        int _longLivedDepth; // nesting of LongLivedScope on this wrapper's thread
    };

    // Declares, for its lifetime, that the calling pool thread is taken for good by a loop
    // (a run loop, a connection loop). Such a thread is not counted against the pool's
    // capacity for ordinary work: the pool grows by one while the scope lives, and queued work
    // is started on the new room at once. Does nothing on a thread no executor runs.
    class LongLivedScope
    {
    public:
        LongLivedScope();
        ~LongLivedScope();

        LongLivedScope(const LongLivedScope&) = delete;
        LongLivedScope& operator=(const LongLivedScope&) = delete;

    private:
        RunnableWrapper* _wrapper;
    };

    // The pool must outlive the executor.
    explicit AsyncExecutor(Poco::ThreadPool& pool);

    // Cancels what is still queued, then waits until no pool thread is inside this executor's
    // code any more (work already running finishes first).
    ~AsyncExecutor();

    AsyncExecutor(const AsyncExecutor&) = delete;
    AsyncExecutor& operator=(const AsyncExecutor&) = delete;

    // The process-wide executor on the "Async Executor" pool, created on first use.
    static AsyncExecutor& defaultExecutor();

    // Destroys the default pool (joining its threads), then the default executor; a later
    // defaultExecutor() builds a fresh pair.
    static void releaseDefaultExecutor();

    template <class T>
    Future<T> run(const Callback<T>& callback)
    {
        Future<T> future(new FutureHolder<T>());
        schedule(new CallbackRunnable<T>(future, callback, true));
        return future;
    }

    // Any callable without arguments (a lambda, a function pointer).
    template <class F,
              class = typename std::enable_if<
                  !std::is_base_of<Private::CallbackInfo, typename std::decay<F>::type>::value>::type>
    auto run(F&& callable) -> Future<typename std::invoke_result<typename std::decay<F>::type&>::type>
    {
        typedef typename std::invoke_result<typename std::decay<F>::type&>::type R;
        return run(Callback<R>(std::forward<F>(callable)));
    }

    // Cancels and drops everything still queued; each future completes cancelled.
    void clearQueue();

    // Waits until nothing is queued and no pool thread runs work of this executor any more,
    // long-lived loops and the calling thread's own work aside: what a shut-down waits for
    // before the services that work calls go away. False when that took longer than
    // milliseconds.
    bool waitUntilIdle(long milliseconds);

    // Snapshots, for diagnostics and tests.
    int queuedCount() const;
    int longLivedCount() const;

private:
    void schedule(Poco::Runnable* runnable);
    void serveQueue();
    bool startWrapper(Poco::Runnable* runnable);
    Poco::Runnable* nextQueued();
    void wrapperDone();
    void enterLongLived(RunnableWrapper& wrapper);
    void leaveLongLived(RunnableWrapper& wrapper);
    static void dispose(Poco::Runnable* runnable);

    Poco::ThreadPool& _pool;
    mutable Poco::Mutex _mutex;   // guards the fields below
    List<Poco::Runnable*> _queue; // owned elements, first in first out
    int _draining;                // wrappers that will look at the queue again when their work ends
    int _longLived;               // wrappers inside a LongLivedScope
    int _wrappers;                // wrappers started and not yet finished
    Poco::Condition _allDone;     // signalled whenever a wrapper finishes or becomes long-lived
};

} // namespace Foundation
} // namespace Vantrell
