// A logind of python-dbusmock's on a private bus of the test's own, asked with gdbus: stands in
// for the system's logind so sleep inhibitors can be counted. Header-only; needs dbus-daemon,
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

    MockLogind()
    {
        if (!_bus.ok())
            return;
        _mock.reset(new ChildProcess({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind", "--system"},
                                     {"DBUS_SYSTEM_BUS_ADDRESS=" + _bus.address()}));
        for (int i = 0; i < 200 && !_ready; ++i)
        {
            _ready = call("ListInhibitors").exitCode == 0;
            if (!_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool ready() const { return _ready; }
    const std::string& address() const { return _bus.address(); }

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
    CommandResult call(const std::string& method)
    {
        return runCommand("gdbus call --address " + shellQuote(_bus.address()) +
                          " --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "
                          "org.freedesktop.login1.Manager." +
                          method + " 2>/dev/null");
    }

    PrivateBus _bus;
    std::unique_ptr<ChildProcess> _mock;
    bool _ready = false;
};

} // namespace PelloroTest
