// The test's side of tests/support/gateway-netns.sh: programs that map ports on a home gateway
// run behind the fake gateway (tests/fakes/gateway/fake_gateway.py) or Debian's miniupnpd in the
// private namespaces that script makes, and use these calls to set the gateway up, read its
// mappings and reach the gateway's external address from the outside. Register such programs with
// pelloro_gateway_netns_program / pelloro_gateway_netns_test (tests/support/GatewayNetns.cmake);
// their main refuses to run anywhere else.
#pragma once

#include "support/Command.h"

#include <string>
#include <vector>

namespace PelloroTest {
namespace GatewayNetns {

// True only inside the harness: its variables are set and this network namespace has no
// interface but loopback and the harness's own veth, so nothing sent can leave it.
bool inside();

std::string clientAddress();       // this namespace's address, 10.78.0.2
std::string gatewayAddress();      // the gateway's LAN address, 10.78.0.1
std::string externalAddress();     // the gateway's WAN address, 11.22.33.44
std::string wanAddress();          // the outside world's own address, 11.22.33.1
std::string secondClientAddress(); // another host on the home network, 10.78.0.3
// "fake" or "miniupnpd": the gateway the harness was asked for.
std::string kind();

struct Mapping
{
    std::string protocol;
    int external = 0;
    std::string client;
    int internal = 0;
    std::string description;
};

// Sends a command object (JSON text) to the fake gateway; false when it refused it.
bool control(const std::string& json);
// "on", "deny" (address answers, mappings refused), "silent" (no answer) or "closed" (port shut).
bool setNatPmp(const std::string& mode);
// "on", "off" (no SSDP answer) or "garbage" (descriptions that are not XML).
bool setUpnp(const std::string& mode);
// Makes the gateway's reverse look-up report internal ports shifted by offset.
bool setReversePortOffset(int offset);
bool addMapping(const Mapping& mapping);
bool clearMappings();
// No mappings, both protocols on, true reverse look-ups: the state the gateway starts in.
bool reset();
std::vector<Mapping> mappings();

// Runs a shell command in the namespace outside the gateway (the internet side).
CommandResult fromWan(const std::string& shellCommand);
// The command prefix that runs a program there, for a process a test keeps running (a
// ChildProcess made with this prefix is stopped by its process id as usual).
std::vector<std::string> wanLauncher();
// Runs a shell command on the home network's second host.
CommandResult fromSecondClient(const std::string& shellCommand);

// miniupnpd only: (re)starts it with no mappings, an empty input chain and these lines of
// configuration besides the harness's ("enable_natpmp=no", permission rules); stops it.
bool startMiniupnpd(const std::vector<std::string>& extraConfiguration = {});
bool stopMiniupnpd();
// The address of the running miniupnpd's device description, for `upnpc -u`.
std::string miniupnpdDescriptionUrl();
// Runs nft in the gateway's namespace with these (shell-quoted) arguments.
CommandResult nft(const std::string& arguments);

} // namespace GatewayNetns
} // namespace PelloroTest
