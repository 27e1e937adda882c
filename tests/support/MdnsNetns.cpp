/*
 * Reads the harness's settings from environment variables and acts on the peer or the daemon by
 * running the harness script with a subcommand. An unset variable reads as an empty string, and a
 * nonzero exit code of the script becomes false or -1.
 */
#include "support/MdnsNetns.h"
#include "support/NetnsInterfaces.h"

#include <cstdlib>
#include <string>

namespace PelloroTest {
namespace MdnsNetns {

namespace {

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The arguments reach the shell as they are, so callers must quote each free-form part themselves.
CommandResult harness(const std::string& arguments)
{
    return runCommand(shellQuote(env("PELLORO_MDNS_NETNS")) + " " + arguments);
}

} // namespace

bool inside()
{
    if (env("PELLORO_MDNS_NETNS").empty() || env("PELLORO_MDNS_STATE").empty() || interfaceName().empty())
        return false;
    return onlyLoopbackAnd(interfaceName());
}

bool hostDaemonStarted()
{
    return env("PELLORO_MDNS_HOST_DAEMON") == "1";
}

std::string interfaceName()
{
    return env("PELLORO_MDNS_INTERFACE");
}

std::string hostAddress()
{
    return env("PELLORO_MDNS_HOST_ADDRESS");
}

std::string peerAddress()
{
    return env("PELLORO_MDNS_PEER_ADDRESS");
}

std::string peerHostName()
{
    return env("PELLORO_MDNS_PEER_NAME");
}

int publish(const std::string& name, const std::string& type, int port, const std::vector<std::string>& txt)
{
    std::string arguments = "publish " + shellQuote(name) + " " + shellQuote(type) + " " + std::to_string(port);
    for (const std::string& item : txt)
        arguments += " " + shellQuote(item);
    const CommandResult result = harness(arguments);
    if (result.exitCode != 0)
        return -1;
    try
    {
        // The handle is the number the script prints; stoi ignores a line end after it and throws
        // when there is no number.
        return std::stoi(result.output);
    }
    catch (...)
    {
        return -1;
    }
}

bool unpublish(int handle)
{
    return harness("unpublish " + std::to_string(handle)).exitCode == 0;
}

bool stopDaemon(const std::string& signal)
{
    return harness("stop-daemon " + shellQuote(signal)).exitCode == 0;
}

bool startDaemon()
{
    return harness("start-daemon").exitCode == 0;
}

CommandResult onPeer(const std::string& shellCommand)
{
    // Quoted as one word, so that the peer's sh, not the local shell, expands variables and
    // operators in the command.
    return harness("peer sh -c " + shellQuote(shellCommand));
}

} // namespace MdnsNetns
} // namespace PelloroTest
