// The search for VLC's libraries in temporary library folders: accepted and refused folders,
// the cached result and its size check, the retry windows after a failure, and what the
// library manager, the shared instance and the codec status make of a missing or foreign VLC.
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Transcoding/Plugins/VLC/LibraryLocator.h"
#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Vantrell::VLC;
using PelloroTest::TempDir;
using Vantrell::Halvern::Transcoding::CodecUtil;

namespace {

// Builds small library folders under a temporary root and checks which of them the search accepts
// and what it leaves behind. Most tests use a LibraryLocator of their own, filled through
// folders(); the last three go through the shared locator, which Instance, SharedLibraryManager
// and CodecUtil depend on. TearDown gives that one the system folders back, and errorLog gathers
// the "vlc" error lines so that tests can count them. No test sleeps: moveLastAttemptBack() shifts
// the stored failure time instead.
const Poco::Timestamp::TimeDiff SECOND = Poco::Timestamp::resolution();

void writeFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of the statement, so the size on disk is final
    // before the next search. An existing file is truncated, which is how a library is "updated"
    // below.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A library folder with the two names; `core` is libvlccore's name.
std::string makeInstallation(const TempDir& root, const std::string& folder, const std::string& vlc = "libvlc.so.5",
                             const std::string& core = "libvlccore.so.9", const std::string& bytes = "lib")
{
    const std::string path = root.file(folder);
    // The result is ignored on purpose of use: a folder that already exists is simply filled, as
    // the retry test does with "other" and "multiarch".
    mkdir(path.c_str(), 0755);
    writeFile(path + "/" + vlc, bytes);
    writeFile(path + "/" + core, bytes);
    return path;
}

// The first 64 bytes of a 32-bit ELF shared object: what a foreign library looks like to dlopen.
std::string elf32Header()
{
    // All other fields stay zero. The multi-byte fields at 16, 18 and 20 are little-endian, so
    // setting their lowest byte gives the whole value.
    std::string header(64, '\0');
    header[0] = 0x7f;
    header[1] = 'E';
    header[2] = 'L';
    header[3] = 'F';
    header[4] = 1; // ELFCLASS32
    header[5] = 1; // little endian
    header[6] = 1; // current version
    header[16] = 3; // ET_DYN
    header[18] = 3; // EM_386
    header[20] = 1;
    return header;
}

// GoogleTest makes a new fixture for each test, so every test starts with an empty error log and a
// root folder of its own.
class VlcLocation : public ::testing::Test
{
protected:
    void SetUp() override { PelloroTest::ensureGstInit(); }

    // The shared locator outlives the test; without this the next one would search folders of a
    // root that is no longer in use.
    void TearDown() override { LibraryLocator::instance().setSearchFolders(LibraryLocator::SearchFolders::system()); }

    std::vector<std::string> errors() const { return errorLog.lines(); }

    // The later groups default to empty, so a test names only the stages it is about and no
    // library folder of the machine is searched.
    LibraryLocator::SearchFolders folders(const std::vector<std::string>& multiarch,
                                          const std::vector<std::string>& others = {},
                                          const std::string& buildLibdir = std::string()) const
    {
        LibraryLocator::SearchFolders result;
        result.multiarch = multiarch;
        result.others = others;
        result.buildLibdir = buildLibdir;
        return result;
    }

    PelloroTest::GstLogCapture errorLog{"vlc", GST_LEVEL_ERROR};
    TempDir root;
};

} // namespace

TEST_F(VlcLocation, AcceptsOnlyAFolderWithBothLibrariesOfTheRightSoname)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> files; // relative to the folder; "a->b" makes a link a to b
        bool accepted;
        const char* libVLC; // the path found, relative to the folder
        const char* libVLCCore;
    };
    // In the accepted rows links are followed: libvlc.so.5 pointing to libvlc.so.5.6.1 is reported
    // as the latter. A bare name counts only if it leads to a versioned file. libvlccore must
    // carry the number 9: 8 and 10 are both refused although libvlc.so.5 is beside them.
    const Case cases[] = {
        {"numbered names", {"libvlc.so.5", "libvlccore.so.9"}, true, "libvlc.so.5", "libvlccore.so.9"},
        {"bare names resolve to the versioned files",
         {"libvlc.so.5.6.1", "libvlccore.so.9.0.1", "libvlc.so->libvlc.so.5.6.1", "libvlccore.so->libvlccore.so.9.0.1"},
         true, "libvlc.so.5.6.1", "libvlccore.so.9.0.1"},
        {"numbered links resolve once",
         {"libvlc.so.5.6.1", "libvlccore.so.9.0.1", "libvlc.so.5->libvlc.so.5.6.1",
          "libvlccore.so.9->libvlccore.so.9.0.1"},
         true, "libvlc.so.5.6.1", "libvlccore.so.9.0.1"},
        {"the lowest number first", {"libvlc.so.5", "libvlc.so.7", "libvlccore.so.9", "libvlc.so"}, true,
         "libvlc.so.5", "libvlccore.so.9"},
        {"libvlccore of VLC 2.x", {"libvlc.so.5", "libvlccore.so.8"}, false, nullptr, nullptr},
        {"libvlccore of VLC 4", {"libvlc.so.5", "libvlccore.so.10"}, false, nullptr, nullptr},
        {"bare name without a version", {"libvlc.so", "libvlccore.so"}, false, nullptr, nullptr},
        {"libvlc missing", {"libvlccore.so.9"}, false, nullptr, nullptr},
        {"libvlccore missing", {"libvlc.so.5"}, false, nullptr, nullptr},
        {"dangling link", {"libvlc.so.5", "libvlccore.so.9->gone.so"}, false, nullptr, nullptr},
        {"numbers above 19 are not looked for", {"libvlc.so.20", "libvlccore.so.9"}, false, nullptr, nullptr},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        // A folder per case, so files of one row can't complete the pair of another.
        const std::string folder = root.file("case" + std::to_string(index++));
        mkdir(folder.c_str(), 0755);
        for (const std::string& file : c.files)
        {
            // "libvlc.so->libvlc.so.5.6.1" splits at 9: the link's name is before the arrow, its
            // target after it. The target is relative, so it resolves inside the case's folder.
            const std::string::size_type arrow = file.find("->");
            if (arrow == std::string::npos)
                writeFile(folder + "/" + file, "library");
            else
                ASSERT_EQ(symlink(file.substr(arrow + 2).c_str(), (folder + "/" + file.substr(0, arrow)).c_str()), 0);
        }
        // A new locator for each row carries over neither a found pair nor the time of a failure.
        LibraryLocator locator(folders({folder}));
        EXPECT_EQ(locator.locate(), c.accepted) << c.name;
        if (c.accepted)
        {
            EXPECT_EQ(locator.libVLC(), folder + "/" + c.libVLC) << c.name;
            EXPECT_EQ(locator.libVLCCore(), folder + "/" + c.libVLCCore) << c.name;
        }
        else
        {
            // Holds also for the rows where libvlc.so.5 itself was there: half a pair leaves no
            // path behind.
            EXPECT_TRUE(locator.libVLC().empty()) << c.name;
        }
    }
}

TEST_F(VlcLocation, PointsVlcAtThePluginFolder)
{
    const std::string folder = makeInstallation(root, "lib");
    const std::string plugins = folder + "/vlc/plugins";
    ASSERT_EQ(mkdir((folder + "/vlc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
    const char* saved = getenv("VLC_PLUGIN_PATH");
    // Copied, because the setenv() below may invalidate the pointer getenv() gave. Afterwards
    // `saved` is only tested for null.
    const std::string before = saved ? saved : "";
    // A value set beforehand shows that locate() replaces the variable rather than filling it only
    // when unset.
    setenv("VLC_PLUGIN_PATH", "/elsewhere", 1);
    LibraryLocator locator(folders({folder}));
    EXPECT_TRUE(locator.locate());
    EXPECT_STREQ(getenv("VLC_PLUGIN_PATH"), plugins.c_str());
    // The environment belongs to the whole process. A variable that was unset is removed again,
    // not left as an empty string.
    if (saved)
        setenv("VLC_PLUGIN_PATH", before.c_str(), 1);
    else
        unsetenv("VLC_PLUGIN_PATH");
}

TEST_F(VlcLocation, SearchesTheFoldersInOrder)
{
    const std::string first = makeInstallation(root, "first");
    const std::string second = makeInstallation(root, "second");
    const std::string empty = root.file("empty");
    mkdir(empty.c_str(), 0755);

    // Both `first` and `second` would do, so the path tells which group was asked first. The empty
    // folder in front shows that a miss moves on to the next folder of the same group.
    LibraryLocator multiarchFirst(folders({empty, first}, {second}));
    ASSERT_TRUE(multiarchFirst.locate());
    EXPECT_EQ(multiarchFirst.libVLCCore(), first + "/libvlccore.so.9");

    // Now the build folder holds a pair as well, and the one from `others` still wins.
    LibraryLocator othersNext(folders({empty}, {empty, second}, first));
    ASSERT_TRUE(othersNext.locate());
    EXPECT_EQ(othersNext.libVLCCore(), second + "/libvlccore.so.9");

    LibraryLocator buildLibdirLast(folders({empty}, {empty}, first));
    ASSERT_TRUE(buildLibdirLast.locate());
    EXPECT_EQ(buildLibdirLast.libVLCCore(), first + "/libvlccore.so.9");
}

TEST_F(VlcLocation, SearchesAgainWhenALibraryChangesSize)
{
    const std::string first = makeInstallation(root, "first");
    LibraryLocator locator(folders({first}));
    ASSERT_TRUE(locator.locate());

    // Unchanged: the stored result holds even where a search would find nothing now.
    const std::string second = makeInstallation(root, "second");
    locator.setSearchFolders(folders({first}));
    ASSERT_TRUE(locator.locate());
    // Renamed away and back: name and size end up as they were, so the stored pair still passes
    // its check.
    ASSERT_EQ(rename((first + "/libvlc.so.5").c_str(), (first + "/libvlc.so.7").c_str()), 0);
    ASSERT_EQ(rename((first + "/libvlc.so.7").c_str(), (first + "/libvlc.so.5").c_str()), 0);
    EXPECT_TRUE(locator.locate());
    EXPECT_EQ(locator.libVLCCore(), first + "/libvlccore.so.9");

    // VLC updated in place: the size differs, the folder is searched again and the new size kept.
    writeFile(first + "/libvlccore.so.9", "a larger library");
    EXPECT_TRUE(locator.locate());
    EXPECT_EQ(locator.libVLCCore(), first + "/libvlccore.so.9");
    // With the file gone the size check can't pass, the new search finds half a pair, and the
    // stored paths are cleared.
    unlink((first + "/libvlccore.so.9").c_str());
    EXPECT_FALSE(locator.locate()) << "the library is gone";
    EXPECT_TRUE(locator.libVLCCore().empty());
}

TEST_F(VlcLocation, RetriesAfterAFailureOnlyOutsideItsWindows)
{
    const std::string multiarch = root.file("multiarch");
    const std::string other = root.file("other");
    mkdir(multiarch.c_str(), 0755);
    mkdir(other.c_str(), 0755);
    LibraryLocator locator(folders({multiarch}, {other}));
    ASSERT_FALSE(locator.locate());

    // Installed meanwhile, where only the full search looks.
    makeInstallation(root, "other");
    // The failure time is moved, not the clock, and the moves add up as long as no attempt stamps
    // a new failure.
    locator.moveLastAttemptBack(3 * SECOND);
    EXPECT_FALSE(locator.locate()) << "3 s after a failure: no search";
    locator.moveLastAttemptBack(3 * SECOND);
    EXPECT_FALSE(locator.locate()) << "6 s after: the multiarch folder only";
    // 6 + 25 = 31 s. Had the multiarch-only attempt at 6 s stamped a new failure, this would be 25
    // s, still inside the window, and `other` would not be searched.
    locator.moveLastAttemptBack(25 * SECOND);
    EXPECT_TRUE(locator.locate()) << "31 s after: the whole search";
    EXPECT_EQ(locator.libVLCCore(), other + "/libvlccore.so.9");

    // Between 5 and 30 s the multiarch folder is searched and the failure time kept.
    LibraryLocator second(folders({multiarch}, {root.file("none")}));
    unlink((multiarch + "/libvlc.so.5").c_str());
    ASSERT_FALSE(second.locate());
    // 10 s lies between 5 and 30, so only the multiarch folder is looked at, which is where the
    // pair appears next.
    second.moveLastAttemptBack(10 * SECOND);
    makeInstallation(root, "multiarch");
    EXPECT_TRUE(second.locate());
}

TEST_F(VlcLocation, RefusesAFolderHoldingAColonWithOneLogLine)
{
    // Both installations are complete, so the colon in the folder name is the only ground for
    // refusing them.
    const std::string colon = makeInstallation(root, "a:b");
    const std::string colon2 = makeInstallation(root, "c:d");
    LibraryLocator locator(folders({colon, colon2}, {colon}));
    EXPECT_FALSE(locator.locate());
    LibraryLocator again(folders({colon2}));
    EXPECT_FALSE(again.locate());
    const std::vector<std::string> lines = errors();
    // Four folder entries over two locators give a single line, and it names the folder met first.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("VLC is in invalid folder"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(colon), std::string::npos) << lines[0];
}

TEST_F(VlcLocation, NoVlcGivesNoInstance)
{
    LibraryLocator::instance().setSearchFolders(folders({root.file("none")}));
    // Starts as true so that the check below proves it was written, not just left alone.
    bool wrongArchitecture = true;
    EXPECT_EQ(Instance::getInstance(&wrongArchitecture), nullptr);
    EXPECT_FALSE(wrongArchitecture);
    EXPECT_FALSE(SharedLibraryManager::instance().retain());
    // A failed retain() takes no hold on the libraries, so there is nothing to release and no
    // handle to hand out.
    EXPECT_THROW(SharedLibraryManager::instance().release(), Poco::IllegalStateException);
    EXPECT_THROW(SharedLibraryManager::instance().getLibVLCCore(), Poco::IllegalStateException);
    LibraryLocator::instance().setSearchFolders(folders({root.file("none")}));
    // 0 means that no VLC was found; a library of the wrong architecture gives -1, as the next
    // test shows.
    EXPECT_EQ(CodecUtil::getVLCStatus(), 0);
    // A missing VLC is an ordinary state and logs no error.
    EXPECT_TRUE(errors().empty()) << errors()[0];
}

TEST_F(VlcLocation, ForeignArchitectureIsReportedUntilTheNextAttempt)
{
    // Both files carry the 32-bit header, so the search accepts the folder by its names and the
    // failure comes only when the libraries are loaded.
    const std::string folder = makeInstallation(root, "lib32", "libvlc.so.5", "libvlccore.so.9", elf32Header());
    LibraryLocator::instance().setSearchFolders(folders({folder}));
    bool wrongArchitecture = false;
    EXPECT_EQ(Instance::getInstance(&wrongArchitecture), nullptr);
    EXPECT_TRUE(wrongArchitecture);
    std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Could not load VLC libraries - wrong architecture detected. Please install universal build "
                        "of VLC");
    EXPECT_EQ(CodecUtil::getVLCStatus(), -1);

    LibraryLocator::instance().setSearchFolders(folders({root.file("none")}));
    // The flag is still true from the first call, so this shows that it is written again on every
    // attempt.
    EXPECT_EQ(Instance::getInstance(&wrongArchitecture), nullptr);
    EXPECT_FALSE(wrongArchitecture) << "cleared at the next attempt";
    EXPECT_EQ(CodecUtil::getVLCStatus(), 0);
}

TEST_F(VlcLocation, AFailedPairLeavesNothingLoaded)
{
    // libvlc loads, libvlccore does not: the next attempt must load the pair afresh rather
    // than meet a half-loaded one.
    const std::string folder = root.file("half");
    mkdir(folder.c_str(), 0755);
    // Links to the VLC installed on the machine, which this test needs, so that the first library
    // of the pair really loads.
    ASSERT_EQ(symlink("/usr/lib/" PELLORO_TEST_MULTIARCH "/libvlc.so.5", (folder + "/libvlc.so.5").c_str()), 0);
    writeFile(folder + "/libvlccore.so.9", "not a library");
    LibraryLocator::instance().setSearchFolders(folders({folder}));
    SharedLibraryManager& manager = SharedLibraryManager::instance();
    EXPECT_FALSE(manager.retain());
    // A text file is no library at all, which is told apart from a library built for another
    // architecture.
    EXPECT_FALSE(manager.wrongArchitecture());
    std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    // rfind() from position 0 tests for a prefix. The rest is the loader's own text and isn't
    // compared.
    EXPECT_EQ(lines[0].rfind("Error while trying to load VLC libraries: ", 0), 0u) << lines[0];

    LibraryLocator::instance().setSearchFolders(LibraryLocator::SearchFolders::system());
    // The first error line is the expected one from above, so only a second line would explain a
    // failure here.
    ASSERT_TRUE(manager.retain()) << (errors().size() > 1 ? errors()[1] : "");
    // Looking up a symbol shows that the handle is usable, not merely that retain() said yes.
    EXPECT_NO_THROW(manager.getLibVLC().getSymbol("libvlc_new"));
    // Pairs with the one retain() that succeeded; the failed one needs no release.
    manager.release();
}
