/*
 * Checks password storage at two levels: through a helper program run as separate processes, and
 * by calling FilePasswordManager directly. The process tests run the tool with set, get and delete
 * and pick its NAME=VALUE output apart with toolValue. One gives the tool a private bus with an
 * unlocked keyring and compares the result with secret-tool; the other gives it a dead bus
 * address, so that the passwords land in a file. The FileStore tests then cover that file's keys,
 * labels, permissions and deletions. Home directories and store paths lie in a TempDir, so no
 * stored password passes from one test to another.
 */
#include "IdentityTestSupport.h"

#include "Server/Core/FilePasswordManager.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Foundation::String;
using Vantrell::Halvern::FilePasswordManager;
using Vantrell::Halvern::PasswordManager;
using namespace PelloroTest;

namespace {

// Contains spaces, so the shell scripts below put it in single quotes.
const char* const LABEL = "Pelloro AirPlay device password";

// The value of NAME in the tool's NAME=VALUE output lines ("<none>" when absent).
std::string toolValue(const std::string& output, const std::string& name)
{
    // The "=" is part of the marker, so asking for "lookup" does not match a "lookup2=" line.
    const std::string marker = name + "=";
    size_t start = output.rfind("\n" + marker);
    // Takes the last line that begins with the marker. A match after a newline is moved on by one
    // to skip that newline; failing that, only a match at offset 0 counts, so "xlog=1" is never
    // taken for "log".
    start = start == std::string::npos ? (output.rfind(marker, 0) == 0 ? 0 : std::string::npos) : start + 1;
    if (start == std::string::npos)
        return "<none>";
    start += marker.size();
    // On a last line without a newline, find gives npos and substr stops at the end of the text.
    return output.substr(start, output.find('\n', start) - start);
}

} // namespace

// --- The Secret Service, with secret-tool as the reference

TEST(PasswordManager, SecretServiceKeepsItemsThatSecretToolFinds)
{
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
        if (!haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    TempDir home;
    // The runtime directory must exist before the session starts, and the XDG rules want it open
    // to its owner only.
    ASSERT_EQ(::mkdir(home.file("run").c_str(), 0700), 0);
    const std::string self = shellQuote(identityToolPath()) + " --tool password";
    // One private session bus whose keyring starts unlocked; both end with the session.
    const std::string script =
        "eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null\n"
        "echo \"== set\"; " + self + " set AirPlay DEV1 s3cret '" + LABEL + "'\n"
        "echo \"lookup=$(secret-tool lookup service AirPlay account DEV1)\"\n"
        "echo \"== update\"; " + self + " set AirPlay DEV1 n3w 'Another label'\n"
        "echo \"lookup2=$(secret-tool lookup service AirPlay account DEV1)\"\n"
        "echo \"items=$(secret-tool search --all service AirPlay account DEV1 2>/dev/null | grep -c '^label = ')\"\n"
        "echo \"label=$(secret-tool search --all service AirPlay account DEV1 2>/dev/null | sed -n 's/^label = //p')\"\n"
        "echo \"== get\"; " + self + " get AirPlay DEV1\n"
        "echo \"== missing\"; " + self + " get AirPlay DEV2\n"
        "echo \"== unlabelled\"; " + self + " set AirPlay DEV3 x ''\n"
        "echo \"label3=$(secret-tool search --all service AirPlay account DEV3 2>/dev/null | sed -n 's/^label = //p')\"\n"
        "echo \"== delete\"; " + self + " delete AirPlay DEV1\n"
        "echo \"after=$(secret-tool lookup service AirPlay account DEV1)\"\n"
        "echo \"== delete again\"; " + self + " delete AirPlay DEV1\n";
    // The caller's bus address is removed and home, data and runtime directories are redirected,
    // so the session uses its own keyring. The timeout turns a hang into a failed exit code.
    const CommandResult result = runCommand(
        "cd " + shellQuote(home.path()) + " && env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME=" +
        shellQuote(home.path()) + " XDG_DATA_HOME=" + shellQuote(home.file("data")) + " XDG_RUNTIME_DIR=" +
        shellQuote(home.file("run")) + " timeout 120 dbus-run-session -- sh -c " + shellQuote(script) + " 2>/dev/null");
    // The shell returns the status of its last command, the second delete, so this also requires
    // that deleting an absent item succeeds. Earlier steps are judged by their output below.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string& out = result.output;
    // Cuts out the text from "== name" to the next "== ", so that names the tool prints on every
    // run, such as "log", can be read for one step. The newline in the search keeps "delete" from
    // matching "delete again".
    auto section = [&](const std::string& name) {
        const size_t start = out.find("== " + name + "\n");
        // Searching from start + 3 steps over the section's own "== ".
        const size_t end = out.find("== ", start + 3);
        return start == std::string::npos ? std::string() : out.substr(start, end - start);
    };

    EXPECT_EQ(toolValue(section("set"), "store"), "secret") << out;
    EXPECT_EQ(toolValue(out, "lookup"), "s3cret") << out;
    EXPECT_EQ(toolValue(out, "lookup2"), "n3w") << out;
    // The second set replaced the item with the same service and account instead of adding
    // another.
    EXPECT_EQ(toolValue(out, "items"), "1") << out;
    EXPECT_EQ(toolValue(out, "label"), LABEL) << "an update keeps the first label\n" << out;
    EXPECT_EQ(toolValue(section("get"), "found"), "1") << out;
    EXPECT_EQ(toolValue(section("get"), "password"), "n3w") << out;
    EXPECT_EQ(toolValue(section("missing"), "found"), "0") << out;
    EXPECT_EQ(toolValue(section("missing"), "log"), "<none>") << "a missing item is not an error\n" << out;
    // An empty label is replaced by the service name.
    EXPECT_EQ(toolValue(out, "label3"), "AirPlay") << out;
    EXPECT_EQ(toolValue(out, "after"), "") << out;
    EXPECT_EQ(toolValue(section("delete again"), "log"), "<none>") << out;
}

TEST(PasswordManager, WithoutASecretServiceAPrivateFileKeepsThePasswords)
{
    TempDir home;
    // A bus address where nothing listens: no Secret Service can answer.
    const std::string environment = "env -u DISPLAY -u XDG_DATA_HOME HOME=" + shellQuote(home.path()) +
                                    " DBUS_SESSION_BUS_ADDRESS=unix:path=" + shellQuote(home.file("no-bus")) + " ";
    const std::string self = shellQuote(identityToolPath()) + " --tool password ";
    const CommandResult set = runCommand(environment + self + "set AirPlay DEV1 s3cret '" + LABEL + "'");
    ASSERT_EQ(set.exitCode, 0) << set.output;
    EXPECT_EQ(toolValue(set.output, "store"), "file");
    const std::string log = toolValue(set.output, "log");
    const std::string file = home.path() + "/.local/share/MorvaleServerHD/Passwords/Passwords.prefs";
    EXPECT_NE(log.find(file), std::string::npos) << "the log names the store\n" << set.output;
    // The file and its directory are closed to other users, whatever else the home directory
    // allows.
    EXPECT_EQ(statMode(file), "600");
    EXPECT_EQ(statMode(home.path() + "/.local/share/MorvaleServerHD/Passwords"), "700");

    // Another process finds it, and loses it after a delete.
    const CommandResult get = runCommand(environment + self + "get AirPlay DEV1");
    EXPECT_EQ(toolValue(get.output, "found"), "1") << get.output;
    EXPECT_EQ(toolValue(get.output, "password"), "s3cret");
    runCommand(environment + self + "delete AirPlay DEV1");
    EXPECT_EQ(toolValue(runCommand(environment + self + "get AirPlay DEV1").output, "found"), "0");
}

// --- The file store itself

namespace {

// The Passwords subdirectory is not made here, so a store that saves has to create it.
class FileStore : public ::testing::Test
{
protected:
    std::string path() const { return dir.path() + "/Passwords/Passwords.prefs"; }

    TempDir dir;
};

} // namespace

TEST_F(FileStore, MissingItemsAreNotFoundAndNotLogged)
{
    FilePasswordManager store(path());
    LogCapture capture;
    // Starts as true so that the check below proves the call cleared it.
    bool found = true;
    EXPECT_EQ(store.getPassword("AirPlay", "DEV1", found), "");
    EXPECT_FALSE(found);
    store.deletePassword("AirPlay", "DEV1");
    EXPECT_TRUE(capture.texts().empty());
    // Deleting an absent item must not create the file.
    EXPECT_NE(::access(path().c_str(), F_OK), 0) << "nothing to save";
}

TEST_F(FileStore, ItemsAreKeyedByServiceAndAccountAndKeepTheirFirstLabel)
{
    {
        // The inner block destroys this store before the next one opens, so the values can only
        // arrive through the file.
        FilePasswordManager store(path());
        store.setPassword("AirPlay", "DEV.1", "one", LABEL);
        store.setPassword("AirPlay", "DEV.1", "two", "Another label");
        // An empty password is still an item: the lookup below returns "" for both DEV2 and DEV3,
        // and only the found flag tells them apart.
        store.setPassword("AirPlay", "DEV2", "", "");
        store.setPassword("Other.Service", "DEV.1", "three", "");
    }
    // A new store reads what the first one saved.
    FilePasswordManager store(path());
    struct Case
    {
        const char* service;
        const char* account;
        bool found;
        const char* password;
    };
    for (const Case& c : {Case{"AirPlay", "DEV.1", true, "two"}, Case{"AirPlay", "DEV2", true, ""},
                          Case{"Other.Service", "DEV.1", true, "three"}, Case{"AirPlay", "DEV3", false, ""},
                          Case{"Other", "DEV.1", false, ""}})
    {
        // Seeded with the opposite of the expected value, so a call that leaves it untouched
        // fails.
        bool found = !c.found;
        EXPECT_EQ(store.getPassword(c.service, c.account, found), c.password) << c.service << " " << c.account;
        EXPECT_EQ(found, c.found) << c.service << " " << c.account;
    }
    // The file as Python's json module reads it: labels stay as first given, an empty one
    // is the service name.
    const std::string script = "import json,sys\n"
                               "d = json.loads('{' + open(sys.argv[1]).read() + '}')\n"
                               "print(d['AirPlay']['DEV.1']['label']); print(d['AirPlay']['DEV2']['label'])\n"
                               "print(d['Other.Service']['DEV.1']['label'])\n";
    // The file holds its top-level members without enclosing braces, so the script adds them
    // before parsing. Dots belong to the names: "DEV.1" is one key, not two nested ones.
    EXPECT_EQ(runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path())).output,
              std::string(LABEL) + "\nAirPlay\nOther.Service\n");
}

TEST_F(FileStore, TheFileIsPrivateAndDeletedItemsLeaveIt)
{
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(dir.path() + "/Passwords")).exitCode, 0);
    // An existing store in the same brace-less format, then given looser permissions than the
    // store uses. The temporary stream closes at the end of this statement, so the text is on disk
    // before the store opens.
    std::ofstream(path()) << "\"AirPlay\" : {\"OLD\" : {\"password\" : \"old\", \"label\" : \"x\"}}\n";
    ::chmod(path().c_str(), 0644);
    ::chmod((dir.path() + "/Passwords").c_str(), 0755);

    FilePasswordManager store(path());
    bool found = false;
    EXPECT_EQ(store.getPassword("AirPlay", "OLD", found), "old");
    store.setPassword("AirPlay", "DEV1", "secret", LABEL);
    // Checked while the store is still alive: setPassword itself saves, and saving tightens the
    // modes of a file and directory that already existed.
    EXPECT_EQ(statMode(path()), "600");
    EXPECT_EQ(statMode(dir.path() + "/Passwords"), "700");

    store.deletePassword("AirPlay", "DEV1");
    store.deletePassword("AirPlay", "OLD");
    EXPECT_EQ(readTextFile(path()).find("secret"), std::string::npos) << readTextFile(path());
    // With its last account deleted, the service key goes too. LABEL also contains "AirPlay", so a
    // label left behind would be caught as well.
    EXPECT_EQ(readTextFile(path()).find("AirPlay"), std::string::npos) << readTextFile(path());
}
