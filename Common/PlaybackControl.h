// The device-independent remote control of one receiver: connect, play a media description
// from a position, pause and resume through the rate, seek, stop, restyle subtitles, and tell
// delegates about state, position, end of item and errors. Held through AutoPtr by the play
// queue; every operation and every notification happens on the user-interface thread.
#pragma once

#include "Common/Device.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <functional>
#include <utility>

namespace Vantrell {
namespace Pelloro {

// The values are those the receiver clients report and the play queue stores.
enum PlaybackState
{
    PLAYBACK_STATE_LOADING = 0,
    PLAYBACK_STATE_PLAYING = 1,
    PLAYBACK_STATE_PAUSED = 2,
    PLAYBACK_STATE_STOPPED = 3,
    // Not connected, nothing reported yet, or a state the receiver names that we do not know.
    PLAYBACK_STATE_NONE = 4
};

class PlaybackControl : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    typedef Foundation::AutoPtr<PlaybackControl> Ptr;

    // A new control for AirPlay and Cast receivers alike (a CompoundPlaybackControl).
    static Ptr createDefaultPlaybackControl();

    // What play() is told about the media.
    struct MediaDescription
    {
        Foundation::String title;
        // The HLS master playlist.
        Foundation::String url;
        // The progressive Matroska stream and its WebVTT subtitles; empty when absent. "${TIME}"
        // stands for the start second.
        Foundation::String progressiveUrl;
        Foundation::String progressiveSubtitleUrl;
        // Seconds.
        double duration = 0;
    };

    // A receiver's or the client's error, for people to read.
    struct Error
    {
        Error() {}
        explicit Error(const Foundation::String& text)
            : message(text)
        {
        }

        bool operator==(const Error& other) const { return message == other.message; }
        bool operator!=(const Error& other) const { return !(*this == other); }

        Foundation::String message;
    };

    // Told on the user-interface thread, with the control that reports. Delegates remove
    // themselves before they go away.
    class Delegate
    {
    public:
        virtual void onPlaybackStateChanged(PlaybackControl& control) = 0;
        virtual void onPlaybackPositionChanged(PlaybackControl& control) = 0;
        virtual void onItemPlayedToEnd(PlaybackControl& control) = 0;
        virtual void onErrorReceived(PlaybackControl& control, const Error& error) = 0;
        virtual void onInvalidPassword(PlaybackControl& control) = 0;

    protected:
        ~Delegate() {}
    };

    // start: seconds into the media.
    virtual Foundation::Future<void> play(const MediaDescription& description, double start) = 0;
    // 1 plays, 0 pauses.
    virtual Foundation::Future<void> setPlaybackRate(float rate) = 0;
    virtual Foundation::Future<void> setPlaybackPosition(double position) = 0;
    virtual Foundation::Future<void> stop() = 0;
    // Colour components from 0 to 1; size in percent, 100 being normal.
    virtual Foundation::Future<void> setTextStyle(float red, float green, float blue, float size) = 0;
    // Whether the receiver sizes subtitle text by the picture's height.
    virtual bool videoHeightAffectsTextSize() = 0;
    virtual PlaybackState playbackState() = 0;
    // Position and duration in seconds.
    virtual std::pair<float, float> playbackPosition() = 0;
    virtual void connect(Device::Ptr device, const Foundation::String& password) = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() = 0;

    // Not owned; told in registration order. Removal takes out the first entry of delegate.
    void addDelegate(Delegate* delegate);
    void removeDelegate(Delegate* delegate);

protected:
    PlaybackControl();
    ~PlaybackControl() override;

    // Calls tell with each delegate in registration order. A delegate removed meanwhile (by
    // itself or another) is skipped.
    void tellDelegates(const std::function<void(Delegate&)>& tell);

private:
    Foundation::Vector<Delegate*> _delegates;
};

} // namespace Pelloro
} // namespace Vantrell
