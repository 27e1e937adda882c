// The shared state behind Future handles: completion flag, failure and continuations. Created
// by whoever produces the outcome, shared by every handle; completed once. Thread-safe: every
// field sits behind one recursive mutex, so continuations may read the same state.
#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Condition.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>

#include <functional>

namespace Vantrell {
namespace Foundation {

class FutureHolderBase : public RefCountedObject
{
public:
    FutureHolderBase();

    FutureHolderBase(const FutureHolderBase&) = delete;
    FutureHolderBase& operator=(const FutureHolderBase&) = delete;

    // The three waits may be overridden by producers that can help the outcome along (a run
    // loop runs the awaited entry inline when asked from its own thread).
    virtual void wait();
    virtual bool tryWait(long milliseconds);
    virtual void wait(long milliseconds);

    void wait(const std::function<void()>& continuation);

    bool failed() const;
    bool cancelled() const;
    String error() const;
    const Poco::Exception* exception() const;

    // Ignored once completed; the last error set before completion wins.
    void setError(const Poco::Exception& error);
    void setError(const String& text);
    void setCancelled();

    // Completes the state: wakes the waiters, then runs the continuations in the order they
    // were added, on this thread and inside the lock. A second call does nothing.
    void notify();

    // Whether exactly one reference is left; read without the lock.
    bool onlyInstance() const;

    // The lock under which a consumer checks for a value before reading it.
    Poco::Mutex& mutex() const;

protected:
    ~FutureHolderBase() override;

    bool isFinished() const;

private:
    bool waitAtMost(long milliseconds);

    mutable Poco::Mutex _mutex; // guards every field below
    bool _finished;
    Poco::Condition _condition;
    Poco::Exception* _error; // owned
    Vector<std::function<void()>> _continuations;
};

} // namespace Foundation
} // namespace Vantrell
