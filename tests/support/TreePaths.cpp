/*
 * Looks a path up in the environment at each call, so sourcePath() throws too when its variable is
 * missing.
 */
#include "support/TreePaths.h"

#include <cstdlib>
#include <stdexcept>

namespace PelloroTest {

std::string treePath(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set: run the test through ctest, which sets it");
    return value;
}

} // namespace PelloroTest
