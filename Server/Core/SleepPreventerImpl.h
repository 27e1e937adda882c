// The sleep preventer of this platform: while uses are counted it holds a "sleep" inhibitor
// of systemd-logind in "block" mode, asked for over the system bus; the inhibitor lasts as long
// as we keep the descriptor logind handed us. The lock serialises counting with taking and
// dropping the inhibitor, so any thread may count.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/SleepPreventer.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

class SleepPreventerImpl : public SleepPreventer
{
    TAVR_DECLARE_LOGGING("core.sleepPreventer")

public:
    // busAddress: the D-Bus address logind is reached at; empty for the system bus.
    explicit SleepPreventerImpl(const Foundation::String& busAddress = Foundation::String());
    virtual ~SleepPreventerImpl();

    SleepPreventerImpl(const SleepPreventerImpl&) = delete;
    SleepPreventerImpl& operator=(const SleepPreventerImpl&) = delete;

    void increaseUsageCounter() override;
    void decreaseUsageCounter() override;

    int usageCounter() const;
    // Whether an inhibitor is held now.
    bool isInhibiting() const;

    // The application name followed by " Network Access", fixed at construction.
    const Foundation::String& assertionName() const { return _assertionName; }

private:
    void preventSleep();
    void allowSleep();

    mutable Poco::Mutex _mutex; // guards _usageCounter, _inhibitor
    int _usageCounter;
    int _inhibitor; // descriptor of the held inhibitor; -1 while none
    const Foundation::String _assertionName;
    const Foundation::String _applicationName;
    const Foundation::String _busAddress;
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
