/*
 * Keeps a reverse HTTP channel to an AirPlay receiver open and turns the events that arrive on it
 * into delegate calls. connect() starts a thread whose loop in run() makes an upgrade attempt with
 * connectOnce(), lets serve() answer requests on the same socket until it ends, pauses and tries
 * again. Each event body goes through parse(), which merges playback values into a cached record
 * before the delegates hear of it. The mutex guards the state shared with the calling threads, and
 * disconnect() sets the flag, wakes the thread and joins it with the lock released.
 */
#include "Common/AirPlayEventReceiver.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPDigestCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <memory>
#include <sstream>

namespace Vantrell {
namespace AirPlay {

using Foundation::AutoPtr;
using Foundation::String;
using Poco::Net::HTTPResponse;

namespace {

typedef Poco::ScopedLock<Poco::Mutex> Lock;

// The receiver's waits for the next event are practically unbounded: TCP keep-alive finds a
// dead peer instead.
const Poco::Timespan EVENT_WAIT(100000, 0);
// An answer header larger than this is no receiver's.
const std::size_t MAX_HEADER_SIZE = 16 * 1024;
// The body of a refused answer is read away only up to this size; a larger one ends the
// connection instead.
const std::streamsize MAX_DISCARDED_BODY = 64 * 1024;

// One answer header read from the socket byte by byte: the bytes the receiver sends right
// behind a 101 belong to the turned-around connection and must stay in the socket.
void readResponseHeader(Poco::Net::StreamSocket& socket, HTTPResponse& response)
{
    std::string header;
    char byte;
    // The size test comes first because the comparison needs four bytes to look back on. The loop
    // ends right on the blank line, so nothing behind it has been taken from the socket.
    while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0)
    {
        // Tested before each read: a header whose blank line ends exactly at byte 16384 is still
        // accepted, while 16384 bytes without one throw.
        if (header.size() >= MAX_HEADER_SIZE)
            throw Poco::Net::MessageException("Response header too long");
        // Zero means that the peer closed the connection. The exception ends up in connectOnce(),
        // which counts it as a failed attempt and not as a refused password.
        if (socket.receiveBytes(&byte, 1) != 1)
            throw Poco::Net::NoMessageException("No response received");
        header += byte;
    }
    std::istringstream stream(header);
    response.read(stream);
}

// Reads away the body of an answer that is not the upgrade, so the request can be repeated
// on the same connection; false when the connection cannot be reused.
bool discardBody(Poco::Net::StreamSocket& socket, const HTTPResponse& response)
{
    // Without a Content-Length, as in a chunked answer, the end of the body cannot be told from
    // here, and without keep-alive the peer closes anyway.
    if (!response.getKeepAlive() || !response.hasContentLength())
        return false;
    std::streamsize remaining = response.getContentLength64();
    if (remaining > MAX_DISCARDED_BODY)
        return false;
    char buffer[4096];
    while (remaining > 0)
    {
        // Never asks for more than is left of the body, so a following answer stays in the socket.
        // A body of 5000 bytes takes at least two reads, the first of up to 4096 bytes; a length
        // of 0 skips the loop and returns true.
        const int received = socket.receiveBytes(buffer, static_cast<int>(std::min<std::streamsize>(remaining, sizeof(buffer))));
        if (received <= 0)
            return false;
        remaining -= received;
    }
    return true;
}

// Answers with a bare status and switches keep-alive off on the session too, so that the next
// hasMoreRequests() in serve() returns false and the loop ends after this answer.
void sendErrorResponse(Poco::Net::HTTPServerSession& session, HTTPResponse::HTTPStatus status)
{
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

EventCategory categoryOf(const String& text)
{
    if (text == "video")
        return EVENT_CATEGORY_VIDEO;
    if (text == "photo")
        return EVENT_CATEGORY_PHOTO;
    if (text == "slideshow")
        return EVENT_CATEGORY_SLIDESHOW;
    return EVENT_CATEGORY_OTHER;
}

// PLAYBACK_STATE_NONE stands for any text not listed, and parse() then makes no
// onAirPlayEventReceived() call. The comparison is exact, so "Playing" is not "playing".
PlaybackState stateOf(const String& text)
{
    if (text == "loading")
        return PLAYBACK_STATE_LOADING;
    if (text == "playing")
        return PLAYBACK_STATE_PLAYING;
    if (text == "paused")
        return PLAYBACK_STATE_PAUSED;
    if (text == "stopped")
        return PLAYBACK_STATE_STOPPED;
    if (text == "timeJumped")
        return PLAYBACK_STATE_TIME_JUMPED;
    return PLAYBACK_STATE_NONE;
}

} // namespace

EventReceiver::EventReceiver(const String& sessionId)
    : sessionId(sessionId)
{
}

// disconnect() joins the event thread, and a thread that joins itself would wait forever, hence
// the check. Exceptions are caught here because one that leaves a destructor ends the process.
EventReceiver::~EventReceiver()
{
    try
    {
        if (Poco::Thread::current() == &thread)
            TAVR_ERROR("Event receiver released on its own thread");
        else
            disconnect();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error while disconnecting: %s", e.displayText().c_str());
    }
}

void EventReceiver::connect(const String& host, const int& port, const String& password)
{
    // Only logged: the disconnect() below handles both cases and returns quickly when no thread
    // was started.
    if (isConnected())
        TAVR_DEBUG("Trying to connect while already connected");
    disconnect();

    // Held until threadStarted is set. The new thread takes the same lock first in run(), so it
    // sees the new host, password and cleared flag, and nobody can observe a started thread that
    // is not yet marked as such.
    Lock lock(mutex);
    this->host = host;
    this->port = port;
    this->password = password;
    playbackInfo = PlaybackInfo(String());
    disconnectRequested = false;
    thread.setName("EventReceiver");
    try
    {
        // The event is a manual-reset one and stays signalled after a disconnect(). Left set, it
        // would make every pause between attempts in run() return at once.
        stopEvent.reset();
    }
    catch (const Poco::Exception&)
    {
        throw Poco::SystemException("cannot reset event");
    }
    thread.start(*this);
    threadStarted = true;
}

// Works in two steps. Under the lock it sets the flag, signals the pause and shuts the socket
// down; then it joins without the lock, because the event thread needs the lock for notifyClosed()
// and would otherwise never finish. By the time it returns, the onConnectionClosed() calls are
// over.
bool EventReceiver::disconnect()
{
    bool hadSession = false;
    {
        Lock lock(mutex);
        disconnectRequested = true;
        // Wakes run() from its pause between attempts, while the shutdown below wakes it from a
        // blocked read. Both are needed, since the caller cannot know where the thread is.
        stopEvent.set();
        if (clientSession)
        {
            hadSession = true;
            TAVR_DEBUG("Disconnecting");
            // Closing a socket does not wake a thread blocked on it on every system; a
            // shutdown does, and the event thread closes the socket itself.
            try
            {
                clientSession->socket().shutdown();
            }
            catch (const Poco::Exception&)
            {
                // Not connected yet: the attempt ends by itself and sees the flag.
            }
        }
    }
    bool started;
    {
        Lock lock(mutex);
        // Taken and cleared under one lock, so of two simultaneous callers just one sees true and
        // joins; a thread may be joined only once.
        started = threadStarted;
        threadStarted = false;
    }
    // Joined once after every start, also when the thread already ended by itself.
    if (started)
        thread.join();
    return hadSession;
}

bool EventReceiver::isConnected()
{
    Lock lock(mutex);
    return !clientSession.isNull();
}

void EventReceiver::addDelegate(Delegate* delegate)
{
    Lock lock(mutex);
    delegates.pushBack(delegate);
}

// Delegate calls are made with the lock held, so a caller on another thread waits here for a
// running round, and the delegate gets no further call once this returns. Only the first match
// goes: a delegate added twice stays registered once.
void EventReceiver::removeDelegate(Delegate* delegate)
{
    Lock lock(mutex);
    for (auto it = delegates.begin(); it != delegates.end(); ++it)
    {
        if (*it == delegate)
        {
            delegates->erase(it);
            return;
        }
    }
}

String EventReceiver::sessionIdentifier()
{
    Lock lock(mutex);
    return sessionId;
}

void EventReceiver::notifyClosed(bool closedByItself)
{
    Lock lock(mutex);
    // A copy: a delegate may remove itself from its callback.
    const Foundation::Vector<Delegate*> current = delegates;
    for (Delegate* delegate : current)
        delegate->onConnectionClosed(this, closedByItself);
    // Cleared after the callbacks, so isConnected() still returns true inside onConnectionClosed()
    // and turns false once the lock is released.
    clientSession = nullptr;
}

// The thread body. It leaves either through the give-up branch, reporting true, or through the
// stop flag, reporting false, so notifyClosed() runs once per start on both ways. The attempt
// counter goes back to 0 after a channel was established, which gives each lost connection a full
// set of attempts.
void EventReceiver::run()
{
    bool stopRequested;
    {
        Lock lock(mutex);
        stopRequested = disconnectRequested;
    }
    int attempt = 0;
    while (!stopRequested)
    {
        bool authenticationRefused = false;
        const bool connected = connectOnce(attempt, authenticationRefused);
        // Grows with the failures: 100 ms after the first, 200 ms after the second, up to 700 ms
        // after the seventh. The eighth gives up without a pause. After a served connection the
        // value still stems from the attempt that succeeded, since the counter is reset later.
        const long pause = (attempt + 1) * 100L;
        if (connected)
        {
            TAVR_INFO("Successfully connected to the AirPlay server");
            {
                Lock lock(mutex);
                const Foundation::Vector<Delegate*> current = delegates;
                for (Delegate* delegate : current)
                    delegate->onConnectionEstablished(this);
            }
            const bool normalEnd = serve();
            bool requested;
            {
                Lock lock(mutex);
                requested = disconnectRequested;
            }
            if (!normalEnd)
                TAVR_INFO("Connection has been interrupted. Will try to reconnect in %d ms", static_cast<int>(pause));
            else if (!requested)
                TAVR_INFO("Connection has been closed from server. Will try to reconnect in %d ms",
                          static_cast<int>(pause));
            attempt = 0;
        }
        else if (authenticationRefused || attempt == MAX_ATTEMPTS - 1)
        {
            if (authenticationRefused)
                TAVR_INFO("Authentication failed, will retry once we have new password");
            else
                TAVR_ERROR("Can not connect to AirPlay device, giving up");
            notifyClosed(true);
            return;
        }
        else
        {
            TAVR_INFO("Repeating connection attempt in %d ms", static_cast<int>(pause));
            ++attempt;
        }

        // Returns early when disconnect() signals the event. The flag is read again afterwards,
        // since a return from the wait does not tell whether a stop was asked for.
        stopEvent.tryWait(pause);
        Lock lock(mutex);
        stopRequested = disconnectRequested;
    }
    TAVR_INFO("Disconnect requested. Stopping event processing.");
    notifyClosed(false);
}

bool EventReceiver::connectOnce(int attempt, bool& authenticationRefused)
{
    authenticationRefused = false;
    TAVR_INFO("Trying to connect to %s:%d (attempt %i)", host.c_str(), port, attempt + 1);
    try
    {
        {
            // The session pointer is replaced under the lock because disconnect() and
            // isConnected() read it from other threads. Creating the session does not connect yet;
            // that happens when the request is sent, outside the lock, so a slow connect does not
            // block them.
            Lock lock(mutex);
            Poco::URI uri;
            uri.setScheme("http");
            uri.setHost(host.str());
            uri.setPort(static_cast<Poco::UInt16>(port));
            clientSession = Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri);
            clientSession->setKeepAlive(true);
            // Made once and then kept, so later attempts and reconnections announce themselves
            // with the same id.
            if (sessionId.empty())
                sessionId = String(Poco::UUIDGenerator::defaultGenerator().createRandom().toString());
        }

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/reverse", Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Upgrade", "PTTH/1.0");
        request.set("Connection", "Upgrade");
        request.set("User-Agent", "iTunes/11.0.2");
        request.set("X-Apple-Purpose", "event");
        request.set("X-Apple-Session-ID", sessionIdentifier().str());
        request.setContentLength(0);

        HTTPResponse response;
        // False means that the credentials are the problem, which stops the retries in run(). Any
        // other unwanted status, such as a 404 to the first request, passes authorize() and fails
        // the 101 test below, and run() tries again.
        if (!authorize(request, response))
        {
            authenticationRefused = true;
            traceResponse(response);
            return false;
        }
        if (response.getStatus() != HTTPResponse::HTTP_SWITCHING_PROTOCOLS)
        {
            TAVR_ERROR("Unable to establish reverse HTTP connection, status = %d", static_cast<int>(response.getStatus()));
            return false;
        }
        TAVR_DEBUG("Reverse HTTP connection established");
        Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
        {
            Lock lock(mutex);
            session = clientSession;
        }
        // Raised to 100000 seconds, almost 28 hours, only after the upgrade. During the handshake
        // the session's ordinary timeouts apply, so a silent receiver fails the attempt instead of
        // holding the thread.
        session->socket().setReceiveTimeout(EVENT_WAIT);
        session->socket().setSendTimeout(EVENT_WAIT);
        session->socket().setKeepAlive(true);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error while connecting to AirPlay device: %s", e.displayText().c_str());
    }
    return false;
}

// Goes around the session's own receiveResponse(), whose buffering could swallow the first event
// bytes behind the 101. The flush matters because the answer is awaited right after it.
void EventReceiver::sendAndReceive(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                                   HTTPResponse& response)
{
    std::ostream& out = session.sendRequest(request);
    out.flush();
    readResponseHeader(session.socket(), response);
}

// Sends the request without credentials first and repeats it with a digest only after a 401,
// because the digest is computed from the challenge in that answer. Returning true says only that
// access was not refused; the caller still checks the status.
bool EventReceiver::authorize(Poco::Net::HTTPRequest& request, HTTPResponse& response)
{
    Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
    String currentPassword;
    {
        Lock lock(mutex);
        session = clientSession;
        currentPassword = password;
    }
    if (!session)
        return false;

    sendAndReceive(*session, request, response);
    if (response.getStatus() != HTTPResponse::HTTP_UNAUTHORIZED)
        return true;
    if (currentPassword.empty())
    {
        TAVR_ERROR("Authorization failed, HTTP status = %d. Please provide valid password!",
                   static_cast<int>(response.getStatus()));
        return false;
    }

    Poco::Net::HTTPDigestCredentials credentials("AirPlay", currentPassword.str());
    credentials.authenticate(request, response);
    // Only the header of the 401 has been read so far. A body left in the socket would be taken
    // for the start of the next answer.
    if (!discardBody(session->socket(), response))
        session->reset(); // the repetition goes out on a new connection
    // Comes after authenticate(), which needs the challenge, and before the second read, which
    // would otherwise add its fields to those of the 401.
    response.clear();
    sendAndReceive(*session, request, response);
    const int status = response.getStatus();
    // After credentials were sent, the whole 4xx range counts as a refusal, not just 401. A 500
    // returns true and becomes an ordinary failed attempt in connectOnce().
    if (status >= 400 && status <= 499)
    {
        TAVR_ERROR("Authorization failed, HTTP status = %d. Current password is invalid. Please provide valid password!",
                   status);
        return false;
    }
    return true;
}

void EventReceiver::traceResponse(const HTTPResponse& response)
{
    TAVR_TRACE("HTTP status        : %s",
               (std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason()).c_str());
    TAVR_TRACE("HTTP content type  : %s", response.getContentType().c_str());
    // Prints -1 when the answer has no Content-Length.
    TAVR_TRACE("HTTP content length: %d", static_cast<int>(response.getContentLength()));
    TAVR_TRACE("HTTP version       : %s", response.getVersion().c_str());
    TAVR_TRACE("Transfer encoding  : %s", response.getTransferEncoding().c_str());
}

// Plays the server on the connection that was opened as a client. Returns true when the channel
// ended in an orderly way, by a stop request, a close or a refused message, and false when an
// exception broke it; run() uses the difference only for its log text.
bool EventReceiver::serve()
{
    try
    {
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
        params->setServerName("Pelloro");
        params->setTimeout(EVENT_WAIT);
        params->setKeepAlive(true);
        params->setKeepAliveTimeout(EVENT_WAIT);
        // In Poco 0 stands for no limit, so the channel is not ended after some number of events.
        params->setMaxKeepAliveRequests(0);

        Poco::SharedPtr<Poco::Net::HTTPClientSession> client;
        {
            Lock lock(mutex);
            client = clientSession;
        }
        if (!client)
            return true;
        // A Poco socket object is a handle to a shared socket, so the shutdown in disconnect(),
        // made through clientSession, also wakes the waits of this session.
        Poco::Net::HTTPServerSession session(client->socket(), params);

        for (;;)
        {
            {
                Lock lock(mutex);
                if (disconnectRequested)
                    break;
            }
            if (!session.hasMoreRequests())
                break;
            try
            {
                // The request is read without the lock, so a receiver that sends half a
                // request cannot keep disconnect() waiting.
                Poco::Net::HTTPServerResponseImpl response(session);
                Poco::Net::HTTPServerRequestImpl request(response, session, params);
                if (request.getURI().size() > MAX_URI_LENGTH)
                    throw Poco::Net::MessageException("HTTP request URI too long");

                // Held from here through parse() and the answer, so disconnect() waits for an
                // event in progress. The flag is checked again because it may have been set while
                // the request was being read.
                Lock lock(mutex);
                if (disconnectRequested)
                    break;
                response.setDate(Poco::Timestamp());
                response.setVersion(request.getVersion());
                response.setKeepAlive(params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
                try
                {
                    if (request.getExpectContinue())
                        response.sendContinue();
                    if (request.getContentLength64() != 0)
                    {
                        std::string body;
                        std::istream& stream = request.stream();
                        char buffer[8192];
                        // The last, short read sets the stream to failed yet still delivers bytes,
                        // which is why gcount() is asked too. A body of 10000 bytes comes as 8192
                        // and then 1808; the third read brings 0 and ends the loop.
                        while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0)
                        {
                            body.append(buffer, static_cast<std::size_t>(stream.gcount()));
                            if (body.size() > MAX_EVENT_BODY)
                                throw Poco::DataFormatException("Event body larger than 1 MiB");
                        }
                        const String event = String(body).deescape();
                        TAVR_TRACE("Event:\n%s", event.c_str());
                        // The result is not looked at: an event that parse() cannot use is still
                        // answered with 200. The answer goes out after the delegates have
                        // returned, so a slow delegate delays it.
                        parse(event);
                        response.setStatusAndReason(HTTPResponse::HTTP_OK, "OK");
                        response.setContentLength(0);
                        response.send();
                    }
                }
                catch (const Poco::Exception&)
                {
                    // Once a header has gone out, a second one would corrupt the stream. The
                    // rethrow takes an oversized body's DataFormatException past the two handlers
                    // below, so serve() returns false and the connection is set up anew.
                    if (!response.sent())
                        sendErrorResponse(session, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                    throw;
                }
                session.setKeepAlive(params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
            }
            catch (const Poco::Net::NoMessageException&)
            {
                break;
            }
            catch (const Poco::Net::MessageException& e)
            {
                TAVR_ERROR("Exception: %s", e.displayText().c_str());
                sendErrorResponse(session, HTTPResponse::HTTP_BAD_REQUEST);
            }
        }
        return true;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Exception: %s", e.displayText().c_str());
    }
    return false;
}

bool EventReceiver::parse(const AutoPtr<PropertyListBaseContainerItem>& root)
{
    // serve() already holds this lock, and the recursive mutex lets the same thread take it again.
    Lock lock(mutex);
    AutoPtr<PropertyListDictionaryItem> event = root.cast<PropertyListDictionaryItem>();
    if (!event)
    {
        TAVR_ERROR("parsing failed, top level dictionary wasn't found!");
        return false;
    }

    // Looked up ahead of the loop so that a new playback starts from an empty record before any of
    // its values are merged. If the cache holds a duration of 100 for uuid A and an event names
    // uuid B, the 100 and A's time ranges are dropped first. Without a uuid the cache is kept.
    auto params = event->items->find(String("params"));
    if (params != event->items->end())
    {
        if (AutoPtr<PropertyListDictionaryItem> dictionary = params->second.cast<PropertyListDictionaryItem>())
        {
            auto uuid = dictionary->items->find(String("uuid"));
            if (uuid != dictionary->items->end())
            {
                AutoPtr<PropertyListValueItem> value = uuid->second.cast<PropertyListValueItem>();
                if (value && value->value != playbackInfo.uuid)
                {
                    TAVR_LOG("Playback UUID changed from '%s' to '%s'. Clearing cached playback info.",
                             playbackInfo.uuid.c_str(), value->value.c_str());
                    playbackInfo = PlaybackInfo(value->value);
                }
            }
        }
    }

    EventCategory category = EVENT_CATEGORY_OTHER;
    PlaybackState state = PLAYBACK_STATE_NONE;
    int eventSessionId = 0;
    String reason;
    bool playedToEnd = false;
    bool removed = false;
    const Foundation::Vector<Delegate*> current = delegates;

    // Each branch tests the key together with the type of its value. A known key with an
    // unexpected type, such as "state" holding a dictionary, therefore falls through to the
    // logging branches and changes nothing.
    for (const auto& entry : event->items)
    {
        const String& key = entry.first;
        AutoPtr<PropertyListValueItem> value = entry.second.cast<PropertyListValueItem>();
        AutoPtr<PropertyListDictionaryItem> dictionary = entry.second.cast<PropertyListDictionaryItem>();
        AutoPtr<PropertyListArrayItem> array = entry.second.cast<PropertyListArrayItem>();
        if (key == "category" && value)
        {
            category = categoryOf(value->value);
        }
        else if (key == "error" && dictionary)
        {
            Error error;
            error.parse(AutoPtr<PropertyListBaseContainerItem>(dictionary));
            for (Delegate* delegate : current)
                delegate->onErrorReceived(this, category, error);
            // An error event ends here; entries not yet visited are ignored, and no
            // onAirPlayEventReceived() follows.
            return true;
        }
        else if (key == "hijacked" && value)
        {
            if (value->value.toBool())
                TAVR_DEBUG("AirPlay device was hijacked");
        }
        else if (key == "params" && dictionary)
        {
            playbackInfo.parse(AutoPtr<PropertyListBaseContainerItem>(dictionary));
        }
        else if (key == "reason" && value)
        {
            reason = value->value;
        }
        else if (key == "sessionID" && value)
        {
            eventSessionId = value->value.toInt(0);
        }
        else if (key == "state" && value)
        {
            state = stateOf(value->value);
        }
        else if (key == "type" && value)
        {
            if (value->value == "accessLogChanged")
            {
                for (Delegate* delegate : current)
                    delegate->onAccessLogChanged(this);
                return true;
            }
            if (value->value == "itemPlayedToEnd")
                playedToEnd = true;
            else if (value->value == "itemRemoved")
                removed = true;
            else if (value->value == "currentItemChanged")
                TAVR_INFO("Current item changed reported");
        }
        else if (key == "uuid" && value)
        {
            if (playedToEnd)
                TAVR_INFO("Item with uuid %s played to the end", value->value.c_str());
            else if (removed)
                TAVR_INFO("Item with uuid %s removed", value->value.c_str());
        }
        else if (value)
        {
            TAVR_DEBUG("Unknown key %s: %s", key.c_str(), value->value.c_str());
        }
        else if (dictionary)
        {
            TAVR_DEBUG("Unknown dictionary: %s (%d items)", key.c_str(), static_cast<int>(dictionary->items.size()));
        }
        else if (array)
        {
            TAVR_DEBUG("Unknown array: %s (%d items)", key.c_str(), static_cast<int>(array->items.size()));
        }
    }

    // Without a recognized state there is no event call, yet values from "params" are already
    // merged into playbackInfo and reach the delegates with the next event that has a state.
    if (state == PLAYBACK_STATE_NONE)
        return false;
    // The record is passed by reference to the member, which the next event changes, so a delegate
    // that needs it after the callback has to copy it.
    for (Delegate* delegate : current)
        delegate->onAirPlayEventReceived(this, eventSessionId, category, state, reason, playbackInfo);
    return true;
}

} // namespace AirPlay
} // namespace Vantrell
