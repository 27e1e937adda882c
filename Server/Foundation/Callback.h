// A call to be made later: a copyable value sharing one reference-counted handler (a member
// function, a lambda or a binder). Besides calling, it can take and give back a reference on
// its target so that dispatchers skip callbacks whose object is dying. Not synchronised: each
// thread works on its own copy.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/CallableHandler.h"
#include "Server/Foundation/CallbackImpl.h"
#include "Server/Foundation/CallbackInfo.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/MemberFunctionHandler.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/TypeList.h"

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Vantrell {
namespace Foundation {

template <class CB, int N, class V>
class Binder;

namespace Private {

template <class F, class R, class P>
struct IsCallableWith;

template <class F, class R, class... A>
struct IsCallableWith<F, R, Pack<A...>>
    : std::is_invocable_r<R, F&, typename ParameterType<A>::Type...>
{
};

} // namespace Private

template <class R, class TL = NullType>
class Callback : public Private::CallbackInfo
{
public:
    typedef R ReturnType;
    typedef TL ArgumentList;
    typedef CallbackImpl<R, TL> Impl;

    // What bind<N> makes: the same callback type without its N-th argument.
    template <int N>
    struct BinderTraits
    {
        typedef typename Private::TypeAt<TL, N>::Type BoundType;
        typedef typename Private::ParameterType<BoundType>::Type BoundParamType;
        typedef typename std::decay<BoundType>::type BoundValueType;
        typedef Callback<R, typename Private::RemoveAt<TL, N>::Type> BoundCallbackType;
    };

    Callback() noexcept
        : _retained(false)
    {
    }

    // Does not keep the object alive; a dispatcher's retain around a call takes a real
    // reference, and fails once the object is dying.
    template <class T, class M>
    Callback(T* object, M member)
        : _handler(new MemberFunctionHandler<Callback, T*, M, DoNothingOwnershipPolicy<T>,
                                             ReferenceOwnershipPolicy<T>>(object, member))
        , _retained(false)
    {
    }

    // Keeps the object alive for as long as the handler exists; object must be live.
    template <class T, class M, class P>
    Callback(T* object, M member, const ReferenceOwnershipPolicy<P>&)
        : _handler(new MemberFunctionHandler<Callback, T*, M, ReferenceOwnershipPolicy<P>,
                                             ReferenceOwnershipPolicy<P>>(object, member))
        , _retained(false)
    {
    }

    // Never touches the object's count: for objects that are not reference-counted.
    template <class T, class M, class P>
    Callback(T* object, M member, const DoNothingOwnershipPolicy<P>&)
        : _handler(new MemberFunctionHandler<Callback, T*, M, DoNothingOwnershipPolicy<P>,
                                             DoNothingOwnershipPolicy<P>>(object, member))
        , _retained(false)
    {
    }

    // A lambda object or a function pointer; a null function pointer gives an empty callback.
    template <class F,
              class = typename std::enable_if<
                  !std::is_base_of<Private::CallbackInfo, typename std::decay<F>::type>::value &&
                  Private::IsCallableWith<typename std::decay<F>::type, R,
                                          typename Private::ArgumentPack<TL>::Type>::value>::type>
    Callback(F callable)
        : _retained(false)
    {
        typedef typename std::decay<F>::type Callable;
        if constexpr (std::is_pointer<Callable>::value)
        {
            if (!callable)
                return;
        }
        _handler = new CallableHandler<Callback, Callable>(std::move(callable));
    }

    // Shares an existing handler (how bound callbacks are made).
    explicit Callback(const AutoPtr<Impl>& handler)
        : _handler(handler)
        , _retained(false)
    {
    }

    // Shares the handler; the copy has not retained anything.
    Callback(const Callback& other)
        : _handler(other._handler)
        , _retained(false)
    {
    }

    // A reference this callback took on its target is given back before the handler changes,
    // so it is never released through a target that was not retained.
    Callback& operator=(const Callback& other)
    {
        if (&other != this)
        {
            AutoPtr<Impl> previous(_handler);
            const bool wasRetained = _retained;
            _retained = false;
            _handler.assign(other._handler);
            if (wasRetained && previous)
                previous->releaseInstance();
        }
        return *this;
    }

    ~Callback()
    {
        if (_retained)
            releaseInstance();
    }

    // Calls the handler; neither retains nor checks the target. Throws Poco's
    // NullPointerException when empty.
    template <class... A>
    R operator()(A&&... args) const
    {
        return (*_handler)(std::forward<A>(args)...);
    }

    bool isEmpty() const noexcept
    {
        return _handler.isNull();
    }

    bool isClassMemberCallback() const override
    {
        return _handler ? _handler->isClassMemberCallback() : false;
    }

    const std::type_info& getClassType() const override
    {
        return _handler ? _handler->getClassType() : typeid(void);
    }

    void* getInstancePointer() const override
    {
        return _handler ? _handler->getInstancePointer() : nullptr;
    }

    bool retainInstance() override
    {
        return _handler ? _handler.get()->retainInstance() : false;
    }

    void releaseInstance() override
    {
        if (_handler)
            _handler.get()->releaseInstance();
    }

    // The dispatcher's step before a call: retains the target once through this very object
    // and remembers it, so the destructor gives the reference back. A failed retain is not
    // remembered: the dying target may be freed before this object goes, and must not be
    // touched again.
    bool retainInstanceOnce()
    {
        if (_retained)
            return !_handler.isNull();
        _retained = retainInstance();
        return _retained;
    }

    // A callback without its N-th argument (counted from 0) that passes value there.
    template <int N>
    typename BinderTraits<N>::BoundCallbackType bind(typename BinderTraits<N>::BoundParamType value) const
    {
        typedef typename BinderTraits<N>::BoundCallbackType Bound;
        return Bound(AutoPtr<typename Bound::Impl>(
            new Binder<Callback, N, typename BinderTraits<N>::BoundValueType>(*this, value)));
    }

    // Binds every argument, first to last; the result takes none.
    Callback bindAll() const
    {
        static_assert(Private::Length<TL>::value == 0, "bindAll needs one value per argument");
        return *this;
    }

    template <class V0, class... V>
    auto bindAll(const V0& first, const V&... rest) const
    {
        static_assert(Private::Length<TL>::value == 1 + sizeof...(V), "bindAll needs one value per argument");
        return this->template bind<0>(first).bindAll(rest...);
    }

private:
    AutoPtr<Impl> _handler;
    bool _retained; // set by a successful retainInstanceOnce: this object holds a reference on the target
};

} // namespace Foundation
} // namespace Vantrell

#include "Server/Foundation/Binder.h"
