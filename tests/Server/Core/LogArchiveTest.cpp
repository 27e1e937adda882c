/*
 * Checks that createLogArchive packs the Logs folder, plus matching crash reports, into one dated
 * zip on the Desktop and returns its path, or an empty text on failure. The fixture redirects the
 * process-wide PathManager to folders inside a temporary directory, so the real Desktop and logs
 * are not touched. Results are judged from outside: Python's zipfile lists the entries, a
 * directory listing shows what was left on the Desktop, and captured log messages show how errors
 * were reported.
 */
#include "Server/Core/InfoUtil.h"
#include "Server/Core/LogArchive.h"
#include "Server/Core/PathManager.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#include <Poco/Path.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Vantrell::Halvern;
using Logging::LogArchive;
using PelloroTest::CommandResult;
using PelloroTest::LogCapture;
using PelloroTest::TempDir;
using PelloroTest::lines;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Makes the parent folders first, so a nested path such as old/Live.log can be written in one
// call. The temporary stream closes before the function returns.
void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The entry names of a zip file, read with Python's zipfile (which, unlike zipinfo, also
// accepts an archive without entries).
std::vector<std::string> entriesOf(const std::string& zip)
{
    // testzip() reads each entry and checks its CRC; a damaged one trips the assert, which shows
    // up as a non-zero exit code.
    const CommandResult result = runCommand("/usr/bin/python3 -c 'import sys, zipfile\n"
                                            "z = zipfile.ZipFile(sys.argv[1])\n"
                                            "assert z.testzip() is None\n"
                                            "print(\"\\n\".join(z.namelist()))' " +
                                            shellQuote(zip));
    EXPECT_EQ(0, result.exitCode);
    std::vector<std::string> names = lines(result.output);
    // For an archive without entries Python still prints one blank line; dropping blank names
    // turns that into an empty list.
    names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
    return names;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The directory iterator gives no particular order, so the names are sorted to make the
    // comparison stable.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets up fresh Desktop and Logs folders for each test. The Reports folder is not made here; it
// comes into being when a test writes a report into it.
class LogArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(desktop());
        std::filesystem::create_directories(logs());
        // PathManager outlives the single test, so each test has to point it at its own temporary
        // folders again.
        PathManager::instance().setCustomPath(PathManager::DesktopPath, desktop());
        PathManager::instance().setCustomPath(PathManager::LogsPath, logs());
        // The archive name starts with this short name, which gives "PelloroLogs-" followed by the
        // date and time.
        Core::InfoUtil::instance().setShortApplicationName("Pelloro");
        LogArchive::setCrashReportsFolder("");
    }

    // The crash report folder is static state of LogArchive, so it is reset here as well, or one
    // test's reports would reach whatever runs next.
    void TearDown() override { LogArchive::setCrashReportsFolder(""); }

    std::string desktop() const { return temp.file("Desktop"); }
    std::string logs() const { return temp.file("Logs"); }
    std::string reports() const { return temp.file("Reports"); }
    // Crash reports are matched by the name of the running executable, so the tests take it from
    // the PathManager instead of hard-coding the test binary's name.
    static std::string program()
    {
        return Poco::Path(PathManager::instance().getPath(PathManager::ExecutablePath, false).str()).getBaseName();
    }

    TempDir temp;
};

TEST_F(LogArchiveTest, ZipsTheLogsFolderOntoTheDesktop)
{
    writeFile(logs() + "/Pelloro.log", "one line\n");
    writeFile(logs() + "/Pelloro.log.0.gz", std::string(5000, 'z'));
    writeFile(logs() + "/old/Live.log", "nested\n");

    const std::string path = LogArchive::createLogArchive().str();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(desktop(), std::filesystem::path(path).parent_path().string());
    // The time in the name goes down to seconds, and the pattern must match the whole file name.
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                 std::regex(R"(PelloroLogs-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.zip)")))
        << path;

    if (PelloroTest::haveTool("unzip"))
    {
        EXPECT_EQ(0, runCommand("unzip -tq " + shellQuote(path) + " >/dev/null").exitCode);
    }
    if (PelloroTest::haveTool("zipinfo"))
    {
        // Entries are named relative to the Logs folder, without the folder itself, and subfolders
        // are included.
        EXPECT_EQ((std::vector<std::string>{"Pelloro.log", "Pelloro.log.0.gz", "old/Live.log"}),
                  lines(runCommand("zipinfo -1 " + shellQuote(path)).output));
    }
    // Repeats the listing through Python, so names and order are checked even where unzip and
    // zipinfo are absent.
    EXPECT_EQ((std::vector<std::string>{"Pelloro.log", "Pelloro.log.0.gz", "old/Live.log"}), entriesOf(path));
    EXPECT_EQ("one line\n",
              runCommand("/usr/bin/python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1])"
                         ".read(\"Pelloro.log\").decode())' " +
                         shellQuote(path))
                  .output);
    // Only the archive is left on the Desktop.
    EXPECT_EQ((std::vector<std::string>{std::filesystem::path(path).filename().string()}), filesIn(desktop()));
}

TEST_F(LogArchiveTest, AddsTheTenNewestCrashReportsOfThisProgram)
{
    writeFile(logs() + "/Pelloro.log", "x\n");
    // Fifteen reports, for the 10th to the 24th; two-digit days make name order equal date order.
    for (int day = 10; day < 25; ++day)
        writeFile(reports() + "/" + program() + "_2026-01-" + std::to_string(day) + ".crash", "report");
    writeFile(reports() + "/Other_2026-01-30.crash", "someone else's");
    // Shares the program's name as a prefix without being its own report, which shows that
    // matching goes by prefix.
    writeFile(reports() + "/" + program() + "x-helper.crash", "helper");
    LogArchive::setCrashReportsFolder(reports());

    const std::string path = LogArchive::createLogArchive().str();
    ASSERT_FALSE(path.empty());
    std::vector<std::string> expected = {"Pelloro.log"};
    // Sorted by name, the helper's report comes after the program's own ones.
    for (int day = 16; day < 25; ++day)
        expected.push_back(program() + "_2026-01-" + std::to_string(day) + ".crash");
    // Days 16 to 24 are nine reports, and the helper's is the tenth, so day 15 and earlier are
    // dropped.
    expected.push_back(program() + "x-helper.crash");
    EXPECT_EQ(expected, entriesOf(path));
}

TEST_F(LogArchiveTest, AMissingCrashReportFolderIsLoggedAndTheArchiveCompletes)
{
    writeFile(logs() + "/Pelloro.log", "x\n");
    // This folder is never created, so gathering the reports fails while zipping the logs can
    // still succeed.
    LogArchive::setCrashReportsFolder(temp.file("no-reports"));
    LogCapture capture;
    const std::string path = LogArchive::createLogArchive().str();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ((std::vector<std::string>{"Pelloro.log"}), entriesOf(path));
    const auto messages = capture.messages("core.logarchive");
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(1, messages[0].message.priority());
    // Position 0 means the message starts with this text; the exception's own wording after it is
    // left open.
    EXPECT_EQ(0u, messages[0].message.text().str().find("Unexpected exception while gathering crash reports: "));
}

TEST_F(LogArchiveTest, AnEmptyLogsFolderStillGivesAnArchive)
{
    const std::string path = LogArchive::createLogArchive().str();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(entriesOf(path).empty());
}

TEST_F(LogArchiveTest, AFailedArchiveLeavesNothingBehind)
{
    // A file that was there before the call, to show that cleaning up removes the unfinished
    // archive and nothing else.
    writeFile(desktop() + "/keep.txt", "mine");
    // Without a Logs folder the archive cannot be made, which forces the failure path.
    std::filesystem::remove_all(logs());
    LogCapture capture;
    EXPECT_EQ("", LogArchive::createLogArchive().str());
    EXPECT_EQ((std::vector<std::string>{"keep.txt"}), filesIn(desktop()));
    const auto messages = capture.messages("core.logarchive");
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(0u, messages[0].message.text().str().find("Unexpected exception while zipping and copying logs: "));

    // No Desktop folder at all: nothing is created there either.
    std::filesystem::create_directories(logs());
    // The Logs folder is back by now, so the absent Desktop is the one remaining reason to fail.
    std::filesystem::remove_all(desktop());
    EXPECT_EQ("", LogArchive::createLogArchive().str());
    EXPECT_FALSE(std::filesystem::exists(desktop()));
}

// Names carry whole seconds, so two calls within one second aim at the same file. The second must
// replace it, not add to it or fail.
TEST_F(LogArchiveTest, ASecondArchiveWithinTheSameSecondReplacesTheFirst)
{
    writeFile(logs() + "/Pelloro.log", "x\n");
    // Retried in the rare case the two calls straddle a second.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const std::string first = LogArchive::createLogArchive().str();
        // The extra log makes the two archives differ, so the listing below tells which of them
        // survived.
        writeFile(logs() + "/Later.log", "y\n");
        const std::string second = LogArchive::createLogArchive().str();
        // Removed again, so a retry starts with one log file as the first attempt did.
        std::filesystem::remove(logs() + "/Later.log");
        if (first != second)
        {
            // Different names mean the clock moved on between the calls. Both archives are
            // deleted, or the Desktop check of the next attempt would find them.
            std::filesystem::remove(first);
            std::filesystem::remove(second);
            continue;
        }
        EXPECT_EQ((std::vector<std::string>{std::filesystem::path(first).filename().string()}), filesIn(desktop()));
        EXPECT_EQ((std::vector<std::string>{"Later.log", "Pelloro.log"}), entriesOf(second));
        return;
    }
    FAIL() << "never made two archives within one second";
}

} // namespace
