// The handle through which asynchronous work hands back its outcome: success (with a value
// for a non-void T), failure, or cancellation. Returned by the worker pool and the run loops;
// a producer may also make one on a new FutureHolder and complete it later. Failures are
// never thrown at the waiter: wait, then ask failed(), cancelled(), error().
#pragma once

#include "Server/Foundation/FutureBase.h"

namespace Vantrell {
namespace Foundation {

template <class T>
class Future : public FutureBase<T>
{
public:
    typedef typename FutureBase<T>::Holder Holder;

    explicit Future(Holder* holder)
        : FutureBase<T>(holder)
    {
    }

    // Whether a value is stored; false for a failed, cancelled or unfinished future.
    bool hasData() const { return this->holder().hasData(); }

    // The stored value (alive as long as any handle); NullPointerException when there is none.
    // Read it after wait() and hasData().
    T& data() const { return this->holder().data(); }

    // Producer side: takes ownership of a heap value; ignored (and freed) after completion.
    void setData(T* data) const { this->holder().setData(data); }
};

template <>
class Future<void> : public FutureBase<void>
{
public:
    explicit Future(Holder* holder)
        : FutureBase<void>(holder)
    {
    }
};

} // namespace Foundation
} // namespace Vantrell
