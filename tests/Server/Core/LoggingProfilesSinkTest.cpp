/*
 * Checks how logging profiles are read from a folder of settings files, and what the resulting
 * profiles write. A typical test puts files into a temporary folder, has the sink reload that
 * folder, logs through a category of the manager, and compares the log file or the captured
 * standard error. Nothing written to the folder takes effect until the next reload, which also
 * replaces the profiles loaded before. Log files go to a folder set through the shared path
 * manager, and the choice of console profile depends on the USER variable, so both are set before
 * they are needed.
 */
#include "Server/Core/Logging.h"
#include "Server/Core/MemoryLoggingProfile.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/PocoLoggingProfile.h"
#include "Server/Core/PocoLoggingProfilesSink.h"
#include "Server/Foundation/AutoPtr.h"
#include "support/Command.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Logging;
using PelloroTest::StderrCapture;
using PelloroTest::TempDir;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;

namespace {

// Reads in binary so that line feeds are compared exactly. A file that cannot be opened gives an
// empty string, not an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the file is complete on
    // return. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// Restores USER when the test is done.
class UserScope
{
public:
    // A null user removes the variable, which is not the same as setting it to an empty text. The
    // old value is copied first because the pointer from getenv may become invalid once the
    // environment changes.
    explicit UserScope(const char* user)
    {
        const char* old = std::getenv("USER");
        _had = old != nullptr;
        if (_had)
            _old = old;
        if (user)
            setenv("USER", user, 1);
        else
            unsetenv("USER");
    }
    ~UserScope()
    {
        if (_had)
            setenv("USER", _old.c_str(), 1);
        else
            unsetenv("USER");
    }

private:
    // Tells an unset variable from an empty one, so that the destructor can put back either state.
    bool _had = false;
    std::string _old;
};

// Date and time of a message as the local clock shows them, made with the C library.
std::pair<std::string, std::string> localDateAndTime(const Message& message)
{
    // Uses the message's own timestamp, not the present time, so the expected text is right even
    // if a second or midnight passes during the test.
    const std::time_t seconds = static_cast<std::time_t>(message.timestamp().epochTime());
    std::tm local{};
    localtime_r(&seconds, &local);
    // The date needs 11 bytes and the time 9, terminators included.
    char date[16], time[16];
    std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
    std::strftime(time, sizeof(time), "%H:%M:%S", &local);
    return {date, time};
}

// Each pair is two characters wide and ends in a blank, so 20 pairs fill 40 columns.
std::string dashes(int pairs)
{
    std::string result;
    for (int i = 0; i < pairs; ++i)
        result += "- ";
    return result;
}

// Keeps the calls as text in one list, so that a single comparison covers both their order and
// their values. The profile's default threshold arrives with an empty category name and is noted
// as ''=4.
class RecordingListener : public LoggingProfileSinkListener
{
public:
    void onBeginReadProfiles() override { calls.push_back("begin"); }
    void onSetCategoryThreshold(const String& category, Message::Priority priority) override
    {
        calls.push_back("'" + category.str() + "'=" + std::to_string(priority));
    }
    void onEndReadProfiles() override { calls.push_back("end"); }

    std::vector<std::string> calls;
};

class ProfilesSink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(profilesFolder());
        // The path manager is shared by the whole process, so every test points it at its own
        // folder before a profile can write.
        PathManager::instance().setCustomPath(PathManager::LogsPath, logsFolder());
        sink = new PocoLoggingProfilesSink();
        // Connects the categories of this manager to the sink; without it, messages logged through
        // them would not reach the profiles.
        manager.registerSink(sink.get());
    }

    std::string profilesFolder() const { return temp.file("profiles"); }
    std::string logsFolder() const { return temp.file("Logs"); }
    // A log file is named after its profile, and a profile without a name key goes by its full
    // file name.
    std::string logFile(const std::string& name) const { return logsFolder() + "/" + name + ".log"; }

    void addProfile(const std::string& fileName, const std::string& text)
    {
        writeFile(profilesFolder() + "/" + fileName, text);
    }

    // Keeps the order in which the sink holds the profiles, which the expected lists depend on.
    std::vector<std::string> loadedNames()
    {
        std::vector<std::string> names;
        for (const auto& profile : sink->allProfiles())
            names.push_back(profile->name().str());
        return names;
    }

    // Declared first and so destroyed last, after the sink and the manager.
    TempDir temp;
    CategoryManager manager;
    AutoPtr<PocoLoggingProfilesSink> sink;
};

TEST_F(ProfilesSink, WritesTheAlignedLineLayoutByteForByte)
{
    addProfile("example.properties", "name = example\nthreshold = 4\n");
    sink->reloadProfiles(profilesFolder(), false);

    const Message message = Message::withString(Message::PRIORITY_INFO, "/src/Core/LogArchive.cpp", 67, "create",
                                                "static String LogArchive::create()", nullptr, Tag(),
                                                "Archive written\nto the Desktop");
    manager.getCategory("core.logArchive")->log(message);
    const auto [date, time] = localDateAndTime(message);

    // The message text starts after 68 columns: 8 for the time, 44 for the level, tag, category
    // and source position with their blanks, and 16 for the eight pairs of dashes. The second line
    // is indented by the same 68. The date heading comes before the first line of a new file.
    const std::string expected = "\n>>>>> " + date + " <<<<<\n\n" + time +
                                 " INFO  00 core.logArchive LogArchive.cpp:67 - - - - - - - - Archive written\n" +
                                 std::string(68, ' ') + "to the Desktop\n";
    EXPECT_EQ(expected, readFile(logFile("example")));
}

TEST_F(ProfilesSink, LineLayoutEdgeCases)
{
    struct Case
    {
        const char* description;
        std::string category;
        Tag tag;
        int priority;
        std::string text;
        // The line(s) after the time text.
        std::string expected;
    };
    const std::string longCategory(60, 'c');
    // The tag is shown as two hexadecimal digits of its low byte: 300 is 12C, so 2C. With category
    // a the prefix takes 28 columns and 20 pairs of dashes lead to column 68. With the long
    // category it is 87 wide; one more blank makes it 88, already past 68, so no dashes follow and
    // the next line is indented by 88.
    const std::vector<Case> cases = {
        {"tag 300 shows its low byte", "a", Tag("live", 300), 1, "x",
         " ERROR 2C a F.cpp:7 " + dashes(20) + "x\n"},
        {"tag 5 is padded", "a", Tag("live", 5), 2, "x",
         " WARN  05 a F.cpp:7 " + dashes(20) + "x\n"},
        {"unknown priority prints blanks", "a", Tag(), 9, "x",
         "       00 a F.cpp:7 " + dashes(20) + "x\n"},
        {"a final line feed leaves a line of blanks", "a", Tag(), 6, "x\n",
         " LOG   00 a F.cpp:7 " + dashes(20) + "x\n" + std::string(68, ' ') + "\n"},
        {"a long prefix gets no dashes and sets the indent", longCategory, Tag(), 7, "one\ntwo",
         " TRACE 00 " + longCategory + " F.cpp:7  one\n" + std::string(88, ' ') + "two\n"},
    };

    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        // A new name for each row gives it a log file of its own, so every output begins with the
        // date heading.
        const std::string name = "layout" + std::to_string(index++);
        // The threshold is 9 so that the row with the unknown priority 9 gets through as well.
        addProfile(name, "threshold = 9\n");
        sink->reloadProfiles(profilesFolder(), false);
        const Message message = Message::withString(Message::Priority(c.priority), "F.cpp", 7, "f", "void f()",
                                                    nullptr, c.tag, c.text);
        manager.getCategory(c.category)->log(message);
        const auto [date, time] = localDateAndTime(message);
        const std::string output = readFile(logFile(name));
        const std::string dateLine = "\n>>>>> " + date + " <<<<<\n\n";
        // Stops here on a mismatch, since the substr below assumes that the heading is at the very
        // start.
        ASSERT_EQ(0u, output.find(dateLine));
        EXPECT_EQ(time + c.expected, output.substr(dateLine.size()));
        // Takes the profile out of the folder, so the next reload leaves it out and it does not
        // write the following rows too.
        std::filesystem::remove(profilesFolder() + "/" + name);
    }
}

TEST_F(ProfilesSink, EmptyTextWritesNothingAndSimpleProfilesWriteBareText)
{
    addProfile("plain", "simple = true\nthreshold = 4\n");
    addProfile("framed", "threshold = 4\n");
    sink->reloadProfiles(profilesFolder(), false);
    Category& category = *manager.getCategory("x");
    category.log(Message::withString(Message::PRIORITY_INFO, "F.cpp", 1, "f", "", nullptr, Tag(), ""));
    // The missing file shows that not even the date heading was written for an empty text.
    EXPECT_FALSE(std::filesystem::exists(logFile("framed")));

    category.log(Message::withString(Message::PRIORITY_INFO, "F.cpp", 1, "f", "", nullptr, Tag(), "bare\ntext"));
    // A simple profile leaves out the heading, the prefix and the indentation, and just ends the
    // text with a line feed.
    EXPECT_EQ("bare\ntext\n", readFile(logFile("plain")));
}

TEST_F(ProfilesSink, ConsoleProfilesWriteToStandardError)
{
    UserScope user("nobody-here");
    addProfile("console", "name = console\nthreshold = 4\n");
    sink->reloadProfiles(profilesFolder(), false);
    ASSERT_EQ((std::vector<std::string>{"console"}), loadedNames());

    // Capturing starts after the reload, so it holds what the message wrote and nothing from the
    // loading. It is ended before the text is checked, which lets failure reports reach the real
    // standard error.
    StderrCapture capture;
    manager.getCategory("x")->log(
        Message::withString(Message::PRIORITY_INFO, "F.cpp", 3, "f", "", nullptr, Tag(), "to the console"));
    capture.restore();
    EXPECT_NE(std::string::npos, capture.text().find("\n>>>>> "));
    EXPECT_TRUE(std::regex_search(capture.text(), std::regex(R"(\d\d:\d\d:\d\d INFO  00 x F\.cpp:3 (- )+to the console\n$)")))
        << capture.text();
    EXPECT_FALSE(std::filesystem::exists(logFile("console")));
}

TEST_F(ProfilesSink, ChoosesTheUsersConsoleProfile)
{
    // These are plain strings handed to the selection, so no such files need to exist. One console
    // file is kept at most; console.bob and console.properties are dropped for alice and carol
    // alike. The other files keep their order, or are left out when just the console is wanted.
    const Vector<String> entries = {"/p/Console", "/p/console", "/p/console.alice", "/p/console.bob",
                                    "/p/console.properties", "/p/default.properties", "/p/memory.log"};
    struct Case
    {
        const char* description;
        std::string user;
        bool consoleOnly;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the personal file wins", "alice", false, {"/p/console.alice", "/p/default.properties", "/p/memory.log"}},
        {"without a personal file the first shared one", "carol", false,
         {"/p/Console", "/p/default.properties", "/p/memory.log"}},
        {"console only", "alice", true, {"/p/console.alice"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        std::vector<std::string> selected;
        for (const String& entry : LoggingProfilesSink::selectProfileFiles(entries, c.user, c.consoleOnly))
            selected.push_back(entry.str());
        EXPECT_EQ(c.expected, selected);
    }
}

TEST_F(ProfilesSink, LoadsProfilesSelectedByTheUserVariable)
{
    addProfile("console", "name = console\n");
    addProfile("console.alice", "name = console.alice\n");
    // The name would turn up in the loaded list if this file were ever chosen.
    addProfile("console.properties", "name = never\n");
    addProfile("default.properties", "threshold = 4\n");
    struct Case
    {
        const char* user;
        bool consoleOnly;
        std::vector<std::string> expected;
    };
    // USER is matched without regard to letter case, so Alice gets console.alice. With the
    // variable unset, the shared console file is used.
    const std::vector<Case> cases = {
        {"Alice", false, {"console.alice", "default.properties"}},
        {nullptr, false, {"console", "default.properties"}},
        {"Alice", true, {"console.alice"}},
        {nullptr, true, {"console"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.user ? c.user : "(unset)");
        // Must be set before the reload, which reads it, and is put back at the end of each row.
        UserScope user(c.user);
        sink->reloadProfiles(profilesFolder(), c.consoleOnly);
        EXPECT_EQ(c.expected, loadedNames());
    }
}

// Letter case is ignored when a console file is chosen, but it counts for the output: this profile
// writes to Console.log, unlike the lower-case one that writes to standard error.
TEST_F(ProfilesSink, ACapitalConsoleFileWritesALogFile)
{
    UserScope user("nobody-here");
    addProfile("Console", "threshold = 4\n");
    sink->reloadProfiles(profilesFolder(), false);
    ASSERT_EQ((std::vector<std::string>{"Console"}), loadedNames());
    manager.getCategory("x")->log(Message::withString(Message::PRIORITY_INFO, "F.cpp", 1, "f", "", nullptr, Tag(), "hi"));
    EXPECT_NE(std::string::npos, readFile(logFile("Console")).find("hi"));
}

TEST_F(ProfilesSink, UnreadableProfilesAreReportedAndSkipped)
{
    // The level a.b needs a threshold for a above it, so this file fails, but only after its
    // default threshold has been reported.
    addProfile("a-missing-level", "threshold = 4\nthreshold.a.b = 5\n");
    addProfile("b-bad-boolean", "enabled = maybe\n");
    addProfile("c-bad-number", "threshold = lots\n");
    addProfile("d-good", "threshold = 4\nthreshold.a = 3\nthreshold.a.b = 5\n");
    RecordingListener* listener = new RecordingListener();
    sink->registerListener(listener);
    // Gives up the test's reference; the listener is still read below, which relies on the sink
    // holding its own.
    listener->release();

    StderrCapture capture;
    sink->reloadProfiles(profilesFolder(), false);
    capture.restore();

    EXPECT_EQ((std::vector<std::string>{"d-good"}), loadedNames());
    const std::string errors = capture.text();
    size_t reports = 0;
    // Counts the reports by searching on from one character after each hit, so that the same hit
    // is not found again. One report is expected for each of the three bad files.
    for (size_t at = errors.find("Error reading logging profile: "); at != std::string::npos;
         at = errors.find("Error reading logging profile: ", at + 1))
        ++reports;
    EXPECT_EQ(3u, reports) << errors;

    // Reports made before a file failed stand; the good file reports its levels top down.
    EXPECT_EQ((std::vector<std::string>{"begin", "''=4", "''=4", "'a'=3", "'a.b'=5", "end"}), listener->calls);
}

TEST_F(ProfilesSink, ReadsEveryKeyOfAProfile)
{
    // The list of allowed tags has blanks and empty items on purpose: blanks around a name are
    // trimmed and empty items dropped, which leaves live and offline.
    addProfile("full", "name = Full\ndescription = all keys\nslow = yes\nenabled = true\nsimple = false\n"
                       "allowedTags = live, offline,, \nforbiddenTags = analyze\nthreshold = 3\n"
                       "threshold.Transcoding = 6\n");
    addProfile("memory.window", "name = Window\nthreshold = 4\n");
    addProfile("quiet", "enabled = false\nthreshold = 4\n");
    sink->reloadProfiles(profilesFolder(), false);

    // A copy of the list, whose pointers keep these profiles alive across the reload at the end.
    const auto profiles = sink->allProfiles();
    ASSERT_EQ(3u, profiles.size());
    const AutoPtr<LoggingProfile>& full = profiles[0];
    EXPECT_EQ("Full", full->name().str());
    EXPECT_EQ("all keys", full->description().str());
    EXPECT_TRUE(full->isSlow());
    EXPECT_TRUE(full->isEnabled());
    EXPECT_FALSE(full->isSimple());
    EXPECT_EQ((Vector<String>{"live", "offline"}), full->allowedTags());
    EXPECT_EQ((Vector<String>{"analyze"}), full->forbiddenTags());
    EXPECT_EQ(Message::PRIORITY_FIXME, full->threshold());
    // The key is written Transcoding, yet it applies to transcoding.state: letter case is ignored
    // and the subcategory inherits the level.
    EXPECT_EQ(6, full->thresholdFor(*manager.getCategory("transcoding.state")));

    // The file name memory.window makes this an in-memory profile; its name key says Window and
    // plays no part in that.
    EXPECT_NE(nullptr, dynamic_cast<const MemoryLoggingProfile*>(profiles[1].get()));
    EXPECT_EQ(nullptr, dynamic_cast<const MemoryLoggingProfile*>(profiles[0].get()));

    EXPECT_TRUE(sink->isProfileEnabled("Full"));
    // Window has no enabled key, so a profile counts as disabled unless its file says otherwise.
    EXPECT_FALSE(sink->isProfileEnabled("Window"));
    EXPECT_FALSE(sink->isProfileEnabled("quiet"));
    sink->setProfileEnabled("quiet", true);
    EXPECT_TRUE(sink->isProfileEnabled("quiet"));

    // A disabled profile still writes.
    manager.getCategory("x")->log(Message::withString(Message::PRIORITY_ERROR, "F.cpp", 1, "f", "", nullptr, Tag(), "!"));
    EXPECT_NE(std::string::npos, readFile(logFile("quiet")).find("!"));
    sink->reloadProfiles(profilesFolder(), false);
    // The change made by setProfileEnabled was held in memory and not saved, so reading the file
    // again brings back its own setting.
    EXPECT_FALSE(sink->isProfileEnabled("quiet"));
}

TEST_F(ProfilesSink, AMissingFolderLoadsNothingButStillTellsTheListeners)
{
    RecordingListener* listener = new RecordingListener();
    sink->registerListener(listener);
    listener->release();
    // A folder that does not exist is treated like an empty one: the reload returns normally, with
    // no level reported between begin and end.
    sink->reloadProfiles(temp.file("nowhere"), false);
    EXPECT_TRUE(loadedNames().empty());
    EXPECT_EQ((std::vector<std::string>{"begin", "end"}), listener->calls);
}

TEST_F(ProfilesSink, TheShippedProfilesLoad)
{
    const char* source = std::getenv("PELLORO_SOURCE_DIR");
    // An environment variable can name the source tree. Without it the path is worked out from
    // this source file, going up three folders from tests/Server/Core.
    const std::string root =
        source ? std::string(source) : std::filesystem::path(__FILE__).parent_path().string() + "/../../..";
    StderrCapture capture;
    sink->reloadProfiles(root + "/Resources/logging-profiles", false);
    capture.restore();
    // A profile that fails to load is reported on standard error, so no output means that every
    // file chosen was read.
    EXPECT_EQ("", capture.text());
    EXPECT_FALSE(loadedNames().empty());
}

TEST_F(ProfilesSink, RotatesLargeLogsIntoCompressedWholeLines)
{
    if (!PelloroTest::haveTool("zcat"))
        GTEST_SKIP() << "zcat missing";
    addProfile("rotation", "threshold = 4\n");
    sink->reloadProfiles(profilesFolder(), false);
    Category& category = *manager.getCategory("test.rotation");

    // About 12 MB of distinct lines, so the throttle lets every one through.
    const std::string padding(100, 'x');
    // Whole-number division gives 66225 lines.
    const int count = 12 * 1024 * 1024 / 190;
    for (int i = 0; i < count; ++i)
    {
        category.log(Message::withString(Message::PRIORITY_INFO, "Rotation.cpp", 1, "f", "", nullptr, Tag(),
                                         "line " + std::to_string(i) + " " + padding));
    }
    sink->reloadProfiles(temp.file("nowhere"), false); // closes the file

    // The rotated file is compressed in the background.
    const std::string rotated = logFile("rotation") + ".0.gz";
    // Waits for both signs, up to 400 checks of 50 ms: the compressed file may exist while it is
    // still being filled, and the uncompressed .0 goes away at the end.
    for (int waited = 0; waited < 20000 && (!std::filesystem::exists(rotated) ||
                                            std::filesystem::exists(logFile("rotation") + ".0"));
         waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(rotated));
    ASSERT_TRUE(std::filesystem::exists(logFile("rotation")));

    const PelloroTest::CommandResult unzipped = PelloroTest::runCommand("zcat " + PelloroTest::shellQuote(rotated));
    ASSERT_EQ(0, unzipped.exitCode);
    // The rotated part holds the older lines, so in this order the numbers must run on across the
    // cut without a gap.
    const std::string all = unzipped.output + readFile(logFile("rotation"));
    ASSERT_FALSE(unzipped.output.empty());
    // The rotated part has to end with a complete line; a message split between the two files
    // would break this.
    ASSERT_EQ('\n', unzipped.output.back());

    // The prefix is 47 columns wide with one blank after it. Pairs of dashes cannot fill the
    // remaining 21, so a second blank is allowed for. The second group holds the line number.
    const std::regex messageLine(R"(\d\d:\d\d:\d\d INFO  00 test\.rotation Rotation\.cpp:1 {1,2}(- )+line (\d+) x{100})");
    std::istringstream lines(all);
    std::string line;
    int expectedNumber = 0;
    while (std::getline(lines, line))
    {
        // Skips the date headings and the empty lines around them, which may appear in both files.
        if (line.empty() || line.compare(0, 6, ">>>>> ") == 0)
            continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, messageLine)) << line;
        // Comparing each number with the next one expected finds lost, doubled and misplaced lines
        // at the point where they occur.
        ASSERT_EQ(expectedNumber, std::stoi(match[2].str()));
        ++expectedNumber;
    }
    // Catches lines missing at the very end, which the loop alone would not notice.
    EXPECT_EQ(count, expectedNumber);
}

} // namespace
