// The "vlccomponents" plug-in: the same element names and ranks with and without VLC, in the
// process (VLC hidden) and in the element launcher (Debian's VLC present).
#include "Server/Transcoding/Plugins/VLC/DecoderMap.h"
#include "Server/Transcoding/Plugins/VLC/EncoderMap.h"
#include "Server/Transcoding/Plugins/VLC/LibraryLocator.h"
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"
#include "support/GstTest.h"
#include "support/Launcher.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace Vantrell::VLC;

namespace {

// Every element name the maps call for, with its rank.
std::map<std::string, guint> expectedElements()
{
    std::map<std::string, guint> expected;
    for (const DecoderMap::Entry* entry : DecoderMap::instance().entries())
    {
        const char* prefix = entry->type == DecoderMap::Entry::Video ? "vlcvideodecoder_" : "vlcaudiodecoder_";
        // One below GST_RANK_PRIMARY, which is 256, so a stock decoder of primary rank is tried
        // before the VLC one.
        expected[prefix + entry->shortName] = 255;
    }
    // Encoders are ranked far above primary instead: 100256 against 256.
    for (const EncoderMap::Entry* entry : EncoderMap::instance().entries())
        expected["vlcaudioencoder_" + entry->name] = 100256;
    return expected;
}

std::map<std::string, guint> registeredElements()
{
    std::map<std::string, guint> registered;
    // Asks by plug-in name, so elements of other plug-ins can't get into the comparison.
    GList* features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), "vlccomponents");
    for (GList* item = features; item; item = item->next)
    {
        GstPluginFeature* feature = GST_PLUGIN_FEATURE(item->data);
        // The name is copied into the map here, before the list and its references are freed.
        registered[gst_plugin_feature_get_name(feature)] = gst_plugin_feature_get_rank(feature);
    }
    gst_plugin_feature_list_free(features);
    return registered;
}

} // namespace

TEST(VlcRegistration, ElementsExistWithoutVlc)
{
    PelloroTest::TempDir empty;
    LibraryLocator::SearchFolders nowhere;
    nowhere.multiarch = {empty.path()};
    // Set before registering, so the names and ranks compared below come about with no VLC to be
    // found.
    LibraryLocator::instance().setSearchFolders(nowhere);
    PelloroTest::ensureGstInit();
    ASSERT_TRUE(vlc_components_register());

    const std::map<std::string, guint> registered = registeredElements();
    // Comparing whole maps catches a missing element, an extra one and a wrong rank alike.
    EXPECT_EQ(registered, expectedElements());
    // The expected map is derived from the same tables as the elements, so an entry lost from a
    // table would go unseen above. These literal names would catch it.
    EXPECT_EQ(registered.at("vlcaudiodecoder_aac"), 255u);
    EXPECT_EQ(registered.at("vlcvideodecoder_mpeg1_mpeg2"), 255u);
    EXPECT_EQ(registered.at("vlcaudioencoder_ac3"), 100256u);
    EXPECT_EQ(registered.at("vlcaudioencoder_mp4"), 100256u);
    // The locator is shared by the process, so the empty folder must not stay set for later tests.
    LibraryLocator::instance().setSearchFolders(LibraryLocator::SearchFolders::system());
}

TEST(VlcRegistration, LauncherListsTheSameNamesAndRanksWithVlc)
{
    PelloroTest::ensureGstInit();
    const std::pair<const char*, const char*> elements[] = {
        {"vlcaudiodecoder_aac", "255"},
        {"vlcvideodecoder_mpeg1_mpeg2", "255"},
        {"vlcaudioencoder_ac3", "100256"},
        {"vlcaudioencoder_mp4", "100256"},
    };
    for (const auto& element : elements)
    {
        // The launcher is a process of its own, so folders set on this process's locator have no
        // effect on it.
        const PelloroTest::CommandResult result = PelloroTest::runLauncher(std::string("--inspect=") + element.first);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        // The line break ends the match, so a longer name with the same start, or a rank such as
        // 2550, doesn't pass.
        EXPECT_NE(result.output.find(std::string("Name: ") + element.first + "\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(std::string("Rank: ") + element.second + "\n"), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("Name: vlccomponents"), std::string::npos) << result.output;
    }
}
