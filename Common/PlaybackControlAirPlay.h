// The AirPlay implementation of PlaybackControl: a thin adapter over the AirPlay client, whose
// notifications it moves from the client's threads to the user-interface thread and whose
// password errors it reports as onInvalidPassword. Made by the compound control; used, and
// told, on the user-interface thread.
#pragma once

#include "Common/AirPlayControl.h"
#include "Common/PlaybackControl.h"

namespace Vantrell {
namespace Pelloro {

class PlaybackControlAirPlay : public PlaybackControl, private AirPlay::Control::Delegate
{
public:
    typedef Foundation::AutoPtr<PlaybackControlAirPlay> Ptr;

    PlaybackControlAirPlay();

    Foundation::Future<void> play(const MediaDescription& description, double start) override;
    Foundation::Future<void> setPlaybackRate(float rate) override;
    Foundation::Future<void> setPlaybackPosition(double position) override;
    Foundation::Future<void> stop() override;
    Foundation::Future<void> setTextStyle(float red, float green, float blue, float size) override;
    // AirPlay receivers size subtitles by the picture's height.
    bool videoHeightAffectsTextSize() override;
    PlaybackState playbackState() override;
    std::pair<float, float> playbackPosition() override;
    void connect(Device::Ptr device, const Foundation::String& password) override;
    void disconnect() override;
    // Whether the receiver's event channel is up.
    bool isConnected() override;

    // The text delegates are told for a client error: the description, then the failure
    // reason on a line of its own unless it is empty or already ends the description.
    static Foundation::String errorText(const AirPlay::Error& error);

    // PlaybackState for one of the client's state numbers.
    static PlaybackState mapState(int airPlayState);

protected:
    ~PlaybackControlAirPlay() override;

private:
    // Called on the client's threads with its lock held: they only copy and post.
    void onPlaybackStateChanged(AirPlay::Control& control) override;
    void onPlaybackPositionChanged(AirPlay::Control& control) override;
    void onItemPlayedToEnd(AirPlay::Control& control) override;
    void onErrorReceived(AirPlay::Control& control, const AirPlay::Error& error) override;

    // On the user-interface thread.
    void reportError(const AirPlay::Error& error);

    AirPlay::Control::Ptr _control; // never replaced
};

} // namespace Pelloro
} // namespace Vantrell
