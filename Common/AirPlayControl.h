// The control client of one AirPlay video receiver: plays a URL from a position, changes the
// rate, seeks, stops, restyles subtitles and asks for server information over one keep-alive
// HTTP connection, and follows the receiver through its reverse event channel and a position
// poll. Held by AutoPtr; public calls come from any thread, every request runs in order on the
// control's private RunLoop, and delegates are called on that loop's thread with the lock held.
#pragma once

#include "Common/AirPlayError.h"
#include "Common/AirPlayEventReceiver.h"
#include "Common/AirPlayPlaybackInfo.h"
#include "Common/AirPlayServerInfo.h"
#include "Common/AirPlayTypes.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/Pair.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <thread>

namespace Poco {
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Vantrell {
namespace AirPlay {

class Control : public EventReceiver::Delegate, public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING("airplay.control")

public:
    typedef Foundation::AutoPtr<Control> Ptr;

    // Observers of one control; called on the control's run-loop thread with its lock held, so
    // they may read the control's state and add or remove delegates, but must not wait for
    // the control's futures. The control never owns a delegate.
    class Delegate
    {
    public:
        virtual void onPlaybackStateChanged(Control& control) = 0;
        virtual void onPlaybackPositionChanged(Control& control) = 0;
        virtual void onItemPlayedToEnd(Control& control) = 0;
        virtual void onErrorReceived(Control& control, const Error& error) = 0;

    protected:
        ~Delegate() {}
    };

    // Position and duration in seconds; -1 when unknown.
    typedef Foundation::Pair<float, float> Position;

    static const std::uint64_t NO_CHECK = ~std::uint64_t(0);

    // An empty session id is replaced by a new random UUID.
    explicit Control(const Foundation::String& sessionId);

    // Prepares the HTTP session to the receiver (nothing is sent yet). Does nothing when
    // already connected to the same receiver with the same password and the event channel is up.
    void connect(const Foundation::String& host, int port, const Foundation::String& password);

    // Cancels queued requests, makes a running request fail at once, stops the event channel
    // and the position check; returns when the event channel has stopped.
    void disconnect();

    bool isConnected();

    // start and duration in seconds; the receiver gets start / duration.
    Foundation::Future<void> playURL(const Foundation::String& url, double start, double duration);
    Foundation::Future<void> setPlaybackRate(float rate);
    Foundation::Future<void> setTextStyle(float red, float green, float blue, float relativeFontSize);
    // A new play of the same URL while the receiver reports no duration, else a scrub.
    Foundation::Future<void> setPlaybackPosition(double position);
    Foundation::Future<void> stop();
    Foundation::Future<ServerInfo> getServerInfo();

    void addDelegate(Delegate* delegate);
    // Removes the first entry equal to delegate.
    void removeDelegate(Delegate* delegate);

    // Stopped from an acknowledged stop until the next play, whatever events say.
    PlaybackState lastPlaybackState();
    Position lastPlaybackPosition();
    PlaybackInfo lastPlaybackInfo();

    // The identifiers sent as "X-Apple-Session-ID" and "X-Apple-Device-ID".
    Foundation::String sessionIdentifier() const { return sessionId; }
    Foundation::String deviceIdentifier() const { return deviceId; }

    // EventReceiver::Delegate, called on the event channel's thread under its lock: they
    // only log and queue work at the front of the run loop.
    void onConnectionEstablished(EventReceiver* receiver) override;
    void onConnectionClosed(EventReceiver* receiver, bool closedByItself) override;
    void onAirPlayEventReceived(EventReceiver* receiver, int sessionId, EventCategory category, PlaybackState state,
                                const Foundation::String& reason, const PlaybackInfo& playbackInfo) override;
    void onAccessLogChanged(EventReceiver* receiver) override;
    void onErrorReceived(EventReceiver* receiver, EventCategory category, const Error& error) override;

protected:
    // Cancels queued work and waits only for the running task, which a shut-down connection
    // ends at once.
    ~Control() override;

    // On the run loop's own thread (a delegate dropping the last reference) the deletion is
    // handed to the worker pool, so the destructor can wait for the running task.
    void deleteInstance() override;

private:
    typedef Poco::SharedPtr<Poco::Net::HTTPClientSession> SessionPtr;

    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    void reset();
    void connect();
    void closeSessionLocked();
    SessionPtr currentSession();
    SessionPtr requiredSession();

    void playTask(const Foundation::String& url, double start, double duration, double fraction);
    void simpleTask(const std::string& method, const std::string& target, const char* operation,
                    const char* contentType, const Foundation::String& body, bool isStop);
    ServerInfo serverInfoTask();
    void eventTask(PlaybackState state, const Foundation::String& reason, const PlaybackInfo& info);
    void errorTask(const Error& error);

    void schedulePlaybackPositionCheck();
    void checkPlaybackPosition();

    std::istream& handleAuthorization(SessionPtr session, Poco::Net::HTTPRequest& request,
                                      Poco::Net::HTTPResponse& response, const Foundation::String& operation,
                                      const Foundation::String& body, bool* authorized = nullptr);
    void handleErrorStatus(int status);
    void reportSimplePlaybackError(const Foundation::String& message, int code);
    void notifyError(const Error& error);
    void printResponse(const Poco::Net::HTTPResponse& response);
    void discardBody(SessionPtr session, std::istream& body);

    Foundation::AutoPtr<EventReceiver> eventReceiver;
    Foundation::String sessionId; // fixed after construction
    Foundation::RunLoop runLoop;
    Foundation::String host;
    int port = 0;
    Foundation::String password;
    Foundation::String deviceId; // fixed after construction
    Foundation::String playedUrl;
    double playedDuration = 0;
    Poco::Mutex mutex; // recursive; guards every field below it and host, port, password, playedUrl, playedDuration
    SessionPtr clientSession;
    std::uint64_t positionCheckId = NO_CHECK;
    PlaybackInfo playbackInfo{Foundation::String()};
    std::atomic<int> playbackState{PLAYBACK_STATE_NONE}; // also read without the lock by the event thread
    bool stopAcknowledged = false;
    float lastPosition = -1;
    float lastDuration = -1;
    Foundation::Vector<Delegate*> delegates;
    std::atomic<std::thread::id> loopThread{}; // the run loop's thread once it runs
};

} // namespace AirPlay
} // namespace Vantrell
