// The in-memory profile: keeps the most recent messages it takes (up to its capacity, 1000
// for the profiles the sink makes), numbered from 0 on, and tells its delegates of each one.
// Shared, reference counted; written by every thread that logs, read by the log window.
#pragma once

#include "Server/Core/MemoryLog.h"
#include "Server/Core/ThrottledLoggingProfile.h"
#include "Server/Foundation/List.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

class MemoryLoggingProfile : public ThrottledLoggingProfile, public MemoryLog
{
public:
    MemoryLoggingProfile(const Foundation::String& name, Poco::Int32 capacity);

    void addDelegate(Delegate* delegate) override;
    void removeDelegate(Delegate* delegate) override;
    Foundation::String name() const override;
    Foundation::List<MessageItem> getMessages(Poco::Int32 firstSerial) const override;
    Poco::Int32 maxMessageCount() const override;

protected:
    ~MemoryLoggingProfile() override;

    void processThrottledMessage(const Category& category, const Message& message) override;

private:
    const Poco::Int32 _capacity;
    Poco::Int32 _count;
    Foundation::List<MessageItem> _items; // oldest first
    Foundation::List<Delegate*> _delegates;
    // Guards _count, _items, _delegates and _nextSerial. Recursive: a delegate reads the log
    // from inside its notification.
    mutable Poco::Mutex _mutex;
    Poco::Int32 _nextSerial;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
