// The interface engine components use to talk to Quennet clients: delegates learn of sessions
// and messages, messages go to one session or all, queues can be filtered and per-session
// metadata kept. One recursive mutex guards the server and all its sessions; every public
// operation may be called from any thread.
#pragma once

#include "Server/Core/QuennetClientInfo.h"
#include "Server/Core/QuennetMessage.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

#include <functional>
#include <memory>
#include <typeinfo>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

class Server
{
public:
    enum DisconnectReason
    {
        eClosedByServer = 0,
        eClosedByClient = 1,
        eConnectionFailed = 2
    };

    // Callbacks run on a session's loop thread with the server's mutex held: they must not
    // block (see addAsyncDelegate).
    class Delegate
    {
    public:
        virtual void onSessionConnected(const Foundation::String& sessionId) = 0;
        virtual void onSessionDisconnected(const Foundation::String& sessionId, DisconnectReason reason) = 0;
        virtual void onMessageReceived(const Foundation::String& sessionId, const Message& message) = 0;
        virtual ~Delegate();
    };

    // Routes messages between sessions and delegates; replaceable, may forward to the one it
    // replaced.
    class MessageHandler
    {
    public:
        virtual void handleIncomingMessage(const Foundation::String& sessionId, const Message& message) = 0;
        virtual void handleOutgoingMessage(const Foundation::String& sessionId, const Message& message) = 0;
        virtual ~MessageHandler();
    };

    class MessageFilter
    {
    public:
        virtual bool shouldKeepMessage(const Message& message) = 0;
        virtual ~MessageFilter();
    };

    // Ids of the sessions whose hello has arrived and that have not ended.
    virtual Foundation::Set<Foundation::String> activeSessions() = 0;
    // Returns at once; the session ends with eClosedByServer soon after.
    virtual void closeSession(const Foundation::String& sessionId) = 0;
    // Closes every session and returns when they have ended.
    virtual void shutDown() = 0;
    virtual void filterQueuedMessages(const Foundation::String& sessionId, MessageFilter& filter) = 0;
    virtual ~Server();
    // The stored object under key; stores defaultObject first when there is none and it is not
    // empty. Empty for an unknown session.
    virtual Foundation::AutoPtr<Foundation::RefCountedObject>
    getSessionMetaData(const Foundation::String& sessionId, const Foundation::String& key,
                       const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultObject) = 0;
    virtual void removeSessionMetaData(const Foundation::String& sessionId, const Foundation::String& key) = 0;

    // The metadata of type T under key; empty when absent or of another type.
    template <class T>
    Foundation::AutoPtr<T> getSessionMetaData(const Foundation::String& sessionId,
                                              const Foundation::AutoPtr<T>& defaultObject = Foundation::AutoPtr<T>(),
                                              const Foundation::String& key = Foundation::String())
    {
        Foundation::AutoPtr<Foundation::RefCountedObject> stored =
            getSessionMetaData(sessionId, metaDataKey<T>(key), Foundation::AutoPtr<Foundation::RefCountedObject>(defaultObject));
        return stored.template cast<T>();
    }

    template <class T>
    static Foundation::String metaDataKey(const Foundation::String& key)
    {
        return Foundation::String(typeid(T).name()) + "||" + key;
    }

    // Appends the delegate; an owned one is deleted with the server.
    void addDelegate(Delegate* delegate, bool owned = false);
    // Adds the delegate behind an adapter that calls it on the default AsyncExecutor, without
    // the mutex; the server owns the delegate from then on.
    void addAsyncDelegate(Delegate* delegate);
    // Removes the delegate, also one added through addAsyncDelegate (whose adapter is deleted,
    // not the delegate, which goes back to the caller).
    void removeDelegate(Delegate* delegate);

    MessageHandler* getMessageHandler();
    // Takes ownership of handler; the one it replaces is not deleted (the new one may forward
    // to it). Must not be null.
    void setMessageHandler(MessageHandler* handler);

    void sendMessage(const Foundation::String& sessionId, const Message& message);
    void broadcastMessage(const Message& message);
    void filterQueuedMessages(const Foundation::String& sessionId, const std::function<bool(const Message&)>& keep);

    const ServerInfo& serverInfo() const { return _serverInfo; }

protected:
    explicit Server(const ServerInfo& serverInfo);

    // Calls f for every delegate in registration order, with the mutex held.
    void forEachDelegate(const std::function<void(Delegate&)>& f);
    // Deletes the owned delegates in registration order, then the handler.
    void deleteDelegatesAndHandler();

    Poco::Mutex _mutex; // recursive; guards every field below and every session of the server

private:
    Foundation::Vector<Delegate*> _delegates;
    Foundation::Vector<Delegate*> _ownedDelegates;
    const ServerInfo _serverInfo;
    MessageHandler* _messageHandler;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
