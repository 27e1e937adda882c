// The identity tests' own main. With "--tool" first, the program is a small tool that a test
// runs in a fresh process (its own HOME, bus and singletons):
//   --tool password set|get|delete SERVICE ACCOUNT [PASSWORD [LABEL]]
//   --tool server-id
//   --tool certificate-hash [FOLDER-TO-REMOVE-BEFORE-ASKING-AGAIN]
// It prints "store=secret|file" (password), the results as NAME=VALUE lines, and the errors
// and warnings logged meanwhile as "log=TEXT".
#include "IdentityTestSupport.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/PasswordManager.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/SecretServicePasswordManager.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::PasswordManager;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::SecretServicePasswordManager;
using Vantrell::Halvern::Core::InfoUtil;

namespace PelloroTest {

namespace {

// Made in main() for a test run; it stays null when the program runs as a tool.
TempDir* dataRoot = nullptr;
// Ends with a slash, so file names are appended to it directly.
std::string dataFolder;

// Returns 0 when the command ran and 2 for wrong arguments. A "set" without a password has only
// three arguments, matches no branch and also ends in 2, after the store line has been printed.
int runPasswordTool(const std::vector<std::string>& args)
{
    if (args.size() < 3)
        return 2;
    PasswordManager& manager = PasswordManager::instance();
    // The cast shows which kind of manager instance() chose; whatever is not the Secret Service
    // one is reported as "file".
    std::cout << "store=" << (dynamic_cast<SecretServicePasswordManager*>(&manager) ? "secret" : "file") << "\n";
    const std::string& command = args[0];
    if (command == "set" && args.size() >= 4)
        manager.setPassword(args[1], args[2], args[3], args.size() >= 5 ? args[4] : std::string());
    else if (command == "get")
    {
        // Printed beside the password, so that a missing entry can be told from an empty password.
        bool found = false;
        const String password = manager.getPassword(args[1], args[2], found);
        std::cout << "found=" << found << "\npassword=" << password.str() << "\n";
    }
    else if (command == "delete")
        manager.deletePassword(args[1], args[2]);
    else
        return 2;
    return 0;
}

int runTool(const std::vector<std::string>& args)
{
    if (args.empty())
        return 2;
    // Starts before the first singleton is used, so that warnings logged while one is being
    // created are captured too.
    LogCapture capture;
    int result = 0;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "password")
        result = runPasswordTool(rest);
    else if (args[0] == "server-id")
    {
        InfoUtil& info = InfoUtil::instance();
        std::cout << "id=" << info.privateServerId().str() << "\nport=" << info.getInitialPort() << "\nprefs="
                  << PathManager::instance().getPath(PathManager::ApplicationSupportPath, "Application.prefs", false).str()
                  << "\n";
    }
    else if (args[0] == "certificate-hash")
    {
        std::cout << "hash=" << InfoUtil::instance().getCertificateHash().str() << "\n";
        // Asks twice in one process with the folder removed in between, which shows whether the
        // second answer still depends on it. rmdir removes only an empty folder, so the caller has
        // to name one.
        if (rest.size() == 1)
        {
            ::rmdir(rest[0].c_str());
            std::cout << "hash=" << InfoUtil::instance().getCertificateHash().str() << "\n";
        }
    }
    else
        result = 2;
    for (const CapturedMessage& captured : capture.messages())
    {
        // Lower numbers are more severe, so this keeps warnings and everything worse.
        if (captured.message.priority() <= Vantrell::Halvern::Logging::Message::PRIORITY_WARNING)
            std::cout << "log=" << captured.message.text().str() << "\n";
    }
    std::cout.flush();
    return result;
}

} // namespace

const std::string& identityDataFolder()
{
    return dataFolder;
}

// The path of the running program itself, with which a test can start it again with "--tool".
// Empty when the link cannot be read.
std::string identityToolPath()
{
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Clears the preferences in memory as well as the file: with only the file gone, the old values
// would still be answered from the dictionary.
void resetApplicationPreferences()
{
    InfoUtil::instance().preferencesDictionary()->items().get().clear();
    ::unlink((dataFolder + "Application.prefs").c_str());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readTextFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string statMode(const std::string& path)
{
    // Error output is included, so for a missing path the caller gets the message of stat, which
    // shows up in a failed comparison.
    std::string mode = runCommand("stat -c %a " + shellQuote(path) + " 2>&1").output;
    while (!mode.empty() && mode.back() == '\n')
        mode.pop_back();
    return mode;
}

} // namespace PelloroTest

int main(int argc, char** argv)
{
    // Decided before the data folder is set, so a tool run works with the folders of its own
    // environment and not with the test folder. The program name and "--tool" are left out of the
    // arguments.
    if (argc >= 2 && std::string(argv[1]) == "--tool")
        return PelloroTest::runTool(std::vector<std::string>(argv + 2, argv + argc));

    // One data folder for the whole program, set before anything reads a preference.
    PelloroTest::dataRoot = new PelloroTest::TempDir;
    PelloroTest::dataFolder = PelloroTest::dataRoot->path() + "/data/";
    PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, PelloroTest::dataFolder);
    InfoUtil::instance().setApplicationName("Pelloro");

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Deleted only after all tests have run, since they use the folder until the end.
    delete PelloroTest::dataRoot;
    return result;
}
