#include "Server/Core/InfoUtil.h"

#include "Server/Core/ShellAssignments.h"

#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

Foundation::SingletonHolder<InfoUtil> holder;

const char* const OS_RELEASE = "/etc/os-release";
const char* const OS_RELEASE_FALLBACK = "/usr/lib/os-release";
const char* const MACHINE_INFO = "/etc/machine-info";

} // namespace

InfoUtil::InfoUtil()
    : _applicationName("Morvale Server HD")
    , _shortApplicationName("MorvaleServerHD")
{
}

InfoUtil::~InfoUtil() {}

InfoUtil& InfoUtil::instance()
{
    return *holder.get();
}

double InfoUtil::serverVersionInternal()
{
    return 202.02096;
}

String InfoUtil::serverVersionPublic()
{
    return "2.2.3-beta6";
}

String InfoUtil::operatingSystemName() const
{
    return getVersionString("NAME", "OS X");
}

String InfoUtil::operatingSystemVersion() const
{
    return getVersionString("VERSION_ID", "?");
}

String InfoUtil::computerName() const
{
    if (!_computerName.empty())
        return _computerName;
    return systemComputerName(MACHINE_INFO);
}

String getVersionString(const String& key, const String& fallback)
{
    // The second file is only the first one's default: an /etc/os-release that lacks the key
    // does not send us there.
    if (::access(OS_RELEASE, F_OK) == 0)
        return getVersionString(key, fallback, OS_RELEASE);
    return getVersionString(key, fallback, OS_RELEASE_FALLBACK);
}

String getVersionString(const String& key, const String& fallback, const String& osReleasePath)
{
    const String value = ShellAssignments::value(osReleasePath, key, String());
    return value.empty() ? fallback : value;
}

String systemComputerName(const String& machineInfoPath)
{
    const String pretty = ShellAssignments::value(machineInfoPath, "PRETTY_HOSTNAME", String());
    if (!pretty.empty())
        return pretty;
    char name[128] = {0};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return String();
    return String(name);
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
