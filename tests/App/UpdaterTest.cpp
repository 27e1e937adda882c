// The updater: made only for a complete installation, keeps https feeds only, let go at exit.
#include "App/Updater.h"
#include "Server/Core/PathManager.h"

#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QUrl>

#include <gtest/gtest.h>

using Vantrell::Halvern::PathManager;
using Vantrell::Pelloro::currentUpdater;
using Vantrell::Pelloro::initUpdater;
using Vantrell::Pelloro::uninitUpdater;

// An empty resources directory stands for an incomplete installation: initUpdater must then leave
// currentUpdater null, and uninitUpdater must cope with having nothing to release.
TEST(Updater, NothingIsMadeWithoutTheInstallationMarker)
{
    PelloroTest::TempDir resources;
    PathManager::instance().setCustomPath(PathManager::ResourcesPath, resources.path() + "/");
    initUpdater("https://example.org/appcast.xml");
    EXPECT_TRUE(currentUpdater().isNull());
    uninitUpdater();
    EXPECT_TRUE(currentUpdater().isNull());
}

TEST(Updater, KeepsAnHttpsFeedAndRefusesOthers)
{
    PelloroTest::TempDir resources;
    // An empty file is enough, since touch writes no content: the marker counts by its presence
    // under the resources path.
    PelloroTest::runCommand("mkdir -p " + resources.file("bin") + " && touch " + resources.file("bin/gst-plugin-scanner"));
    PathManager::instance().setCustomPath(PathManager::ResourcesPath, resources.path() + "/");

    struct Case
    {
        const char* feed;
        bool kept;
    };
    // The fourth feed has the https scheme but no host, so checking the scheme alone would not
    // pass this table.
    const Case cases[] = {
        {"https://example.org/pelloro/appcast.xml", true},
        {"http://example.org/pelloro/appcast.xml", false},
        {"file:///tmp/appcast.xml", false},
        {"https:///appcast.xml", false},
        {"not a url", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.feed);
        PelloroTest::LogCapture log;
        initUpdater(c.feed);
        // A refused feed still leaves an updater behind. The assertion stops the test before the
        // next line would dereference null.
        ASSERT_FALSE(currentUpdater().isNull());
        const QUrl kept = currentUpdater()->feedURL();
        if (c.kept)
            EXPECT_EQ(kept, QUrl(c.feed));
        else
            EXPECT_NE(kept, QUrl(c.feed));
        EXPECT_EQ(log.texts("pelloro.main").size(), c.kept ? 0u : 1u);
        // Each round releases its updater, so the next feed starts with none.
        uninitUpdater();
        EXPECT_TRUE(currentUpdater().isNull());
    }
}
