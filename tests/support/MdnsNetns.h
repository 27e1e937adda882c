// The test's side of tests/support/mdns-netns.sh: programs that send mDNS run inside the private
// network namespaces that script makes, and use these calls to publish services on the peer
// side, stop and start the host side's avahi-daemon, and run tools on the peer.
// Register such programs with pelloro_mdns_netns_program / pelloro_mdns_netns_test
// (tests/support/MdnsNetns.cmake); their main refuses to run anywhere else.
#pragma once

#include "support/Command.h"

#include <string>
#include <vector>

namespace PelloroTest {
namespace MdnsNetns {

// True only inside the harness: its variables are set and this network namespace has no
// interface but loopback and the harness's own veth, so multicast cannot leave it.
bool inside();

// Whether the harness started the host side's avahi-daemon (not with --no-host-daemon).
bool hostDaemonStarted();

std::string interfaceName(); // the host side's veth
std::string hostAddress();   // 10.77.0.1
std::string peerAddress();   // 10.77.0.2
std::string peerHostName();  // the peer avahi-daemon's host name, without ".local"

// Publishes a service on the peer ("avahi-publish -s"); waits until it is established.
// Returns a handle for unpublish(), or -1 on failure.
int publish(const std::string& name, const std::string& type, int port, const std::vector<std::string>& txt);
bool unpublish(int handle);

// Stops the host side's avahi-daemon with the given signal and waits until it is gone.
bool stopDaemon(const std::string& signal = "TERM");
// Starts it again and waits until it reports that it runs.
bool startDaemon();

// Runs a shell command on the peer side (its network, its avahi-daemon's bus).
CommandResult onPeer(const std::string& shellCommand);

} // namespace MdnsNetns
} // namespace PelloroTest
