// Points the engine's resources, logs and data at folders of the test program's own, so tests
// find the built Strevane program and never write to the user's folders.
#pragma once

#include "Server/Core/PathManager.h"

#include <string>

namespace PelloroTest {

inline void useEngineFolders(const std::string& resources, const std::string& folder)
{
    using Vantrell::Halvern::PathManager;
    PathManager& paths = PathManager::instance();
    paths.setCustomPath(PathManager::ResourcesPath, resources + "/");
    paths.setCustomPath(PathManager::LogsPath, folder + "/Logs/");
    paths.setCustomPath(PathManager::ApplicationSupportPath, folder + "/Data/");
    paths.getPath(PathManager::LogsPath, true);
}

} // namespace PelloroTest
