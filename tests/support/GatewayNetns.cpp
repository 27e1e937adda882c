/*
 * Turns C++ calls into command lines for the harness script and turns its exit codes and printed
 * text back into booleans and structs. Settings for the fake gateway are built as JSON text and go
 * through control; the miniupnpd, nft and namespace commands go to the script directly. Nothing is
 * cached: the script's path, the addresses and the gateway's kind are read from the environment on
 * each call.
 */
#include "support/GatewayNetns.h"
#include "support/NetnsInterfaces.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace PelloroTest {
namespace GatewayNetns {

namespace {

// A std::string cannot be built from the null that getenv returns for an unset variable, so unset
// and empty look the same to callers.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Only the script's path is quoted here. `arguments` is shell text, so callers quote the values
// they put in it.
CommandResult harness(const std::string& arguments)
{
    return runCommand(shellQuote(env("PELLORO_GATEWAY_NETNS")) + " " + arguments);
}

// The fake's commands are small objects of names and numbers: a string member is quoted here.
std::string quoted(const std::string& text)
{
    std::string result = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + "\"";
}

// `jsonValue` goes in as it is, so text must be passed through quoted first and numbers need not
// be: member upnp with quoted("off") sends {"cmd": "set", "upnp": "off"}.
bool set(const std::string& member, const std::string& jsonValue)
{
    return control("{\"cmd\": \"set\", " + quoted(member) + ": " + jsonValue + "}");
}

} // namespace

bool inside()
{
    const std::string veth = env("PELLORO_GATEWAY_INTERFACE");
    if (env("PELLORO_GATEWAY_NETNS").empty() || env("PELLORO_GATEWAY_STATE").empty() || veth.empty())
        return false;
    // Variables can be set in any shell, so they prove nothing alone; the interfaces are checked
    // as well.
    return onlyLoopbackAnd(veth);
}

std::string clientAddress()
{
    return env("PELLORO_GATEWAY_CLIENT_ADDRESS");
}

std::string gatewayAddress()
{
    return env("PELLORO_GATEWAY_ADDRESS");
}

std::string externalAddress()
{
    return env("PELLORO_GATEWAY_EXTERNAL_ADDRESS");
}

std::string secondClientAddress()
{
    return env("PELLORO_GATEWAY_SECOND_CLIENT_ADDRESS");
}

std::string kind()
{
    return env("PELLORO_GATEWAY_KIND");
}

bool control(const std::string& json)
{
    // The JSON holds spaces and double quotes, so it must reach the script as a single shell word.
    return harness("control " + shellQuote(json)).exitCode == 0;
}

bool setNatPmp(const std::string& mode)
{
    return set("natpmp", quoted(mode));
}

bool setUpnp(const std::string& mode)
{
    return set("upnp", quoted(mode));
}

bool setReversePortOffset(int offset)
{
    return set("reverse_port_offset", std::to_string(offset));
}

bool addMapping(const Mapping& mapping)
{
    // An empty protocol, which is what a default Mapping has, is sent as TCP.
    return control("{\"cmd\": \"add\", \"protocol\": " + quoted(mapping.protocol.empty() ? "TCP" : mapping.protocol) +
                   ", \"external\": " + std::to_string(mapping.external) + ", \"client\": " + quoted(mapping.client) +
                   ", \"internal\": " + std::to_string(mapping.internal) +
                   ", \"description\": " + quoted(mapping.description) + "}");
}

bool clearMappings()
{
    return control("{\"cmd\": \"clear\"}");
}

bool reset()
{
    return control("{\"cmd\": \"reset\"}");
}

std::vector<Mapping> mappings()
{
    std::vector<Mapping> result;
    std::istringstream lines(harness("mappings").output);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        Mapping mapping;
        std::string external, internal;
        // A line holds protocol, external port, client, internal port and description, separated
        // by tabs. One with fewer than four fields is skipped.
        if (!std::getline(fields, mapping.protocol, '\t') || !std::getline(fields, external, '\t') ||
            !std::getline(fields, mapping.client, '\t') || !std::getline(fields, internal, '\t'))
            continue;
        // Read to the end of the line, so a description may contain tabs; when there is none it
        // stays empty and the mapping still counts.
        std::getline(fields, mapping.description);
        mapping.external = std::atoi(external.c_str());
        mapping.internal = std::atoi(internal.c_str());
        result.push_back(mapping);
    }
    return result;
}

CommandResult fromWan(const std::string& shellCommand)
{
    // Quoted as a whole so that the inner sh, running in the other namespace, handles the
    // variables, pipes and redirections instead of the outer shell.
    return harness("wan sh -c " + shellQuote(shellCommand));
}

std::vector<std::string> wanLauncher()
{
    // These are separate arguments for starting a process without a shell, hence no quoting.
    return {env("PELLORO_GATEWAY_NETNS"), "wan"};
}

std::string wanAddress()
{
    return env("PELLORO_GATEWAY_WAN_ADDRESS");
}

CommandResult fromSecondClient(const std::string& shellCommand)
{
    return harness("lan2 sh -c " + shellQuote(shellCommand));
}

bool startMiniupnpd(const std::vector<std::string>& extraConfiguration)
{
    std::string arguments = "miniupnpd";
    for (const std::string& line : extraConfiguration)
        arguments += " " + shellQuote(line);
    return harness(arguments).exitCode == 0;
}

bool stopMiniupnpd()
{
    return harness("miniupnpd-stop").exitCode == 0;
}

std::string miniupnpdDescriptionUrl()
{
    // When the file cannot be read, the result is an empty string.
    std::ifstream file(env("PELLORO_GATEWAY_STATE") + "/miniupnpd.url");
    std::string url;
    std::getline(file, url);
    return url;
}

CommandResult nft(const std::string& arguments)
{
    return harness("nft " + arguments);
}

} // namespace GatewayNetns
} // namespace PelloroTest
