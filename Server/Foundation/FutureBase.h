// A handle on a FutureHolder<T>: one strong reference, retained on copy and released on
// destruction. Every operation forwards to the shared state, so handles may be copied to and
// used from any thread (a single handle variable is guarded by its owner).
#pragma once

#include "Server/Foundation/AbstractFuture.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/FutureHolder.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Foundation {

template <class T>
class FutureBase : public AbstractFuture
{
public:
    typedef FutureHolder<T> Holder;

    // Adopts one reference the caller owns (a fresh holder's initial one, or one just taken).
    explicit FutureBase(Holder* holder)
        : _holder(checked(holder))
    {
    }

    void wait() const override { h()->wait(); }
    bool tryWait(long milliseconds) const override { return h()->tryWait(milliseconds); }
    void wait(long milliseconds) const override { h()->wait(milliseconds); }
    void wait(const std::function<void()>& continuation) const override { h()->wait(continuation); }
    bool available() const override { return h()->tryWait(0); }
    bool cancelled() const override { return h()->cancelled(); }
    void setCancelled() const override { h()->setCancelled(); }
    bool failed() const override { return h()->failed(); }
    String error() const override { return h()->error(); }
    const Poco::Exception* exception() const override { return h()->exception(); }
    void notify() const override { h()->notify(); }
    void setError(const String& text) const override { h()->setError(text); }
    void setError(const Poco::Exception& error) const override { h()->setError(error); }
    bool onlyInstance() const override { return h()->onlyInstance(); }

    Holder& holder() const { return *h(); }

private:
    static Holder* checked(Holder* holder)
    {
        if (!holder)
            throw Poco::NullPointerException("holder");
        return holder;
    }

    // Handles are const views; the shared state they point to is not.
    Holder* h() const { return const_cast<Holder*>(_holder.get()); }

    AutoPtr<Holder> _holder;
};

} // namespace Foundation
} // namespace Vantrell
