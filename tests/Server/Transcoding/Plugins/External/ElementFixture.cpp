/*
 * Prepares the process once for tests of the registered elements, and lets them read files and
 * look up child processes. The logs folder found during setup is kept and returned on later calls.
 */
#include "ElementFixture.h"

#include "External/Common/Logging.h"
#include "Server/Transcoding/Plugins/External/Strevane.h"

#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/GstTest.h"

#include <fstream>
#include <sstream>

#include <unistd.h>


namespace StrevaneTest {

const std::string& registerOnce(const std::string& resources)
{
    // Runs on the first call only, so a later call's `resources` is ignored.
    static const std::string logs = [&] {
        const std::string folder = PelloroTest::useEngineResources(resources);
        Vantrell::Halvern::External::Logging::init(folder + "/Logs/encoding-client.log");
        PelloroTest::ensureGstInit();
        strevane_register();
        return folder + "/Logs";
    }();
    return logs;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string childPids(const std::string& name)
{
    return PelloroTest::runCommand("pgrep -P " + std::to_string(getpid()) + " -x " + name).output;
}

} // namespace StrevaneTest
