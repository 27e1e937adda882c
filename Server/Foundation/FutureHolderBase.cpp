#include "Server/Foundation/FutureHolderBase.h"

#include "Server/Foundation/GuardedCall.h"
#include "Server/Foundation/OperationCancelledException.h"

#include <Poco/Timestamp.h>

#include <utility>

namespace Vantrell {
namespace Foundation {

FutureHolderBase::FutureHolderBase()
    : _finished(false)
    , _error(nullptr)
{
}

FutureHolderBase::~FutureHolderBase()
{
    delete _error;
}

void FutureHolderBase::wait()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    while (!_finished)
        _condition.wait(_mutex);
}

bool FutureHolderBase::tryWait(long milliseconds)
{
    return waitAtMost(milliseconds);
}

void FutureHolderBase::wait(long milliseconds)
{
    if (!waitAtMost(milliseconds))
        throw Poco::TimeoutException();
}

bool FutureHolderBase::waitAtMost(long milliseconds)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Poco::Timestamp start;
    long remaining = milliseconds;
    while (!_finished && remaining > 0)
    {
        _condition.tryWait(_mutex, remaining);
        remaining = milliseconds - static_cast<long>(start.elapsed() / 1000);
    }
    return _finished;
}

void FutureHolderBase::wait(const std::function<void()>& continuation)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_finished)
        continuation();
    else
        _continuations.pushBack(continuation);
}

bool FutureHolderBase::failed() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _error != nullptr;
}

bool FutureHolderBase::cancelled() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return dynamic_cast<const OperationCancelledException*>(_error) != nullptr;
}

String FutureHolderBase::error() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (!_error)
        return String();
    // A text given to setError comes back exactly as given.
    if (dynamic_cast<const Poco::UnhandledException*>(_error))
        return String(_error->message());
    return String(_error->displayText());
}

const Poco::Exception* FutureHolderBase::exception() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _error;
}

void FutureHolderBase::setError(const Poco::Exception& error)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_finished)
        return;
    Poco::Exception* copy = error.clone();
    delete _error;
    _error = copy;
}

void FutureHolderBase::setError(const String& text)
{
    setError(Poco::UnhandledException(text.str()));
}

void FutureHolderBase::setCancelled()
{
    setError(OperationCancelledException());
}

void FutureHolderBase::notify()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_finished)
        return;
    _finished = true;
    _condition.broadcast();

    // Taken out first: a continuation that adds another one sees the state finished and runs
    // it at once, so nothing is appended while this list is walked.
    Vector<std::function<void()>> continuations;
    continuations.swap(_continuations);
    for (const std::function<void()>& continuation : continuations)
    {
        // One failing continuation must neither starve the others nor escape into the
        // completing thread, which belongs to someone else (a pool or run-loop thread).
        callGuarded(continuation);
    }
}

bool FutureHolderBase::onlyInstance() const
{
    return referenceCount() == 1;
}

Poco::Mutex& FutureHolderBase::mutex() const
{
    return _mutex;
}

bool FutureHolderBase::isFinished() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _finished;
}

} // namespace Foundation
} // namespace Vantrell
