// The Callback handler made by Callback::bind: holds a copy of a callback and one value, and
// calls the callback with the value inserted at position N. It answers every CallbackInfo
// question for the callback it wraps, so dispatchers retain the original target.
#pragma once

#include "Server/Foundation/Callback.h"

#include <cstddef>
#include <tuple>
#include <typeinfo>
#include <utility>

namespace Vantrell {
namespace Foundation {

// Adapts a callback to a signature with one argument fewer by storing the value for that argument.
// BinderBase keeps the callback and the value and passes questions about the target, and retains
// and releases of it, to the callback; Binder adds the call itself. Binders nest: bindAll binds
// position 0 repeatedly, so a call enters the last binder made, and each one puts its value in
// front and calls the callback it holds.
template <class CB, int N, class V>
class BinderBase
    : public CallbackImpl<typename CB::ReturnType,
                          typename Private::RemoveAt<typename CB::ArgumentList, N>::Type>
{
public:
    // The copied callback shares the original's handler but starts without a retained reference,
    // so building a binder leaves the target's count to the handler's own policy.
    BinderBase(const CB& callback, const V& value)
        : _callback(callback)
        , _value(value)
    {
    }

    bool isClassMemberCallback() const override
    {
        return _callback.isClassMemberCallback();
    }

    const std::type_info& getClassType() const override
    {
        return _callback.getClassType();
    }

    void* getInstancePointer() const override
    {
        return _callback.getInstancePointer();
    }

    // Uses the plain retain, which the held callback does not remember, so its destructor gives
    // nothing back. Each successful retain here needs one matching releaseInstance().
    bool retainInstance() override
    {
        return _callback.retainInstance();
    }

    void releaseInstance() override
    {
        _callback.releaseInstance();
    }

protected:
    CB _callback;
    // The binder's own copy, passed as a const lvalue on each call, so the binder can be called
    // repeatedly.
    V _value;
};

template <class CB, int N, class V>
class Binder
    : public Private::CallForwarder<
          Binder<CB, N, V>, BinderBase<CB, N, V>, typename CB::ReturnType,
          typename Private::ArgumentPack<typename Private::RemoveAt<typename CB::ArgumentList, N>::Type>::Type>
{
    typedef Private::CallForwarder<
        Binder<CB, N, V>, BinderBase<CB, N, V>, typename CB::ReturnType,
        typename Private::ArgumentPack<typename Private::RemoveAt<typename CB::ArgumentList, N>::Type>::Type>
        Forwarder;

public:
    typedef typename CB::ReturnType R;

    Binder(const CB& callback, const V& value)
        : Forwarder(callback, value)
    {
    }

    template <class... A>
    R invoke(A&&... args) const
    {
        // The tuple holds references only, which is enough because it is used up within this call.
        auto arguments = std::forward_as_tuple(std::forward<A>(args)...);
        // Splits the arguments around position N. With N = 1 and a call (x, z), Before is {0} and
        // After is {0}, so the callback receives x, the value, then element 1 + 0, which is z.
        return callWith(arguments, std::make_index_sequence<N>(),
                        std::make_index_sequence<sizeof...(A) - N>());
    }

private:
    template <class Tuple, std::size_t... Before, std::size_t... After>
    R callWith(Tuple& arguments, std::index_sequence<Before...>, std::index_sequence<After...>) const
    {
        // The members need this-> because the base class depends on the template parameters and is
        // not searched for plain names.
        return this->_callback(std::get<Before>(arguments)..., this->_value,
                               std::get<N + After>(arguments)...);
    }
};

} // namespace Foundation
} // namespace Vantrell
