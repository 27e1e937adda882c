// Gives the tracker tests a home of their own before any test runs, so the engine's
// preferences live in a temporary folder. A test that restarts its program passes the home
// on (TRACKER_TEST_HOME), so the restarted process finds what the first one stored.
#include "support/TempDir.h"

#include <cstdlib>
#include <memory>

namespace {

struct TestHome
{
    TestHome()
    {
        if (std::getenv("TRACKER_TEST_HOME"))
            return;
        home.reset(new PelloroTest::TempDir());
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
            unsetenv(name);
        setenv("HOME", home->path().c_str(), 1);
        setenv("TRACKER_TEST_HOME", home->path().c_str(), 1);
    }
    std::unique_ptr<PelloroTest::TempDir> home;
};

TestHome testHome;

} // namespace
