// The Quennet server over HTTP: upgrades requests for its path, runs one Session per
// connection on that connection's thread, and is the delegate of all its sessions. Every
// running session is tracked, hello or not, so shutDown() and destruction end them all.
// Public operations may be called from any thread; see Server for the mutex.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/QuennetHTTPServer.h"
#include "Server/Core/QuennetSession.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"

#include <Poco/Condition.h>
#include <Poco/Net/HTTPRequestHandler.h>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

class HTTPServerImpl : public HTTPServer, public Session::Delegate
{
    TAVR_DECLARE_LOGGING("quennet.httpserver")

public:
    // Passes incoming messages to the delegates and outgoing ones to their session.
    class MessageHandler : public Server::MessageHandler
    {
    public:
        explicit MessageHandler(HTTPServerImpl& server);
        void handleIncomingMessage(const Foundation::String& sessionId, const Message& message) override;
        void handleOutgoingMessage(const Foundation::String& sessionId, const Message& message) override;

    private:
        HTTPServerImpl& _server;
    };

    class RequestHandlerFactory : public Network::HTTPRequestHandlerFactory
    {
    public:
        explicit RequestHandlerFactory(HTTPServerImpl& server);
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    private:
        HTTPServerImpl& _server;
    };

    class RequestHandler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit RequestHandler(HTTPServerImpl& server);
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    private:
        HTTPServerImpl& _server;
    };

    HTTPServerImpl(const ServerInfo& serverInfo, const Foundation::String& path);
    // Shuts down and waits for queued closeSession() calls, then deletes the owned delegates
    // and the message handler. The HTTP server serving the factory is stopped before.
    ~HTTPServerImpl() override;

    using Server::getSessionMetaData;

    Foundation::Set<Foundation::String> activeSessions() override;
    void closeSession(const Foundation::String& sessionId) override;
    void shutDown() override;
    void filterQueuedMessages(const Foundation::String& sessionId, MessageFilter& filter) override;
    using Server::filterQueuedMessages;
    Foundation::AutoPtr<Foundation::RefCountedObject>
    getSessionMetaData(const Foundation::String& sessionId, const Foundation::String& key,
                       const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultObject) override;
    void removeSessionMetaData(const Foundation::String& sessionId, const Foundation::String& key) override;

    Network::HTTPRequestHandlerFactory* createRequestHandlerFactory() override;

    // Sessions on open connections, established or still waiting for their hello.
    int runningSessionCount();

    // Session time limits (PING after, give up after, close wait) for sessions started from
    // now on; the defaults are Session's.
    void setSessionTimeLimits(int pingAfterMs, int giveUpAfterMs, int closeWaitMs);

    // Session::Delegate, on a session's loop thread with the mutex held.
    void onSessionConnected(Session& session, const Foundation::AutoPtr<ClientInfo>& clientInfo) override;
    void onSessionClosed(Session& session, DisconnectReason reason) override;
    void onSessionMessageReceived(Session& session, const Message& message) override;

private:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // Runs one session on the connection; returns when it has ended and is forgotten.
    void runSession(Poco::Net::StreamSocket& socket);
    void forgetSession(Session& session);
    void closeSessionAsync(const Foundation::String& sessionId);
    Session* findSession(const Foundation::String& sessionId);

    Poco::Condition _sessionsChanged; // with _mutex: a session was forgotten

    // Guarded by _mutex:
    Foundation::Map<Foundation::String, Session*> _sessions; // hello received, not ended
    Foundation::Set<Session*> _runningSessions;              // created and not yet forgotten
    int _shutDowns;                                          // shutDown() calls under way
    int _closesQueued;                                       // closeSession() calls not yet run
    int _pingAfterMs;
    int _giveUpAfterMs;
    int _closeWaitMs;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
