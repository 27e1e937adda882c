// The RunLoop entry that runs its Callback on the loop's thread and stores the outcome in its
// Future. Owned and used like FutureCallbackPair.
#pragma once

#include "Server/Foundation/FutureCallbackPairBase.h"
#include "Server/Foundation/String.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <exception>
#include <type_traits>

namespace Vantrell {
namespace Foundation {
namespace Private {

template <class T>
class FutureCallbackPairImpl : public FutureCallbackPairBase<T>
{
public:
    using FutureCallbackPairBase<T>::FutureCallbackPairBase;

    void execute(Poco::FastMutex& loopMutex) override
    {
        Poco::ScopedUnlock<Poco::FastMutex> unlock(loopMutex);
        const Future<T> future = this->future();
        runCallback(future);
        future.notify();
    }

private:
    // Stores the outcome in future. The callback (the entry's only copy) is gone on return, so
    // its target and whatever it binds are released before the waiters wake, and not under the
    // loop's mutex.
    void runCallback(const Future<T>& future)
    {
        Callback<T> callback(this->resetCallback());

        // Nothing to run, or its object is already dying: the entry can never run, so its
        // waiters learn that now.
        if (callback.isEmpty() || !callback.retainInstanceOnce())
        {
            future.setCancelled();
            return;
        }

        try
        {
            if constexpr (std::is_void<T>::value)
                callback();
            else
                future.setData(new T(callback()));
        }
        catch (const Poco::Exception& e)
        {
            future.setError(e);
        }
        catch (const std::exception& e)
        {
            future.setError(String(e.what()));
        }
        catch (...)
        {
            future.setError(String("unknown exception"));
        }
    }
};

} // namespace Private
} // namespace Foundation
} // namespace Vantrell
