/*
 * Reads one time range from a property list dictionary and reports whether it was complete, so
 * that callers can drop partial ones.
 */
#include "Common/AirPlayRange.h"

namespace Vantrell {
namespace AirPlay {

// The dictionary must not be null, which appendRanges() checks beforehand. Fields are written as
// they are found, so after a false result one of them may already have changed.
bool Range::parse(const Foundation::AutoPtr<SimplePropertyListParser::PropertyListDictionaryItem>& dictionary)
{
    bool haveStart = false;
    bool haveDuration = false;
    for (const auto& entry : dictionary->items)
    {
        auto value = entry.second.cast<SimplePropertyListParser::PropertyListValueItem>();
        if (!value)
            continue;
        if (entry.first == "duration")
        {
            duration = value->value.toFloat(0);
            haveDuration = true;
        }
        else if (entry.first == "start")
        {
            start = value->value.toFloat(0);
            haveStart = true;
        }
        else
        {
            TAVR_DEBUG("Unknown key %s: %s", entry.first.c_str(), value->value.c_str());
        }
    }
    return haveStart && haveDuration;
}

} // namespace AirPlay
} // namespace Vantrell
