#include "Server/Core/ResourceHash.h"

#include "Server/Foundation/FileUtil.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/Types.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::FileUtil;
using Foundation::String;

namespace {

const Poco::Int64 SAMPLE_SIZE = 65536;
const int SAMPLE_COUNT = 5;
// From this length on, samples are hashed instead of the whole file.
const Poco::Int64 SAMPLED_LENGTH = SAMPLE_COUNT * SAMPLE_SIZE;

class FileCloser
{
public:
    explicit FileCloser(FILE* file) : _file(file) {}
    ~FileCloser() { std::fclose(_file); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    FILE* _file;
};

bool isRegularFile(const struct stat& status)
{
    return S_ISREG(status.st_mode);
}

// Feeds count bytes from offset (from the start, or from the end with SEEK_END); false when
// the seek fails or the read delivers fewer bytes.
bool feed(FILE* file, Poco::Int64 offset, int origin, std::vector<unsigned char>& buffer, std::size_t count,
          Poco::SHA1Engine& sha1)
{
    if (FileUtil::fseek(file, offset, origin) != 0)
        return false;
    if (count == 0)
        return true;
    if (std::fread(buffer.data(), 1, count, file) != count)
        return false;
    sha1.update(buffer.data(), static_cast<unsigned>(count));
    return true;
}

} // namespace

String ResourceHash::forFile(const String& path)
{
    // Checked before opening: opening a FIFO for reading would wait for a writer.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !isRegularFile(status))
        return String();

    FILE* file = FileUtil::fopen(path, "rb");
    if (!file)
        return String();
    FileCloser closer(file);
    // The path may have been replaced between the check and the open.
    if (::fstat(fileno(file), &status) != 0 || !isRegularFile(status))
        return String();

    if (FileUtil::fseek(file, 0, SEEK_END) != 0)
        return String();
    const Poco::Int64 length = FileUtil::ftell(file);
    if (length < 0)
        return String();

    Poco::SHA1Engine sha1;
    unsigned char lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<unsigned char>(static_cast<Poco::UInt64>(length) >> (8 * i));
    sha1.update(lengthBytes, sizeof lengthBytes);

    if (length >= SAMPLED_LENGTH)
    {
        std::vector<unsigned char> buffer(SAMPLE_SIZE);
        const Poco::Int64 stride = length / SAMPLE_COUNT;
        for (int i = 0; i < SAMPLE_COUNT; ++i)
        {
            if (!feed(file, i * stride, SEEK_SET, buffer, SAMPLE_SIZE, sha1))
                return String();
        }
        const Poco::Int64 tail = std::min(stride - SAMPLE_SIZE, SAMPLE_SIZE);
        if (tail > 0 && !feed(file, -tail, SEEK_END, buffer, static_cast<std::size_t>(tail), sha1))
            return String();
    }
    else
    {
        std::vector<unsigned char> buffer(static_cast<std::size_t>(length));
        if (!feed(file, 0, SEEK_SET, buffer, buffer.size(), sha1))
            return String();
    }
    return Poco::DigestEngine::digestToHex(sha1.digest());
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
