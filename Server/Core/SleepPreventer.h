// Keeps the machine awake while the engine streams: activities that need the network count
// themselves in and out, and while the count is above zero the system is asked not to sleep.
// ScopedSleepPreventer holds one count for its scope. The process-wide instance is used from
// connection, transcoding and main threads alike.
#pragma once

namespace Vantrell {
namespace Halvern {
namespace Core {

class SleepPreventer
{
public:
    // Created on first use (thread-safe), never destroyed. InfoUtil's application name is
    // set before, as the system is told it.
    static SleepPreventer& instance();

    // The first use asks the system to stay awake.
    virtual void increaseUsageCounter() = 0;
    // The last one lets it sleep again; a decrease without a use is logged and ignored.
    virtual void decreaseUsageCounter() = 0;

protected:
    ~SleepPreventer() {}
};

class ScopedSleepPreventer
{
public:
    ScopedSleepPreventer() { SleepPreventer::instance().increaseUsageCounter(); }
    ~ScopedSleepPreventer() { SleepPreventer::instance().decreaseUsageCounter(); }

    ScopedSleepPreventer(const ScopedSleepPreventer&) = delete;
    ScopedSleepPreventer& operator=(const ScopedSleepPreventer&) = delete;
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
