/*
 * Stores whatever a loader delivers in public fields and answers its questions about whether to go
 * on and whether to hurry.
 */
#include "Server/Core/SimpleLoadResult.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

const Poco::Timestamp::TimeDiff HURRY_UP_AFTER = 1000000; // microseconds

} // namespace

SimpleLoadResult::SimpleLoadResult()
{
}

bool SimpleLoadResult::active() const
{
    return true;
}

bool SimpleLoadResult::hurryUp() const
{
    // Nothing here restarts the clock, so a series of loads shares the one second.
    return startTime.elapsed() > HURRY_UP_AFTER;
}

void SimpleLoadResult::setResultItem(const Item::Ptr& item)
{
    // An empty item passes and leaves the field unset, so a later call can still set it.
    if (resultItem)
        throw Poco::IllegalStateException("Result item can only be set once");
    resultItem = item;
}

void SimpleLoadResult::setExpectedChildrenCount(int)
{
}

void SimpleLoadResult::addChildItem(const Item::Ptr& item)
{
    children->push_back(item);
}

void SimpleLoadResult::setProperty(const Foundation::String& key, const Value& value)
{
    properties[key] = value;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
