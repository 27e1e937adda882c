// Whether this network namespace is one a test harness made: nothing but loopback and the
// harness's own veth, so what a test sends cannot reach the machine's own network.
#pragma once

#include <string>

#include <net/if.h>

namespace PelloroTest {

inline bool onlyLoopbackAnd(const std::string& veth)
{
    if (veth.empty())
        return false;
    struct if_nameindex* interfaces = if_nameindex();
    if (!interfaces)
        return false;
    bool onlyOurs = true;
    bool sawVeth = false;
    for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
    {
        const std::string name = i->if_name;
        if (name == veth)
            sawVeth = true;
        else if (name != "lo")
            onlyOurs = false;
    }
    if_freenameindex(interfaces);
    return onlyOurs && sawVeth;
}

} // namespace PelloroTest
