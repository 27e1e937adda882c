// A logind of python-dbusmock's on a private bus of the test's own (or on a bus the test already
// has), asked with gdbus: stands in for the system's logind so sleep inhibitors can be counted. Header-only; needs dbus-daemon,
// gdbus and Debian's python3-dbusmock (available() says whether they are there).
#pragma once

#include "support/ChildProcess.h"
#include "support/Command.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace PelloroTest {

class MockLogind
{
public:
    static bool available()
    {
        return haveTool("dbus-daemon") && haveTool("gdbus") &&
               toolFound(runCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null").exitCode == 0,
                         "python3-dbusmock");
    }

    MockLogind() : _bus(new PrivateBus)
    {
        if (_bus->ok())
            start(_bus->address());
    }

    // Serves on the bus at busAddress, which outlives this object.
    explicit MockLogind(const std::string& busAddress) { start(busAddress); }

    bool ready() const { return _ready; }
    const std::string& address() const { return _address; }

    // The inhibitors logind holds, as gdbus prints them.
    std::string inhibitors() { return call("ListInhibitors").output; }

    int sleepInhibitorCount()
    {
        const std::string list = inhibitors();
        int n = 0;
        for (size_t at = list.find("('sleep'"); at != std::string::npos; at = list.find("('sleep'", at + 1))
            ++n;
        return n;
    }

    // Waits up to 5 s for the count: logind drops an inhibitor when it sees its descriptor
    // close, a moment after the program closed it.
    bool waitForSleepInhibitors(int expected)
    {
        for (int i = 0; i < 100; ++i)
        {
            if (sleepInhibitorCount() == expected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    void start(const std::string& busAddress)
    {
        _address = busAddress;
        _mock.reset(new ChildProcess({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind", "--system"},
                                     {"DBUS_SYSTEM_BUS_ADDRESS=" + _address}));
        for (int i = 0; i < 200 && !_ready; ++i)
        {
            _ready = call("ListInhibitors").exitCode == 0;
            if (!_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    CommandResult call(const std::string& method)
    {
        return runCommand("gdbus call --address " + shellQuote(_address) +
                          " --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "
                          "org.freedesktop.login1.Manager." +
                          method + " 2>/dev/null");
    }

    std::unique_ptr<PrivateBus> _bus;
    std::string _address;
    std::unique_ptr<ChildProcess> _mock;
    bool _ready = false;
};

} // namespace PelloroTest
