// Help for the tests of SQLite-backed stores: the default run loop they schedule on, the
// sqlite3 command-line tool as the outside view of their files, and file damage.
#pragma once

#include "Server/Foundation/RunLoop.h"

#include "support/Command.h"

#include <Poco/Exception.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>

namespace PelloroTest {

// The stores schedule their idle closes and passes on the default run loop.
inline void ensureDefaultRunLoop()
{
    static std::once_flag once;
    std::call_once(once, [] {
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
    });
}

// What the sqlite3 tool prints for sql run on the file at path.
inline std::string sqlite3Output(const std::string& path, const std::string& sql)
{
    return runCommand("sqlite3 " + shellQuote(path) + " " + shellQuote(sql) + " 2>&1").output;
}

inline bool fileExists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Overwrites everything after the file's first page with random bytes: the header stays
// readable, the tables' pages do not.
inline void damageAfterFirstPage(const std::string& path, long pageSize = 4096)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || status.st_size <= pageSize)
        throw std::runtime_error("file too small to damage: " + path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(pageSize);
    std::mt19937 random(42);
    for (long i = pageSize; i < status.st_size; ++i)
        file.put(static_cast<char>(random() & 0xff));
}

} // namespace PelloroTest
