#include "ElementFixture.h"

#include "External/Common/Logging.h"
#include "Server/Core/PathManager.h"
#include "Server/Transcoding/Plugins/External/Strevane.h"

#include "support/Command.h"
#include "support/GstTest.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

using Vantrell::Halvern::PathManager;

namespace StrevaneTest {

const std::string& registerOnce(const std::string& resources)
{
    static PelloroTest::TempDir folders;
    static const std::string logs = [&] {
        PathManager& paths = PathManager::instance();
        paths.setCustomPath(PathManager::ResourcesPath, resources + "/");
        paths.setCustomPath(PathManager::LogsPath, folders.path() + "/Logs/");
        paths.setCustomPath(PathManager::ApplicationSupportPath, folders.path() + "/Data/");
        paths.getPath(PathManager::LogsPath, true);
        Vantrell::Halvern::External::Logging::init(folders.path() + "/Logs/encoding-client.log");
        PelloroTest::ensureGstInit();
        strevane_register();
        return folders.path() + "/Logs";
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
