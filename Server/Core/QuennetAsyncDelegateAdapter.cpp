/*
 * Each callback copies its arguments into a lambda, and post queues that lambda together with a
 * shared reference to Target. A queued call can therefore run after the adapter is gone. Clearing
 * the delegate pointer under the exclusive lock turns the calls that follow into no-ops.
 */
#include "Server/Core/QuennetAsyncDelegateAdapter.h"

#include "Server/Foundation/AsyncExecutor.h"

#include <mutex>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

AsyncDelegateAdapter::AsyncDelegateAdapter(Server::Delegate* delegate)
    : _wrapped(delegate)
    , _target(std::make_shared<Target>())
{
    _target->delegate = delegate;
}

AsyncDelegateAdapter::~AsyncDelegateAdapter()
{
    // The exclusive lock waits for running calls. The delete comes after it is released, so the
    // delegate's destructor does not run under the mutex.
    Server::Delegate* owned = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(_target->mutex);
        owned = _target->delegate;
        _target->delegate = nullptr;
    }
    delete owned;
}

// Leaves a null pointer behind, so the destructor later deletes nothing.
void AsyncDelegateAdapter::releaseDelegate()
{
    std::unique_lock<std::shared_mutex> lock(_target->mutex);
    _target->delegate = nullptr;
}

void AsyncDelegateAdapter::post(const std::function<void(Server::Delegate&)>& call)
{
    std::shared_ptr<Target> target = _target;
    Foundation::AsyncExecutor::defaultExecutor().run([target, call]() {
        // Held for the whole call, so the delegate cannot be taken away midway.
        std::shared_lock<std::shared_mutex> lock(target->mutex);
        if (target->delegate)
            call(*target->delegate);
    });
}

void AsyncDelegateAdapter::onSessionConnected(const Foundation::String& sessionId)
{
    post([sessionId](Server::Delegate& delegate) { delegate.onSessionConnected(sessionId); });
}

void AsyncDelegateAdapter::onSessionDisconnected(const Foundation::String& sessionId, Server::DisconnectReason reason)
{
    post([sessionId, reason](Server::Delegate& delegate) { delegate.onSessionDisconnected(sessionId, reason); });
}

void AsyncDelegateAdapter::onMessageReceived(const Foundation::String& sessionId, const Message& message)
{
    post([sessionId, message](Server::Delegate& delegate) { delegate.onMessageReceived(sessionId, message); });
}

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
