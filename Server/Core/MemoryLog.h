// The in-memory log that the log window shows: the most recent messages of one memory
// profile, numbered consecutively, with delegates told of every new message. Implemented by
// MemoryLoggingProfile; every instance is listed in allMemoryLogs() for its whole life.
#pragma once

#include "Server/Core/LoggingMessage.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

class Category;

class MemoryLog
{
public:
    // Told after each new message, on the thread that logged it and with the log's lock held:
    // it may read the log (getMessages) but must not block or throw.
    class Delegate
    {
    public:
        virtual void onNewMessages(MemoryLog& log) = 0;

    protected:
        virtual ~Delegate() {}
    };

    // One stored message.
    struct MessageItem
    {
        const Category* category;
        Message message; // a copy, formatted
        Poco::Int32 serial;
    };

    // Not owned; a delegate added twice is told twice.
    virtual void addDelegate(Delegate* delegate) = 0;
    // Removes every registration of delegate.
    virtual void removeDelegate(Delegate* delegate) = 0;

    virtual Foundation::String name() const = 0;

    // Copies of the stored messages whose serial is at least firstSerial, oldest first.
    virtual Foundation::List<MessageItem> getMessages(Poco::Int32 firstSerial) const = 0;

    // How many messages the log keeps.
    virtual Poco::Int32 maxMessageCount() const = 0;

    // Every memory log that exists, in order of construction.
    static Foundation::Vector<MemoryLog*> allMemoryLogs();

protected:
    MemoryLog();
    virtual ~MemoryLog();

private:
    MemoryLog(const MemoryLog&) = delete;
    MemoryLog& operator=(const MemoryLog&) = delete;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
