/*
 * Sets the media time and bytes passed to update() against the wall clock to give a bit rate and a
 * speed. Media timestamps are nanoseconds, wall-clock times microseconds. The first update after
 * reset() starts both spans, and later ones move only the end and the byte total. A long pause
 * marks the figures as inaccurate until the next reset(), without taking the pause out of the wall
 * time.
 */
#include "Server/Transcoding/TranscodeStatistics.h"

#include <cstdio>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// All bits set, so that a real timestamp of 0 still counts as a first timestamp.
const Poco::UInt64 TIME_NONE = ~Poco::UInt64(0);
const Poco::Timestamp::TimeVal PAUSE_LIMIT_US = 200000;

Poco::Timestamp::TimeVal now()
{
    return Poco::Timestamp().epochMicroseconds();
}

} // namespace

// reset() clears wallClockStart again but leaves pauseStart, so an endPause() with no beginPause()
// before it measures from construction.
TranscodeStatistics::TranscodeStatistics() : wallClockStart(now()), pauseStart(wallClockStart)
{
    reset();
}

void TranscodeStatistics::reset()
{
    firstTimestamp = TIME_NONE;
    lastTimestamp = TIME_NONE;
    totalBytes = 0;
    wallClockStart = NONE;
    accurate = true;
}

void TranscodeStatistics::update(Poco::UInt64 timestamp, Poco::UInt64 bytes)
{
    update(timestamp, bytes, now());
}

void TranscodeStatistics::update(Poco::UInt64 timestamp, Poco::UInt64 bytes, Poco::Timestamp::TimeVal at)
{
    if (firstTimestamp == TIME_NONE)
        firstTimestamp = timestamp;
    // The clock starts with the first output, so the time the pipeline took to start does not
    // lower the rate.
    if (wallClockStart == NONE)
        wallClockStart = at;
    lastTimestamp = timestamp;
    totalBytes += bytes;
}

void TranscodeStatistics::beginPause()
{
    beginPause(now());
}

void TranscodeStatistics::beginPause(Poco::Timestamp::TimeVal at)
{
    pauseStart = at;
}

void TranscodeStatistics::endPause()
{
    endPause(now());
}

void TranscodeStatistics::endPause(Poco::Timestamp::TimeVal at)
{
    // Exactly 200 ms still counts as accurate; only a longer pause clears the flag.
    if (at - pauseStart > PAUSE_LIMIT_US)
        accurate = false;
}

double TranscodeStatistics::getAverageBitrateTotal() const
{
    if (firstTimestamp == TIME_NONE || lastTimestamp == TIME_NONE || firstTimestamp == lastTimestamp)
        return 0;
    // For example, 1,280,000 bytes over 10 s of media are 128,000 bytes per second, and 128,000 /
    // 1024 * 8 gives 1000.
    double seconds = double(lastTimestamp - firstTimestamp) / 1e9;
    return double(totalBytes) / seconds / 1024.0 * 8.0;
}

double TranscodeStatistics::getTranscodingRate() const
{
    return getTranscodingRate(now());
}

double TranscodeStatistics::getTranscodingRate(Poco::Timestamp::TimeVal at) const
{
    double span = 0;
    if (firstTimestamp != TIME_NONE && lastTimestamp != TIME_NONE)
        span = double(lastTimestamp - firstTimestamp);
    if (wallClockStart == NONE)
        return 0;
    Poco::Timestamp::TimeVal wall = at - wallClockStart;
    if (span == 0 || wall <= 0)
        return 0;
    // Both spans become seconds first: 10 s of media made in 4,000,000 microseconds gives 2.5,
    // logged as 250% realtime.
    return (span / 1e9) / (double(wall) / 1e6);
}

Foundation::String TranscodeStatistics::statisticsLine(Poco::Timestamp::TimeVal& lastLine, Poco::Int32& count,
                                                       Poco::Timestamp::TimeVal at) const
{
    // Lost accuracy outweighs the count, so even the first lines then come 10 s apart.
    Poco::Timestamp::TimeVal interval = !accurate ? 10000000 : count < 6 ? 1000000 : 5000000;
    if (at - lastLine <= interval)
        return Foundation::String();
    double bitrate = getAverageBitrateTotal();
    // lastLine stays as it was, so the line is still due at the next call and comes as soon as
    // there is a bit rate.
    if (!(bitrate > 0))
        return Foundation::String();
    char text[160];
    snprintf(text, sizeof text, "Transcoding Rate: %i%% realtime, Average Bitrate: %ikbps %s",
             int(getTranscodingRate(at) * 100), int(bitrate),
             accurate ? "(accurate)" : "(not accurate - transcoding throttled)");
    lastLine = at;
    ++count;
    return Foundation::String(text);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
