// Help for the tests of the iTunes library readers: a home folder of the test's own, and the
// preference file and libraries written by plist_documents.py (Python's plistlib). Used on
// the test's thread.
#pragma once

#include "support/Command.h"
#include "support/TreePaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

namespace PlistTest {

// Points HOME at folder while it lives, then puts the old value back.
class ScopedHome
{
public:
    explicit ScopedHome(const std::string& folder)
    {
        const char* value = std::getenv("HOME");
        if (value)
            _saved = value;
        setenv("HOME", folder.c_str(), 1);
    }

    ~ScopedHome()
    {
        if (_saved)
            setenv("HOME", _saved->c_str(), 1);
        else
            unsetenv("HOME");
    }

    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> _saved;
};

inline std::string script()
{
    return PelloroTest::sourcePath("tests/Server/Core/plist_documents.py");
}

// The shared preference file under home, "xml" or "binary", holding the JSON value.
inline void writePreferences(const std::string& home, const std::string& format, const std::string& json)
{
    const std::string folder = home + "/Library/Preferences";
    std::filesystem::create_directories(folder);
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("/usr/bin/python3 " + PelloroTest::shellQuote(script()) + " preferences " +
                                PelloroTest::shellQuote(folder + "/com.apple.iApps.plist") + " " + format + " " +
                                PelloroTest::shellQuote(json));
    ASSERT_EQ(result.exitCode, 0);
}

// An iTunes library with tracks records and the "Music Folder" of musicFolder.
inline void writeLibrary(const std::string& path, const std::string& musicFolder, int tracks = 3)
{
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("/usr/bin/python3 " + PelloroTest::shellQuote(script()) + " library " +
                                PelloroTest::shellQuote(path) + " " + PelloroTest::shellQuote(musicFolder) + " " +
                                std::to_string(tracks));
    ASSERT_EQ(result.exitCode, 0);
}

// Sets the file's modification time to seconds after the epoch, as touch does.
inline bool touch(const std::string& path, std::time_t seconds, long nanoseconds = 0)
{
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

} // namespace PlistTest
