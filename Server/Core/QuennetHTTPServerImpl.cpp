/*
 * Turns HTTP requests for the server's path into WebSocket sessions on the connection's thread:
 * the factory makes a handler, which leads through handleRequest() and runSession() to
 * Session::connect(). A session enters _runningSessions before it connects and _sessions, under
 * its id, once its hello has arrived; it leaves both before it is destroyed. Lookups by id use
 * _sessions and shutdown uses _runningSessions, both under _mutex. closeSession() passes its work
 * to an executor, so destruction waits for queued closes as well as for sessions.
 */
#include "Server/Core/QuennetHTTPServerImpl.h"

#include "Server/Core/WebSocket.h"
#include "Server/Foundation/AsyncExecutor.h"

#include <Poco/Exception.h>

#include <exception>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

HTTPServerImpl::MessageHandler::MessageHandler(HTTPServerImpl& server)
    : _server(server)
{
}

void HTTPServerImpl::MessageHandler::handleIncomingMessage(const Foundation::String& sessionId, const Message& message)
{
    _server.forEachDelegate([&](Server::Delegate& delegate) { delegate.onMessageReceived(sessionId, message); });
}

void HTTPServerImpl::MessageHandler::handleOutgoingMessage(const Foundation::String& sessionId, const Message& message)
{
    // forgetSession() needs the same mutex, so the session found here is not destroyed before the
    // send. A message for an unknown or ended session is dropped without an error.
    Poco::Mutex::ScopedLock lock(_server._mutex);
    if (Session* session = _server.findSession(sessionId))
        session->sendMessage(message);
}

HTTPServerImpl::RequestHandlerFactory::RequestHandlerFactory(HTTPServerImpl& server)
    : _server(server)
{
}

Poco::Net::HTTPRequestHandler*
HTTPServerImpl::RequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // getURI() includes any query string, so with the path "/q" a request for "/q?x=1" does not
    // match and gets null.
    if (request.getURI() != _server.path().str())
        return nullptr;
    return new RequestHandler(_server);
}

HTTPServerImpl::RequestHandler::RequestHandler(HTTPServerImpl& server)
    : _server(server)
{
}

void HTTPServerImpl::RequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                   Poco::Net::HTTPServerResponse& response)
{
    _server.handleRequest(request, response);
}

HTTPServerImpl::HTTPServerImpl(const ServerInfo& serverInfo, const Foundation::String& path)
    : HTTPServer(serverInfo, path)
    , _shutDowns(0)
    , _closesQueued(0)
    , _pingAfterMs(Session::DEFAULT_PING_AFTER_MS)
    , _giveUpAfterMs(Session::DEFAULT_GIVE_UP_AFTER_MS)
    , _closeWaitMs(Session::DEFAULT_CLOSE_WAIT_MS)
{
    setMessageHandler(new MessageHandler(*this));
}

HTTPServerImpl::~HTTPServerImpl()
{
    try
    {
        {
            // Sessions still starting are refused from now on.
            Poco::Mutex::ScopedLock lock(_mutex);
            // Not counted down again: shutDown() below takes the count from 1 to 2 and back to 1,
            // so a session that starts late is still closed at once. The block ends before
            // shutDown() because a condition wait gives up only one level of the recursive mutex.
            ++_shutDowns;
        }
        shutDown();
        Poco::Mutex::ScopedLock lock(_mutex);
        // A queued close holds a bare this pointer, so the object must stay until the last one has
        // run.
        while (_closesQueued > 0)
            _sessionsChanged.wait(_mutex);
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Shutting the server down failed: %s", exc.displayText().c_str());
    }
    // Comes last because sessions use the delegates and the handler until they end.
    deleteDelegatesAndHandler();
}

Network::HTTPRequestHandlerFactory* HTTPServerImpl::createRequestHandlerFactory()
{
    return new RequestHandlerFactory(*this);
}

void HTTPServerImpl::setSessionTimeLimits(int pingAfterMs, int giveUpAfterMs, int closeWaitMs)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _pingAfterMs = pingAfterMs;
    _giveUpAfterMs = giveUpAfterMs;
    _closeWaitMs = closeWaitMs;
}

void HTTPServerImpl::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    try
    {
        Network::WebSocket webSocket(request, response);
        bool noDelay = false;
        try
        {
            noDelay = webSocket.getNoDelay();
            webSocket.setNoDelay(true);
        }
        catch (const Poco::Exception&)
        {
        }
        runSession(webSocket);
        try
        {
            webSocket.setNoDelay(noDelay);
            // The HTTP connection still shares the descriptor: the client learns of the end
            // now, not when the connection object goes.
            static_cast<Poco::Net::StreamSocket&>(webSocket).shutdown();
        }
        catch (const Poco::Exception&)
        {
        }
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Uncaught exception: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        TAVR_ERROR("Uncaught exception: %s", exc.what());
    }
}

void HTTPServerImpl::runSession(Poco::Net::StreamSocket& socket)
{
    // Registered before connect(), so that shutDown() finds the session even while it waits for
    // its hello. The mutex is released before connect(), which lasts as long as the session and
    // would otherwise keep other threads out of the server.
    std::unique_ptr<Session> session(new Session(_mutex, socket, *this));
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        session->setTimeLimits(_pingAfterMs, _giveUpAfterMs, _closeWaitMs);
        _runningSessions.insert(session.get());
        if (_shutDowns > 0)
            session->close();
    }
    try
    {
        session->connect(serverInfo());
    }
    catch (...)
    {
        // Both ways out forget the session before the unique_ptr deletes it, so neither container
        // keeps a dangling pointer.
        forgetSession(*session);
        throw;
    }
    forgetSession(*session);
}

// Waits for a close() still using the session, then removes the last raw pointers to it. Normally
// onSessionClosed() has already erased the id; the search by pointer finds an entry that was left
// behind.
void HTTPServerImpl::forgetSession(Session& session)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    session.waitUntilNoCloseRuns();
    auto& sessions = _sessions.get();
    for (auto it = sessions.begin(); it != sessions.end();)
    {
        if (it->second != &session)
        {
            ++it;
            continue;
        }
        Foundation::AutoPtr<ClientInfo> info =
            session.getMetaData(metaDataKey<ClientInfo>(Foundation::String()), Foundation::AutoPtr<Foundation::RefCountedObject>()).cast<ClientInfo>();
        TAVR_WARNING("Session '%s' for client '%s' (%s) was not cleaned up", it->first.c_str(),
                     info ? info->clientId.c_str() : "", info ? info->displayName.c_str() : "");
        it = sessions.erase(it);
    }
    _runningSessions.get().erase(&session);
    _sessionsChanged.broadcast();
}

Foundation::Set<Foundation::String> HTTPServerImpl::activeSessions()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Foundation::Set<Foundation::String> ids;
    for (const auto& entry : _sessions)
        ids.insert(entry.first);
    return ids;
}

int HTTPServerImpl::runningSessionCount()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return static_cast<int>(_runningSessions.size());
}

void HTTPServerImpl::closeSession(const Foundation::String& sessionId)
{
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // Counted before the task is queued, so the destructor cannot miss it; closeSessionAsync()
        // counts it down.
        ++_closesQueued;
    }
    // close() waits for the session's loop, which may be the caller.
    Foundation::AsyncExecutor::defaultExecutor().run([this, sessionId]() { closeSessionAsync(sessionId); });
}

void HTTPServerImpl::closeSessionAsync(const Foundation::String& sessionId)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // The session may have ended since the request, and then nothing is closed. A Poco exception
    // stops here so that the count below still goes down.
    try
    {
        if (Session* session = findSession(sessionId))
            session->close();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Closing session '%s' failed: %s", sessionId.c_str(), exc.displayText().c_str());
    }
    --_closesQueued;
    _sessionsChanged.broadcast();
}

void HTTPServerImpl::shutDown()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // A counter lets calls overlap: with two under way it is 2, and the first to finish leaves 1,
    // so new sessions are still refused.
    ++_shutDowns;
    // The first session is fetched anew on each pass, since the set can change while a wait
    // releases the mutex. After close() the pointer is only compared with the set, not followed,
    // because the session may be gone by then.
    while (!_runningSessions.empty())
    {
        Session* session = *_runningSessions.begin();
        session->close();
        // Ended but not yet forgotten, or refused before its start: its thread is on the way.
        if (_runningSessions.get().count(session))
            _sessionsChanged.wait(_mutex);
    }
    --_shutDowns;
}

void HTTPServerImpl::filterQueuedMessages(const Foundation::String& sessionId, MessageFilter& filter)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (Session* session = findSession(sessionId))
        session->filterQueuedMessages(filter);
}

Foundation::AutoPtr<Foundation::RefCountedObject>
HTTPServerImpl::getSessionMetaData(const Foundation::String& sessionId, const Foundation::String& key,
                                   const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultObject)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (Session* session = findSession(sessionId))
        return session->getMetaData(key, defaultObject);
    return Foundation::AutoPtr<Foundation::RefCountedObject>();
}

void HTTPServerImpl::removeSessionMetaData(const Foundation::String& sessionId, const Foundation::String& key)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (Session* session = findSession(sessionId))
        session->removeMetaData(key);
}

// The caller must hold _mutex for as long as it uses the result; forgetSession() needs that lock
// before the session can be destroyed.
Session* HTTPServerImpl::findSession(const Foundation::String& sessionId)
{
    auto it = _sessions.get().find(sessionId);
    return it == _sessions.end() ? nullptr : it->second;
}

void HTTPServerImpl::onSessionConnected(Session& session, const Foundation::AutoPtr<ClientInfo>& clientInfo)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // The entry and the client info are stored before the delegates are told, so a callback can
    // already send to the session or read its ClientInfo by id.
    _sessions.get()[session.sessionId()] = &session;
    session.getMetaData(metaDataKey<ClientInfo>(Foundation::String()),
                        Foundation::AutoPtr<Foundation::RefCountedObject>(clientInfo));
    const Foundation::String sessionId = session.sessionId();
    forEachDelegate([&](Server::Delegate& delegate) { delegate.onSessionConnected(sessionId); });
}

void HTTPServerImpl::onSessionClosed(Session& session, DisconnectReason reason)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Foundation::String sessionId = session.sessionId();
    // Erased first, so a delegate told of the end no longer finds the id in activeSessions(), and
    // a metadata lookup by it comes back empty.
    _sessions.get().erase(sessionId);
    forEachDelegate([&](Server::Delegate& delegate) { delegate.onSessionDisconnected(sessionId, reason); });
}

void HTTPServerImpl::onSessionMessageReceived(Session& session, const Message& message)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    getMessageHandler()->handleIncomingMessage(session.sessionId(), message);
}

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
