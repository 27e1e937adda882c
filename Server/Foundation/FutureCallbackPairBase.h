// The typed part of a RunLoop entry: the Future it completes and the Callback it runs.
// Owned and used like FutureCallbackPair.
#pragma once

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/FutureCallbackPair.h"

namespace Vantrell {
namespace Foundation {
namespace Private {

template <class T>
class FutureCallbackPairBase : public FutureCallbackPair
{
public:
    FutureCallbackPairBase(const Future<T>& future, const Callback<T>& callback, const Poco::Timestamp& due,
                           std::uint64_t id)
        : FutureCallbackPair(due, id)
        , _future(future)
        , _callback(callback)
    {
    }

    bool hasFuture(const AbstractFuture& future) const override
    {
        const Future<T>* typed = dynamic_cast<const Future<T>*>(&future);
        return typed && &typed->holder() == &_future.holder();
    }

    void cancel() override
    {
        _future.setCancelled();
        _future.notify();
    }

    // Hands the callback out and keeps an empty one, so that what it binds is released with
    // the copy that is handed out, not with the entry.
    Callback<T> resetCallback()
    {
        Callback<T> callback(_callback);
        _callback = Callback<T>();
        return callback;
    }

protected:
    const Future<T>& future() const { return _future; }

private:
    Future<T> _future;
    Callback<T> _callback;
};

} // namespace Private
} // namespace Foundation
} // namespace Vantrell
