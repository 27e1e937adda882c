// One piece of worker-pool work: runs a Callback and completes its Future with the result or
// the failure. Created by AsyncExecutor::run; owned by the executor's queue until a pool
// thread runs it (then by itself) or clearQueue cancels it.
#pragma once

#include "Server/Foundation/CancellableRunnable.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <exception>
#include <type_traits>

namespace Vantrell {
namespace Foundation {

template <class T>
class CallbackRunnable : public CancellableRunnable, public RefCountedObject
{
public:
    // With autoDelete, run() adopts the initial reference and so deletes the runnable at its end.
    CallbackRunnable(const Future<T>& future, const Callback<T>& callback, bool autoDelete)
        : _future(future)
        , _callback(callback)
        , _autoDelete(autoDelete)
    {
    }

    void run() override
    {
        if (!_autoDelete)
            retain();
        AutoPtr<CallbackRunnable> keepAlive(this);

        try
        {
            if constexpr (std::is_void<T>::value)
                _callback();
            else
                _future.setData(new T(_callback()));
        }
        // A failure whose future nobody holds any more would be lost: report it as well.
        catch (const Poco::Exception& e)
        {
            _future.setError(e);
            if (_future.onlyInstance())
                Poco::ErrorHandler::handle(e);
        }
        catch (const std::exception& e)
        {
            _future.setError(String(e.what()));
            if (_future.onlyInstance())
                Poco::ErrorHandler::handle(e);
        }
        catch (...)
        {
            _future.setError(String("unknown exception"));
            if (_future.onlyInstance())
                Poco::ErrorHandler::handle();
        }
        // What the callback binds is released before the waiters wake.
        _callback = Callback<T>();
        _future.notify();
    }

    void cancel() override
    {
        _future.setCancelled();
        _future.notify();
    }

private:
    Future<T> _future;
    Callback<T> _callback;
    bool _autoDelete;
};

} // namespace Foundation
} // namespace Vantrell
