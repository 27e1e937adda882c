/*
 * Filters each message by tag, then by the threshold that thresholdFor() finds up the category's
 * parents, and passes what is left to the subclass's processMessage().
 */
#include "Server/Core/LoggingProfile.h"

#include "Server/Core/LoggingCategory.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::String;

LoggingProfile::LoggingProfile(const String& name)
    : _name(name)
    , _slow(false)
    , _enabled(false)
    , _simple(false)
    , _threshold(Message::Priority(0))
{
}

LoggingProfile::~LoggingProfile() {}

void LoggingProfile::log(const Category& category, const Message& message)
{
    const String& tagName = message.tag().name;
    // Tested first, so a tag on both lists is refused.
    if (_forbiddenTags.contains(tagName))
        return;
    if (!_allowedTags.empty() && !_allowedTags.contains(tagName))
        return;
    // Smaller priority numbers pass: with threshold 4, priority 3 is taken and 6 is dropped.
    if (thresholdFor(category) >= message.priority())
        processMessage(category, message);
}

Message::Priority LoggingProfile::thresholdFor(const Category& category) const
{
    for (const Category* current = &category; current; current = current->parent())
    {
        // A stored 0 also ends the walk, so a child can be stricter than its parent.
        auto it = _categoryThresholds->find(current->lowerName());
        if (it != _categoryThresholds.end())
            return it->second;
    }
    return _threshold;
}

void LoggingProfile::setCategoryThreshold(const String& category, Message::Priority priority)
{
    // Lower-cased because thresholdFor() looks up lowerName().
    _categoryThresholds[category.toLowerCaseASCII()] = priority;
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
