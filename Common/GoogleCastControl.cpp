/*
 * Launches an application on a Cast receiver, turns playback requests into JSON messages for it
 * and its statuses into playback state for the delegates. A media request gets an id and a future
 * kept in _pendingResponses; it goes out at once if the application's transport id is known,
 * otherwise it waits in _queuedMessages while a launch runs. A RECEIVER_STATUS brings the
 * transport id and releases the queue, and a MEDIA_STATUS updates state and position. Callbacks
 * from the connection arrive on its own thread and are passed on to the main loop; the code here
 * takes no lock around its state.
 */
#include "Common/GoogleCastControl.h"

#include "Common/MainLoop.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/FutureHolder.h"

#include <Poco/Exception.h>

#include <cmath>
#include <limits>

namespace Vantrell {
namespace GoogleCast {

using Foundation::String;
using Pelloro::MainLoop;
using Pelloro::PlaybackState;

// The namespace selects the handler in processMessage: media messages complete requests and carry
// playback statuses, receiver messages tell about applications. The connection namespace is only
// sent on; a message arriving there is merely logged.
const char* const Control::NAMESPACE_CONNECTION = "urn:x-cast:com.google.cast.tp.connection";
const char* const Control::NAMESPACE_RECEIVER = "urn:x-cast:com.google.cast.receiver";
const char* const Control::NAMESPACE_MEDIA = "urn:x-cast:com.google.cast.media";
// Launched when no id is configured or when the configured application fails to launch. The
// running id is also compared with it, because this application is loaded paused and started by
// separate requests.
const char* const Control::APP_ID_FALLBACK = "CC1AD845";

namespace {

const char* const PLACEHOLDER_TEXT = "Pelloro is ready to cast";
// Stands in the progressive and subtitle URLs for the start position, filled in as whole seconds
// when the load request is built.
const char* const TIME_PLACEHOLDER = "${TIME}";
// The last two digits are the alpha value: 00 makes the colour invisible, where setTextStyle
// appends FF for opaque text.
const char* const TRANSPARENT_COLOUR = "#00000000";
// Ends the receiver's font-family declaration and outlines the text in black on all sides.
const char* const TEXT_STYLE_FONT_FAMILY = "\";text-shadow: -1px -1px 1px black, 1px -1px 1px black, "
                                           "-1px 1px 1px black, 1px 1px 1px black; font-family: \"sans-serif";
const char* const INTERRUPTED_TEXT = "Connection to GoogleCast device was interrupted";

// An empty id would read as "no launch in flight" and launch again at every request.
String configuredApplicationId()
{
    const String appId = Halvern::Core::InfoUtil::instance().castApplicationId();
    return appId.empty() ? String(Control::APP_ID_FALLBACK) : appId;
}

// Keeps the last seconds of the media reachable: a seek to the very end would leave the
// receiver nothing to play.
const double END_MARGIN = 5;
// While playing, the delegates are told at this interval so that they can read the extrapolated
// position; the receiver is not asked for it.
const int UPDATE_INTERVAL_MS = 1000;

// Replies that answer a request with a refusal instead of a status.
const char* const REFUSALS[] = {"LOAD_FAILED", "LOAD_CANCELLED", "INVALID_REQUEST", "INVALID_PLAYER_STATE"};

// Receivers are outside input: members are read without trusting their types.
const Json::Value& member(const Json::Value& object, const char* key)
{
    // jsoncpp accepts a key lookup only on an object or null, so an array or a string is caught
    // here. The null result lets calls nest: a payload without "status" simply gives null for its
    // "applications" too.
    if (!object.isObject())
        return Json::Value::nullSingleton();
    return object[key];
}

// A number or boolean is accepted as its text, so a session id sent as 7 reads "7". Null, arrays
// and objects give an empty string, which callers treat as absent.
String text(const Json::Value& value)
{
    if (value.isString() || value.isNumeric() || value.isBool())
        return value.asString();
    return String();
}

int32_t integer(const Json::Value& value, int32_t fallback)
{
    // Both tests are needed: null counts as convertible to int in jsoncpp and would otherwise read
    // as 0 instead of the fallback, while a number outside the int range would make asInt throw.
    if (value.isNumeric() && value.isConvertibleTo(Json::intValue))
        return value.asInt();
    return fallback;
}

// Whatever is unusable reads as 0, the value processMediaStatus distrusts until playback has
// begun.
double number(const Json::Value& value)
{
    if (!value.isNumeric())
        return 0;
    const double result = value.asDouble();
    return std::isfinite(result) ? result : 0;
}

// Two upper-case hexadecimal digits of a colour component from 0 to 1.
String colourComponent(float component)
{
    int value = 0;
    // Clamps before the cast, since converting an out-of-range float to int is undefined. NaN
    // fails the comparison and stays 0. The cast truncates: 0.5 gives 127.5, then 127, then "7F".
    if (component > 0)
        value = component >= 1 ? 255 : static_cast<int>(component * 255);
    return String::numberHex(value, 2);
}

// Has no requestId yet; sendMediaPayload adds it when the message goes out.
Json::Value mediaRequest(const char* type, int32_t mediaSessionId)
{
    Json::Value payload(Json::objectValue);
    payload["mediaSessionId"] = mediaSessionId;
    payload["type"] = type;
    return payload;
}

} // namespace

// --- Responses

Control::VoidResponse::VoidResponse(int32_t id)
    : Response(id)
    , _future(new Foundation::FutureHolder<void>)
{
}

// The payload is ignored, as only the completion matters to a future without a value.
void Control::VoidResponse::signal(const Json::Value&)
{
    _future.notify();
}

void Control::VoidResponse::fail(const String& text)
{
    // The error is recorded before the notification, so that whoever is woken finds it.
    _future.setError(text);
    _future.notify();
}

void Control::VoidResponse::cancel()
{
    _future.setCancelled();
    _future.notify();
}

// --- Life

Control::Control()
    : _appId(configuredApplicationId())
    , _logoURL(Halvern::Core::InfoUtil::instance().castLogoURL())
    , _connection(new Connection)
    , _requestCounter(0)
    , _appConnected(false)
    , _useHLS(false)
    , _mediaSessionId(-1)
    , _loadRequestId(-1)
    , _state(Pelloro::PLAYBACK_STATE_NONE)
    , _position(0)
    , _positionTaken(true)
    , _updateTimer(MainLoop::NO_ID)
    , _activateTextTrack(false)
    , _pauseAfterLoad(false)
    , _playAfterLoad(false)
{
    // The connection keeps a bare pointer, so the destructor has to take it out again.
    _connection->addDelegate(this);
}

// Sends the receiver neither STOP nor DISCONNECT; a caller who wants the application ended calls
// disconnect() first.
Control::~Control()
{
    // Waits for a callback under way on the loop thread; none comes after.
    _connection->removeDelegate(this);
    try
    {
        // An exception leaving a destructor would end the process, hence the catch around this
        // call.
        cancelUpdateTimer();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_WARNING("Could not cancel the position updates: %s", exc.displayText().c_str());
    }
    // Nobody would ever complete them otherwise.
    Foundation::Vector<Foundation::AutoPtr<Response>> pending;
    swap(pending, _pendingResponses);
    for (Foundation::AutoPtr<Response>& response : pending)
        response->cancel();
}

void Control::addDelegate(Delegate* delegate)
{
    _delegates.pushBack(delegate);
}

void Control::removeDelegate(Delegate* delegate)
{
    _delegates.erase(delegate);
}

// --- Session

void Control::connect(const Poco::Net::SocketAddress& address, const String& model)
{
    // Connection::connect would leave the old receiver by itself, but without STOP and DISCONNECT
    // and with the old session ids still held here. A change of receiver therefore goes through
    // disconnect(); the same address keeps the session.
    if (_connection->isConnected())
    {
        const Poco::Net::SocketAddress current = _connection->currentAddress();
        if (current.host() != address.host() || current.port() != address.port())
            disconnect();
    }
    _connection->connect(address);
    if (_connection->isConnected())
    {
        // The TCP and TLS connection may not exist yet, so this is only queued. It opens the
        // channel to the receiver itself; the launched application gets a CONNECT of its own once
        // its transport id is known.
        Json::Value payload(Json::objectValue);
        payload["type"] = "CONNECT";
        sendOnChannel(NAMESPACE_CONNECTION, Connection::DEFAULT_DESTINATION_ID, payload);
    }
    // Only a model name that starts with "chromecast" gives position 0 and so Matroska:
    // "Chromecast Ultra" does, "My Chromecast" (position 3) and names without the word get HLS.
    _useHLS = model.toLowerCase().find("chromecast") != 0;
    TAVR_INFO("Receiver model \"%s\" gets %s", model.c_str(), _useHLS ? "HLS" : "progressive Matroska");
}

void Control::disconnect()
{
    // Copied because cleanup() empties the member, while STOP below still needs the id. cleanup()
    // comes before the connection test so that pending futures are cancelled even when the
    // connection is already gone.
    const String sessionId = _sessionId;
    cleanup();
    if (!_connection->isConnected())
        return;
    if (!sessionId.empty())
    {
        Json::Value stop(Json::objectValue);
        // The id has no entry in _pendingResponses: answers on the receiver channel are not
        // matched by id.
        stop["requestId"] = ++_requestCounter;
        stop["sessionId"] = sessionId.str();
        stop["type"] = "STOP";
        sendOnChannel(NAMESPACE_RECEIVER, Connection::DEFAULT_DESTINATION_ID, stop);
    }
    Json::Value bye(Json::objectValue);
    bye["type"] = "DISCONNECT";
    sendOnChannel(NAMESPACE_CONNECTION, Connection::DEFAULT_DESTINATION_ID, bye);
    // Waits until the farewell is written or the connection has ended; without it the loop could
    // be stopped with STOP and DISCONNECT still queued.
    _connection->flushPendingMessages();
    _connection->disconnect();
}

bool Control::isConnected() const
{
    return _connection->isConnected();
}

// Tells no delegate; handleConnectionInterrupted does so afterwards, disconnect() does not. An
// update timer may still be set, but periodicUpdate ends the chain when it finds the state is no
// longer PLAYING.
void Control::cleanup()
{
    // State first, futures last: a continuation may call back into this control.
    Foundation::Vector<Foundation::AutoPtr<Response>> pending;
    swap(pending, _pendingResponses);
    _queuedMessages.get().clear();
    _appConnected = false;
    _launchingAppId = String();
    _runningAppId = String();
    _transportId = String();
    _sessionId = String();
    _state = Pelloro::PLAYBACK_STATE_STOPPED;
    _position = 0;
    for (Foundation::AutoPtr<Response>& response : pending)
        response->cancel();
}

bool Control::videoHeightAffectsTextSize() const
{
    // Also false while no application is known to run, since the id is then empty.
    return _runningAppId == APP_ID_FALLBACK;
}

// Takes a maker instead of a payload because the content may depend on which application ends up
// running. On a fresh control, three requests in a row get ids 1, 3 and 4: the first one also
// launches, with id 2, and the others find _launchingAppId set and only join the queue.
Foundation::Future<void> Control::sendMessage(const PayloadMaker& makePayload, int32_t* requestIdOut)
{
    const int32_t requestId = ++_requestCounter;
    Foundation::AutoPtr<VoidResponse> response(new VoidResponse(requestId));
    // Written before the maker can run and before anything is sent, so that setPlaybackPosition
    // has _loadRequestId in place when the answer arrives.
    if (requestIdOut)
        *requestIdOut = requestId;
    _pendingResponses.pushBack(Foundation::AutoPtr<Response>(response));
    const Foundation::Future<void> future = response->future();
    if (!_transportId.empty())
    {
        sendMediaPayload(makePayload(), requestId);
    }
    else
    {
        if (_launchingAppId.empty())
            launch(_appId);
        _queuedMessages.get().push_back(QueuedMessage{requestId, makePayload});
    }
    return future;
}

// Fixes the payload at the time of the call, including its mediaSessionId, even if it then waits
// for a launch. Content that depends on the state at sending time needs the other overload.
Foundation::Future<void> Control::sendMessage(const Json::Value& payload, int32_t* requestIdOut)
{
    return sendMessage([payload]() { return payload; }, requestIdOut);
}

void Control::launch(const String& appId)
{
    // Marks the launch as in flight, which keeps sendMessage from starting another. The outcome
    // comes as RECEIVER_STATUS or LAUNCH_ERROR, so no Response is registered for the id.
    _launchingAppId = appId;
    Json::Value payload(Json::objectValue);
    payload["appId"] = appId.str();
    payload["requestId"] = ++_requestCounter;
    payload["type"] = "LAUNCH";
    sendOnChannel(NAMESPACE_RECEIVER, Connection::DEFAULT_DESTINATION_ID, payload);
}

// Needs a known _transportId; both callers test it first. The payload is taken by value because
// the id is written into it.
void Control::sendMediaPayload(Json::Value payload, int32_t requestId)
{
    payload["requestId"] = requestId;
    sendOnChannel(NAMESPACE_MEDIA, _transportId, payload);
}

// Only queues the message: a failure to send shows up later as an interruption, not here.
void Control::sendOnChannel(const char* nameSpace, const String& destination, const Json::Value& payload)
{
    Message message;
    message.nameSpace = nameSpace;
    message.destinationId = destination;
    message.setJsonPayload(payload);
    _connection->sendMessage(message);
}

// --- Receiving

void Control::onMessageReceived(Connection&, const Message& message)
{
    // This runs on the connection's thread with its mutex held, where connect() and disconnect()
    // are forbidden. The work moves to the main loop with its own copy of the message.
    const Message copy = message;
    try
    {
        MainLoop::perform<Control>(this, [this, copy]() { processMessage(copy); }, -1);
    }
    catch (const Poco::Exception& exc)
    {
        // Caught here so that the exception does not run into the connection's loop.
        TAVR_ERROR("Dropped a message of %s: %s", message.nameSpace.c_str(), exc.displayText().c_str());
    }
}

void Control::onConnectionInterrupted(Connection&)
{
    try
    {
        MainLoop::perform<Control>(this, [this]() { handleConnectionInterrupted(); }, -1);
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Could not report the interruption: %s", exc.displayText().c_str());
    }
}

void Control::handleConnectionInterrupted()
{
    // Comes before the delegates are told, so that they already find the state STOPPED and the
    // session ids empty.
    cleanup();
    // A copy, because a delegate may add or remove entries while it is being told.
    const Foundation::Vector<Delegate*> delegates(_delegates);
    for (Delegate* delegate : delegates)
    {
        // One that left while an earlier one was told is not told any more.
        if (!_delegates.contains(delegate))
            continue;
        delegate->onPlaybackStateChanged(*this);
        // Tested again because the delegate may have removed itself during the call just made.
        if (_delegates.contains(delegate))
            delegate->onErrorReceived(*this, INTERRUPTED_TEXT);
    }
}

void Control::processMessage(const Message& message)
{
    if (message.nameSpace == NAMESPACE_MEDIA)
    {
        const Json::Value payload = message.jsonPayload();
        const int32_t requestId = integer(member(payload, "requestId"), -1);
        const String type = text(member(payload, "type"));
        // Ids are handed out from 1 upwards, so a missing id (-1) and the 0 that receivers put on
        // unsolicited statuses belong to no request.
        if (requestId > 0)
        {
            Foundation::AutoPtr<Response> response;
            for (auto it = _pendingResponses.begin(); it != _pendingResponses.end(); ++it)
            {
                if ((*it)->requestId == requestId)
                {
                    // Held here and taken off the list before it is completed, so that a
                    // continuation may change the list. Erasing invalidates the iterator, hence
                    // the break.
                    response = *it;
                    _pendingResponses.erase(it);
                    break;
                }
            }
            if (!response)
            {
                // Happens, for instance, when cleanup() cancelled the request before its answer
                // came.
                TAVR_WARNING("Did not find response for requestId %i", requestId);
            }
            else
            {
                bool refused = false;
                for (const char* refusal : REFUSALS)
                    refused = refused || type == refusal;
                if (refused)
                {
                    String reason = text(member(payload, "reason"));
                    String failure = "The receiver refused the request: " + type;
                    if (!reason.empty())
                        failure += " (" + reason + ")";
                    TAVR_WARNING("Request %i: %s", requestId, failure.c_str());
                    response->fail(failure);
                }
                else
                {
                    response->signal(member(payload, "response"));
                }
            }
        }
        // Not an alternative to the matching above: the answer to a LOAD is itself a MEDIA_STATUS,
        // which both completes the request and brings the new media session id.
        if (type == "MEDIA_STATUS")
            processMediaStatus(payload);
    }
    else if (message.nameSpace == NAMESPACE_RECEIVER)
    {
        processReceiverMessage(message.jsonPayload(), message);
    }
    else
    {
        TAVR_INFO("Unhandled message %s: %s", message.nameSpace.c_str(), message.textPayload.c_str());
    }
}

void Control::processReceiverMessage(const Json::Value& payload, const Message& message)
{
    const String type = text(member(payload, "type"));
    // At most two launches follow from one request: after the default receiver fails too,
    // _launchingAppId no longer equals the configured id and is cleared, which lets the next
    // request launch again.
    if (type == "LAUNCH_ERROR")
    {
        TAVR_WARNING("Could not launch receiver application: %s", text(member(payload, "reason")).c_str());
        // Our own id may be the default receiver already: then there is nothing to fall back to.
        if (_launchingAppId == _appId && _appId != APP_ID_FALLBACK)
            launch(APP_ID_FALLBACK);
        else
            _launchingAppId = String();
    }
    if (type != "RECEIVER_STATUS")
        return;

    TAVR_DEBUG("Received application status: %s", message.textPayload.c_str());
    // The ids are read afresh from each status, so an application missing from the list counts as
    // gone.
    _transportId = String();
    _sessionId = String();
    const Json::Value& applications = member(member(payload, "status"), "applications");
    if (applications.isArray())
    {
        for (Json::ArrayIndex i = 0; i < applications.size(); ++i)
        {
            const Json::Value& application = applications[i];
            const String appId = text(member(application, "appId"));
            // An entry without an id is nobody's: it must not match an empty field of ours.
            if (appId.empty())
                continue;
            // The running id matters after a fallback: once _launchingAppId is cleared and the
            // configured id differs, it alone still recognises the default receiver in later
            // statuses. If several entries match, the last one wins.
            if (appId == _appId || appId == _launchingAppId || appId == _runningAppId)
            {
                _transportId = text(member(application, "transportId"));
                _sessionId = text(member(application, "sessionId"));
                _runningAppId = appId;
            }
        }
    }

    if (!_transportId.empty())
    {
        // One CONNECT per running application, however many statuses come, and ahead of the queued
        // requests, which need the channel open.
        if (!_appConnected)
        {
            Json::Value connect(Json::objectValue);
            connect["type"] = "CONNECT";
            sendOnChannel(NAMESPACE_CONNECTION, _transportId, connect);
            _appConnected = true;
        }
        Foundation::List<QueuedMessage> queued;
        swap(queued, _queuedMessages);
        // The makers run only now, with _runningAppId set above, because a progressive load is
        // built differently for the default receiver. Each keeps the id it got in sendMessage, so
        // its future is still found.
        for (const QueuedMessage& request : queued)
            sendMediaPayload(request.makePayload(), request.requestId);
        _launchingAppId = String();
        return;
    }

    // Statuses without our application also come before it has launched; only the change from
    // connected to gone is told. _launchingAppId is left alone, as a launch may still be under
    // way.
    const bool wasConnected = _appConnected;
    _appConnected = false;
    _runningAppId = String();
    if (wasConnected)
    {
        TAVR_INFO("The receiver application has gone");
        _state = Pelloro::PLAYBACK_STATE_STOPPED;
        tellStateChanged();
    }
}

void Control::tellStateChanged()
{
    const Foundation::Vector<Delegate*> delegates(_delegates);
    for (Delegate* delegate : delegates)
        if (_delegates.contains(delegate))
            delegate->onPlaybackStateChanged(*this);
}

// --- Media requests

Foundation::Future<void> Control::setPlaybackPosition(double position, bool load)
{
    double clamped = position;
    // With a duration of 3600, a request for 3599 becomes 3595. Media of 3 seconds gives -2 here,
    // which the next test raises to 0.
    if (clamped > _media.duration - END_MARGIN)
        clamped = _media.duration - END_MARGIN;
    // Also catches a position that is not a number.
    if (!(clamped >= 0))
        clamped = 0;
    // Passes a maker since the kind of request is chosen, and the load state reset, only when it
    // is sent. Its id goes to _loadRequestId, by which processMediaStatus knows the answer.
    return sendMessage(
        [this, clamped, load]() {
            return _useHLS ? setPlaybackPositionHLS(clamped, load) : setPlaybackPositionSimple(clamped, load);
        },
        &_loadRequestId);
}

Foundation::Future<void> Control::setPlaybackRate(int rate)
{
    // Only zero or non-zero counts; the rate itself is not sent.
    return sendMessage(mediaRequest(rate != 0 ? "PLAY" : "PAUSE", _mediaSessionId));
}

Foundation::Future<void> Control::stop()
{
    return sendMessage(mediaRequest("STOP", _mediaSessionId));
}

Foundation::Future<void> Control::setTextStyle(float red, float green, float blue, float size)
{
    Json::Value style(Json::objectValue);
    style["backgroundColor"] = TRANSPARENT_COLOUR;
    style["fontFamily"] = TEXT_STYLE_FONT_FAMILY;
    // The size is a percentage: 150 becomes a scale of 1.5.
    style["fontScale"] = static_cast<double>(size) / 100;
    // Red 1, green 0.5 and blue 0 give "#FF7F00FF", with FF as the opaque alpha.
    style["foregroundColor"] =
        ("#" + colourComponent(red) + colourComponent(green) + colourComponent(blue) + "FF").str();
    Json::Value payload = mediaRequest("EDIT_TRACKS_INFO", _mediaSessionId);
    payload["textTrackStyle"] = style;
    return sendMessage(payload);
}

Json::Value Control::loadRequestMetadata() const
{
    Json::Value metadata(Json::objectValue);
    metadata["metadataType"] = 0;
    metadata["title"] = _media.title.str();
    return metadata;
}

Json::Value Control::loadRequestCustomData() const
{
    Json::Value customData(Json::objectValue);
    customData["logoURL"] = _logoURL.str();
    customData["placeholderText"] = PLACEHOLDER_TEXT;
    return customData;
}

Json::Value Control::setPlaybackPositionHLS(double position, bool load)
{
    // A plain change of position stays within the loaded playlist, so the media session and the
    // state flags are kept.
    if (!load)
    {
        Json::Value seek = mediaRequest("SEEK", _mediaSessionId);
        seek["currentTime"] = position;
        return seek;
    }
    // No session matches -1, as a status without an id reads as 0. Late statuses of the previous
    // media are thus dropped until the load is answered.
    _mediaSessionId = -1;
    cancelUpdateTimer();
    _pauseAfterLoad = false;
    _playAfterLoad = false;
    _positionTaken = false;

    Json::Value media(Json::objectValue);
    media["contentId"] = _media.playlistURL.str();
    media["contentType"] = "application/x-mpegURL";
    media["metadata"] = loadRequestMetadata();
    media["streamType"] = "BUFFERED";
    Json::Value payload(Json::objectValue);
    payload["currentTime"] = position;
    payload["customData"] = loadRequestCustomData();
    payload["media"] = media;
    payload["type"] = "LOAD";
    _activateTextTrack = !_media.subtitleURL.empty();
    return payload;
}

// There is no SEEK here: each change of position loads the stream again from a new start, and load
// only decides whether playback must go on.
Json::Value Control::setPlaybackPositionSimple(double position, bool load)
{
    _position = position;
    _mediaSessionId = -1;
    cancelUpdateTimer();

    // The fraction is cut off: position 83.7 puts "83" into both URLs.
    const String second = String::number(static_cast<long long>(position));
    String contentId = _media.progressiveURL;
    contentId.replaceAll(TIME_PLACEHOLDER, second.str());

    Json::Value media(Json::objectValue);
    media["contentId"] = contentId.str();
    media["contentType"] = "video/x-matroska";
    media["duration"] = _media.duration;
    media["metadata"] = loadRequestMetadata();
    media["streamType"] = "BUFFERED";
    Json::Value payload(Json::objectValue);
    payload["customData"] = loadRequestCustomData();
    payload["type"] = "LOAD";
    _activateTextTrack = false;
    _pauseAfterLoad = false;
    _playAfterLoad = false;
    _positionTaken = false;

    // A new load always plays; a change of position leaves paused media paused.
    const bool keepPlaying = load || _state != Pelloro::PLAYBACK_STATE_PAUSED;
    if (_runningAppId != APP_ID_FALLBACK)
    {
        payload["autoplay"] = keepPlaying;
        payload["currentTime"] = position;
    }
    else
    {
        // The default receiver is loaded paused and then played or paused as the user had it
        // (see the media status).
        payload["autoplay"] = false;
        if (keepPlaying)
            _playAfterLoad = true;
        else
            _pauseAfterLoad = true;
    }

    if (!_media.subtitleURL.empty())
    {
        String trackId = _media.subtitleURL;
        trackId.replaceAll(TIME_PLACEHOLDER, second.str());
        Json::Value track(Json::objectValue);
        track["subtype"] = "SUBTITLES";
        track["trackContentId"] = trackId.str();
        track["trackContentType"] = "text/vtt";
        // processMediaStatus activates the track by this same id, so the two must stay equal.
        track["trackId"] = 1;
        track["type"] = "TEXT";
        media["tracks"] = Json::Value(Json::arrayValue);
        media["tracks"].append(track);
        // Invisible until a text style arrives.
        Json::Value style(Json::objectValue);
        style["backgroundColor"] = TRANSPARENT_COLOUR;
        style["edgeType"] = "NONE";
        style["foregroundColor"] = TRANSPARENT_COLOUR;
        media["textTrackStyle"] = style;
        _activateTextTrack = true;
    }
    // The assignment copies, so it has to come after the tracks and the style have been added to
    // media.
    payload["media"] = media;
    return payload;
}

// --- Media status

void Control::processMediaStatus(const Json::Value& payload)
{
    const int32_t requestId = integer(member(payload, "requestId"), -1);
    const Json::Value& statuses = member(payload, "status");
    const Json::Value& status =
        statuses.isArray() && statuses.size() > 0 ? statuses[0] : Json::Value::nullSingleton();

    // The answer to the latest load names the new session. If it carries no status, the id becomes
    // 0 and the next test lets it through, giving state NONE.
    if (requestId == _loadRequestId)
        _mediaSessionId = integer(member(status, "mediaSessionId"), 0);
    if (integer(member(status, "mediaSessionId"), 0) != _mediaSessionId)
        return;

    const String playerState = text(member(status, "playerState"));
    bool finished = false;
    PlaybackState state = Pelloro::PLAYBACK_STATE_NONE;
    if (playerState == "IDLE")
    {
        state = Pelloro::PLAYBACK_STATE_STOPPED;
        finished = text(member(status, "idleReason")) == "FINISHED";
    }
    else if (playerState == "BUFFERING")
        state = Pelloro::PLAYBACK_STATE_LOADING;
    else if (playerState == "PLAYING")
        state = Pelloro::PLAYBACK_STATE_PLAYING;
    else if (playerState == "PAUSED")
        state = Pelloro::PLAYBACK_STATE_PAUSED;

    if (state != _state)
    {
        TAVR_INFO("Playback state has changed (%s -> %s)", playbackStateToString(_state), playbackStateToString(state));
        _state = state;
    }

    // Starting over with each accepted status keeps a single timer running and puts the next tick
    // a full interval after this report.
    cancelUpdateTimer();
    if (_state == Pelloro::PLAYBACK_STATE_PLAYING)
        _updateTimer = MainLoop::perform<Control>(this, [this]() { periodicUpdate(); }, UPDATE_INTERVAL_MS);

    // Statuses that still say 0 before playback starts must not undo the start position.
    const double currentTime = number(member(status, "currentTime"));
    // After a progressive load at 600, a BUFFERING status with time 0 leaves the position at 600.
    // A later 600.2, or any PLAYING status, is taken, and from then on every value counts, 0
    // included.
    if (_state == Pelloro::PLAYBACK_STATE_PLAYING || _positionTaken || currentTime != 0)
    {
        _positionTime.update();
        _positionTaken = true;
        _position = currentTime;
    }

    if (_state != Pelloro::PLAYBACK_STATE_STOPPED && _state != Pelloro::PLAYBACK_STATE_NONE && _activateTextTrack)
    {
        // Cleared before sending, so that the track is activated once per load and not again with
        // each status.
        _activateTextTrack = false;
        Json::Value tracks = mediaRequest("EDIT_TRACKS_INFO", _mediaSessionId);
        tracks["activeTrackIds"] = Json::Value(Json::arrayValue);
        tracks["activeTrackIds"].append(_useHLS ? 2 : 1);
        sendMessage(tracks);
    }

    if (_runningAppId == APP_ID_FALLBACK && _state == Pelloro::PLAYBACK_STATE_PAUSED &&
        (_pauseAfterLoad || _playAfterLoad))
    {
        const bool play = _playAfterLoad;
        // Both flags are cleared first, since the PAUSED status that these requests bring about
        // would otherwise start the sequence again. Media that should stay paused gets PLAY,
        // PAUSE; media that should run gets PLAY, PAUSE, PLAY.
        _pauseAfterLoad = false;
        _playAfterLoad = false;
        sendMessage(mediaRequest("PLAY", _mediaSessionId));
        sendMessage(mediaRequest("PAUSE", _mediaSessionId));
        if (play)
            sendMessage(mediaRequest("PLAY", _mediaSessionId));
    }

    // Told even if the state is the same, because the position may have changed. The end of the
    // item is reported after it, so delegates have already seen STOPPED.
    tellStateChanged();
    if (finished)
    {
        const Foundation::Vector<Delegate*> delegates(_delegates);
        for (Delegate* delegate : delegates)
            if (_delegates.contains(delegate))
                delegate->onItemPlayedToEnd(*this);
    }
}

void Control::periodicUpdate()
{
    // The timer has fired, so its id is spent. Resetting it first lets the test below tell whether
    // a delegate's call has set a new one.
    _updateTimer = MainLoop::NO_ID;
    if (_state != Pelloro::PLAYBACK_STATE_PLAYING)
        return;
    tellStateChanged();
    // A delegate may have started a load (which ends the chain) or a status may have come.
    if (_state == Pelloro::PLAYBACK_STATE_PLAYING && _updateTimer == MainLoop::NO_ID)
        _updateTimer = MainLoop::perform<Control>(this, [this]() { periodicUpdate(); }, UPDATE_INTERVAL_MS);
}

void Control::cancelUpdateTimer()
{
    if (_updateTimer == MainLoop::NO_ID)
        return;
    MainLoop::get().cancelPerform(_updateTimer);
    _updateTimer = MainLoop::NO_ID;
}

std::pair<float, float> Control::playbackPosition() const
{
    double position = _position;
    // Adds the time since the last status: 600 reported 2,500,000 microseconds ago gives 602.5.
    // Before a position is taken, or when not playing, the stored value stands as it is.
    if (_state == Pelloro::PLAYBACK_STATE_PLAYING && _positionTaken)
        position += static_cast<double>(_positionTime.elapsed()) / 1000000;
    return std::make_pair(static_cast<float>(position), static_cast<float>(_media.duration));
}

const char* Control::playbackStateToString(PlaybackState state)
{
    switch (state)
    {
    case Pelloro::PLAYBACK_STATE_LOADING:
        return "loading";
    case Pelloro::PLAYBACK_STATE_PLAYING:
        return "playing";
    case Pelloro::PLAYBACK_STATE_PAUSED:
        return "paused";
    case Pelloro::PLAYBACK_STATE_STOPPED:
        return "stopped";
    // Also covers NONE, the state given to a playerState that is missing or not recognised.
    default:
        return "unknown";
    }
}

} // namespace GoogleCast
} // namespace Vantrell
