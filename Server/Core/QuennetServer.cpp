/*
 * Keeps the delegates and the message handler of a server and routes messages through them,
 * leaving sessions to the derived class. Outgoing messages pass through the current handler, and
 * events reach the delegates through forEachDelegate(). The recursive mutex lets these methods
 * call each other, and lets callbacks call back into the server, while it is held.
 */
#include "Server/Core/QuennetServer.h"

#include "Server/Core/QuennetAsyncDelegateAdapter.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

namespace {

class FunctionFilter : public Server::MessageFilter
{
public:
    explicit FunctionFilter(const std::function<bool(const Message&)>& keep)
        : _keep(keep)
    {
    }

    bool shouldKeepMessage(const Message& message) override { return _keep(message); }

private:
    std::function<bool(const Message&)> _keep;
};

} // namespace

Server::Delegate::~Delegate()
{
}

Server::MessageHandler::~MessageHandler()
{
}

Server::MessageFilter::~MessageFilter()
{
}

// There is no handler yet, and sendMessage() does not check for one, so a derived constructor must
// set it.
Server::Server(const ServerInfo& serverInfo)
    : _serverInfo(serverInfo)
    , _messageHandler(nullptr)
{
}

// Deletes neither delegates nor handler: the derived destructor calls deleteDelegatesAndHandler()
// once its sessions have ended.
Server::~Server()
{
}

void Server::addDelegate(Delegate* delegate, bool owned)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _delegates.pushBack(delegate);
    if (owned)
        _ownedDelegates.pushBack(delegate);
}

void Server::addAsyncDelegate(Delegate* delegate)
{
    addDelegate(new AsyncDelegateAdapter(delegate), true);
}

void Server::removeDelegate(Delegate* delegate)
{
    // Stays null when the delegate was added directly; then it only leaves the lists and is not
    // deleted, even if it was owned. A direct entry takes precedence over an adapter wrapping the
    // same delegate.
    AsyncDelegateAdapter* adapter = nullptr;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        Delegate* entry = delegate;
        if (!_delegates.contains(delegate))
        {
            for (Delegate* candidate : _delegates)
            {
                AsyncDelegateAdapter* wrapping = dynamic_cast<AsyncDelegateAdapter*>(candidate);
                if (wrapping && wrapping->wrappedDelegate() == delegate)
                {
                    adapter = wrapping;
                    entry = wrapping;
                    break;
                }
            }
        }
        _delegates.erase(entry);
        _ownedDelegates.erase(entry);
    }
    // The adapter goes, outside the mutex: it waits for a running call of the delegate.
    if (adapter)
    {
        // Must come before the delete, so that the adapter gives up the delegate, which goes back
        // to the caller.
        adapter->releaseDelegate();
        delete adapter;
    }
}

Server::MessageHandler* Server::getMessageHandler()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _messageHandler;
}

void Server::setMessageHandler(MessageHandler* handler)
{
    if (!handler)
        throw Poco::InvalidArgumentException("The message handler must not be null");
    Poco::Mutex::ScopedLock lock(_mutex);
    _messageHandler = handler;
}

void Server::sendMessage(const Foundation::String& sessionId, const Message& message)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _messageHandler->handleOutgoingMessage(sessionId, message);
}

void Server::broadcastMessage(const Message& message)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // One lock covers both the list of ids and the sends; activeSessions() and sendMessage() take
    // it again.
    const Foundation::Set<Foundation::String> sessions = activeSessions();
    for (const Foundation::String& sessionId : sessions)
        sendMessage(sessionId, message);
}

void Server::filterQueuedMessages(const Foundation::String& sessionId, const std::function<bool(const Message&)>& keep)
{
    // The filter lives on the stack, so it is valid only during this call.
    FunctionFilter filter(keep);
    filterQueuedMessages(sessionId, filter);
}

void Server::forEachDelegate(const std::function<void(Delegate&)>& f)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // A copy: a delegate may add or remove delegates from its callback.
    const Foundation::Vector<Delegate*> delegates = _delegates;
    for (Delegate* delegate : delegates)
        f(*delegate);
}

void Server::deleteDelegatesAndHandler()
{
    // The lists are emptied under the mutex but the objects deleted outside it: an adapter may
    // wait for a running callback, which may itself need the mutex. Only the current handler is
    // deleted here, not one it replaced.
    Foundation::Vector<Delegate*> owned;
    MessageHandler* handler = nullptr;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        owned = _ownedDelegates;
        _ownedDelegates.clear();
        _delegates.clear();
        handler = _messageHandler;
        _messageHandler = nullptr;
    }
    for (Delegate* delegate : owned)
        delete delegate;
    delete handler;
}

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
