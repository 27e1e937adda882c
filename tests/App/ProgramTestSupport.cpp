/*
 * Redirects the process environment and Qt's settings path to a temporary home, so that an
 * Application made afterwards reads and writes there. The flags can be written before the
 * Application starts and read back later by a separate Python process, independently of QSettings.
 */
#include "ProgramTestSupport.h"

#include "App/Application.h"

#include "support/Command.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdlib>
#include <fstream>

namespace PelloroTest {

namespace {

// A writable array, because argv holds non-const char pointers.
char programName[] = "pelloro-test";

const char* const XDG_VARIABLES[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};

} // namespace

// The argument count and the null-ended argument array are members, so this object should outlive
// the Application built on them.
ProgramHome::ProgramHome()
    : _argc(1)
    , _argv{programName, nullptr}
{
    const char* home = std::getenv("HOME");
    _savedHome = home ? home : "";
    setenv("HOME", path().c_str(), 1);
    for (const char* variable : XDG_VARIABLES)
        unsetenv(variable);
    QCoreApplication::setOrganizationName("Vantrell");
    QCoreApplication::setApplicationName("Pelloro");
    // Qt keeps the settings folder it found first for the whole process.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(path() + "/.config"));
}

// HOME is restored before the temporary folder member is destroyed.
ProgramHome::~ProgramHome()
{
    setenv("HOME", _savedHome.c_str(), 1);
}

// Nothing is printed after the flags, so the result can be compared exactly; Python's error output
// is merged into it.
std::string ProgramHome::settingsFlags() const
{
    const std::string script = "import configparser, sys\n"
                               "c = configparser.ConfigParser()\n"
                               "if not c.read(sys.argv[1]): print('no settings file', end=''); sys.exit()\n"
                               "g = c['General']\n"
                               "print(g.getboolean('running'), g.getboolean('quitRequested'), end='')\n";
    return runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(settingsFile()) + " 2>&1").output;
}

void ProgramHome::writeSettingsFlags(bool running, bool quitRequested) const
{
    runCommand("mkdir -p " + shellQuote(path() + "/.config/Vantrell"));
    std::ofstream file(settingsFile());
    file << "[General]\nquitRequested=" << (quitRequested ? "true" : "false")
         << "\nrunning=" << (running ? "true" : "false") << "\n";
}

std::unique_ptr<Vantrell::Pelloro::Application> ProgramHome::makeApplication()
{
    return std::unique_ptr<Vantrell::Pelloro::Application>(new Vantrell::Pelloro::Application(_argc, _argv));
}

} // namespace PelloroTest
