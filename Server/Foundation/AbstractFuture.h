// The polymorphic face of a future handle, for code that holds futures of different result
// types (the run loop matches entries against it). Handles are values; the state they point
// to is shared and thread-safe.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Exception.h>

#include <functional>

namespace Vantrell {
namespace Foundation {

class AbstractFuture
{
public:
    virtual ~AbstractFuture() = default;

    // Blocks until the outcome is known; returns normally after a failure or cancellation too.
    virtual void wait() const = 0;
    // Waits at most the given time; whether the outcome is known.
    virtual bool tryWait(long milliseconds) const = 0;
    // As tryWait, but throws Poco::TimeoutException when the outcome is still unknown.
    virtual void wait(long milliseconds) const = 0;
    // Runs the continuation once the outcome is known: at once, on this thread, when it
    // already is; otherwise on the completing thread.
    virtual void wait(const std::function<void()>& continuation) const = 0;

    virtual bool available() const = 0;
    virtual bool cancelled() const = 0;
    virtual void setCancelled() const = 0;
    virtual bool failed() const = 0;
    virtual String error() const = 0;
    // The stored failure, owned by the shared state; null when there is none.
    virtual const Poco::Exception* exception() const = 0;
    virtual void notify() const = 0;
    virtual void setError(const String& text) const = 0;
    virtual void setError(const Poco::Exception& error) const = 0;
    // Whether this handle is the last one on the shared state (a snapshot).
    virtual bool onlyInstance() const = 0;
};

} // namespace Foundation
} // namespace Vantrell
