#include "support/Launcher.h"

#include "support/TempDir.h"

#include <cstdlib>

namespace PelloroTest {

std::string launcherPath()
{
    const char* binary = std::getenv("PELLORO_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/tests/tools/pelloro-launch";
}

std::string launcherDataFolder(const std::string& xdgDataHome)
{
    return xdgDataHome + "/PelloroLaunch";
}

CommandResult runLauncher(const std::string& arguments, const std::string& environment, int timeoutSeconds)
{
    const std::string command = "--timeout=" + std::to_string(timeoutSeconds) + " " + arguments + " 2>&1";
    if (!environment.empty())
        return runCommand(environment + " " + shellQuote(launcherPath()) + " " + command);
    // One data folder for the whole test program: the registry is scanned once, not per run.
    static TempDir data;
    return runCommand("XDG_DATA_HOME=" + shellQuote(data.path()) + " " + shellQuote(launcherPath()) + " " + command);
}

} // namespace PelloroTest
