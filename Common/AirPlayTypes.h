// Small value types shared by the AirPlay control client and its reverse event channel.
#pragma once

namespace Vantrell {
namespace AirPlay {

enum EventCategory
{
    EVENT_CATEGORY_VIDEO = 0,
    EVENT_CATEGORY_PHOTO = 1,
    EVENT_CATEGORY_SLIDESHOW = 2,
    EVENT_CATEGORY_OTHER = 3
};

enum PlaybackState
{
    PLAYBACK_STATE_LOADING = 0,
    PLAYBACK_STATE_PLAYING = 1,
    PLAYBACK_STATE_PAUSED = 2,
    PLAYBACK_STATE_STOPPED = 3,
    PLAYBACK_STATE_TIME_JUMPED = 4,
    // Nothing reported yet; never delivered with an event.
    PLAYBACK_STATE_NONE = 5
};

} // namespace AirPlay
} // namespace Vantrell
