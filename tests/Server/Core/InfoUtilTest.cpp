/*
 * Checks how InfoUtil names the application, the system and the computer, and how ShellAssignments
 * reads the NAME=value files behind those answers. For quoting rules and for this machine's own
 * files, the expected value comes from a real sh that sources the same file, so the shell defines
 * what is right. Tests that change the process-wide names use a fixture that puts them back
 * afterwards.
 */
#include "Server/Core/InfoUtil.h"
#include "Server/Core/ShellAssignments.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Core::ShellAssignments;
namespace Core = Vantrell::Halvern::Core;

namespace {

// Restores the process-wide names a test changes.
class InfoUtilNames : public ::testing::Test
{
protected:
    // An empty computer name counts as not set, so computerName() goes back to asking the system.
    void TearDown() override
    {
        InfoUtil& info = InfoUtil::instance();
        info.setApplicationName("Morvale Server HD");
        info.setShortApplicationName("MorvaleServerHD");
        info.setComputerName("");
        info.setLogFilePrefix("");
    }
};

// What the shell makes of VAR after sourcing file.
std::string shellValue(const std::string& file, const std::string& var)
{
    // The path is passed as $1, which spares a second level of quoting, and the extra sh fills $0.
    // The path needs a slash in it, since the dot command looks up bare names in PATH.
    return PelloroTest::runCommand("sh -c '. \"$1\"; printf %s \"$" + var + "\"' sh " + PelloroTest::shellQuote(file))
        .output;
}

} // namespace

TEST_F(InfoUtilNames, DefaultsUntilTheApplicationSetsItsNames)
{
    InfoUtil& info = InfoUtil::instance();
    EXPECT_EQ(&info, &InfoUtil::instance());
    EXPECT_EQ(info.applicationName(), "Morvale Server HD");
    EXPECT_EQ(info.shortApplicationName(), "MorvaleServerHD");
    EXPECT_EQ(info.logFilePrefix(), "");
    info.setApplicationName("Pelloro");
    info.setShortApplicationName("Pelloro");
    EXPECT_EQ(info.applicationName(), "Pelloro");
    EXPECT_EQ(info.shortApplicationName(), "Pelloro");
    EXPECT_EQ(InfoUtil::serverVersionInternal(), 202.02096);
    EXPECT_EQ(InfoUtil::serverVersionPublic(), "2.2.3-beta6");
}

TEST(ShellAssignments, ReadsValuesAsTheShellDoes)
{
    PelloroTest::TempDir dir;
    const std::string file = dir.file("os-release");
    // In double quotes the backslash goes before a quote, a backslash, $ and a backtick but stays
    // before n. TWICE gives "second" because the last assignment wins, and MIXED joins its pieces
    // to "abc".
    std::ofstream(file) << "# a comment\n"
                           "\n"
                           "NAME=\"Debian GNU/Linux\"\n"
                           "QUOTED=\"say \\\"hi\\\" \\\\ \\$HOME \\`x\\` \\n\"\n"
                           "SINGLE='single $HOME \\ \"x\"'\n"
                           "PLAIN=plain\\ word\n"
                           "TRAILING=value # comment\n"
                           "  INDENTED=\"in\"\n"
                           "TWICE=first\n"
                           "TWICE=second\n"
                           "EMPTY=\n"
                           "MIXED=\"a\"'b'c\n"
                           "UTF8=\"Gr\xc3\xbc\xc3\x9f\"\n";
    // The fallback text tells a variable set to nothing from one that was not found: EMPTY has to
    // give "".
    for (const char* var : {"NAME", "QUOTED", "SINGLE", "PLAIN", "TRAILING", "INDENTED", "TWICE", "EMPTY", "MIXED", "UTF8"})
        EXPECT_EQ(ShellAssignments::value(file, var, "<missing>").str(), shellValue(file, var)) << var;
    // The name has to match whole, not as the beginning of NAME.
    EXPECT_EQ(ShellAssignments::value(file, "NAM", "<missing>"), "<missing>");
    EXPECT_EQ(ShellAssignments::value(dir.file("absent"), "NAME", "<missing>"), "<missing>");
    // "$" that is not escaped stays as it is (the desktop folder's "$HOME/...").
    EXPECT_EQ(ShellAssignments::unquote("\"$HOME/Desktop\""), "$HOME/Desktop");
}

TEST(InfoUtil, SystemNameAndVersionFromOsRelease)
{
    PelloroTest::TempDir dir;
    const std::string file = dir.file("os-release");
    std::ofstream(file) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    // PRETTY_NAME comes first in the file and must not be taken for NAME.
    EXPECT_EQ(Core::getVersionString("NAME", "OS X", file), "Debian GNU/Linux");
    EXPECT_EQ(Core::getVersionString("VERSION_ID", "?", file), "12");
    // Opening the file again truncates it, so NAME and VERSION_ID are gone.
    std::ofstream(file) << "ID=debian\n";
    EXPECT_EQ(Core::getVersionString("NAME", "OS X", file), "OS X");
    EXPECT_EQ(Core::getVersionString("VERSION_ID", "?", dir.file("absent")), "?");

    // This machine's own answer agrees with the shell's reading of the system file.
    const std::string system = access("/etc/os-release", F_OK) == 0 ? "/etc/os-release" : "/usr/lib/os-release";
    if (access(system.c_str(), F_OK) != 0)
        GTEST_SKIP() << "no os-release file";
    const std::string name = shellValue(system, "NAME");
    const std::string version = shellValue(system, "VERSION_ID");
    // The shell gives "" for a variable that is not set, which is where InfoUtil answers with its
    // fallback.
    EXPECT_EQ(InfoUtil::instance().operatingSystemName().str(), name.empty() ? "OS X" : name);
    EXPECT_EQ(InfoUtil::instance().operatingSystemVersion().str(), version.empty() ? "?" : version);
}

TEST_F(InfoUtilNames, ComputerNameFromMachineInfoOrHostName)
{
    PelloroTest::TempDir dir;
    const std::string file = dir.file("machine-info");
    std::ofstream(file) << "PRETTY_HOSTNAME=\"Living Room Mac\"\nICON_NAME=computer\n";
    EXPECT_EQ(Core::systemComputerName(file), "Living Room Mac");

    PelloroTest::CommandResult host = PelloroTest::runCommand("hostname");
    ASSERT_EQ(host.exitCode, 0);
    // hostname ends its output with a line break, which is not part of the name.
    const std::string hostName = host.output.substr(0, host.output.find('\n'));
    std::ofstream(file) << "ICON_NAME=computer\n";
    // A file without the key and a missing file both lead to the host name.
    EXPECT_EQ(Core::systemComputerName(file).str(), hostName);
    EXPECT_EQ(Core::systemComputerName(dir.file("absent")).str(), hostName);

    // The system's own answer, checked against the shell.
    PelloroTest::CommandResult expected = PelloroTest::runCommand(
        "sh -c 'if [ -r /etc/machine-info ]; then . /etc/machine-info; fi; "
        "if [ -n \"$PRETTY_HOSTNAME\" ]; then printf %s \"$PRETTY_HOSTNAME\"; else hostname | tr -d \"\\n\"; fi'");
    // Has to come before setComputerName(), because a name set there wins over the system's.
    EXPECT_EQ(InfoUtil::instance().computerName().str(), expected.output);

    InfoUtil::instance().setComputerName("Set Here");
    EXPECT_EQ(InfoUtil::instance().computerName(), "Set Here");
}
