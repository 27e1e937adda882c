// Told by the logging-profiles sink what each profile load sets: a begin, every threshold
// read from the profile files, and an end. Shared, reference counted; kept by the sink for
// its whole life and called on the thread that loads the profiles.
#pragma once

#include "Server/Core/LoggingMessage.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class LoggingProfileSinkListener : public Foundation::RefCountedObject
{
public:
    virtual void onBeginReadProfiles() = 0;

    // category as written in the profile file; empty for a profile's default threshold.
    virtual void onSetCategoryThreshold(const Foundation::String& category, Message::Priority priority) = 0;

    // Not called when a load fails part-way.
    virtual void onEndReadProfiles() = 0;

protected:
    ~LoggingProfileSinkListener() override {}
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
