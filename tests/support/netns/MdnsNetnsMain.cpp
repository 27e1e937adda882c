// The entry of every test program that sends mDNS: it runs the tests only inside the namespaces
// of tests/support/mdns-netns.sh and otherwise exits with 77 (skipped), so multicast never
// reaches the machine's own interfaces. GUI programs get the one QApplication their tests share.
#include "support/MdnsNetns.h"

#include <gtest/gtest.h>

#include <cstdio>

#ifdef PELLORO_MDNS_NETNS_GUI
#include <QApplication>
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!PelloroTest::MdnsNetns::inside())
    {
        std::fprintf(stderr, "This program sends mDNS: run it through tests/support/mdns-netns.sh.\n");
        return 77;
    }
#ifdef PELLORO_MDNS_NETNS_GUI
    // Such programs run the engine, whose thread owns GLib's default context: Qt keeps off it.
    qputenv("QT_NO_GLIB", "1");
    QApplication application(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
