// A throw-away folder for the engine's logs and data while a benchmark runs, so it never
// writes to the user's folders; the engine's resources (the built encoder program) are read
// from the build.
#pragma once

#include "tests/support/EngineFolders.h"

#include <cstdlib>
#include <string>

namespace PelloroBench {

class EngineFolder
{
public:
    // Makes /tmp/<name>-XXXXXX and points the engine's paths at it; ok() says whether it exists.
    EngineFolder(const std::string& name, const std::string& resources)
    {
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        if (!::mkdtemp(&pattern[0]))
            return;
        _path = pattern;
        PelloroTest::useEngineFolders(resources, _path);
    }

    // Removes the folder with everything in it.
    ~EngineFolder()
    {
        if (ok())
            std::system(("rm -rf '" + _path + "'").c_str());
    }

    EngineFolder(const EngineFolder&) = delete;
    EngineFolder& operator=(const EngineFolder&) = delete;

    bool ok() const { return !_path.empty(); }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

} // namespace PelloroBench
