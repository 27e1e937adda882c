// Help for the tests of the Pelloro program and its Application object: a fresh home folder,
// the Qt settings file read back with Python's configparser, and an Application made over it.
#pragma once

#include "support/TempDir.h"

#include <memory>
#include <string>

namespace Vantrell {
namespace Pelloro {
class Application;
} // namespace Pelloro
} // namespace Vantrell

namespace PelloroTest {

// Points HOME at a new temporary folder for the life of the object and clears the XDG
// folder variables, so the program's settings, data and logs land there. The organisation
// and application names are the program's.
class ProgramHome
{
public:
    ProgramHome();
    ~ProgramHome();

    const std::string& path() const { return _dir.path(); }
    std::string settingsFile() const { return path() + "/.config/Vantrell/Pelloro.conf"; }
    std::string logFile() const { return path() + "/.local/share/Pelloro/Logs/Pelloro.log"; }

    // "running quitRequested" as configparser reads them ("True False"), or what went wrong.
    std::string settingsFlags() const;

    // Writes the settings file with these two flags.
    void writeSettingsFlags(bool running, bool quitRequested) const;

    // A new Application over this home (one at a time per process).
    std::unique_ptr<Vantrell::Pelloro::Application> makeApplication();

private:
    TempDir _dir;
    std::string _savedHome;
    int _argc;
    char* _argv[2];
};

} // namespace PelloroTest
