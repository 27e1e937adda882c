/*
 * Checks how the recent iTunes and iPhoto library paths are read from a preference file, and how
 * an ITunes object follows the music folder named in a library file. The tests write property
 * lists into a temporary home through PlistTest and then ask Paths::instance() or an ITunes object
 * what it finds. Paths is one object for the whole process, yet its answers must follow the
 * preference file as it is rewritten. The reload tests depend on the order of their steps, because
 * reloadCount() grows from one step to the next and shows whether checkReload() read the file or
 * left it alone.
 */
#include "Server/Core/ApplePaths.h"
#include "Server/Core/ITunes.h"
#include "Server/Core/PropertyListParseException.h"

#include "PlistTestSupport.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Vantrell::Foundation::List;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Apple::ITunes;
using Vantrell::Halvern::Apple::Paths;
using Vantrell::Halvern::Apple::PropertyListParseException;
using PelloroTest::TempDir;

namespace {

// Turns the list into plain strings so that it compares with a vector in one EXPECT_EQ. Empty
// entries are copied too, so the position of each entry can be checked.
std::vector<std::string> recent(Paths::App app)
{
    const List<String> paths(Paths::instance().recentDatabasePaths(app));
    std::vector<std::string> result;
    for (const String& path : paths)
        result.push_back(path.str());
    return result;
}

// Replaces the whole content of an existing file. The folder must exist already, since the stream
// creates only the file.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A home of the test's own with two iTunes libraries, an iPhoto library and a music folder.
class ITunesLibraryTest : public ::testing::Test
{
protected:
    ITunesLibraryTest()
        : _home(_dir.path())
    {
    }

    void SetUp() override
    {
        // Creating this folder also creates Music, where the first library is written below. The
        // media folder has to exist because a library that names a missing folder resolves to an
        // empty path.
        std::filesystem::create_directories(musicFolder());
        std::filesystem::create_directories(_dir.file("Music/Old Library"));
        // Empty files will do for the tests of the recent paths, which need the libraries to exist
        // but not to be readable. Tests that read a library write a real one over it.
        writeFile(firstLibrary(), "");
        writeFile(secondLibrary(), "");
        writeFile(_dir.file("Pictures.photolibrary"), "");
    }

    std::string firstLibrary() const { return _dir.file("Music/iTunes Library.xml"); }
    std::string secondLibrary() const { return _dir.file("Music/Old Library/iTunes Music Library.xml"); }
    std::string musicFolder() const { return _dir.file("Music/iTunes Media"); }

    // Must stay declared before _home: members are built in this order, and _home is given the
    // path of _dir. On destruction _home goes first, while _dir still exists.
    TempDir _dir;
    PlistTest::ScopedHome _home;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Recent libraries

TEST_F(ITunesLibraryTest, ListsTheRecentLibrariesInOrderFromBothFileForms)
{
    for (const char* format : {"binary", "xml"})
    {
        SCOPED_TRACE(format);
        // The second pass writes the XML form into the same home, so it also shows that the answer
        // of the first pass is not kept.
        PlistTest::writePreferences(_dir.path(), format,
                                    "{\"iTunesRecentDatabases\": [\"localhost-url:" + firstLibrary() +
                                        "\", \"file-url:" + secondLibrary() +
                                        "\"], \"iPhotoRecentDatabases\": [\"file-url:" +
                                        _dir.file("Pictures.photolibrary") + "\"]}");
        EXPECT_EQ(recent(Paths::ITunesApp), std::vector<std::string>({firstLibrary(), secondLibrary()}));
        EXPECT_EQ(recent(Paths::IPhotoApp), std::vector<std::string>({_dir.file("Pictures.photolibrary")}));
        // An application value of 7 gets the iPhoto list, not an empty list or an error.
        EXPECT_EQ(recent(static_cast<Paths::App>(7)), recent(Paths::IPhotoApp));
    }
}

TEST_F(ITunesLibraryTest, KeepsThePlaceOfWhatCannotBeFound)
{
    // Six entries go in and six come out. The two real libraries stay first and last, while the
    // vanished file, the number 5, the http URL and the blank entry between them each become an
    // empty string.
    PlistTest::writePreferences(_dir.path(), "binary",
                                "{\"iTunesRecentDatabases\": [\"file-url:" + firstLibrary() + "\", \"file-url:" +
                                    _dir.file("Music/vanished.xml") + "\", 5, \"http://host/lib.xml\", \"\", " +
                                    "\"file-url:" + secondLibrary() + "\"]}");
    EXPECT_EQ(recent(Paths::ITunesApp), std::vector<std::string>({firstLibrary(), "", "", "", "", secondLibrary()}));
    EXPECT_TRUE(recent(Paths::IPhotoApp).empty());
}

TEST_F(ITunesLibraryTest, AnythingButAListOfLibrariesGivesNone)
{
    // Well-formed property lists of the wrong shape. The value must be an array directly under the
    // key of a root dictionary; a lone string or a nested dictionary is not taken as a list of
    // one.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"no array", "{\"iTunesRecentDatabases\": \"file-url:" + firstLibrary() + "\"}"},
        {"a dictionary", "{\"iTunesRecentDatabases\": {\"a\": \"file-url:" + firstLibrary() + "\"}}"},
        {"empty array", "{\"iTunesRecentDatabases\": []}"},
        {"root not a dictionary", "[\"file-url:" + firstLibrary() + "\"]"},
    };
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.first);
        PlistTest::writePreferences(_dir.path(), "xml", file.second);
        EXPECT_TRUE(recent(Paths::ITunesApp).empty());
    }
    const std::string preferences = _dir.file("Library/Preferences/com.apple.iApps.plist");
    // Unreadable contents, written raw because they are no property lists. The length 11 is the
    // eight characters of "bplist00" and three 0xff bytes. Each must give an empty list without an
    // exception.
    for (const std::string& content : {std::string(), std::string("not a property list"),
                                       std::string("bplist00\xff\xff\xff", 11), std::string("<plist><dict>")})
    {
        writeFile(preferences, content);
        EXPECT_TRUE(recent(Paths::ITunesApp).empty());
    }
}

TEST_F(ITunesLibraryTest, WithoutAPreferenceFileThereIsNoLibrary)
{
    EXPECT_TRUE(recent(Paths::ITunesApp).empty());
    EXPECT_TRUE(recent(Paths::IPhotoApp).empty());

    // With no library to follow, the path is empty and a check does nothing: it neither throws nor
    // counts as a read.
    ITunes library;
    EXPECT_EQ(library.libraryPath(), "");
    EXPECT_NO_THROW(library.checkReload());
    EXPECT_NO_THROW(library.checkReload());
    EXPECT_EQ(library.musicFolder(), "");
    EXPECT_EQ(library.reloadCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// The music folder

TEST_F(ITunesLibraryTest, ReadsTheMusicFolderOfTheFirstLibraryAgainOnlyWhenItChanges)
{
    PlistTest::writePreferences(_dir.path(), "binary",
                                "{\"iTunesRecentDatabases\": [\"localhost-url:" + firstLibrary() + "\", \"file-url:" +
                                    secondLibrary() + "\"]}");
    PlistTest::writeLibrary(firstLibrary(), musicFolder());
    // A fixed modification time makes each later change a deliberate one, whatever the clock says.
    PlistTest::touch(firstLibrary(), 1500000000);

    ITunes library;
    // The constructor picks the first recent library but does not read it, so the folder is empty
    // until the first check.
    EXPECT_EQ(library.libraryPath(), firstLibrary());
    EXPECT_EQ(library.musicFolder(), "");

    library.checkReload();
    EXPECT_EQ(library.reloadCount(), 1u);
    // The URL's "%20" is the blank of "iTunes Media".
    EXPECT_EQ(library.musicFolder(), musicFolder() + "/");

    library.checkReload();
    library.checkReload();
    EXPECT_EQ(library.reloadCount(), 1u);

    // The seconds are the same as before and only the last argument differs, which must still
    // count as a change.
    ASSERT_TRUE(PlistTest::touch(firstLibrary(), 1500000000, 1000000));
    library.checkReload();
    EXPECT_EQ(library.reloadCount(), 2u);
    library.checkReload();
    EXPECT_EQ(library.reloadCount(), 2u);

    // The same modification time but another size.
    std::ofstream(firstLibrary(), std::ios::app) << "\n";
    // Appending moved the modification time, so it is put back. One more byte is then the only
    // difference, and the count goes from 2 to 3.
    ASSERT_TRUE(PlistTest::touch(firstLibrary(), 1500000000, 1000000));
    library.checkReload();
    EXPECT_EQ(library.reloadCount(), 3u);
}

TEST_F(ITunesLibraryTest, ALibraryWithoutAMusicFolderKeepsTheOneRead)
{
    ITunes library(firstLibrary());
    PlistTest::writeLibrary(firstLibrary(), musicFolder());
    library.checkReload();
    ASSERT_EQ(library.musicFolder(), musicFolder() + "/");

    // A valid library without a music folder entry. It is read and counted, but the folder found
    // earlier stays.
    writeFile(firstLibrary(), "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>Tracks</key><dict/>"
                              "</dict></plist>\n");
    library.checkReload();
    EXPECT_EQ(library.reloadCount(), 2u);
    EXPECT_EQ(library.musicFolder(), musicFolder() + "/");

    // A folder that is not there any more resolves to nothing.
    PlistTest::writeLibrary(firstLibrary(), _dir.file("Music/gone"), 1);
    library.reload();
    // A missing entry keeps the old folder, but an entry naming a missing folder replaces it with
    // an empty path.
    EXPECT_EQ(library.musicFolder(), "");
}

TEST_F(ITunesLibraryTest, ErrorsReachTheCallerAndTheNextCheckTriesAgain)
{
    ITunes library(firstLibrary());
    PlistTest::writeLibrary(firstLibrary(), musicFolder());
    library.checkReload();
    ASSERT_EQ(library.reloadCount(), 1u);

    // Renamed, not deleted, so that the same file with its old time and size can come back further
    // down.
    const std::string moved = firstLibrary() + ".moved";
    ASSERT_EQ(std::rename(firstLibrary().c_str(), moved.c_str()), 0);
    EXPECT_THROW(library.checkReload(), Poco::FileNotFoundException);
    // A missing file fails before it counts as a read, and the folder already known is kept.
    EXPECT_EQ(library.reloadCount(), 1u);
    EXPECT_EQ(library.musicFolder(), musicFolder() + "/");

    writeFile(firstLibrary(), "<?xml version=\"1.0\"?>\n<plist version=\"2.0\"><dict/></plist>\n");
    EXPECT_THROW(library.checkReload(), PropertyListParseException);
    EXPECT_THROW(library.checkReload(), PropertyListParseException);
    // Both failed parses count, from 1 to 3. A failed read is not remembered as the file's last
    // state, otherwise the second check would have found nothing new and thrown nothing.
    EXPECT_EQ(library.reloadCount(), 3u);
    EXPECT_EQ(library.musicFolder(), musicFolder() + "/");

    // The file back as it was last read: nothing to read again.
    ASSERT_EQ(std::rename(moved.c_str(), firstLibrary().c_str()), 0);
    library.checkReload();
    // The comparison is still with the last successful read, so the restored file looks unchanged
    // despite the failures in between.
    EXPECT_EQ(library.reloadCount(), 3u);

    std::ofstream(firstLibrary(), std::ios::app) << "\n";
    library.checkReload();
    EXPECT_EQ(library.reloadCount(), 4u);
    EXPECT_EQ(library.musicFolder(), musicFolder() + "/");
}
