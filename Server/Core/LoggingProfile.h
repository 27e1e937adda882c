// One output of the logging-profiles sink (a log file, standard error or an in-memory log):
// decides by tag lists and category thresholds, inherited along the category tree, which
// messages it takes. Shared, reference counted; filled in by the loader before any message
// reaches it, then read from every thread that logs.
#pragma once

#include "Server/Core/LoggingMessage.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class Category;

class LoggingProfile : public Foundation::RefCountedObject
{
public:
    explicit LoggingProfile(const Foundation::String& name);

    // Hands the message to processMessage() when the profile takes it.
    void log(const Category& category, const Message& message);

    // Stores priority for the category (letter case ignored) and, by inheritance, its
    // descendants without a threshold of their own.
    void setCategoryThreshold(const Foundation::String& category, Message::Priority priority);

    // The threshold that applies to category: its own, else its nearest ancestor's, else the
    // profile's default.
    Message::Priority thresholdFor(const Category& category) const;

    const Foundation::String& name() const { return _name; }

    const Foundation::String& description() const { return _description; }
    void setDescription(const Foundation::String& description) { _description = description; }

    bool isSlow() const { return _slow; }
    void setSlow(bool slow) { _slow = slow; }

    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }

    // Bare text, without prefix, alignment or date lines.
    bool isSimple() const { return _simple; }
    void setSimple(bool simple) { _simple = simple; }

    // Where no category threshold applies; 0 lets nothing pass.
    Message::Priority threshold() const { return _threshold; }
    void setThreshold(Message::Priority threshold) { _threshold = threshold; }

    // When not empty, only messages whose tag name is listed pass.
    const Foundation::Vector<Foundation::String>& allowedTags() const { return _allowedTags; }
    void setAllowedTags(const Foundation::Vector<Foundation::String>& tags) { _allowedTags = tags; }

    // Messages whose tag name is listed never pass.
    const Foundation::Vector<Foundation::String>& forbiddenTags() const { return _forbiddenTags; }
    void setForbiddenTags(const Foundation::Vector<Foundation::String>& tags) { _forbiddenTags = tags; }

protected:
    ~LoggingProfile() override;

    // Takes one message that passed the filter.
    virtual void processMessage(const Category& category, const Message& message) = 0;

private:
    LoggingProfile(const LoggingProfile&) = delete;
    LoggingProfile& operator=(const LoggingProfile&) = delete;

    Foundation::String _name;
    Foundation::String _description;
    bool _slow;
    bool _enabled;
    bool _simple;
    Message::Priority _threshold;
    Foundation::Map<Foundation::String, Message::Priority> _categoryThresholds; // by lower-case name
    Foundation::Vector<Foundation::String> _allowedTags;
    Foundation::Vector<Foundation::String> _forbiddenTags;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
