// The engine's folders for a test program that runs the built encoder program: resources from
// the build, logs and data in a temporary folder of the program's own.
#pragma once

#include "support/EngineFolders.h"
#include "support/TempDir.h"

#include <string>

namespace PelloroTest {

// Resources from `resources`; logs and data in a temporary folder of the test program's own,
// kept until it ends. Returns that folder.
inline const std::string& useEngineResources(const std::string& resources)
{
    static TempDir folders;
    useEngineFolders(resources, folders.path());
    return folders.path();
}

} // namespace PelloroTest
