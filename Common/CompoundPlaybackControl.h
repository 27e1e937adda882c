// The play queue's receiver control: holds an AirPlay and a Cast control, makes the one that
// matches the connected device's type the active one, forwards commands to it and its
// notifications, as its own, to the delegates. Made by createDefaultPlaybackControl; used, and
// told, on the user-interface thread.
#pragma once

#include "Common/PlaybackControl.h"

#include <functional>

namespace Vantrell {
namespace Pelloro {

class CompoundPlaybackControl : public PlaybackControl, public PlaybackControl::Delegate
{
public:
    typedef Foundation::AutoPtr<CompoundPlaybackControl> Ptr;

    // The text of a command's future while no control is active.
    static const char* const NOT_CONNECTED_TEXT;

    CompoundPlaybackControl();

    Foundation::Future<void> play(const MediaDescription& description, double start) override;
    Foundation::Future<void> setPlaybackRate(float rate) override;
    Foundation::Future<void> setPlaybackPosition(double position) override;
    Foundation::Future<void> stop() override;
    Foundation::Future<void> setTextStyle(float red, float green, float blue, float size) override;
    bool videoHeightAffectsTextSize() override;
    PlaybackState playbackState() override;
    std::pair<float, float> playbackPosition() override;
    // Another receiver (address or port) disconnects the previous one first. The outcome
    // arrives through the delegates; a device the inner control refuses is reported as an
    // error and leaves the control idle.
    void connect(Device::Ptr device, const Foundation::String& password) override;
    // Notifications the inner control sends while it disconnects are not forwarded.
    void disconnect() override;
    bool isConnected() override;

protected:
    // Does not disconnect.
    ~CompoundPlaybackControl() override;

private:
    // From the inner controls: forwarded only from the active one.
    void onPlaybackStateChanged(PlaybackControl& control) override;
    void onPlaybackPositionChanged(PlaybackControl& control) override;
    void onItemPlayedToEnd(PlaybackControl& control) override;
    void onErrorReceived(PlaybackControl& control, const Error& error) override;
    void onInvalidPassword(PlaybackControl& control) override;

    bool isActive(const PlaybackControl& control) const;
    void forward(const std::function<void(PlaybackControl::Delegate&)>& tell);
    static Foundation::Future<void> notConnected();

    PlaybackControl::Ptr _airPlayControl;
    PlaybackControl::Ptr _googleCastControl;
    PlaybackControl::Ptr _activeControl; // one of the two, or empty when not connected
    Device::Ptr _device;                 // of the last connect, or empty
};

} // namespace Pelloro
} // namespace Vantrell
