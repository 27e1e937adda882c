// Points the engine's resources, logs and data at folders of the test program's own, so tests
// find the built Strevane program and never write to the user's folders.
#pragma once

#include "Server/Core/PathManager.h"
#include "support/TempDir.h"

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

// Resources from `resources`; logs and data in a temporary folder of the test program's own,
// kept until it ends. Returns that folder.
inline const std::string& useEngineResources(const std::string& resources)
{
    static TempDir folders;
    useEngineFolders(resources, folders.path());
    return folders.path();
}

} // namespace PelloroTest
