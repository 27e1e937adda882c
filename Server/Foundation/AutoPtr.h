// The strong pointer to a RefCountedObject: adopts a fresh object, retains on copy, releases on
// destruction. A value type passed and stored by copy; one AutoPtr variable shared between
// threads must be guarded by its owner (the count is thread-safe, the pointer slot is not).
#pragma once

#include "Server/Foundation/DebugBreak.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <type_traits>

namespace Vantrell {
namespace Foundation {

template <class T>
class AutoPtr
{
public:
    // Every retaining operation goes through here, so a failed retain (the object is dying)
    // is reported the same way everywhere.
    template <class U>
    class GenericRetainer
    {
    public:
        static bool retain(U* object)
        {
            const bool retained = object->retain();
            if (!retained)
            {
                std::fputs("Warning: AutoPtr failed to retain object!", stderr);
                debugBreak();
            }
            return retained;
        }
    };

    AutoPtr() noexcept
        : _ptr(nullptr)
    {
    }

    // Adopts the caller's reference; does not retain.
    AutoPtr(T* ptr) noexcept
        : _ptr(ptr)
    {
    }

    AutoPtr(const AutoPtr& other)
        : _ptr(retained(other._ptr))
    {
    }

    template <class U, class = typename std::enable_if<std::is_convertible<U*, T*>::value>::type>
    AutoPtr(const AutoPtr<U>& other)
        : _ptr(retained(upcast(other)))
    {
    }

    ~AutoPtr()
    {
        if (_ptr)
            _ptr->release();
    }

    // Adopts ptr without retaining it and releases the object held before.
    AutoPtr& operator=(T* ptr)
    {
        if (ptr != _ptr)
            reset(ptr);
        return *this;
    }

    AutoPtr& operator=(const AutoPtr& other)
    {
        return assign(other);
    }

    template <class U, class = typename std::enable_if<std::is_convertible<U*, T*>::value>::type>
    AutoPtr& operator=(const AutoPtr<U>& other)
    {
        return assign(other);
    }

    // The new object is retained before the old one is released, so other may live inside
    // the object given up.
    AutoPtr& assign(const AutoPtr& other)
    {
        if (&other != this)
            reset(retained(other._ptr));
        return *this;
    }

    template <class U, class = typename std::enable_if<std::is_convertible<U*, T*>::value>::type>
    AutoPtr& assign(const AutoPtr<U>& other)
    {
        T* ptr = upcast(other);
        if (ptr != _ptr)
            reset(retained(ptr));
        return *this;
    }

    // A new reference of the dynamic type U; empty when the object is not a U.
    template <class U>
    AutoPtr<U> cast() const
    {
        U* ptr = dynamic_cast<U*>(_ptr);
        if (!ptr || !GenericRetainer<U>::retain(ptr))
            return AutoPtr<U>();
        return AutoPtr<U>(ptr);
    }

    T* operator->()
    {
        return checked();
    }

    const T* operator->() const
    {
        return checked();
    }

    T& operator*()
    {
        return *checked();
    }

    const T& operator*() const
    {
        return *checked();
    }

    // The held pointer without a check (null when empty).
    T* get() noexcept
    {
        return _ptr;
    }

    const T* get() const noexcept
    {
        return _ptr;
    }

    bool isNull() const noexcept
    {
        return _ptr == nullptr;
    }

    explicit operator bool() const noexcept
    {
        return _ptr != nullptr;
    }

    bool operator!() const noexcept
    {
        return _ptr == nullptr;
    }

private:
    template <class U>
    static T* upcast(const AutoPtr<U>& other) noexcept
    {
        return const_cast<U*>(other.get());
    }

    static T* retained(T* ptr)
    {
        return ptr && GenericRetainer<T>::retain(ptr) ? ptr : nullptr;
    }

    // Stores first, releases after: the release may destroy objects that reach this pointer.
    void reset(T* ptr)
    {
        T* old = _ptr;
        _ptr = ptr;
        if (old)
            old->release();
    }

    T* checked() const
    {
        if (!_ptr)
            throw Poco::NullPointerException();
        return _ptr;
    }

    T* _ptr;
};

template <class T, class U>
bool operator==(const AutoPtr<T>& a, const AutoPtr<U>& b) noexcept
{
    return a.get() == b.get();
}

template <class T, class U>
bool operator!=(const AutoPtr<T>& a, const AutoPtr<U>& b) noexcept
{
    return a.get() != b.get();
}

template <class T, class U>
bool operator==(const AutoPtr<T>& a, const U* b) noexcept
{
    return a.get() == b;
}

template <class T, class U>
bool operator!=(const AutoPtr<T>& a, const U* b) noexcept
{
    return a.get() != b;
}

// Orders by address, so AutoPtrs can key a Map or Set.
template <class T, class U>
bool operator<(const AutoPtr<T>& a, const AutoPtr<U>& b) noexcept
{
    return a.get() < b.get();
}

} // namespace Foundation
} // namespace Vantrell
