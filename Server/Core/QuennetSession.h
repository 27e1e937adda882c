// One Quennet client connection after its WebSocket upgrade. connect() runs the protocol on
// the calling thread (the connection's) until the session ends: opening text, hello, PING and
// PONG, the outgoing queue, bye or failure. Other threads queue messages, filter the queue,
// keep metadata and close the session; all of that under the server's recursive mutex, which
// every session of a server shares. Created and destroyed by the server's request handler.
#pragma once

#include "Server/Core/QuennetChannel.h"
#include "Server/Core/QuennetClientInfo.h"
#include "Server/Core/QuennetMessage.h"
#include "Server/Core/QuennetServer.h"
#include "Server/Core/Logging.h"
#include "Server/Core/SleepPreventer.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

class Session
{
    TAVR_DECLARE_LOGGING("quennet.session")

public:
    // Called on the session's loop thread with the server's mutex held.
    class Delegate
    {
    public:
        virtual void onSessionConnected(Session& session, const Foundation::AutoPtr<ClientInfo>& clientInfo) = 0;
        virtual void onSessionClosed(Session& session, Server::DisconnectReason reason) = 0;
        virtual void onSessionMessageReceived(Session& session, const Message& message) = 0;
        virtual ~Delegate();
    };

    // Without a word from the client for this long, the server sends a PING.
    static const int DEFAULT_PING_AFTER_MS = 15000;
    // Without one for this long, it gives the client up; also the longest a read inside a
    // frame may wait.
    static const int DEFAULT_GIVE_UP_AFTER_MS = 30000;
    // How long close() waits for the client to take the bye.
    static const int DEFAULT_CLOSE_WAIT_MS = 1000;

    // Raises Poco::IOException when the wake-up pair cannot be made.
    Session(Poco::Mutex& mutex, Poco::Net::StreamSocket& socket, Delegate& delegate);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Foundation::String& sessionId() const { return _sessionId; }

    // Runs the session; returns when it has ended and the delegate knows.
    void connect(const ServerInfo& serverInfo);

    // Queues a copy for the client; dropped once the session is closing.
    void sendMessage(const Message& message);
    // True when the session is closing and nothing more can be sent.
    bool shouldDisconnect();
    void filterQueuedMessages(Server::MessageFilter& filter);
    Foundation::AutoPtr<Foundation::RefCountedObject>
    getMetaData(const Foundation::String& key, const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultObject);
    void removeMetaData(const Foundation::String& key);

    // Sends the close bye and returns once the loop has ended (the bye given up after the
    // close wait). The caller holds the mutex exactly once; it is let go during the wait.
    // Before connect() it only makes connect() end the session at once.
    void close();

    // Returns once no close() is under way, so the session may be destroyed. For the session's
    // owner after connect() returned, with the mutex held exactly once.
    void waitUntilNoCloseRuns();

    // Shorter limits for tests; set before connect().
    void setTimeLimits(int pingAfterMs, int giveUpAfterMs, int closeWaitMs);

private:
    // Runs the protocol unless a close came first, then reports the end.
    void loop(bool runProtocolFirst);
    void runProtocol();
    // False when the message ends the session.
    bool handleMessage(const Message& message);
    void wakeUp();
    void drainWakeUps();
    // How long the loop may wait for the connection before the clock needs looking at.
    Poco::Timespan timeUntilNextCheck(const Poco::Timestamp& closingSince, bool closing) const;

    Poco::Mutex& _mutex;
    Poco::Net::StreamSocket& _socket;
    Delegate& _delegate;
    std::unique_ptr<ChannelImpl> _channel;
    Poco::Net::StreamSocket _wakeWriter; // other threads write a byte to wake the loop
    Poco::Net::StreamSocket _wakeReader; // the loop watches this end
    const Foundation::String _sessionId;
    Core::ScopedSleepPreventer _sleepPreventer;
    Poco::Condition _stateChanged; // with _mutex: the loop ended, or a close() finished

    // Guarded by _mutex:
    Foundation::Map<Foundation::String, Foundation::AutoPtr<Foundation::RefCountedObject>> _metaData;
    Foundation::List<Message> _queue;
    bool _running;
    bool _started; // connect() was called
    int _closesRunning;
    bool _closing;
    bool _closeRequested;
    bool _helloReceived;

    // Only the loop thread touches these:
    bool _clientSaidBye;
    bool _pingOutstanding;
    Poco::Timestamp _lastHeartbeat;

    int _pingAfterMs; // these three guarded by _mutex
    int _giveUpAfterMs;
    int _closeWaitMs;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
