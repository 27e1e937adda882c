// The lazily filled slot behind the static instance() of a process-wide component.
// Meant to be a static object (namespace scope or function-local); it owns the instance
// until freeInstance() or process exit. Any thread may call get() and freeInstance().
#pragma once

#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Exception.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace Vantrell {
namespace Foundation {

template <class T>
class SingletonHolder
{
public:
    // constexpr so that a namespace-scope holder is constant-initialised: an instance() called
    // from another translation unit's static initialiser finds a valid empty holder.
    constexpr SingletonHolder() noexcept = default;

    ~SingletonHolder() { freeInstance(); }

    SingletonHolder(const SingletonHolder&) = delete;
    SingletonHolder& operator=(const SingletonHolder&) = delete;

    // Returns the instance, creating it on first use. Concurrent first callers block (they do
    // not spin) until the one constructor run has finished. Throws NotFoundException after
    // freeInstance(), and IllegalStateException when T's constructor reaches its own get():
    // that call could never return.
    T* get()
    {
        if (_constructingThread.load(std::memory_order_acquire) == currentThreadToken())
            throw Poco::IllegalStateException("Singleton constructor called its own instance()");

        std::lock_guard<std::mutex> lock(_mutex);
        if (_released)
            throw Poco::NotFoundException("Singleton has already been released!");
        if (!_instance)
        {
            _constructingThread.store(currentThreadToken(), std::memory_order_release);
            try
            {
                _instance = new T;
            }
            catch (...)
            {
                _constructingThread.store(nullptr, std::memory_order_release);
                throw;
            }
            _constructingThread.store(nullptr, std::memory_order_release);
        }
        return _instance;
    }

    // Gives up the instance (if any) and refuses every later get(). A reference-counted
    // component is released, so it lives on while others still hold it; anything else is
    // deleted. The disposal runs outside the lock.
    void freeInstance() noexcept
    {
        T* taken = nullptr;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            taken = _instance;
            _instance = nullptr;
            _released = true;
        }
        dispose(taken);
    }

private:
    static void dispose(T* object) noexcept
    {
        if (!object)
            return;
        if constexpr (std::is_base_of<RefCountedObject, T>::value)
            object->release();
        else
            delete object;
    }

    // A per-thread address: unique among live threads, and never null.
    static const void* currentThreadToken() noexcept
    {
        static thread_local char token;
        return &token;
    }

    std::mutex _mutex;                                     // guards _instance, _released; held while T is built
    T* _instance = nullptr;
    bool _released = false;
    std::atomic<const void*> _constructingThread{nullptr}; // thread inside T's constructor, if any
};

} // namespace Foundation
} // namespace Vantrell
