// The source tree, the build tree and the programs built for the tests, as ctest names them to
// every test in its environment (PELLORO_TEST_ENV, tests/CMakeLists.txt). Read when a test
// asks, never compiled in: no object then depends on where the tree lies, so a clone elsewhere
// builds its tests from the compiler cache.
#pragma once

#include <string>

namespace PelloroTest {

// The value of the environment variable `name` ("PELLORO_SOURCE_DIR", "PELLORO_BINARY_DIR",
// "PELLORO_RESOURCES_DIR", "PELLORO_LIVE_SESSION_TOOL", "PELLORO_STREVANE_PROGRAM"). Throws
// std::runtime_error naming it when it is unset or empty: the program was started outside ctest.
std::string treePath(const char* name);

// relative (as "tests/App/golden") in the source tree.
inline std::string sourcePath(const std::string& relative)
{
    return treePath("PELLORO_SOURCE_DIR") + "/" + relative;
}

} // namespace PelloroTest
