// Gives the network tests a home of their own before any test runs, so the engine's
// preferences (key password, certificate paths) live in a temporary folder.
#include "support/TempDir.h"

#include <cstdlib>

namespace {

struct TestHome
{
    TestHome()
    {
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
            unsetenv(name);
        setenv("HOME", home.path().c_str(), 1);
    }
    PelloroTest::TempDir home;
};

TestHome testHome;

} // namespace
