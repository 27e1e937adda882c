// Policy tag of MemberFunctionHandler: never touch the target's count; the only choice for a
// target that is not reference-counted. Stateless.
#pragma once

namespace Vantrell {
namespace Foundation {

template <class T>
class DoNothingOwnershipPolicy
{
public:
    typedef const void* Anchor;

    static Anchor anchor(const T* object)
    {
        return object;
    }

    static bool retain(Anchor)
    {
        return true;
    }

    static void release(Anchor)
    {
    }
};

} // namespace Foundation
} // namespace Vantrell
