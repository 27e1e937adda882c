/*
 * Presents an AirPlay and a Cast playback control as one. Connecting picks one of them by the
 * device's type; commands and queries then go to the picked one, and what it reports is passed on
 * with this object as the sender. _activeControl is the switch for both directions: while it is
 * empty, commands return an already failed future, queries return fixed idle values and
 * notifications are dropped.
 */
#include "Common/CompoundPlaybackControl.h"

#include "Common/PlaybackControlAirPlay.h"
#include "Common/PlaybackControlGoogleCast.h"
#include "Server/Foundation/FutureHolder.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Pelloro {

using Foundation::Future;
using Foundation::String;

const char* const CompoundPlaybackControl::NOT_CONNECTED_TEXT = "Can't issue command without being connected to device";

// Registers with both inner controls for good, so a report can come from either of them and
// isActive has to tell them apart.
CompoundPlaybackControl::CompoundPlaybackControl()
    : _airPlayControl(new PlaybackControlAirPlay)
    , _googleCastControl(new GoogleCast::PlaybackControlGoogleCast)
{
    _airPlayControl->addDelegate(this);
    _googleCastControl->addDelegate(this);
}

CompoundPlaybackControl::~CompoundPlaybackControl()
{
    _airPlayControl->removeDelegate(this);
    _googleCastControl->removeDelegate(this);
}

// The future has already failed when it is returned, so a caller meets this error the same way as
// one from a receiver.
Future<void> CompoundPlaybackControl::notConnected()
{
    Future<void> failed(new Foundation::FutureHolder<void>);
    failed.setError(String(NOT_CONNECTED_TEXT));
    failed.notify();
    return failed;
}

Future<void> CompoundPlaybackControl::play(const MediaDescription& description, double start)
{
    if (!_activeControl)
        return notConnected();
    return _activeControl->play(description, start);
}

Future<void> CompoundPlaybackControl::setPlaybackRate(float rate)
{
    if (!_activeControl)
        return notConnected();
    return _activeControl->setPlaybackRate(rate);
}

Future<void> CompoundPlaybackControl::setPlaybackPosition(double position)
{
    if (!_activeControl)
        return notConnected();
    return _activeControl->setPlaybackPosition(position);
}

Future<void> CompoundPlaybackControl::stop()
{
    if (!_activeControl)
        return notConnected();
    return _activeControl->stop();
}

Future<void> CompoundPlaybackControl::setTextStyle(float red, float green, float blue, float size)
{
    if (!_activeControl)
        return notConnected();
    return _activeControl->setTextStyle(red, green, blue, size);
}

bool CompoundPlaybackControl::videoHeightAffectsTextSize()
{
    return _activeControl ? _activeControl->videoHeightAffectsTextSize() : false;
}

PlaybackState CompoundPlaybackControl::playbackState()
{
    return _activeControl ? _activeControl->playbackState() : PLAYBACK_STATE_NONE;
}

std::pair<float, float> CompoundPlaybackControl::playbackPosition()
{
    // Both members are -1 here, since 0 could be taken for a real position.
    return _activeControl ? _activeControl->playbackPosition() : std::make_pair(-1.0f, -1.0f);
}

bool CompoundPlaybackControl::isConnected()
{
    return _activeControl ? _activeControl->isConnected() : false;
}

void CompoundPlaybackControl::connect(Device::Ptr device, const String& password)
{
    if (!device)
    {
        disconnect();
        const Error error(String("No receiver to connect to"));
        // Told directly: with no active control left, an error passed through onErrorReceived
        // would be dropped.
        forward([this, &error](PlaybackControl::Delegate& delegate) { delegate.onErrorReceived(*this, error); });
        return;
    }
    // Host and port decide, not the object, so a second Device for the same receiver causes no
    // disconnect. The same host with port 7000 before and 8009 now does cause one. The old device
    // is needed for this, so it is replaced afterwards.
    if (_device && (_device->hostAddress() != device->hostAddress() || _device->port() != device->port()))
        disconnect();
    _device = device;
    // Set before the inner connect, so that what the control reports while connecting already
    // passes isActive.
    _activeControl = device->deviceType() == Device::AIRPLAY ? _airPlayControl : _googleCastControl;
    // Commands never throw: a device the inner control refuses (not resolved yet) is an error
    // like any other. Nothing is connected then, so commands fail at once rather than wait
    // in the inner control for a receiver it never reaches.
    try
    {
        _activeControl->connect(device, password);
    }
    catch (const Poco::Exception& e)
    {
        // Cleared before the error is told, so a delegate that asks from its callback sees an idle
        // control.
        _activeControl = nullptr;
        _device = nullptr;
        const Error error(String(e.message().empty() ? e.displayText() : e.message()));
        forward([this, &error](PlaybackControl::Delegate& delegate) { delegate.onErrorReceived(*this, error); });
    }
}

void CompoundPlaybackControl::disconnect()
{
    PlaybackControl::Ptr connected;
    if (_activeControl && _activeControl->isConnected())
        connected = _activeControl;
    // Cleared before the inner disconnect, so that its notifications fail isActive. The local
    // reference is what still reaches the control.
    _activeControl = nullptr;
    _device = nullptr;
    if (connected)
        connected->disconnect();
}

bool CompoundPlaybackControl::isActive(const PlaybackControl& control) const
{
    return _activeControl && &control == _activeControl.get();
}

void CompoundPlaybackControl::forward(const std::function<void(PlaybackControl::Delegate&)>& tell)
{
    // A delegate may let go of the last reference while it is told.
    Ptr self;
    // If retain() returns false, the delegates are still told, just without this protection.
    if (retain())
        self = this;
    tellDelegates(tell);
}

// Delegates get this object, not the inner control, as the sender; questions they ask it in return
// come through here too.
void CompoundPlaybackControl::onPlaybackStateChanged(PlaybackControl& control)
{
    if (isActive(control))
        forward([this](PlaybackControl::Delegate& delegate) { delegate.onPlaybackStateChanged(*this); });
}

void CompoundPlaybackControl::onPlaybackPositionChanged(PlaybackControl& control)
{
    if (isActive(control))
        forward([this](PlaybackControl::Delegate& delegate) { delegate.onPlaybackPositionChanged(*this); });
}

void CompoundPlaybackControl::onItemPlayedToEnd(PlaybackControl& control)
{
    if (isActive(control))
        forward([this](PlaybackControl::Delegate& delegate) { delegate.onItemPlayedToEnd(*this); });
}

void CompoundPlaybackControl::onErrorReceived(PlaybackControl& control, const Error& error)
{
    if (isActive(control))
        forward([this, &error](PlaybackControl::Delegate& delegate) { delegate.onErrorReceived(*this, error); });
}

void CompoundPlaybackControl::onInvalidPassword(PlaybackControl& control)
{
    if (isActive(control))
        forward([this](PlaybackControl::Delegate& delegate) { delegate.onInvalidPassword(*this); });
}

} // namespace Pelloro
} // namespace Vantrell
