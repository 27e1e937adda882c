// The shared, reference-counted handler behind a Callback: callable with the arguments of TL
// and answering the CallbackInfo questions. Immutable once built, so several threads may call
// one handler at once; created with new and adopted by the Callback that makes it.
#pragma once

#include "Server/Foundation/CallbackInfo.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/TypeList.h"

namespace Vantrell {
namespace Foundation {
namespace Private {

template <class R>
class CallbackImplBase : public RefCountedObject, public CallbackInfo
{
};

template <class R, class P>
class CallbackCall;

template <class R, class... A>
class CallbackCall<R, Pack<A...>> : public CallbackImplBase<R>
{
public:
    virtual R operator()(typename ParameterType<A>::Type... args) const = 0;
};

// Implements the call operator of Base by handing the arguments to Derived::invoke, so each
// handler writes one variadic invoke instead of one override per argument count.
template <class Derived, class Base, class R, class P>
class CallForwarder;

template <class Derived, class Base, class R, class... A>
class CallForwarder<Derived, Base, R, Pack<A...>> : public Base
{
public:
    using Base::Base;

    R operator()(typename ParameterType<A>::Type... args) const override
    {
        return static_cast<const Derived*>(this)->invoke(args...);
    }
};

} // namespace Private

template <class R, class TL>
class CallbackImpl : public Private::CallbackCall<R, typename Private::ArgumentPack<TL>::Type>
{
};

} // namespace Foundation
} // namespace Vantrell
