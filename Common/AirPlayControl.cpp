/*
 * Drives playback on an AirPlay receiver over HTTP. Public calls pack their arguments into tasks
 * for a run loop on one pool thread, so the requests share a kept-alive connection in turn. A task
 * fetches the session, sends through handleAuthorization, which answers a password challenge,
 * empties the answer's body and passes a bad status to the delegates. The receiver's events join
 * the same loop, update the playback state under the mutex and set the pace of a repeating
 * position check. connect comes first: without a session, commands end in
 * OperationCancelledException.
 */
#include "Common/AirPlayControl.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/OperationCancelledException.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPDigestCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <cmath>
#include <sstream>

namespace Vantrell {
namespace AirPlay {

using Foundation::Callback;
using Foundation::Future;
using Foundation::String;
using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;

namespace {

// Poco::Mutex is recursive, and the code depends on it: connect calls reset with the lock held,
// eventTask calls schedulePlaybackPositionCheck, and delegates may call back into the control. A
// non-recursive mutex would deadlock there.
typedef Poco::ScopedLock<Poco::Mutex> Lock;

const char* const CONTROL_AGENT = "iTunes/10.6 (Macintosh; Intel Mac OS X 10.7.3) AppleWebKit/535.18.5";
const char* const POLLING_AGENT = "MediaControl/1.0";
// Sent with the text style and also compared, as a whole string, with the content type of the
// server information.
const char* const PLIST_CONTENT_TYPE = "text/x-apple-plist+xml";
const char* const DEVICE_VERIFICATION_TEXT =
    "Device Verification is not supported. Please disable the 'Require Device Verification' option in AirPlay "
    "settings on your Apple TV.";

// A body that is not read is dropped up to this size; a larger one ends the connection instead.
const std::streamsize MAX_DISCARDED_BODY = 64 * 1024;

// Serves the log line on state changes. PLAYBACK_STATE_NONE, which reset sets, has no case here
// and reads "unknown".
const char* playbackStateToString(int state)
{
    switch (state)
    {
    case PLAYBACK_STATE_LOADING:
        return "loading";
    case PLAYBACK_STATE_PLAYING:
        return "playing";
    case PLAYBACK_STATE_PAUSED:
        return "paused";
    case PLAYBACK_STATE_STOPPED:
        return "stopped";
    case PLAYBACK_STATE_TIME_JUMPED:
        return "time-jumped";
    default:
        return "unknown";
    }
}

// Handed back for answers whose body is not the caller's to read; never read or written.
std::istream& emptyStream()
{
    // Not deleted, so the reference stays valid even during static destruction. Its address is the
    // marker that readAll and discardBody test for.
    static std::istringstream* stream = new std::istringstream();
    return *stream;
}

String newIdentifier()
{
    return String(Poco::UUIDGenerator::defaultGenerator().createRandom().toString());
}

// Reading to the end also leaves the connection at the start of the next answer, so no discardBody
// is needed afterwards.
std::string readAll(std::istream& body)
{
    std::string text;
    if (&body != &emptyStream())
        Poco::StreamCopier::copyToString(body, text);
    return text;
}

// The caller sets a content length that matches the body beforehand. The returned stream belongs
// to the session and has to be read to its end before the next request, or the rest would be taken
// for the next answer.
std::istream& exchange(Poco::Net::HTTPClientSession& session, HTTPRequest& request, HTTPResponse& response,
                       const String& body)
{
    std::ostream& out = session.sendRequest(request);
    out << body.str();
    out.flush();
    return session.receiveResponse(response);
}

String textStyleBody(float red, float green, float blue, float size)
{
    const std::string s16(16, ' ');
    const std::string s20(20, ' ');
    const std::string s24(24, ' ');
    const std::string s28(28, ' ');
    const std::string s32(32, ' ');
    // Four zeros in ARGB order, alpha included, make both background colours fully transparent.
    const std::string zeros = s32 + "<integer>0</integer>" + s32 + "<integer>0</integer>" + s32 +
                              "<integer>0</integer>" + s32 + "<integer>0</integer>";
    std::string body;
    body += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    body += s16 + "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
    body += s16 + "<plist version=\"1.0\">";
    body += s16 + "<dict>";
    body += s20 + "<key>value</key>";
    body += s20 + "<array>";
    body += s24 + "<dict>";
    body += s28 + "<key>CMTextSelector</key>";
    body += s28 + "<string>CMTextSelectorDefault</string>";
    body += s28 + "<key>CMCharacterEdgeStyle</key>";
    body += s28 + "<string>CMCharacterEdgeStyle_Uniform</string>";
    body += s28 + "<key>CMCharacterBackgroundColorARGB</key>";
    body += s28 + "<array>" + zeros + s28 + "</array>";
    body += s28 + "<key>CMBackgroundColorARGB</key>";
    body += s28 + "<array>" + zeros + s28 + "</array>";
    body += s28 + "<key>CMForegroundColorARGB</key>";
    body += s28 + "<array>";
    // Alpha comes first and is fixed at 1, so the text is opaque. Pure red, passed as 1, 0, 0,
    // gives the four values 1, 1, 0, 0.
    body += s32 + "<real>1</real>";
    body += s32 + "<real>" + String::number(red).str() + "</real>";
    body += s32 + "<real>" + String::number(green).str() + "</real>";
    body += s32 + "<real>" + String::number(blue).str() + "</real>";
    body += s28 + "</array>";
    body += s28 + "<key>CMRelativeFontSize</key>";
    body += s28 + "<real>" + String::number(size).str() + "</real>";
    body += s24 + "</dict>";
    body += s20 + "</array>";
    body += s16 + "</dict>";
    body += s16 + "</plist>";
    body += s16;
    return String(body);
}

} // namespace

Control::Control(const String& sessionId)
    : sessionId(sessionId.empty() ? newIdentifier() : sessionId)
    , deviceId(newIdentifier())
{
    // The member is meant here, not the parameter of the same name: the parameter may be empty,
    // while the member then holds a fresh random identifier.
    eventReceiver = new EventReceiver(this->sessionId);
    eventReceiver->addDelegate(this);
    reset();
    // The loop keeps its pool thread until the destructor stops it.
    Foundation::AsyncExecutor::defaultExecutor().run([this] {
        // Recorded before start, which occupies this thread, so that deleteInstance can tell
        // whether it is being called from inside a task.
        loopThread = std::this_thread::get_id();
        runLoop.start();
    });
}

Control::~Control()
{
    try
    {
        // Done first, so that the receiver's events no longer reach a control that is being taken
        // apart.
        eventReceiver->removeDelegate(this);
        {
            Lock lock(mutex);
            runLoop.cancelPerform(positionCheckId);
            positionCheckId = NO_CHECK;
            // The running request fails at once instead of waiting out the receiver's time-out.
            closeSessionLocked();
        }
        // The lock is released before this wait: the running task may need the mutex to finish,
        // and holding it here would deadlock.
        runLoop.requestStop(true);
    }
    catch (const Poco::Exception& e)
    {
        // The exception is stopped here because one that leaves a destructor ends the program.
        TAVR_ERROR("Error while releasing the control: %s", e.displayText().c_str());
    }
}

void Control::deleteInstance()
{
    // The destructor waits for the run loop's running task, which cannot end while the
    // destructor runs inside it (a delegate dropping the last reference).
    if (loopThread.load() == std::this_thread::get_id())
        Foundation::AsyncExecutor::defaultExecutor().run([this] { delete this; });
    else
        delete this;
}

void Control::reset()
{
    Lock lock(mutex);
    playbackInfo = PlaybackInfo(String());
    // -1 stands for "not known yet". A real position or duration differs from it, so the first
    // position check passes its values on to the delegates.
    lastPosition = -1;
    lastDuration = -1;
    playbackState = PLAYBACK_STATE_NONE;
    stopAcknowledged = false;
}

// Does nothing if the target and password are unchanged and both the session and the event channel
// are up. The channel is opened by the first authorized play, so repeating connect before that
// tears down and connects again.
void Control::connect(const String& host, int port, const String& password)
{
    {
        Lock lock(mutex);
        if (host == this->host && port == this->port && password == this->password && clientSession &&
            eventReceiver->isConnected())
            return;
    }
    // Comes before the new task is queued, because disconnect cancels what is waiting on the run
    // loop and would take the new task with it.
    disconnect();
    runLoop.perform(Callback<void>([this, host, port, password] {
        {
            Lock lock(mutex);
            reset();
            this->host = host;
            this->port = port;
            this->password = password;
        }
        try
        {
            connect();
        }
        catch (const Poco::Exception& e)
        {
            TAVR_ERROR("Error: %s", e.displayText().c_str());
            throw;
        }
    }));
}

// Prepares the session without network traffic: Poco opens the socket when the first request is
// sent, so an unreachable host shows up there and not here.
void Control::connect()
{
    Lock lock(mutex);
    if (clientSession)
    {
        TAVR_ERROR("Trying to connect while client session already exists");
        return;
    }
    TAVR_DEBUG("Attempting connection to %s:%d", host.c_str(), port);
    Poco::URI uri;
    uri.setScheme("http");
    uri.setHost(host.str());
    uri.setPort(static_cast<Poco::UInt16>(port));
    // The factory picks the session type by the scheme. "http" has to be registered with it
    // beforehand, otherwise this call throws.
    SessionPtr session(Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
    session->setKeepAlive(true);
    // Timespan takes seconds and microseconds, so an idle connection is reused for up to 10000
    // seconds, about 2 hours 47 minutes.
    session->setKeepAliveTimeout(Poco::Timespan(10000, 0));
    clientSession = session;
}

// The caller holds the mutex, because clientSession is read and cleared here. Without a session
// the call does nothing.
void Control::closeSessionLocked()
{
    if (!clientSession)
        return;
    // Closing the session here would pull the descriptor from under a task using it on the
    // run loop (and the number may be reused at once); a shutdown wakes that task, and the
    // task's own copy closes the socket when it lets go of it.
    try
    {
        clientSession->socket().shutdown();
    }
    catch (const Poco::Exception&)
    {
        // Never connected, or already closed.
    }
    clientSession = nullptr;
}

void Control::disconnect()
{
    runLoop.cancelAllScheduled();
    {
        Lock lock(mutex);
        runLoop.cancelPerform(positionCheckId);
        // Besides recording that no check is waiting, this value tells a check that is running
        // right now not to schedule its successor.
        positionCheckId = NO_CHECK;
        closeSessionLocked();
    }
    eventReceiver->disconnect();
    // Events that came in while the channel was stopping must not restart the position check.
    runLoop.cancelAllScheduled();
    Lock lock(mutex);
    runLoop.cancelPerform(positionCheckId);
    positionCheckId = NO_CHECK;
}

// Reports the event channel, not the HTTP session: after connect and before the first authorized
// play the result is false.
bool Control::isConnected()
{
    return eventReceiver->isConnected();
}

// Hands out a counted pointer, so a task can go on using its session object after disconnect has
// cleared the member.
Control::SessionPtr Control::currentSession()
{
    Lock lock(mutex);
    return clientSession;
}

Control::SessionPtr Control::requiredSession()
{
    SessionPtr session = currentSession();
    if (!session)
        throw Foundation::OperationCancelledException("Not connected to the AirPlay device");
    return session;
}

Future<void> Control::playURL(const String& url, double start, double duration)
{
    double fraction;
    {
        Lock lock(mutex);
        // Kept for setPlaybackPosition, which may have to start the same item again.
        playedUrl = url;
        playedDuration = duration;
        stopAcknowledged = false;
        // The receiver is sent a share of the length, not a time: start 30 of duration 120 gives
        // 0.25. With duration 0 the result is infinite, or not a number if start is 0 too, and
        // playTask sends 0 instead.
        fraction = start / duration;
    }
    return runLoop.perform(
        Callback<void>([this, url, start, duration, fraction] { playTask(url, start, duration, fraction); }));
}

void Control::playTask(const String& url, double start, double duration, double fraction)
{
    // Clears what the previous item left behind; the starting values are filled in afterwards, so
    // lastPlaybackPosition has an answer before the receiver reports one.
    reset();
    {
        Lock lock(mutex);
        lastPosition = static_cast<float>(start);
        lastDuration = static_cast<float>(duration);
    }
    SessionPtr session = requiredSession();

    // A zero duration gives no usable fraction; no receiver reads "inf" or "nan".
    const String body = String("Content-Location: ") + url + "\r\nStart-Position: " +
                        String::number(std::isfinite(fraction) ? fraction : 0.0) + "\r\n\r\n";
    HTTPRequest request(HTTPRequest::HTTP_POST, "/play", HTTPRequest::HTTP_1_1);
    request.set("User-Agent", CONTROL_AGENT);
    request.set("X-Apple-Session-ID", sessionId.str());
    request.setContentType("text/parameters");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    HTTPResponse response;
    bool authorized = false;
    std::istream& answer = handleAuthorization(session, request, response, String("playURL"), body, &authorized);
    const int status = response.getStatus();
    // The answer is read first: the server information below goes over the same connection.
    discardBody(session, answer);

    // The first accepted play opens the event channel and starts the position check. Later plays
    // find the channel connected and skip this part.
    if (authorized && !eventReceiver->isConnected())
    {
        getServerInfo().tryWait(1000);
        Lock lock(mutex);
        // A disconnect during this task has taken the session away: nothing may start again.
        if (clientSession == session)
        {
            eventReceiver->connect(host, port, password);
            schedulePlaybackPositionCheck();
        }
    }
    if (status != HTTPResponse::HTTP_OK)
        handleErrorStatus(status);
}

Future<void> Control::setPlaybackRate(float rate)
{
    const std::string target = "/rate?value=" + String::number(rate).str();
    return runLoop.perform(Callback<void>([this, target] {
        simpleTask(HTTPRequest::HTTP_POST, target, "setPlaybackRate", nullptr, String(), false);
    }));
}

Future<void> Control::setTextStyle(float red, float green, float blue, float relativeFontSize)
{
    const String body = textStyleBody(red, green, blue, relativeFontSize);
    return runLoop.perform(Callback<void>([this, body] {
        simpleTask(HTTPRequest::HTTP_PUT, "/setProperty?textMarkupArray", "setProperty", PLIST_CONTENT_TYPE, body,
                   false);
    }));
}

// Seeks in one of two ways. While the last playback info shows no duration and a URL is known, the
// item is played again from the new position: with a stored duration of 120, position 60 becomes
// playURL(url, 60, 120), a start share of 0.5. Otherwise the receiver gets a scrub request.
Future<void> Control::setPlaybackPosition(double position)
{
    const PlaybackInfo info = lastPlaybackInfo();
    String url;
    double duration;
    {
        Lock lock(mutex);
        url = playedUrl;
        duration = playedDuration;
    }
    if (info.duration == 0 && !url.empty())
        return playURL(url, position, duration);
    const std::string target = "/scrub?position=" + String::number(position).str();
    return runLoop.perform(Callback<void>([this, target] {
        simpleTask(HTTPRequest::HTTP_POST, target, "setPlaybackPosition", nullptr, String(), false);
    }));
}

Future<void> Control::stop()
{
    {
        Lock lock(mutex);
        // Forgotten at once, before the request goes out, so that a later setPlaybackPosition does
        // not start the stopped item again.
        playedUrl = String();
        playedDuration = 0;
    }
    return runLoop.perform(
        Callback<void>([this] { simpleTask(HTTPRequest::HTTP_POST, "/stop", "stop", nullptr, String(), true); }));
}

// Common path of the commands whose answer matters by status alone. Without a body the content
// length is 0, and contentType may be null, in which case no such header is set.
void Control::simpleTask(const std::string& method, const std::string& target, const char* operation,
                         const char* contentType, const String& body, bool isStop)
{
    SessionPtr session = requiredSession();
    HTTPRequest request(method, target, HTTPRequest::HTTP_1_1);
    request.set("User-Agent", CONTROL_AGENT);
    request.set("X-Apple-Session-ID", sessionId.str());
    if (contentType)
        request.setContentType(contentType);
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    HTTPResponse response;
    std::istream& answer = handleAuthorization(session, request, response, String(operation), body);
    const int status = response.getStatus();
    discardBody(session, answer);
    if (status != HTTPResponse::HTTP_OK)
    {
        handleErrorStatus(status);
        return;
    }
    if (isStop)
    {
        Lock lock(mutex);
        // Set before the callbacks, so a delegate that asks lastPlaybackState is told STOPPED even
        // if the receiver's own event has yet to arrive. playbackState itself stays as it was.
        stopAcknowledged = true;
        const Foundation::Vector<Delegate*> current = delegates;
        for (Delegate* delegate : current)
            delegate->onPlaybackStateChanged(*this);
    }
}

Future<ServerInfo> Control::getServerInfo()
{
    return runLoop.perform(Callback<ServerInfo>([this] { return serverInfoTask(); }));
}

// Failures end in two ways: a bad HTTP status is reported to the delegates and yields a default
// ServerInfo, while a wrong content type or an unreadable property list throws.
ServerInfo Control::serverInfoTask()
{
    SessionPtr session = requiredSession();
    HTTPRequest request(HTTPRequest::HTTP_GET, "/server-info", HTTPRequest::HTTP_1_1);
    request.set("X-Apple-Device-ID", deviceId.str());
    request.setContentLength(0);
    request.set("User-Agent", POLLING_AGENT);
    request.set("X-Apple-Session-ID", sessionId.str());
    HTTPResponse response;
    std::istream& answer = handleAuthorization(session, request, response, String("getServerInfo"), String());
    const int status = response.getStatus();
    if (status != HTTPResponse::HTTP_OK)
    {
        discardBody(session, answer);
        handleErrorStatus(status);
        return ServerInfo();
    }
    if (response.getContentType() != PLIST_CONTENT_TYPE)
    {
        TAVR_ERROR("wrong content type, expected 'text/x-apple-plist+xml'");
        printResponse(response);
        // Emptied before the throw, so that the connection can still carry the next request.
        discardBody(session, answer);
        throw Poco::RuntimeException("Wrong content type received from AirPlay device");
    }
    const String text(readAll(answer));
    ServerInfo info;
    if (!info.parse(text))
        throw Poco::RuntimeException("Could not get server information from AirPlay device");
    return info;
}

// Sends the request and, after a 401, once more with digest credentials. On return, response holds
// the last status. Where the body is not handed on, it has already been dropped and the result is
// emptyStream, which discardBody and readAll accept.
std::istream& Control::handleAuthorization(SessionPtr session, HTTPRequest& request, HTTPResponse& response,
                                           const String& operation, const String& body, bool* authorized)
{
    if (authorized)
        *authorized = false;
    String currentPassword;
    {
        Lock lock(mutex);
        // Copied so that the mutex is free during the network exchange. disconnect and the
        // destructor need it to shut the session down and wake a waiting request.
        currentPassword = password;
    }
    try
    {
        std::istream* answer = &exchange(*session, request, response, body);
        int status = response.getStatus();
        if (status != HTTPResponse::HTTP_UNAUTHORIZED)
        {
            if (status == HTTPResponse::HTTP_OK)
            {
                if (authorized)
                    *authorized = true;
                return *answer;
            }
            discardBody(session, *answer);
            return emptyStream();
        }
        if (currentPassword.empty())
        {
            TAVR_ERROR("%s failed, HTTP status = %d. Please provide valid password.", operation.c_str(), status);
            discardBody(session, *answer);
            reportSimplePlaybackError(String("Password is required!"), Error::PASSWORD_REQUIRED_ERROR_CODE);
            return emptyStream();
        }

        Poco::Net::HTTPDigestCredentials credentials("AirPlay", currentPassword.str());
        // Reads the challenge from the response and adds the matching Authorization header to the
        // same request. It therefore has to run before response.clear() and the second exchange.
        credentials.authenticate(request, response);
        // The challenge's body would otherwise be read as the next answer's header.
        discardBody(session, *answer);
        response.clear();
        answer = &exchange(*session, request, response, body);
        status = response.getStatus();
        // A status outside 400 to 499 counts as authorized after the retry, so callers still check
        // it: a 500 is handed back together with its body.
        if (status >= 400 && status <= 499)
        {
            TAVR_ERROR("%s failed, HTTP status = %d. Existing password is invalid. Please provide valid password.",
                       operation.c_str(), status);
            discardBody(session, *answer);
            reportSimplePlaybackError(String("Password is required."), Error::PASSWORD_REQUIRED_ERROR_CODE);
            return emptyStream();
        }
        if (authorized)
            *authorized = true;
        return *answer;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error: %s", e.displayText().c_str());
        throw;
    }
}

void Control::discardBody(SessionPtr session, std::istream& body)
{
    if (&body == &emptyStream())
        return;
    char buffer[4096];
    std::streamsize total = 0;
    // The last, short read sets the stream's fail flag although it delivered data, hence the test
    // of gcount. A body of 10000 bytes arrives as 4096, 4096 and 1808; the fourth read delivers
    // nothing and ends the loop.
    while (body.read(buffer, sizeof(buffer)) || body.gcount() > 0)
    {
        total += body.gcount();
        if (total > MAX_DISCARDED_BODY)
        {
            // The next request goes out on a new connection.
            session->reset();
            return;
        }
    }
}

void Control::handleErrorStatus(int status)
{
    // Tested before the 4xx range, which contains 403 and would turn it into a password message.
    // Of the rest, 404 is reported as a missing password and 500 as "Unexpected HTTP error (500)".
    if (status == HTTPResponse::HTTP_FORBIDDEN)
        notifyError(Error(String(DEVICE_VERIFICATION_TEXT), String(), String(), Error::PLAYBACK_ERROR_CODE));
    else if (status >= 400 && status <= 499)
        reportSimplePlaybackError(String("Password is required."), Error::PASSWORD_REQUIRED_ERROR_CODE);
    else
        reportSimplePlaybackError(String("Unexpected HTTP error (") + String::number(status) + ")",
                                  Error::PLAYBACK_ERROR_CODE);
}

void Control::reportSimplePlaybackError(const String& message, int code)
{
    notifyError(Error(String("Playback Failed"), message, String(), code));
}

// Delegates are called with the mutex held. They may call the control from the same thread, but
// must not wait for another thread that needs it.
void Control::notifyError(const Error& error)
{
    Lock lock(mutex);
    // A copy: a delegate may remove itself from its callback.
    const Foundation::Vector<Delegate*> current = delegates;
    for (Delegate* delegate : current)
        delegate->onErrorReceived(*this, error);
}

// Logs header values and leaves the body unread, so the caller still has to drop it.
void Control::printResponse(const HTTPResponse& response)
{
    TAVR_DEBUG("HTTP status:         %s",
               (std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason()).c_str());
    TAVR_DEBUG("HTTP content type:   %s", response.getContentType().c_str());
    TAVR_DEBUG("HTTP content length: %d", static_cast<int>(response.getContentLength()));
    TAVR_DEBUG("HTTP version:        %s", response.getVersion().c_str());
    TAVR_DEBUG("Transfer encoding:   %s", response.getTransferEncoding().c_str());
}

void Control::schedulePlaybackPositionCheck()
{
    Lock lock(mutex);
    // The check runs four times as often while an item is playing, when the position is expected
    // to move.
    const std::uint32_t delay = playbackState == PLAYBACK_STATE_PLAYING ? 500 : 2000;
    // Both eventTask and checkPlaybackPosition get here; cancelling first keeps a single check
    // waiting instead of several chains running side by side.
    runLoop.cancelPerform(positionCheckId);
    // A plain pointer: the destructor stops the run loop before the control goes.
    runLoop.performAfterDelay(Callback<void>([this] { checkPlaybackPosition(); }), delay, &positionCheckId);
}

void Control::checkPlaybackPosition()
{
    SessionPtr session = currentSession();
    if (session)
    {
        HTTPRequest request(HTTPRequest::HTTP_GET, "/scrub", HTTPRequest::HTTP_1_1);
        request.set("User-Agent", POLLING_AGENT);
        request.set("X-Apple-Session-ID", sessionId.str());
        request.setContentLength(0);
        HTTPResponse response;
        std::istream& answer =
            handleAuthorization(session, request, response, String("checkPlaybackPosition"), String());
        const int status = response.getStatus();
        if (status != HTTPResponse::HTTP_OK)
        {
            discardBody(session, answer);
            handleErrorStatus(status);
            // Leaves without scheduling another check. The next event from the receiver starts the
            // checks again through eventTask.
            return;
        }
        float duration = 0;
        float position = 0;
        // A line "position: 30.25" leaves " 30.25" after its first nine characters, which is read
        // as 30.25. If a line is missing, its value stays 0.
        const Foundation::Vector<String> lines = String(readAll(answer)).split('\n');
        for (const String& line : lines)
        {
            // Both numbers start at the tenth character; the space after "position:" is
            // white space to the number reader.
            if (line.str().compare(0, 9, "duration:") == 0)
                duration = static_cast<float>(String(line.str().substr(9)).toFloat(0));
            else if (line.str().compare(0, 10, "position: ") == 0)
                position = static_cast<float>(String(line.str().substr(9)).toFloat(0));
            else if (!line.empty())
                TAVR_ERROR("Unsupported line in response: %s", line.c_str());
        }

        Lock lock(mutex);
        const int state = playbackState;
        // Delegates hear of the position while an item is playing or paused, and then just when a
        // value has changed, so a paused item does not repeat the same report.
        if ((state == PLAYBACK_STATE_PLAYING || state == PLAYBACK_STATE_PAUSED) &&
            (position != lastPosition || duration != lastDuration))
        {
            lastPosition = position;
            lastDuration = duration;
            const Foundation::Vector<Delegate*> current = delegates;
            for (Delegate* delegate : current)
                delegate->onPlaybackPositionChanged(*this);
        }
    }
    Lock lock(mutex);
    // The test and the scheduling happen under one lock, so a disconnect cannot slip in between
    // and find a new check started behind it.
    if (positionCheckId != NO_CHECK)
        schedulePlaybackPositionCheck();
}

// Leaves the state change to eventTask, so events take their turn with the requests. The state
// read here without the lock serves the log line and may lag behind events still waiting in the
// loop.
void Control::onAirPlayEventReceived(EventReceiver*, int, EventCategory, PlaybackState state, const String& reason,
                                     const PlaybackInfo& playbackInfo)
{
    const int previous = this->playbackState;
    if (state != previous)
        TAVR_INFO("Playback state has changed (%s -> %s)", playbackStateToString(previous),
                  playbackStateToString(state));
    runLoop.perform(Callback<void>([this, state, reason, playbackInfo] { eventTask(state, reason, playbackInfo); }),
                    true);
}

void Control::eventTask(PlaybackState state, const String& reason, const PlaybackInfo& info)
{
    Lock lock(mutex);
    // The new state is stored before the delegates are called, so they can query it from their
    // callbacks.
    playbackState = state;
    playbackInfo = info;
    if (state == PLAYBACK_STATE_PLAYING)
    {
        // Gives the position check a fresh starting point: it reports movement relative to the
        // values this event brought.
        lastPosition = static_cast<float>(info.position);
        lastDuration = static_cast<float>(info.duration);
    }
    const Foundation::Vector<Delegate*> current = delegates;
    for (Delegate* delegate : current)
        delegate->onPlaybackStateChanged(*this);
    // The reason separates an item that ran to its end from one that was stopped. Delegates get
    // the state change first and the end of the item second.
    if (state == PLAYBACK_STATE_STOPPED && reason == "ended")
    {
        for (Delegate* delegate : current)
            delegate->onItemPlayedToEnd(*this);
    }
    // Replaces the waiting check, so that its delay fits the new state.
    schedulePlaybackPositionCheck();
}

void Control::onErrorReceived(EventReceiver*, EventCategory category, const Error& error)
{
    TAVR_DEBUG("Error received: %i", static_cast<int>(category));
    error.dump();
    // Queued, so that delegates receive the error on the run loop's thread, as they do state
    // changes.
    runLoop.perform(Callback<void>([this, error] { notifyError(error); }), true);
}

void Control::onConnectionEstablished(EventReceiver*)
{
    TAVR_DEBUG("Receiver Connection Established");
}

void Control::onConnectionClosed(EventReceiver*, bool)
{
    TAVR_DEBUG("Receiver Connection Closed");
}

void Control::onAccessLogChanged(EventReceiver*)
{
    TAVR_DEBUG("Access log changed");
}

// The pointer is not owned: a delegate has to remove itself before it is destroyed. One that is
// added twice is called twice.
void Control::addDelegate(Delegate* delegate)
{
    Lock lock(mutex);
    delegates.pushBack(delegate);
}

// Called from another thread, this waits for the mutex and so for a round of callbacks in
// progress.
void Control::removeDelegate(Delegate* delegate)
{
    Lock lock(mutex);
    delegates.erase(delegate);
}

PlaybackState Control::lastPlaybackState()
{
    Lock lock(mutex);
    // An acknowledged stop outweighs a late event that still says playing or paused, until the
    // next play clears the flag.
    if (stopAcknowledged)
        return PLAYBACK_STATE_STOPPED;
    return static_cast<PlaybackState>(playbackState.load());
}

// Gives -1 for both values after a reset, until a play request or an event supplies real ones.
Control::Position Control::lastPlaybackPosition()
{
    Lock lock(mutex);
    return Position(lastPosition, lastDuration);
}

PlaybackInfo Control::lastPlaybackInfo()
{
    Lock lock(mutex);
    return playbackInfo;
}

} // namespace AirPlay
} // namespace Vantrell
