// One time range (start and duration in seconds) inside AirPlay playback information.
// A value record, read from a dictionary its owner hands it.
#pragma once

#include "Common/AirPlaySimplePropertyListParser.h"

namespace Vantrell {
namespace AirPlay {

class Range
{
    TAVR_DECLARE_LOGGING("airplay.common")

public:
    Range() = default;
    virtual ~Range() {}

    // True only when both "start" and "duration" were present.
    virtual bool parse(const Foundation::AutoPtr<SimplePropertyListParser::PropertyListDictionaryItem>& dictionary);

    double start = 0;
    double duration = 0;
};

} // namespace AirPlay
} // namespace Vantrell
