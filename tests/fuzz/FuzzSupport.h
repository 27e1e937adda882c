// Help shared by the fuzz targets: the input as text, and the input written to a file for
// the parsers that read files by name. One process runs one input at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace Fuzz {

// Larger inputs are skipped: text formats and messages are bounded at 64 KiB, media at 1 MiB.
const std::size_t TEXT_LIMIT = 65536;
const std::size_t MEDIA_LIMIT = 1048576;

inline std::string text(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A file in a folder of this process's own, rewritten for every input and removed at exit.
class InputFile
{
public:
    explicit InputFile(const std::string& name)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelloro-fuzz-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            std::abort();
        _folder = pattern;
        _path = _folder + "/" + name;
    }

    ~InputFile()
    {
        std::remove(_path.c_str());
        rmdir(_folder.c_str());
    }

    const std::string& write(const std::uint8_t* data, std::size_t size)
    {
        std::FILE* file = std::fopen(_path.c_str(), "wb");
        if (!file || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
            std::abort();
        return _path;
    }

    const std::string& path() const { return _path; }

private:
    std::string _folder;
    std::string _path;
};

} // namespace Fuzz
