#include "Server/Core/ThrottledLoggingProfile.h"

#include "Server/Core/LoggingCategory.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Exception.h>

#include <utility>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::AutoPtr;
using Foundation::RunLoop;
using Foundation::SpinLock;
using Foundation::String;

namespace {

typedef std::vector<std::pair<const Category*, Message>> MessageList;

// Messages may be logged before the engine has made its default loop (and in tools that never
// make one): repeats are then still counted and summarised by the thread's next message.
RunLoop* defaultRunLoop()
{
    try
    {
        return &RunLoop::defaultRunLoop();
    }
    catch (const Poco::IllegalStateException&)
    {
        return nullptr;
    }
}

} // namespace

ThrottledLoggingProfile::LastMessages::LastMessages()
    : category(nullptr)
    , message(Message::withString(Message::Priority(0), String(), 0, String(), String(), nullptr, Tag(), String()))
    , repeatCount(0)
{
}

ThrottledLoggingProfile::LastMessagesHolder::LastMessagesHolder(ThrottledLoggingProfile* profile)
    : _profile(profile)
    , _profileCount(profile)
    , _pendingFlush(NO_FLUSH)
{
}

ThrottledLoggingProfile::LastMessagesHolder::~LastMessagesHolder() {}

ThrottledLoggingProfile::LastMessages& ThrottledLoggingProfile::LastMessagesHolder::currentThreadMessagesLocked()
{
    return _messages[Poco::Thread::currentTid()];
}

void ThrottledLoggingProfile::LastMessagesHolder::rescheduleLocked()
{
    cancelLocked();
    RunLoop* loop = defaultRunLoop();
    if (!loop)
        return;
    // The scheduled call owns the holder, so it never runs on a freed one; the holder in turn
    // reaches its profile only while the profile still lives (see flush()).
    std::uint64_t id = 0;
    loop->performAfterDelay(Foundation::Callback<void>(this, &LastMessagesHolder::flush,
                                                       Foundation::ReferenceOwnershipPolicy<LastMessagesHolder>()),
                            FLUSH_DELAY, &id);
    _pendingFlush = static_cast<unsigned long>(id);
}

void ThrottledLoggingProfile::LastMessagesHolder::cancelLocked()
{
    if (_pendingFlush == NO_FLUSH)
        return;
    if (RunLoop* loop = defaultRunLoop())
        loop->cancelPerform(_pendingFlush);
    _pendingFlush = NO_FLUSH;
}

void ThrottledLoggingProfile::LastMessagesHolder::detachLocked()
{
    _profile = nullptr;
}

void ThrottledLoggingProfile::LastMessagesHolder::flush()
{
    MessageList summaries;
    AutoPtr<ThrottledLoggingProfile> profile;
    {
        SpinLock::ScopedLock guard(_lock);
        _pendingFlush = NO_FLUSH;
        // The profile cannot finish dying while this lock is held (its destructor takes it), and
        // a profile that has started dying refuses the reference: its summaries are dropped.
        if (!_profile || !_profileCount->RefCountedObject::retain())
            return;
        profile = _profile;
        const Poco::Timestamp now = _profile->currentTime();
        for (auto& entry : _messages)
        {
            LastMessages& record = entry.second;
            if (record.repeatCount <= 0)
                continue;
            summaries.emplace_back(record.category, summaryOf(record));
            record.repeatCount = 0;
            record.lastTime = now;
        }
    }
    for (const auto& summary : summaries)
        profile->processThrottledMessage(*summary.first, summary.second);
}

ThrottledLoggingProfile::ThrottledLoggingProfile(const String& name)
    : LoggingProfile(name)
    , _holder(new LastMessagesHolder(this))
{
}

ThrottledLoggingProfile::~ThrottledLoggingProfile()
{
    SpinLock::ScopedLock guard(_holder->lock());
    _holder->cancelLocked();
    _holder->detachLocked();
}

Poco::Timestamp ThrottledLoggingProfile::currentTime() const
{
    return Poco::Timestamp();
}

Message ThrottledLoggingProfile::summaryOf(const LastMessages& record)
{
    const Message& last = record.message;
    return Message::withFormat(last.priority(), last.file(), last.line(), last.function(), last.prettyFunction(),
                               last.object(), last.tag(), "%s (repeated %d times)", last.text().c_str(),
                               static_cast<int>(record.repeatCount));
}

void ThrottledLoggingProfile::processMessage(const Category& category, const Message& message)
{
    MessageList summary;
    {
        SpinLock::ScopedLock guard(_holder->lock());
        LastMessages& record = _holder->currentThreadMessagesLocked();
        const Poco::Timestamp now = currentTime();
        if (message == record.message && now - record.lastTime <= REPEAT_WINDOW)
        {
            _holder->rescheduleLocked();
            ++record.repeatCount;
            return;
        }
        if (record.repeatCount > 0)
            summary.emplace_back(record.category, summaryOf(record));
        record.repeatCount = 0;
        record.lastTime = now;
        record.category = &category;
        record.message = message;
        // One flush serves all threads: the summaries other threads still hold come with
        // their next written message or with the flush a later repeat schedules.
        _holder->cancelLocked();
    }
    if (!summary.empty())
        processThrottledMessage(*summary.front().first, summary.front().second);
    processThrottledMessage(category, message);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
