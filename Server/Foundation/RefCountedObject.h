// The base of every shared engine object: an intrusive reference count that, once the last
// reference is gone, refuses every further retain. Held through AutoPtr; retain and release
// may be called from any thread.
#pragma once

#include "Server/Foundation/SpinLock.h"

namespace Vantrell {
namespace Foundation {

class RefCountedObject
{
public:
    // The count of an object whose last reference has been released. Never 0: a late retain
    // must be able to tell "dying" apart from any live count.
    static constexpr int DEAD_COUNT = -42;

    // Born holding one reference, owned by whoever called new.
    RefCountedObject() noexcept;

    // A copy is a new object with its own single reference; counts are never copied.
    RefCountedObject(const RefCountedObject&) noexcept;
    RefCountedObject& operator=(const RefCountedObject&) noexcept;

    // Takes one more reference; false (and nothing changed) once the object is dying.
    virtual bool retain() const;

    // Gives up one reference. The release that drops the last one marks the object dying
    // and then, outside the lock, calls deleteInstance(). Ignored on a dying object.
    virtual void release() const;

    // The end of life; the default deletes the object. An override may defer the deletion
    // (to another thread, after tearing down outside resources) but must eventually do it.
    virtual void deleteInstance();

    virtual ~RefCountedObject();

    // The current count, DEAD_COUNT once dying. A snapshot only: other threads may change it.
    int referenceCount() const;

private:
    mutable SpinLock _lock; // guards _count
    mutable int _count;
};

} // namespace Foundation
} // namespace Vantrell
