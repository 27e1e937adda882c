// The entry of every test program that sends mDNS: it runs the tests only inside the namespaces
// of tests/support/mdns-netns.sh and otherwise exits with 77 (skipped), so multicast never
// reaches the machine's own interfaces.
#include "support/MdnsNetns.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!PelloroTest::MdnsNetns::inside())
    {
        std::fprintf(stderr, "This program sends mDNS: run it through tests/support/mdns-netns.sh.\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
