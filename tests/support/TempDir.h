// A temporary folder for one test, removed with everything in it when the object goes.
// Owned by the test; used on the test's thread.
#pragma once

#include <string>

namespace PelloroTest {

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

} // namespace PelloroTest
