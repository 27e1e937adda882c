// The reverse event channel of one AirPlay session: posts "/reverse" to the receiver, turns
// the connection around ("PTTH/1.0") and serves the receiver's event requests, turning each
// event into delegate calls and a merged PlaybackInfo. Owned by the control client through
// AutoPtr; runs its own thread "EventReceiver", which calls the delegates with the lock
// held. connect() and disconnect() come from other threads, never from the event thread.
#pragma once

#include "Common/AirPlayError.h"
#include "Common/AirPlayPlaybackInfo.h"
#include "Common/AirPlaySimplePropertyListParser.h"
#include "Common/AirPlayTypes.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>

#include <cstddef>

namespace Poco {
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Vantrell {
namespace AirPlay {

class EventReceiver : public SimplePropertyListParser, public Foundation::RefCountedObject, public Poco::Runnable
{
    TAVR_DECLARE_LOGGING("airplay.event")

public:
    class Delegate
    {
    public:
        virtual ~Delegate() {}
        // After every successful upgrade, reconnections included.
        virtual void onConnectionEstablished(EventReceiver* receiver) = 0;
        // Once, when the thread stops: true when it stopped on its own (password refused,
        // attempts exhausted), false when a disconnect was asked for.
        virtual void onConnectionClosed(EventReceiver* receiver, bool closedByItself) = 0;
        virtual void onAirPlayEventReceived(EventReceiver* receiver, int sessionId, EventCategory category,
                                            PlaybackState state, const Foundation::String& reason,
                                            const PlaybackInfo& playbackInfo) = 0;
        virtual void onAccessLogChanged(EventReceiver* receiver) = 0;
        virtual void onErrorReceived(EventReceiver* receiver, EventCategory category, const Error& error) = 0;
    };

    static constexpr int MAX_ATTEMPTS = 8;
    // Larger event bodies are taken for a broken peer.
    static constexpr std::size_t MAX_EVENT_BODY = 1024 * 1024;
    static constexpr std::size_t MAX_URI_LENGTH = 4096;

    // An empty session id makes one (a random UUID) at the first attempt.
    explicit EventReceiver(const Foundation::String& sessionId);

    // Starts the event thread for that receiver, stopping a running one first.
    void connect(const Foundation::String& host, const int& port, const Foundation::String& password);

    // Stops the event thread and waits for it; true when a channel session existed.
    bool disconnect();

    // From the first attempt until the thread stops, waits between attempts included.
    bool isConnected();

    void addDelegate(Delegate* delegate);
    void removeDelegate(Delegate* delegate);

    // The session id sent as "X-Apple-Session-ID".
    Foundation::String sessionIdentifier();

    using SimplePropertyListParser::parse;
    // The event handler: reads one event's root dictionary under the lock.
    bool parse(const Foundation::AutoPtr<PropertyListBaseContainerItem>& root) override;

    void run() override;

protected:
    ~EventReceiver() override;

private:
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    bool connectOnce(int attempt, bool& authenticationRefused);
    bool authorize(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response);
    void sendAndReceive(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                        Poco::Net::HTTPResponse& response);
    bool serve();
    void traceResponse(const Poco::Net::HTTPResponse& response);
    void notifyClosed(bool closedByItself);

    Poco::SharedPtr<Poco::Net::HTTPClientSession> clientSession;
    Foundation::Vector<Delegate*> delegates;
    Poco::Mutex mutex; // recursive; guards every field here
    Foundation::String sessionId;
    Foundation::String host;
    int port = 0;
    Poco::Thread thread;
    bool threadStarted = false; // started and not joined yet
    Foundation::String password;
    bool disconnectRequested = false;
    Poco::Event stopEvent{Poco::Event::EVENT_MANUALRESET};
    PlaybackInfo playbackInfo{Foundation::String()};
};

} // namespace AirPlay
} // namespace Vantrell
