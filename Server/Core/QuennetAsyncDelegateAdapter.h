// A Quennet server delegate that hands each callback to the default AsyncExecutor, where the
// wrapped delegate runs it without the server's mutex. Owns the wrapped delegate unless it is
// given back with releaseDelegate(); calls still queued then find no delegate and do nothing.
// Created and destroyed by its server; callbacks arrive from any session's loop thread.
#pragma once

#include "Server/Core/QuennetServer.h"

#include <memory>
#include <shared_mutex>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

class AsyncDelegateAdapter : public Server::Delegate
{
public:
    explicit AsyncDelegateAdapter(Server::Delegate* delegate);
    // Deletes the wrapped delegate once no call of it is running.
    ~AsyncDelegateAdapter() override;

    AsyncDelegateAdapter(const AsyncDelegateAdapter&) = delete;
    AsyncDelegateAdapter& operator=(const AsyncDelegateAdapter&) = delete;

    Server::Delegate* wrappedDelegate() const { return _wrapped; }

    // Gives the delegate back to the caller once no call of it is running; later calls are
    // dropped. Not from one of its own callbacks.
    void releaseDelegate();

    void onSessionConnected(const Foundation::String& sessionId) override;
    void onSessionDisconnected(const Foundation::String& sessionId, Server::DisconnectReason reason) override;
    void onMessageReceived(const Foundation::String& sessionId, const Message& message) override;

private:
    // Shared by the adapter and the calls it queued, which may outlive it.
    struct Target
    {
        std::shared_mutex mutex; // held shared by running calls, exclusively to change delegate
        Server::Delegate* delegate;
    };

    void post(const std::function<void(Server::Delegate&)>& call);

    Server::Delegate* const _wrapped;
    std::shared_ptr<Target> _target;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
