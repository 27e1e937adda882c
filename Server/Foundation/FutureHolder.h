// The shared state of a Future<T>: FutureHolderBase plus, for a non-void T, the owned result.
// Created by the producer (worker pool, run loop, or any component that completes it later).
// Thread-safe like its base; the value is guarded by the same mutex.
#pragma once

#include "Server/Foundation/FutureHolderBase.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Foundation {

template <class T>
class FutureHolder : public FutureHolderBase
{
public:
    FutureHolder()
        : _data(nullptr)
    {
    }

    // Takes ownership of a heap value. Before completion it replaces any earlier value; after
    // completion the offered value is freed and the stored one kept.
    void setData(T* data)
    {
        Poco::Mutex::ScopedLock lock(mutex());
        if (isFinished())
        {
            delete data;
            return;
        }
        delete _data;
        _data = data;
    }

    bool hasData() const
    {
        Poco::Mutex::ScopedLock lock(mutex());
        return _data != nullptr;
    }

    // The stored value; it lives as long as this holder. Throws NullPointerException when a
    // failed, cancelled or unfinished holder has none.
    T& data() const
    {
        Poco::Mutex::ScopedLock lock(mutex());
        if (!_data)
            throw Poco::NullPointerException("_data");
        return *_data;
    }

protected:
    ~FutureHolder() override
    {
        delete _data;
    }

private:
    T* _data; // owned; guarded by mutex()
};

template <>
class FutureHolder<void> : public FutureHolderBase
{
};

} // namespace Foundation
} // namespace Vantrell
