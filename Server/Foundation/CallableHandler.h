// The Callback handler that calls a copy of a lambda object or a plain function. It has no
// target object, so dispatchers always run it.
#pragma once

#include "Server/Foundation/CallbackImpl.h"

#include <typeinfo>
#include <type_traits>
#include <utility>

namespace Vantrell {
namespace Foundation {

template <class CB, class Callable>
class CallableHandler
    : public Private::CallForwarder<CallableHandler<CB, Callable>,
                                    CallbackImpl<typename CB::ReturnType, typename CB::ArgumentList>,
                                    typename CB::ReturnType,
                                    typename Private::ArgumentPack<typename CB::ArgumentList>::Type>
{
public:
    typedef typename CB::ReturnType R;

    explicit CallableHandler(Callable callable)
        : _callable(std::move(callable))
    {
    }

    template <class... A>
    R invoke(A&&... args) const
    {
        if constexpr (std::is_void<R>::value)
            _callable(std::forward<A>(args)...);
        else
            return _callable(std::forward<A>(args)...);
    }

    bool isClassMemberCallback() const override
    {
        return false;
    }

    const std::type_info& getClassType() const override
    {
        return typeid(void);
    }

    void* getInstancePointer() const override
    {
        return nullptr;
    }

    bool retainInstance() override
    {
        return true;
    }

    void releaseInstance() override
    {
    }

private:
    // A lambda with state it changes is the caller's business, as with any target.
    mutable Callable _callable;
};

} // namespace Foundation
} // namespace Vantrell
