/*
 * Makes a uniquely named folder, with mkdtemp filling in the pattern's X's in place, and removes
 * it on destruction.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace PelloroTest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pelloro-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir()
{
    // With ec, a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

} // namespace PelloroTest
