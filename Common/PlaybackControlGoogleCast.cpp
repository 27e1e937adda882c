/*
 * Translates the common playback operations into calls on one Cast control and passes its events
 * on to the delegates. Starting media takes two steps, the description and then a position; a seek
 * needs only the second. Events are told directly inside the handlers, not posted, so each handler
 * tries to hold a reference to this object while delegates run. State events are compared with the
 * last state told, so that repeats reach delegates as position changes only.
 */
#include "Common/PlaybackControlGoogleCast.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/SocketAddress.h>

#include <cmath>

namespace Vantrell {
namespace GoogleCast {

using Pelloro::PlaybackState;

PlaybackControlGoogleCast::PlaybackControlGoogleCast()
    : _control(new Control)
    , _lastReportedState(Pelloro::PLAYBACK_STATE_NONE)
{
    _control->addDelegate(this);
}

PlaybackControlGoogleCast::~PlaybackControlGoogleCast()
{
    // Withdrawn before the members are released, in case something else keeps the Cast control
    // alive.
    _control->removeDelegate(this);
}

Foundation::Future<void> PlaybackControlGoogleCast::play(const MediaDescription& description, double start)
{
    Control::MediaDescription media;
    media.title = description.title;
    media.playlistURL = description.url;
    media.progressiveURL = description.progressiveUrl;
    media.subtitleURL = description.progressiveSubtitleUrl;
    media.duration = description.duration;
    // Must precede the position call, which does not itself name the media it applies to.
    _control->setMediaDescription(media);
    return _control->setPlaybackPosition(start, true);
}

// The sign is ignored: 1.5 and -2 both give 1, 0.99 and -0.5 give 0. NaN gives 0 too, because its
// comparison is false.
Foundation::Future<void> PlaybackControlGoogleCast::setPlaybackRate(float rate)
{
    // Truncation towards zero, without the undefined cast of a value beyond int.
    return _control->setPlaybackRate(std::fabs(rate) >= 1 ? 1 : 0);
}

Foundation::Future<void> PlaybackControlGoogleCast::setPlaybackPosition(double position)
{
    return _control->setPlaybackPosition(position, false);
}

Foundation::Future<void> PlaybackControlGoogleCast::stop()
{
    return _control->stop();
}

Foundation::Future<void> PlaybackControlGoogleCast::setTextStyle(float red, float green, float blue, float size)
{
    return _control->setTextStyle(red, green, blue, size);
}

bool PlaybackControlGoogleCast::videoHeightAffectsTextSize()
{
    return _control->videoHeightAffectsTextSize();
}

PlaybackState PlaybackControlGoogleCast::playbackState()
{
    return _control->playbackState();
}

std::pair<float, float> PlaybackControlGoogleCast::playbackPosition()
{
    return _control->playbackPosition();
}

// Both checks throw before the Cast control is touched, so a failed call leaves its connection as
// it was.
void PlaybackControlGoogleCast::connect(Pelloro::Device::Ptr device, const Foundation::String&)
{
    if (!device)
        throw Poco::InvalidArgumentException("No receiver to connect to");
    const Poco::Int32 port = device->port();
    const Poco::Net::IPAddress host = device->hostAddress();
    // Discovery reports -1 and the wildcard address until the receiver is resolved.
    if (port < 1 || port > 65535 || host.isWildcard())
        throw Poco::InvalidArgumentException(Poco::format("The receiver \"%s\" has not been resolved to an address",
                                                          device->displayName().str()));
    // The range check makes this narrowing exact; without it, -1 would become port 65535.
    _control->connect(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), device->model());
}

void PlaybackControlGoogleCast::disconnect()
{
    _control->disconnect();
}

bool PlaybackControlGoogleCast::isConnected()
{
    return _control->isConnected();
}

void PlaybackControlGoogleCast::onPlaybackStateChanged(Control&)
{
    // A delegate may let go of the last reference while it is told.
    Foundation::AutoPtr<PlaybackControlGoogleCast> self;
    // When retain() returns false, self stays empty and the delegates are told all the same.
    if (retain())
        self = this;
    const PlaybackState state = playbackState();
    if (state != _lastReportedState)
    {
        // Stored before the delegates are told, so an event raised from within one is compared
        // with the new state.
        _lastReportedState = state;
        tellDelegates([this](Pelloro::PlaybackControl::Delegate& delegate) { delegate.onPlaybackStateChanged(*this); });
    }
    // Told on every such event, even when the state is unchanged: loading, playing, playing gives
    // two state notifications and three position notifications.
    tellDelegates([this](Pelloro::PlaybackControl::Delegate& delegate) { delegate.onPlaybackPositionChanged(*this); });
}

void PlaybackControlGoogleCast::onItemPlayedToEnd(Control&)
{
    // Needed through the whole loop, which reads the delegate list again after each call.
    Foundation::AutoPtr<PlaybackControlGoogleCast> self;
    if (retain())
        self = this;
    tellDelegates([this](Pelloro::PlaybackControl::Delegate& delegate) { delegate.onItemPlayedToEnd(*this); });
}

void PlaybackControlGoogleCast::onErrorReceived(Control&, const Foundation::String& text)
{
    Foundation::AutoPtr<PlaybackControlGoogleCast> self;
    if (retain())
        self = this;
    // Can be captured by reference, since tellDelegates() makes its calls before it returns.
    const Error error(text);
    tellDelegates([this, &error](Pelloro::PlaybackControl::Delegate& delegate) { delegate.onErrorReceived(*this, error); });
}

} // namespace GoogleCast
} // namespace Vantrell
