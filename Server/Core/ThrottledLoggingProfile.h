// The profile base that keeps repeated messages out of the output: per thread, a message equal
// to the last one written within five seconds is counted instead of written, and the count
// comes out later as one "(repeated N times)" summary, with the thread's next written message
// or one second after the last repeat on the default run loop. Shared, reference counted;
// used from every thread that logs and from the default run loop.
#pragma once

#include "Server/Core/LoggingProfile.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/SpinLock.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <map>

namespace Vantrell {
namespace Halvern {
namespace Logging {

class ThrottledLoggingProfile : public LoggingProfile
{
public:
    // What the throttle remembers of one thread.
    struct LastMessages
    {
        LastMessages();

        const Category* category; // of the last message; null at first
        Message message;          // the last message written (or an empty one)
        Poco::Int32 repeatCount;  // equal messages counted since the last write or summary
        Poco::Timestamp lastTime; // of the last write or summary
    };

    // The throttle state of all threads and the one pending summary flush. It outlives its
    // profile while a flush is scheduled: the scheduled call owns it, and the profile cuts
    // itself loose on destruction, so a late flush finds no profile and does nothing.
    class LastMessagesHolder : public Foundation::RefCountedObject
    {
    public:
        explicit LastMessagesHolder(ThrottledLoggingProfile* profile);

        // Writes the pending summaries of every thread. Runs on the default run loop.
        virtual void flush();

        // The calling thread's record, made on its first message. With lock() held.
        LastMessages& currentThreadMessagesLocked();

        // Moves the pending flush to one second from now. With lock() held.
        void rescheduleLocked();

        // Drops the pending flush, if any. With lock() held.
        void cancelLocked();

        // Forgets the profile; later flushes do nothing. With lock() held.
        void detachLocked();

        // Guards everything in this holder and the throttle state of its profile.
        Foundation::SpinLock& lock() { return _lock; }

    protected:
        ~LastMessagesHolder() override;

    private:
        static constexpr unsigned long NO_FLUSH = ~0UL;

        ThrottledLoggingProfile* _profile; // not owned; null once the profile is gone
        // The profile's count, found while it was live: a profile that has begun dying is
        // asked for a reference without reading its (changing) virtual table.
        const Foundation::RefCountedObject* _profileCount;
        std::map<Poco::Thread::TID, LastMessages> _messages;
        Foundation::SpinLock _lock;
        unsigned long _pendingFlush; // run-loop id of the scheduled flush, NO_FLUSH for none
    };

    // A message written within this many microseconds of the thread's last write or summary
    // is counted when it equals the last one.
    static constexpr Poco::Timestamp::TimeDiff REPEAT_WINDOW = 4999999;
    // Milliseconds from the last counted repeat to its summary.
    static constexpr unsigned int FLUSH_DELAY = 1000;

    explicit ThrottledLoggingProfile(const Foundation::String& name);

protected:
    // Cancels the pending flush and cuts the holder loose.
    ~ThrottledLoggingProfile() override;

    void processMessage(const Category& category, const Message& message) override;

    // Writes one message (or summary) that the throttle lets through.
    virtual void processThrottledMessage(const Category& category, const Message& message) = 0;

    // The clock of the repeat window.
    virtual Poco::Timestamp currentTime() const;

    // The summary of record's counted repeats.
    static Message summaryOf(const LastMessages& record);

private:
    Foundation::AutoPtr<LastMessagesHolder> _holder;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
