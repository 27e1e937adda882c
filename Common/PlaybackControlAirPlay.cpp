/*
 * Passes playback operations on to one AirPlay client and brings the client's events back to the
 * user-interface thread. An event handler posts a closure to the main loop, and the closure tells
 * the delegates, which then ask this object for state or position. They so read what the client
 * holds at that moment, which may be newer than the event. An error travels with its event as a
 * copy and ends either as a password request or as readable text.
 */
#include "Common/PlaybackControlAirPlay.h"

#include "Common/AirPlayTypes.h"
#include "Common/MainLoop.h"

namespace Vantrell {
namespace Pelloro {

using Foundation::Future;
using Foundation::String;

PlaybackControlAirPlay::PlaybackControlAirPlay()
    : _control(new AirPlay::Control(String()))
{
    _control->addDelegate(this);
}

PlaybackControlAirPlay::~PlaybackControlAirPlay()
{
    // Once this returns the client calls us no more: it calls delegates under the same lock.
    _control->removeDelegate(this);
}

Future<void> PlaybackControlAirPlay::play(const MediaDescription& description, double start)
{
    // Only the playlist address, the start and the duration reach the client; the title and the
    // progressive addresses are not used here.
    return _control->playURL(description.url, start, description.duration);
}

Future<void> PlaybackControlAirPlay::setPlaybackRate(float rate)
{
    return _control->setPlaybackRate(rate);
}

Future<void> PlaybackControlAirPlay::setPlaybackPosition(double position)
{
    return _control->setPlaybackPosition(position);
}

Future<void> PlaybackControlAirPlay::stop()
{
    return _control->stop();
}

Future<void> PlaybackControlAirPlay::setTextStyle(float red, float green, float blue, float size)
{
    return _control->setTextStyle(red, green, blue, size);
}

bool PlaybackControlAirPlay::videoHeightAffectsTextSize()
{
    return true;
}

PlaybackState PlaybackControlAirPlay::mapState(int airPlayState)
{
    switch (airPlayState)
    {
    case AirPlay::PLAYBACK_STATE_LOADING:
    // A jump in time counts as loading, so delegates see no separate state for it. A number that
    // matches no case becomes PLAYBACK_STATE_NONE.
    case AirPlay::PLAYBACK_STATE_TIME_JUMPED:
        return PLAYBACK_STATE_LOADING;
    case AirPlay::PLAYBACK_STATE_PLAYING:
        return PLAYBACK_STATE_PLAYING;
    case AirPlay::PLAYBACK_STATE_PAUSED:
        return PLAYBACK_STATE_PAUSED;
    case AirPlay::PLAYBACK_STATE_STOPPED:
        return PLAYBACK_STATE_STOPPED;
    default:
        return PLAYBACK_STATE_NONE;
    }
}

PlaybackState PlaybackControlAirPlay::playbackState()
{
    return mapState(_control->lastPlaybackState());
}

std::pair<float, float> PlaybackControlAirPlay::playbackPosition()
{
    const AirPlay::Control::Position position = _control->lastPlaybackPosition();
    return std::make_pair(position.first, position.second);
}

void PlaybackControlAirPlay::connect(Device::Ptr device, const String& password)
{
    _control->connect(String(device->hostAddress().toString()), device->port(), password);
}

void PlaybackControlAirPlay::disconnect()
{
    _control->disconnect();
}

bool PlaybackControlAirPlay::isConnected()
{
    return _control->isConnected();
}

void PlaybackControlAirPlay::onPlaybackStateChanged(AirPlay::Control&)
{
    // The state is not captured: after two quick changes, both notifications may show the later
    // one.
    MainLoop::perform(this, [this]() {
        tellDelegates([this](PlaybackControl::Delegate& delegate) { delegate.onPlaybackStateChanged(*this); });
    });
}

void PlaybackControlAirPlay::onPlaybackPositionChanged(AirPlay::Control&)
{
    MainLoop::perform(this, [this]() {
        tellDelegates([this](PlaybackControl::Delegate& delegate) { delegate.onPlaybackPositionChanged(*this); });
    });
}

void PlaybackControlAirPlay::onItemPlayedToEnd(AirPlay::Control&)
{
    MainLoop::perform(this, [this]() {
        tellDelegates([this](PlaybackControl::Delegate& delegate) { delegate.onItemPlayedToEnd(*this); });
    });
}

void PlaybackControlAirPlay::onErrorReceived(AirPlay::Control&, const AirPlay::Error& error)
{
    // The closure runs after this handler has returned, when the caller's error may be gone, so it
    // carries its own copy.
    const AirPlay::Error copy(error);
    MainLoop::perform(this, [this, copy]() { reportError(copy); });
}

String PlaybackControlAirPlay::errorText(const AirPlay::Error& error)
{
    std::string text = error.localizedDescription.str();
    const std::string& reason = error.localizedFailureReason.str();
    // The size test must come first: with a reason longer than the description the subtraction
    // would wrap round and compare() would throw. "Cannot play: no network" with the reason "no
    // network" stays as it is, while "Cannot play" gets the reason on a second line.
    const bool endsWithReason =
        text.size() >= reason.size() && text.compare(text.size() - reason.size(), reason.size(), reason) == 0;
    if (!reason.empty() && !endsWithReason)
    {
        // With no description the reason stands alone, without an empty line before it.
        if (!text.empty())
            text += "\n";
        text += reason;
    }
    return String(text);
}

void PlaybackControlAirPlay::reportError(const AirPlay::Error& error)
{
    // A password request ends in this branch: delegates get onInvalidPassword and no
    // onErrorReceived.
    if (error.code == AirPlay::Error::PASSWORD_REQUIRED_ERROR_CODE)
    {
        tellDelegates([this](PlaybackControl::Delegate& delegate) { delegate.onInvalidPassword(*this); });
        // The next connect, with another password, starts afresh.
        _control->disconnect();
        return;
    }
    const Error reported(errorText(error));
    tellDelegates(
        [this, &reported](PlaybackControl::Delegate& delegate) { delegate.onErrorReceived(*this, reported); });
}

} // namespace Pelloro
} // namespace Vantrell
