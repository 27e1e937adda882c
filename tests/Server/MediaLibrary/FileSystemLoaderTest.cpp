/*
 * Checks three things about the file-system loader that need no running server: which names it
 * counts as videos, the order in which it lists their extensions, and what its item ids look like
 * once serialized. The video check is compared with the extension Poco finds, so the two ways of
 * reading a name cannot drift apart. The id check lets Python parse the text, which tests it as
 * JSON and not as one fixed spelling. That test points the application support path at a temporary
 * directory before it asks for the server id, and this order must stay.
 */
#include "Server/MediaLibrary/FileSystemLoader.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/Value.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Path.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <string>

using Vantrell::Foundation::String;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::FileSystemLoader;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::Value;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

TEST(FileSystemLoader, TellsVideosByTheirWholeExtensionInAnyCase)
{
    struct Case
    {
        const char* name;
        bool video;
    };
    // What counts is the text after the last dot of the last path part: "dir.avi/trailer.mov" is
    // judged by "mov", while "dir.mkv/notes" has no extension at all. "a.tsv" and "a.dvr" sit next
    // to the listed "ts" and "dvr-ms", so a match on a mere prefix would fail here.
    for (const Case& c : {Case{"Movie.MKV", true}, Case{"clip.M2TS", true}, Case{"x.dvr-ms", true},
                          Case{"y.3gpp", true}, Case{"/films/Show.S01E01.WebM", true}, Case{"dir.avi/trailer.mov", true},
                          Case{".ogm", true}, Case{"movie.mkv.part", false}, Case{"notes.txt", false},
                          Case{"a.tsv", false}, Case{"a.dvr", false}, Case{"no extension", false},
                          Case{"trailing.", false}, Case{"dir.mkv/notes", false}, Case{"", false}})
    {
        EXPECT_EQ(c.video, FileSystemLoader::isVideo(c.name)) << c.name;
        // Poco takes the extension the same way.
        const String pocoExtension = Poco::toLower(Poco::Path(c.name).getExtension());
        // The name is lowered first because the listed extensions are lower case. For "trailing."
        // and "" the extension is empty, so the list must not contain an empty entry.
        EXPECT_EQ(c.video, FileSystemLoader::supportedVideoExtensions().contains(pocoExtension)) << c.name;
    }
}

TEST(FileSystemLoader, ListsTheVideoExtensionsInTheirOrder)
{
    std::string joined;
    for (const String& extension : FileSystemLoader::supportedVideoExtensions())
        joined += extension.str() + " ";
    // The loop puts a space after each extension, hence the one at the end of the expected text.
    EXPECT_EQ("avi mkv mp4 m4v mov ts mts m2ts m2t mpg mpeg wmv asf vob rm rmvb flv f4v wtv dvr-ms 3gp 3gpp "
              "divx webm ogg ogm ",
              joined);
    // Equal addresses mean that both calls return the same object and not a list built per call.
    EXPECT_EQ(&FileSystemLoader::supportedVideoExtensions(), &FileSystemLoader::supportedVideoExtensions());
}

TEST(FileSystemLoader, ItemIdNamesShareAndPathOnThisServer)
{
    TempDir support;
    PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, support.path());
    const std::string serverId = InfoUtil::instance().publicServerId().str();
    ASSERT_EQ(40u, serverId.size());

    struct Case
    {
        const char* shareId;
        const char* relativePath;
    };
    // The empty path stands for the share itself and must still be stored as a string. The last
    // case mixes umlauts, a space, a slash and a plus sign.
    for (const Case& c : {Case{"ConvertedFilesShare", "a/b.mp4"}, Case{"S1", ""}, Case{"Fotos", "Ä ü/ß 1+1.mkv"}})
    {
        const ItemId itemId = FileSystemLoader::createItemId(c.shareId, c.relativePath);
        EXPECT_EQ(Value::eTypeString, itemId.property("RelativePath", Value()).type());
        EXPECT_EQ(Value::eTypeString, itemId.property("Share", Value()).type());

        const String text = itemId.serialize();
        // This is a Python expression, not JSON: path and share id come in as sys.argv[2] and
        // sys.argv[3], so they need no escaping here. Comparing dictionaries ignores key order and
        // spacing, but a missing or additional key makes them differ.
        const std::string expected = std::string("{'loaderId': 'FileSystemLoader', 'serverId': '") + serverId +
                                     "', 'properties': {'RelativePath': " + "sys.argv[2], 'Share': sys.argv[3]}}";
        EXPECT_EQ("True\n", runCommand("/usr/bin/python3 -c " +
                                       shellQuote("import json, sys\nprint(json.loads(sys.argv[1]) == " + expected + ")") +
                                       " " + shellQuote(text.str()) + " " + shellQuote(c.relativePath) + " " +
                                       shellQuote(c.shareId))
                                .output)
            << text.str();
        EXPECT_EQ(itemId, ItemId::deserialize(text)) << text.str();
    }
}
