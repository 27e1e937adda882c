/*
 * Counts references under a spin lock and ends the object's life with the last one. The count
 * starts at 1, moves by retain and release, and jumps from 1 straight to DEAD_COUNT, after which
 * both calls change nothing.
 */
#include "Server/Foundation/RefCountedObject.h"

namespace Vantrell {
namespace Foundation {

RefCountedObject::RefCountedObject() noexcept
    : _count(1)
{
}

RefCountedObject::RefCountedObject(const RefCountedObject&) noexcept
    : _count(1)
{
}

RefCountedObject& RefCountedObject::operator=(const RefCountedObject&) noexcept
{
    // The count stays as it is: references belong to this object, not to the value being assigned.
    return *this;
}

RefCountedObject::~RefCountedObject() = default;

bool RefCountedObject::retain() const
{
    SpinLock::ScopedLock lock(_lock);
    if (_count == DEAD_COUNT)
        return false;
    ++_count;
    return true;
}

void RefCountedObject::release() const
{
    bool last = false;
    {
        SpinLock::ScopedLock lock(_lock);
        if (_count == DEAD_COUNT)
            return;
        const int remaining = _count - 1;
        last = remaining == 0;
        _count = last ? DEAD_COUNT : remaining;
    }
    // Outside the lock: destructors take other locks, fire events and release further objects.
    if (last)
        const_cast<RefCountedObject*>(this)->deleteInstance();
}

void RefCountedObject::deleteInstance()
{
    delete this;
}

int RefCountedObject::referenceCount() const
{
    SpinLock::ScopedLock lock(_lock);
    return _count;
}

} // namespace Foundation
} // namespace Vantrell
