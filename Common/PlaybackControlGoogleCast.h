// The Cast implementation of PlaybackControl: maps each operation onto the Cast session and
// media control it owns and turns that control's events into PlaybackControl notifications.
// Made by the play queue's compound control; used, and told, on the user-interface thread.
#pragma once

#include "Common/GoogleCastControl.h"
#include "Common/PlaybackControl.h"

namespace Vantrell {
namespace GoogleCast {

class PlaybackControlGoogleCast : public Pelloro::PlaybackControl, public Control::Delegate
{
public:
    typedef Foundation::AutoPtr<PlaybackControlGoogleCast> Ptr;

    PlaybackControlGoogleCast();

    Foundation::Future<void> play(const MediaDescription& description, double start) override;
    // Any rate of magnitude 1 or more plays; anything less pauses.
    Foundation::Future<void> setPlaybackRate(float rate) override;
    // A seek: in the progressive form a new load.
    Foundation::Future<void> setPlaybackPosition(double position) override;
    // Stops the media; the receiver application keeps running until disconnect().
    Foundation::Future<void> stop() override;
    Foundation::Future<void> setTextStyle(float red, float green, float blue, float size) override;
    bool videoHeightAffectsTextSize() override;
    Pelloro::PlaybackState playbackState() override;
    std::pair<float, float> playbackPosition() override;
    // The device must be resolved: Poco::InvalidArgumentException otherwise. The password is
    // not used.
    void connect(Pelloro::Device::Ptr device, const Foundation::String& password) override;
    void disconnect() override;
    bool isConnected() override;

protected:
    ~PlaybackControlGoogleCast() override;

private:
    void onPlaybackStateChanged(Control& control) override;
    void onItemPlayedToEnd(Control& control) override;
    void onErrorReceived(Control& control, const Foundation::String& text) override;

    Control::Ptr _control;
    Pelloro::PlaybackState _lastReportedState;
};

} // namespace GoogleCast
} // namespace Vantrell
