// The session and media control of one Cast receiver: launches our receiver application (the
// default media receiver as fallback), joins its session, numbers media requests and holds them
// back until the application runs, completes their futures on the replies, and follows the
// media status. Held through AutoPtr by the Cast playback control, its only user. Used on the
// user-interface thread only; the connection's callbacks are posted there through MainLoop.
#pragma once

#include "Common/GoogleCastConnection.h"
#include "Common/GoogleCastMessage.h"
#include "Common/PlaybackControl.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <json/value.h>

#include <Poco/Clock.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <functional>
#include <utility>

namespace Vantrell {
namespace GoogleCast {

class Control : public Foundation::RefCountedObjectWithDeleteEvent, public Connection::Delegate
{
    TAVR_DECLARE_LOGGING("googlecast.control")

public:
    typedef Foundation::AutoPtr<Control> Ptr;
    typedef std::function<Json::Value()> PayloadMaker;

    // Told on the user-interface thread.
    class Delegate
    {
    public:
        // The media state or position may have changed.
        virtual void onPlaybackStateChanged(Control& control) = 0;
        // The receiver finished the media.
        virtual void onItemPlayedToEnd(Control& control) = 0;
        // A text for people to read.
        virtual void onErrorReceived(Control& control, const Foundation::String& text) = 0;

    protected:
        virtual ~Delegate() {}
    };

    // One media request awaiting its reply.
    class Response : public Foundation::RefCountedObject
    {
    public:
        explicit Response(int32_t id)
            : requestId(id)
        {
        }

        // The reply arrived; response is its "response" member (null when absent).
        virtual void signal(const Json::Value& response) = 0;
        // The receiver refused the request; text says how.
        virtual void fail(const Foundation::String& text) = 0;
        // The request was abandoned.
        virtual void cancel() = 0;

        const int32_t requestId;
    };

    // A response that completes a Future<void>, handed out to the requester.
    class VoidResponse : public Response
    {
    public:
        explicit VoidResponse(int32_t id);

        void signal(const Json::Value& response) override;
        void fail(const Foundation::String& text) override;
        void cancel() override;

        Foundation::Future<void> future() const { return _future; }

    private:
        Foundation::Future<void> _future;
    };

    // A media request held back until the application runs; its payload is made when sent.
    struct QueuedMessage
    {
        int32_t requestId;
        PayloadMaker makePayload;
    };

    // What the next load plays. Each URL may be empty; the progressive ones carry "${TIME}"
    // where the start second goes.
    struct MediaDescription
    {
        Foundation::String title;
        Foundation::String playlistURL;
        Foundation::String progressiveURL;
        Foundation::String subtitleURL;
        double duration = 0; // seconds
    };

    static const char* const NAMESPACE_CONNECTION;
    static const char* const NAMESPACE_RECEIVER;
    static const char* const NAMESPACE_MEDIA;
    // The platform's default media receiver.
    static const char* const APP_ID_FALLBACK;

    // Reads our application's id and logo address from the application preferences.
    Control();

    // --- Session

    // Connects to the receiver at address (after a full disconnect from another receiver)
    // and opens the channel. model is the receiver's model name as discovery reports it: a
    // name that starts with "chromecast", in any letter case, selects progressive Matroska,
    // any other HLS.
    void connect(const Poco::Net::SocketAddress& address, const Foundation::String& model);

    // Stops our application on the receiver, cancels every outstanding request and ends the
    // connection once the last messages are written. Delegates are not told.
    void disconnect();

    // Whether the connection has a receiver's address.
    bool isConnected() const;

    // Sends a media request, or holds it back (and launches our application) until the
    // application runs. requestIdOut, when not null, receives the request's id. The future
    // completes on the reply, fails when the receiver refuses the request, and is cancelled
    // by cleanup().
    Foundation::Future<void> sendMessage(const PayloadMaker& makePayload, int32_t* requestIdOut = nullptr);
    Foundation::Future<void> sendMessage(const Json::Value& payload, int32_t* requestIdOut = nullptr);

    // True exactly while the default media receiver is our running application: subtitle
    // text there scales with the picture's height.
    virtual bool videoHeightAffectsTextSize() const;

    // Forgets the session: outstanding requests are cancelled, the media state is stopped.
    void cleanup();

    // Handles one received message; called on the user-interface thread.
    void processMessage(const Message& message);

    // Not owned; told in registration order.
    void addDelegate(Delegate* delegate);
    void removeDelegate(Delegate* delegate);

    // The id launched first: the "CastApplicationId" preference when the control was made.
    const Foundation::String& applicationId() const { return _appId; }
    // Whether the stream form chosen at the last connect is HLS.
    bool usesHLS() const { return _useHLS; }

    // --- Media

    void setMediaDescription(const MediaDescription& description) { _media = description; }
    const MediaDescription& mediaDescription() const { return _media; }

    // With load: loads the media at position; without: seeks there (in the Matroska form also
    // by a load). The position is kept within 0 and the duration less 5 s.
    Foundation::Future<void> setPlaybackPosition(double position, bool load);
    // PLAY when rate is not 0, PAUSE when it is.
    Foundation::Future<void> setPlaybackRate(int rate);
    // STOP of the media; the application keeps running.
    Foundation::Future<void> stop();
    // Colour components from 0 to 1, size in percent.
    Foundation::Future<void> setTextStyle(float red, float green, float blue, float size);

    Pelloro::PlaybackState playbackState() const { return _state; }
    // Position and duration in seconds; while playing the position runs on with the clock.
    std::pair<float, float> playbackPosition() const;

    // "loading", "playing", "paused", "stopped", else "unknown".
    static const char* playbackStateToString(Pelloro::PlaybackState state);

protected:
    // Cancels what is still outstanding; does not disconnect: releasing the connection ends it.
    ~Control() override;

private:
    // Connection::Delegate, on the connection's loop thread: both only post to the main loop.
    void onConnectionInterrupted(Connection& connection) override;
    void onMessageReceived(Connection& connection, const Message& message) override;

    void handleConnectionInterrupted();
    void processReceiverMessage(const Json::Value& payload, const Message& message);
    void processMediaStatus(const Json::Value& payload);
    void periodicUpdate();
    void launch(const Foundation::String& appId);
    void sendMediaPayload(Json::Value payload, int32_t requestId);
    void sendOnChannel(const char* nameSpace, const Foundation::String& destination, const Json::Value& payload);
    void cancelUpdateTimer();
    void tellStateChanged();

    Json::Value setPlaybackPositionHLS(double position, bool load);
    Json::Value setPlaybackPositionSimple(double position, bool load);
    Json::Value loadRequestMetadata() const;
    Json::Value loadRequestCustomData() const;

    // Everything below is touched on the user-interface thread only.
    const Foundation::String _appId;
    const Foundation::String _logoURL;
    Foundation::AutoPtr<Connection> _connection;
    Foundation::Vector<Delegate*> _delegates;

    int32_t _requestCounter;
    Foundation::Vector<Foundation::AutoPtr<Response>> _pendingResponses;
    Foundation::List<QueuedMessage> _queuedMessages;
    Foundation::String _transportId;
    Foundation::String _sessionId;
    bool _appConnected;
    Foundation::String _launchingAppId;
    Foundation::String _runningAppId;

    MediaDescription _media;
    bool _useHLS;
    int32_t _mediaSessionId;
    int32_t _loadRequestId;
    Pelloro::PlaybackState _state;
    double _position;
    // Monotonic, so a change of the wall clock does not move the position.
    Poco::Clock _positionTime;
    bool _positionTaken; // false from a load until a status gives a position
    uint64_t _updateTimer;
    bool _activateTextTrack;
    bool _pauseAfterLoad;
    bool _playAfterLoad;
};

} // namespace GoogleCast
} // namespace Vantrell
