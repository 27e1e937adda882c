// The Callback handler that calls a member function on a target object. HoldPolicy decides
// whether the handler keeps the target alive; CallPolicy whether a dispatcher's retain around
// a call takes a real reference (and so fails once the target is dying).
#pragma once

#include "Server/Foundation/CallbackImpl.h"

#include <typeinfo>
#include <type_traits>
#include <utility>

namespace Vantrell {
namespace Foundation {

template <class CB, class ObjectPtr, class Member, class HoldPolicy, class CallPolicy>
class MemberFunctionHandler
    : public Private::CallForwarder<MemberFunctionHandler<CB, ObjectPtr, Member, HoldPolicy, CallPolicy>,
                                    CallbackImpl<typename CB::ReturnType, typename CB::ArgumentList>,
                                    typename CB::ReturnType,
                                    typename Private::ArgumentPack<typename CB::ArgumentList>::Type>
{
public:
    typedef typename CB::ReturnType R;

    // With a holding policy the target must be live and not null.
    MemberFunctionHandler(ObjectPtr target, Member member)
        : _target(target)
        , _member(member)
        , _holdAnchor(HoldPolicy::anchor(target))
        , _callAnchor(CallPolicy::anchor(target))
    {
        HoldPolicy::retain(_holdAnchor);
    }

    ~MemberFunctionHandler() override
    {
        HoldPolicy::release(_holdAnchor);
    }

    template <class... A>
    R invoke(A&&... args) const
    {
        if constexpr (std::is_void<R>::value)
            (_target->*_member)(std::forward<A>(args)...);
        else
            return (_target->*_member)(std::forward<A>(args)...);
    }

    bool isClassMemberCallback() const override
    {
        return true;
    }

    const std::type_info& getClassType() const override
    {
        return typeid(*_target);
    }

    void* getInstancePointer() const override
    {
        return const_cast<void*>(static_cast<const void*>(_target));
    }

    bool retainInstance() override
    {
        return CallPolicy::retain(_callAnchor);
    }

    void releaseInstance() override
    {
        CallPolicy::release(_callAnchor);
    }

private:
    ObjectPtr _target;
    Member _member;
    typename HoldPolicy::Anchor _holdAnchor;
    typename CallPolicy::Anchor _callAnchor;
};

} // namespace Foundation
} // namespace Vantrell
