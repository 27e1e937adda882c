// Policy tag of MemberFunctionHandler: take and give back a real reference on the target,
// which must be a RefCountedObject. Stateless.
#pragma once

#include "Server/Foundation/RefCountedObject.h"

namespace Vantrell {
namespace Foundation {

template <class T>
class ReferenceOwnershipPolicy
{
public:
    // The count of the target, found once while the target is known to be live. Later retains
    // may meet a target whose destructor runs on another thread; they must not dispatch
    // through its virtual table then, so they call the base's operations directly.
    typedef const RefCountedObject* Anchor;

    static Anchor anchor(const T* object)
    {
        return object;
    }

    static bool retain(Anchor counted)
    {
        return counted->RefCountedObject::retain();
    }

    static void release(Anchor counted)
    {
        counted->RefCountedObject::release();
    }
};

} // namespace Foundation
} // namespace Vantrell
