/*
 * Checks which folders PathManagerLinux returns for its path types, with and without XDG
 * variables, a custom folder or a sub path. The fixture points HOME into a temporary folder and
 * sets a short application name; both are state of the whole process, so it puts the environment
 * back and sets a fixed name after each test. With the create flag false the tests compare the
 * returned text and check that the disk stays untouched; with true they look for the folders that
 * were made.
 */
#include "Server/Core/InfoUtil.h"
#include "Server/Core/PathManagerLinux.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Foundation::String;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::PathManagerLinux;
using Vantrell::Halvern::Core::InfoUtil;

namespace {

// Follows links, and a path that cannot be read counts as no folder.
bool isFolder(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// A home of its own with no XDG variables, restored afterwards, and the product's names.
class PathManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
        {
            const char* value = getenv(name);
            // The value is copied before unsetenv, because the pointer from getenv need not stay
            // valid after it. An empty optional records "was not set", which TearDown must tell
            // apart from a variable set to an empty text.
            _saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        setenv("HOME", (_dir.path() + "/home").c_str(), 1); // as login sets it, without a final "/"
        InfoUtil::instance().setShortApplicationName("Pelloro");
    }

    void TearDown() override
    {
        for (const auto& entry : _saved)
        {
            if (entry.second)
                setenv(entry.first.c_str(), entry.second->c_str(), 1);
            else
                unsetenv(entry.first.c_str());
        }
        InfoUtil::instance().setShortApplicationName("MorvaleServerHD");
    }

    // Ends in "/" although HOME is set without one, so comparing with it also checks that the path
    // manager adds the slash. The folder does not exist until a call with the create flag makes
    // it.
    std::string home() const { return _dir.path() + "/home/"; }

    PelloroTest::TempDir _dir;
    // googletest builds a new fixture object for each test, so a custom path set in one test
    // cannot reach the next.
    PathManagerLinux _paths;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

} // namespace

TEST_F(PathManagerTest, FoldersFollowTheXdgConventions)
{
    EXPECT_EQ(_paths.getPath(PathManager::HomePath, false), home());
    EXPECT_EQ(_paths.getPath(PathManager::ApplicationSupportPath, false), home() + ".local/share/Pelloro/");
    EXPECT_EQ(_paths.getPath(PathManager::LogsPath, false), home() + ".local/share/Pelloro/Logs/");
    EXPECT_EQ(_paths.getPath(PathManager::DesktopPath, false), home() + "Desktop/");

    // One value lacks the final "/" and the other has it; both must give exactly one. With a state
    // folder the logs lie directly in "Pelloro/", without the "Logs/" used under the data folder.
    setenv("XDG_DATA_HOME", (_dir.path() + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (_dir.path() + "/state/").c_str(), 1);
    EXPECT_EQ(_paths.getPath(PathManager::ApplicationSupportPath, false), _dir.path() + "/data/Pelloro/");
    EXPECT_EQ(_paths.getPath(PathManager::LogsPath, false), _dir.path() + "/state/Pelloro/");

    // Relative values are not valid XDG folders and are ignored.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    setenv("XDG_STATE_HOME", "", 1);
    EXPECT_EQ(_paths.getPath(PathManager::ApplicationSupportPath, false), home() + ".local/share/Pelloro/");
    EXPECT_EQ(_paths.getPath(PathManager::LogsPath, false), home() + ".local/share/Pelloro/Logs/");

    // The short name is read at every call.
    InfoUtil::instance().setShortApplicationName("Other");
    EXPECT_EQ(_paths.getPath(PathManager::ApplicationSupportPath, false), home() + ".local/share/Other/");
    EXPECT_FALSE(exists(home())); // nothing was created
}

TEST_F(PathManagerTest, DesktopAgreesWithXdgUserDir)
{
    if (!PelloroTest::haveTool("xdg-user-dir"))
        GTEST_SKIP() << "xdg-user-dir is not installed";
    const std::string config = _dir.path() + "/config";
    // Set in this process and inherited by the command below, so the tool and the path manager
    // read the same user-dirs.dirs.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    mkdir(config.c_str(), 0700);
    for (const char* line : {"", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "XDG_DESKTOP_DIR=\"/srv/desk\"\n",
                             "XDG_DESKTOP_DIR=\"$HOME\"\n", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"})
    {
        // The unnamed stream closes at the end of the statement, so the tool finds the complete
        // file.
        std::ofstream(config + "/user-dirs.dirs") << "# written by a test\n" << line;
        PelloroTest::CommandResult r = PelloroTest::runCommand("xdg-user-dir DESKTOP");
        ASSERT_EQ(r.exitCode, 0);
        // The tool ends its answer with a newline and may leave out the final "/" that getPath
        // gives folders, so both are evened out before comparing.
        std::string expected = r.output.substr(0, r.output.find('\n'));
        if (expected.empty() || expected.back() != '/')
            expected += '/';
        EXPECT_EQ(_paths.getPath(PathManager::DesktopPath, false).str(), expected) << line;
    }
}

TEST_F(PathManagerTest, ExecutableAndResources)
{
    // The process id is written out because /proc/self would name readlink's own executable.
    PelloroTest::CommandResult r = PelloroTest::runCommand("readlink -f /proc/" + std::to_string(getpid()) + "/exe");
    ASSERT_EQ(r.exitCode, 0);
    const std::string executable = r.output.substr(0, r.output.find('\n'));
    EXPECT_EQ(_paths.getPath(PathManager::ExecutablePath, false).str(), executable);
    // Keeps the slash: "/build/tests" gives "/build/" and so "/build/Resources/".
    EXPECT_EQ(_paths.getPath(PathManager::ResourcesPath, false).str(),
              executable.substr(0, executable.rfind('/') + 1) + "Resources/");
    EXPECT_EQ(_paths.getPath(PathManager::ResourcesPath, "logging-profiles/", false).str(),
              executable.substr(0, executable.rfind('/') + 1) + "Resources/logging-profiles/");
}

TEST_F(PathManagerTest, SubPathsAndTheCreateFlag)
{
    const std::string support = home() + ".local/share/Pelloro/";
    EXPECT_EQ(_paths.getPath(PathManager::ApplicationSupportPath, "Application.prefs", false),
              support + "Application.prefs");
    EXPECT_FALSE(exists(support));

    // The final "/" makes the last segment a folder to create. Without it, as with MediaInfo.db
    // below, the last segment is a file name and only the folders before it are made.
    EXPECT_EQ(_paths.getPath(PathManager::ApplicationSupportPath, "Data/Certificate/", true),
              support + "Data/Certificate/");
    EXPECT_TRUE(isFolder(support + "Data/Certificate"));

    EXPECT_EQ(_paths.getPath(PathManager::ApplicationSupportPath, String("Data/MediaInfo.db"), true),
              support + "Data/MediaInfo.db");
    EXPECT_TRUE(isFolder(support + "Data"));
    EXPECT_FALSE(exists(support + "Data/MediaInfo.db"));

    EXPECT_EQ(_paths.getPath(PathManager::LogsPath, true), support + "Logs/");
    EXPECT_TRUE(isFolder(support + "Logs"));
    EXPECT_EQ(_paths.getPath(PathManager::LogsPath, true), support + "Logs/"); // existing: left alone

    // A file where a folder should be is an error, not a silent success.
    std::ofstream(support + "Blocked");
    // The first call wants the blocked name as the folder itself, the second as a parent of deeper
    // ones; both have to raise.
    EXPECT_THROW(_paths.getPath(PathManager::ApplicationSupportPath, "Blocked/", true), Poco::FileException);
    EXPECT_THROW(_paths.getPath(PathManager::ApplicationSupportPath, "Blocked/inner/file", true), Poco::FileException);
}

TEST_F(PathManagerTest, CustomFoldersWinAndUnknownTypesRaise)
{
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(_dir.path().c_str()), 0);
    // A relative custom path comes back absolute, based on the working directory, and with a final
    // "/". The working directory belongs to the whole process, so it is changed back afterwards.
    _paths.setCustomPath(PathManager::LogsPath, "custom/logs");
    EXPECT_EQ(_paths.getPath(PathManager::LogsPath, false).str(), _dir.path() + "/custom/logs/");
    EXPECT_FALSE(exists(_dir.path() + "/custom"));
    EXPECT_EQ(_paths.getPath(PathManager::LogsPath, "pelloro.log", true).str(),
              _dir.path() + "/custom/logs/pelloro.log");
    EXPECT_TRUE(isFolder(_dir.path() + "/custom/logs"));
    ASSERT_EQ(chdir(previous), 0);
    free(previous);

    try
    {
        _paths.getPath(static_cast<PathManager::PathType>(6), false);
        ADD_FAILURE() << "no exception";
    }
    catch (const Poco::InvalidArgumentException& e)
    {
        EXPECT_EQ(e.message(), "Unknown path type.");
    }
}

// Uses no fixture, so the home folder is that of the real environment and only its final "/" can
// be checked.
TEST(PathManager, InstanceIsOneObject)
{
    EXPECT_EQ(&PathManager::instance(), &PathManager::instance());
    EXPECT_EQ(PathManager::instance().getPath(PathManager::HomePath, false).str().back(), '/');
}
