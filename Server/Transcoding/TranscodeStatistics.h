// Throughput of one muxer stage: how much media per wall-clock second it produces and at what
// bit rate, and whether a slow delegate has made the figures inaccurate. A plain value, touched
// only from its segment's application-sink thread. The overloads taking "now" (microseconds)
// exist so the figures can be checked without waiting.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

struct TranscodeStatistics
{
    TranscodeStatistics();

    void reset();
    void update(Poco::UInt64 timestamp, Poco::UInt64 bytes);
    void update(Poco::UInt64 timestamp, Poco::UInt64 bytes, Poco::Timestamp::TimeVal now);
    void beginPause();
    void beginPause(Poco::Timestamp::TimeVal now);
    void endPause();
    void endPause(Poco::Timestamp::TimeVal now);
    // Kilobits (of 1024 bits) per second of media.
    double getAverageBitrateTotal() const;
    // Seconds of media per wall-clock second (1.0 = real time).
    double getTranscodingRate() const;
    double getTranscodingRate(Poco::Timestamp::TimeVal now) const;

    // The line the byte-stream muxers log when one is due at now: once more than the interval
    // (1 s for the first six lines, then 5 s, 10 s once not accurate) has passed since
    // lastLine and a bit rate is known. Advances lastLine and count when it returns a line;
    // empty otherwise.
    Foundation::String statisticsLine(Poco::Timestamp::TimeVal& lastLine, Poco::Int32& count,
                                      Poco::Timestamp::TimeVal now) const;

    static const Poco::Timestamp::TimeVal NONE = -1;

    Poco::UInt64 firstTimestamp;
    Poco::UInt64 lastTimestamp;
    Poco::Timestamp::TimeVal wallClockStart;
    Poco::Timestamp::TimeVal pauseStart;
    bool accurate;
    Poco::UInt64 totalBytes;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
