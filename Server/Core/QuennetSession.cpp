/*
 * Runs one client connection on the thread that calls connect(), while other threads may queue
 * messages, filter them or close the session. connect() queues the server's hello and enters
 * loop(), which runs runProtocol() and then tells the delegate why the session ended.
 * runProtocol() waits in select() on the client's socket and on one end of a local pair; a sender
 * queues its message under the shared mutex and writes a byte to the other end. Setting _closing
 * shuts the queue to new messages, the loop ends once it is drained, and close() waits until
 * _running is false.
 */
#include "Server/Core/QuennetSession.h"

#include "Server/Core/LocalSocketPair.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <exception>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

namespace {

// Poco's select() cuts its lists down to the sockets that are ready, so a socket still listed
// afterwards has something to report. Poco sockets compare by their shared implementation, so a
// copy matches its original.
bool listed(const Poco::Net::Socket::SocketList& sockets, const Poco::Net::Socket& socket)
{
    return std::find(sockets.begin(), sockets.end(), socket) != sockets.end();
}

Message byeMessage(const char* reason)
{
    Json::Value payload(Json::objectValue);
    payload["reason"] = reason;
    Message bye(NAMESPACE_QUENNET_BYE, payload);
    bye.messageId = Message::generateMessageId();
    return bye;
}

Message heartbeatMessage(const char* type)
{
    Json::Value payload(Json::objectValue);
    payload["type"] = type;
    return Message(NAMESPACE_QUENNET_HEARTBEAT, payload);
}

Message serverHello(const ServerInfo& info)
{
    Json::Value server(Json::objectValue);
    server["serverId"] = info.serverId.str();
    server["displayName"] = info.displayName.str();
    server["serverName"] = info.serverName.str();
    server["version"] = info.version;
    server["operatingSystemName"] = info.operatingSystemName.str();
    server["operatingSystemVersion"] = info.operatingSystemVersion.str();
    Json::Value payload(Json::objectValue);
    payload["serverInfo"] = server;
    return Message(NAMESPACE_QUENNET_HELLO, payload);
}

// A limit that has already passed becomes a zero wait: 700 gives 700000 microseconds, -200 gives
// 0, and select() then returns at once so that the clock checks can run.
Poco::Timespan milliseconds(Poco::Timestamp::TimeDiff ms)
{
    return Poco::Timespan(std::max<Poco::Timestamp::TimeDiff>(ms, 0) * 1000);
}

} // namespace

Session::Delegate::~Delegate()
{
}

Session::Session(Poco::Mutex& mutex, Poco::Net::StreamSocket& socket, Delegate& delegate)
    : _mutex(mutex)
    , _socket(socket)
    , _delegate(delegate)
    , _channel(new ChannelImpl(socket))
    , _sessionId(Message::generateMessageId())
    , _running(false)
    , _started(false)
    , _closesRunning(0)
    , _closing(false)
    , _closeRequested(false)
    , _helloReceived(false)
    , _clientSaidBye(false)
    , _pingOutstanding(false)
    , _pingAfterMs(DEFAULT_PING_AFTER_MS)
    , _giveUpAfterMs(DEFAULT_GIVE_UP_AFTER_MS)
    , _closeWaitMs(DEFAULT_CLOSE_WAIT_MS)
{
    int descriptors[2];
    if (createLocalSocketPair(descriptors) != 0)
        throw Poco::IOException("Cannot create the wake-up pair of a session");
    _wakeWriter = Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(descriptors[0]));
    _wakeReader = Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(descriptors[1]));
    // Wake-ups never block a sender holding the mutex; one pending byte is enough.
    _wakeWriter.setBlocking(false);
    // drainWakeUps() reads until a read comes back short. With exactly 64 bytes pending, its
    // second read finds nothing and would hang the loop if this end were blocking.
    _wakeReader.setBlocking(false);
}

Session::~Session()
{
    try
    {
        // close() needs the mutex held exactly once, which this lock provides. Whoever destroys a
        // session that is still running must therefore not hold it already.
        Poco::Mutex::ScopedLock lock(_mutex);
        close();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Closing session '%s' failed: %s", _sessionId.c_str(), exc.displayText().c_str());
    }
    _channel.reset();
    _wakeWriter.close();
    _wakeReader.close();
}

void Session::setTimeLimits(int pingAfterMs, int giveUpAfterMs, int closeWaitMs)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _pingAfterMs = pingAfterMs;
    _giveUpAfterMs = giveUpAfterMs;
    _closeWaitMs = closeWaitMs;
}

void Session::connect(const ServerInfo& serverInfo)
{
    bool closedBeforeStart;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (_running)
        {
            TAVR_WARNING("Trying to connect already connected session");
            return;
        }
        _started = true;
        // A close() that came before connect() leaves _running false and the queue without a
        // hello; loop() then skips the protocol and reports eClosedByServer.
        closedBeforeStart = _closeRequested;
        if (!closedBeforeStart)
        {
            _running = true;
            // The hello stays in the queue until the client's own hello has arrived, because
            // runProtocol() writes nothing before _helloReceived is set.
            _queue.get().push_back(serverHello(serverInfo));
        }
    }
    loop(!closedBeforeStart);
}

void Session::sendMessage(const Message& message)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Dropping messages from here on keeps the bye the last one in the queue and lets the queue
    // run empty, which is what ends the loop.
    if (_closing)
        return;
    _queue.get().push_back(message);
    wakeUp();
}

bool Session::shouldDisconnect()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Before the hello nothing can be sent, so a closing session has nothing to wait for.
    return _closing && (_queue.empty() || !_helloReceived);
}

// The filter sees everything still queued, the session's own hello, heartbeats and bye included,
// and it runs with the mutex held. A message the loop has already taken out is past filtering.
void Session::filterQueuedMessages(Server::MessageFilter& filter)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::list<Message>& queue = _queue.get();
    for (auto it = queue.begin(); it != queue.end();)
    {
        if (filter.shouldKeepMessage(*it))
            ++it;
        else
            it = queue.erase(it);
    }
}

Foundation::AutoPtr<Foundation::RefCountedObject>
Session::getMetaData(const Foundation::String& key, const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultObject)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _metaData.get().find(key);
    if (it != _metaData.end())
        return it->second;
    // A null default only asks: nothing is stored for the key. Any other default is stored under
    // the same lock as the lookup, so of two threads racing on one key both get the first one's
    // object.
    if (!defaultObject)
        return Foundation::AutoPtr<Foundation::RefCountedObject>();
    _metaData.get()[key] = defaultObject;
    return defaultObject;
}

void Session::removeMetaData(const Foundation::String& key)
{
    // Declared outside the inner block so that the reference is released, and a destructor
    // possibly run, after the lock taken here has been given back.
    Foundation::AutoPtr<Foundation::RefCountedObject> removed;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        auto it = _metaData.get().find(key);
        if (it == _metaData.end())
            return;
        removed = it->second;
        _metaData.get().erase(it);
    }
}

void Session::close()
{
    if (!_running)
    {
        if (!_started)
            _closeRequested = true;
        return;
    }
    // Counted rather than flagged, since several threads may be waiting here at once.
    // waitUntilNoCloseRuns() relies on the count to know when the last of them has finished with
    // the members.
    ++_closesRunning;
    // A second caller waits for the same end without sending another bye.
    if (!_closeRequested)
    {
        _closeRequested = true;
        // The bye has to be queued before _closing is set, because sendMessage() drops everything
        // afterwards. If the client's bye or a timeout has set _closing already, this one is
        // dropped and close() just waits for the end.
        sendMessage(byeMessage("CLOSE"));
        _closing = true;
        wakeUp();
    }
    const Poco::Timestamp start;
    while (_running)
    {
        // Worked out anew on each turn, as a broadcast may wake this thread while the loop still
        // runs. With a limit of 1000 ms and 250000 microseconds gone, 750 ms are left.
        const long left = static_cast<long>(_closeWaitMs - start.elapsed() / 1000);
        if (left <= 0 || !_stateChanged.tryWait(_mutex, left))
            break;
    }
    if (_running)
    {
        // An empty queue together with _closing makes shouldDisconnect() true, so the wake-up lets
        // a loop waiting in select() leave without sending the rest.
        _queue.get().clear();
        wakeUp();
        // A loop blocked in a read or a write to a client that does not take its bye is freed
        // by the end of the connection.
        try
        {
            _socket.shutdown();
        }
        catch (const Poco::Exception&)
        {
        }
        // No time limit here: the loop thread still uses the session's members, so returning
        // earlier would let the owner destroy them under it.
        while (_running)
            _stateChanged.wait(_mutex);
    }
    --_closesRunning;
    _stateChanged.broadcast();
}

// A closing thread wakes after the loop has ended and still touches _closesRunning and
// _stateChanged. Destroying the session before the count is back at 0 would take both away from
// it.
void Session::waitUntilNoCloseRuns()
{
    while (_closesRunning > 0)
        _stateChanged.wait(_mutex);
}

void Session::wakeUp()
{
    const char byte = 0;
    try
    {
        _wakeWriter.sendBytes(&byte, 1);
    }
    catch (const Poco::Exception&)
    {
        // Full: the loop has wake-ups pending already.
    }
}

void Session::drainWakeUps()
{
    char bytes[64];
    try
    {
        // A full read means more may be waiting. With 70 bytes pending, the first read takes 64
        // and the second 6, which ends the loop.
        while (_wakeReader.receiveBytes(bytes, sizeof(bytes)) == static_cast<int>(sizeof(bytes)))
        {
        }
    }
    catch (const Poco::Exception&)
    {
        // Nothing more to read.
    }
}

void Session::loop(bool runProtocolFirst)
{
    try
    {
        if (runProtocolFirst)
            runProtocol();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Caught exception: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        TAVR_ERROR("Caught exception: %s", exc.what());
    }
    catch (...)
    {
        TAVR_ERROR("Caught exception: %s", "unknown exception");
    }

    Poco::Mutex::ScopedLock lock(_mutex);
    // A requested close outranks the client's bye when both happened. With neither, the end counts
    // as a failed connection: a bad header, a lost socket, a message before the hello, a timeout
    // or an exception.
    const Server::DisconnectReason reason = _closeRequested  ? Server::eClosedByServer
                                            : _clientSaidBye ? Server::eClosedByClient
                                                             : Server::eConnectionFailed;
    _closing = true;
    try
    {
        _delegate.onSessionClosed(*this, reason);
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Caught exception: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        TAVR_ERROR("Caught exception: %s", exc.what());
    }
    catch (...)
    {
        TAVR_ERROR("Caught exception: %s", "unknown exception");
    }
    // Cleared after the delegate has been told, so a thread returning from close() knows that
    // onSessionClosed() is over. The handlers above keep an exception from skipping this step,
    // which would leave close() waiting forever.
    _running = false;
    _stateChanged.broadcast();
}

// The wait runs to the nearest deadline. With the default limits and the last heartbeat 4000 ms
// ago, it is 11000 ms until a PING is due; once the PING is out at 15000 ms, another 15000 ms
// remain before the client is given up.
Poco::Timespan Session::timeUntilNextCheck(const Poco::Timestamp& closingSince, bool closing) const
{
    const Poco::Timestamp::TimeDiff sinceHeartbeat = _lastHeartbeat.elapsed() / 1000;
    if (closing)
        return milliseconds(_closeWaitMs - closingSince.elapsed() / 1000);
    if (!_pingOutstanding)
        return milliseconds(_pingAfterMs - sinceHeartbeat);
    return milliseconds(_giveUpAfterMs - sinceHeartbeat);
}

void Session::runProtocol()
{
    int pingAfterMs, giveUpAfterMs, closeWaitMs;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        pingAfterMs = _pingAfterMs;
        giveUpAfterMs = _giveUpAfterMs;
        closeWaitMs = _closeWaitMs;
    }
    // A client that stops inside a frame, or stops taking what we send, is given up too.
    _socket.setReceiveTimeout(milliseconds(giveUpAfterMs));
    _socket.setSendTimeout(milliseconds(giveUpAfterMs));

    if (!_channel->readHeader())
    {
        TAVR_ERROR("Client did not send valid header");
        return;
    }
    _lastHeartbeat.update();
    _pingOutstanding = false;
    bool closingSeen = false;
    Poco::Timestamp closingSince;

    while (!shouldDisconnect())
    {
        bool closing, wantWrite;
        {
            Poco::Mutex::ScopedLock lock(_mutex);
            closing = _closing;
            wantWrite = _helloReceived && !_queue.empty();
        }
        // Closing waits no longer for the queue to drain than close() would.
        if (closing && !closingSeen)
        {
            closingSeen = true;
            closingSince.update();
        }
        if (closingSeen && closingSince.elapsed() / 1000 >= closeWaitMs)
            return;

        // Built afresh on each turn because select() removes the sockets that are not ready. The
        // client's socket is watched for writing only when something may be sent; otherwise
        // select() would return at once, again and again.
        Poco::Net::Socket::SocketList readable{_socket, _wakeReader};
        Poco::Net::Socket::SocketList writable;
        Poco::Net::Socket::SocketList failed{_socket};
        if (wantWrite)
            writable.push_back(_socket);
        // Bytes read ahead of the handshake's end are invisible to select().
        const bool buffered = _channel->available() > 0;
        const Poco::Timespan timeout = buffered ? Poco::Timespan(0) : timeUntilNextCheck(closingSince, closingSeen);
        if (Poco::Net::Socket::select(readable, writable, failed, timeout) < 0)
        {
            TAVR_DEBUG("Select returned -1");
            return;
        }
        // Asked again because another thread may have closed the session during the wait.
        if (shouldDisconnect() || listed(failed, _socket))
            return;

        const Poco::Timestamp::TimeDiff sinceHeartbeat = _lastHeartbeat.elapsed() / 1000;
        if (sinceHeartbeat >= pingAfterMs && !_pingOutstanding)
        {
            sendMessage(heartbeatMessage("PING"));
            _pingOutstanding = true;
        }
        if (sinceHeartbeat >= giveUpAfterMs)
        {
            Poco::Mutex::ScopedLock lock(_mutex);
            if (!_closing)
            {
                TAVR_ERROR("Did not received heartbeat from client in %i seconds, considering the connection dead.",
                           giveUpAfterMs / 1000);
                // Queued directly, without a wake-up, as this is the loop thread itself. The loop
                // goes on until the bye is sent or the close wait is over, or ends at once if the
                // client never said hello.
                _queue.get().push_back(byeMessage("TIMEOUT"));
                _closing = true;
            }
        }

        if (listed(readable, _wakeReader))
            drainWakeUps();

        if (buffered || listed(readable, _socket))
        {
            Message message;
            if (_channel->receiveMessage(message))
            {
                bool closingNow;
                {
                    Poco::Mutex::ScopedLock lock(_mutex);
                    closingNow = _closing;
                }
                // While closing, incoming messages are still read off the socket but no longer
                // handled, so the delegate hears of none after the bye was queued.
                if (!closingNow && !handleMessage(message))
                    return;
            }
            if (_channel->peerClosed())
            {
                TAVR_DEBUG("Session '%s': the client closed the connection", _sessionId.c_str());
                return;
            }
        }

        if (listed(writable, _socket))
        {
            Message next;
            bool haveNext = false;
            {
                // The queue may have been filtered or cleared since select() was set up, so it is
                // checked again. Sending happens after the lock is released: a slow client then
                // holds up its own loop, not every session sharing the mutex.
                Poco::Mutex::ScopedLock lock(_mutex);
                if (!_queue.empty())
                {
                    next = _queue.get().front();
                    _queue.get().pop_front();
                    haveNext = true;
                }
            }
            if (haveNext)
                _channel->sendMessage(next);
        }
    }
}

bool Session::handleMessage(const Message& message)
{
    if (message.messageNamespace == NAMESPACE_QUENNET_HELLO)
    {
        bool helloReceived;
        {
            Poco::Mutex::ScopedLock lock(_mutex);
            // The value stays right after the lock is released, because _helloReceived is set on
            // this thread alone.
            helloReceived = _helloReceived;
        }
        if (helloReceived)
            TAVR_WARNING("Received client info more than once");
        const Json::Value payload = message.jsonPayload();
        if (!payload.isObject() || !payload.isMember("clientInfo"))
            return true;
        const Json::Value& info = payload["clientInfo"];
        Foundation::AutoPtr<ClientInfo> clientInfo(new ClientInfo(
            info.get("clientId", "").asString(), info.get("displayName", "").asString(),
            info.get("deviceName", "").asString(), info.get("userAgent", "").asString(),
            info.get("version", 0).asDouble(), _socket.peerAddress()));
        if (!helloReceived)
        {
            Poco::Mutex::ScopedLock lock(_mutex);
            // The delegate is told before the flag is set, within one lock, so another thread
            // never sees the hello as received while the delegate does not know the client. A
            // repeated hello does not reach the delegate.
            _delegate.onSessionConnected(*this, clientInfo);
            _helloReceived = true;
        }
        return true;
    }
    if (message.messageNamespace == NAMESPACE_QUENNET_BYE)
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _closing = true;
        // Nothing is sent to a client that has said bye; with the queue empty, the next
        // shouldDisconnect() ends the loop.
        _queue.get().clear();
        _clientSaidBye = true;
        return true;
    }
    if (message.messageNamespace != NAMESPACE_QUENNET_HEARTBEAT)
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (!_helloReceived)
        {
            TAVR_ERROR("Received message without getting hello first");
            return false;
        }
        _delegate.onSessionMessageReceived(*this, message);
        return true;
    }
    // Heartbeats of either type restart the clock and settle an outstanding PING. Other messages
    // do not, so a client has to answer PINGs even while it is sending.
    _lastHeartbeat.update();
    const Json::Value payload = message.jsonPayload();
    if (payload.isObject() && payload["type"] == "PING")
        sendMessage(heartbeatMessage("PONG"));
    _pingOutstanding = false;
    return true;
}

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
