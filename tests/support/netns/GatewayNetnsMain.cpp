// The entry of every test program that maps ports on a gateway: it runs the tests only behind
// the fake gateway of tests/support/gateway-netns.sh and otherwise exits with 77 (skipped), so
// NAT-PMP requests and SSDP multicast never reach the machine's own network.
#include "support/GatewayNetns.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!PelloroTest::GatewayNetns::inside())
    {
        std::fprintf(stderr, "This program talks to a gateway: run it through tests/support/gateway-netns.sh.\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
