/*
 * Appends each message that reaches it to a list bounded by the capacity, then calls the delegates
 * on the logging thread. Adding, trimming, numbering and reading share one mutex, so a reader sees
 * a whole list with consecutive serials.
 */
#include "Server/Core/MemoryLoggingProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::List;
using Foundation::String;

MemoryLoggingProfile::MemoryLoggingProfile(const String& name, Poco::Int32 capacity)
    : ThrottledLoggingProfile(name)
    , _capacity(capacity)
    , _count(0)
    , _nextSerial(0)
{
}

MemoryLoggingProfile::~MemoryLoggingProfile() {}

void MemoryLoggingProfile::addDelegate(Delegate* delegate)
{
    Poco::Mutex::ScopedLock guard(_mutex);
    _delegates->push_back(delegate);
}

void MemoryLoggingProfile::removeDelegate(Delegate* delegate)
{
    Poco::Mutex::ScopedLock guard(_mutex);
    _delegates->remove(delegate);
}

String MemoryLoggingProfile::name() const
{
    return LoggingProfile::name();
}

List<MemoryLog::MessageItem> MemoryLoggingProfile::getMessages(Poco::Int32 firstSerial) const
{
    List<MessageItem> result;
    Poco::Mutex::ScopedLock guard(_mutex);
    for (const MessageItem& item : _items)
    {
        // A reader can pass the last serial it saw plus one to get just the newer messages;
        // serials already dropped are simply absent.
        if (item.serial >= firstSerial)
            result->push_back(item);
    }
    return result;
}

Poco::Int32 MemoryLoggingProfile::maxMessageCount() const
{
    return _capacity;
}

void MemoryLoggingProfile::processThrottledMessage(const Category& category, const Message& message)
{
    Poco::Mutex::ScopedLock guard(_mutex);
    _items->push_back(MessageItem{&category, message, _nextSerial++});
    // With capacity 3, the fourth message (serial 3) pushes out serial 0 and leaves 1 to 3, while
    // _count stays 3.
    if (_count >= _capacity)
        _items->pop_front();
    else
        ++_count;
    // A copy of the list: a delegate may remove itself while it is being told.
    const List<Delegate*> delegates(_delegates);
    for (Delegate* delegate : delegates)
        delegate->onNewMessages(*this);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
