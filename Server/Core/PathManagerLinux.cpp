/*
 * Works out each PathManager folder from the running process, its environment and the user's home.
 * getPathInternal() picks a helper by type, and the folder results pass through folder(), which
 * gives them their final "/"; the executable's path does not. Nothing is cached or created here.
 */
#include "Server/Core/PathManagerLinux.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/ShellAssignments.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <unistd.h>
#include <vector>

namespace Vantrell {
namespace Halvern {

using Foundation::String;

namespace {

// A folder path ending in "/".
String folder(const std::string& path)
{
    return Poco::Path(path).makeDirectory().toString();
}

String subFolder(const String& base, const std::string& name)
{
    // base may already end in "/"; Poco::Path drops the empty part between two slashes, so
    // "/home/u/" and "Logs" give "/home/u/Logs/".
    return folder(base.str() + "/" + name);
}

// An XDG base-directory variable, or the default below home when it is unset, empty or
// relative (relative values are invalid by the convention and ignored).
String xdgFolder(const char* variable, const char* homeRelativeDefault)
{
    const std::string value = Poco::Environment::get(variable, "");
    if (!value.empty() && value[0] == '/')
        return folder(value);
    return subFolder(Poco::Path::home(), homeRelativeDefault);
}

String executablePath()
{
    std::vector<char> buffer(256);
    for (;;)
    {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            throw Poco::SystemException("Cannot find the executable's path");
        // readlink() cuts a long target without an error, so a result that fills the buffer may be
        // incomplete: 256 bytes read into 256 means another try with 512. It adds no terminating
        // zero either, hence the explicit length.
        if (static_cast<size_t>(length) < buffer.size())
            return Poco::Path(std::string(buffer.data(), static_cast<size_t>(length))).makeAbsolute().toString();
        buffer.resize(buffer.size() * 2);
    }
}

// The desktop as xdg-user-dir reports it: XDG_DESKTOP_DIR of user-dirs.dirs ("$HOME/..." or
// an absolute path), else "Desktop" in the home folder.
String desktopFolder()
{
    const String home = folder(Poco::Path::home());
    const String list = xdgFolder("XDG_CONFIG_HOME", ".config") + "user-dirs.dirs";
    const std::string value = Core::ShellAssignments::value(list, "XDG_DESKTOP_DIR", String()).str();
    // "$HOME/Desk" is cut at 6, which leaves "Desk"; a bare "$HOME" is cut at its end, 5, which
    // leaves nothing and yields the home folder itself.
    if (value == "$HOME" || value.compare(0, 6, "$HOME/") == 0)
        return folder(home.str() + value.substr(value.size() > 5 ? 6 : 5));
    if (!value.empty() && value[0] == '/')
        return folder(value);
    return subFolder(home, "Desktop");
}

} // namespace

PathManagerLinux::PathManagerLinux() {}

PathManagerLinux::~PathManagerLinux() {}

String PathManagerLinux::getPathInternal(PathType type)
{
    switch (type)
    {
    case ExecutablePath:
        return executablePath();
    case ResourcesPath:
        // parent() drops the file name: "/opt/x/server" gives "/opt/x/Resources/".
        return subFolder(Poco::Path(executablePath()).parent().toString(), "Resources");
    case HomePath:
        return folder(Poco::Path::home());
    case ApplicationSupportPath:
        return subFolder(xdgFolder("XDG_DATA_HOME", ".local/share"),
                         Core::InfoUtil::instance().shortApplicationName().str());
    case LogsPath:
    {
        // An absolute XDG_STATE_HOME gives a folder named after the program, with no "Logs" part.
        // Otherwise the logs go to "Logs" inside the data folder.
        const std::string state = Poco::Environment::get("XDG_STATE_HOME", "");
        if (!state.empty() && state[0] == '/')
            return subFolder(folder(state), Core::InfoUtil::instance().shortApplicationName().str());
        return subFolder(getPathInternal(ApplicationSupportPath), "Logs");
    }
    case DesktopPath:
        return desktopFolder();
    }
    // A new PathType needs its own case above, or it ends here.
    throw Poco::InvalidArgumentException("Unknown path type.");
}

} // namespace Halvern
} // namespace Vantrell
