// The playback numbers of one AirPlay playback, merged from the receiver's property lists:
// a later parse overwrites the keys it carries and appends its time ranges. A value record:
// filled by one thread (the event channel under its lock), then copied freely.
#pragma once

#include "Common/AirPlayRange.h"
#include "Common/AirPlaySimplePropertyListParser.h"

#include <cstdint>

namespace Vantrell {
namespace AirPlay {

class PlaybackInfo : public SimplePropertyListParser
{
    TAVR_DECLARE_LOGGING("airplay.common")

public:
    explicit PlaybackInfo(const Foundation::String& uuid) : uuid(uuid) {}

    using SimplePropertyListParser::parse;
    bool parse(const Foundation::AutoPtr<PropertyListBaseContainerItem>& root) override;

    // Writes the record, without its ranges, to the log at debug priority.
    void dump() const;

    double duration = 0;      // seconds
    double position = 0;      // seconds
    double rate = 0;
    double bandwidthMax = 0;
    double bandwidthMean = 0;
    int32_t stallCount = 0;
    int32_t readyToPlayMs = 0;
    bool readyToPlay = false;
    bool playbackBufferEmpty = false;
    bool playbackBufferFull = false;
    bool playbackLikelyToKeepUp = false;
    double playbackLikelyToKeepUpTime = 0;
    Foundation::String uuid;
    Foundation::Vector<Range> loadedTimeRanges;
    Foundation::Vector<Range> seekableTimeRanges;
};

} // namespace AirPlay
} // namespace Vantrell
