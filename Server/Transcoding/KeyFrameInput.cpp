/*
 * Serves byte ranges by offset, either from a buffer in memory or from a regular file through
 * pread, so no file position is shared between calls. Span requests go through one cached window
 * that is refilled when the range lies outside it, with its size chosen by how near the request is
 * to the last window. Copying reads bypass that window and leave it as it was. Both paths meet in
 * one disk loop that looks at the stop flag before each pread.
 */
#include "Server/Transcoding/KeyFrameInput.h"

#include "Server/Foundation/OperationCancelledException.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

// A window read far from where the last one ended is small: scattered reads (an index's frames,
// headers between large frames) read little, and a reader walking forward reads large windows.
const std::size_t RANDOM_READ = 4096;
// How far past the window's end a request may start and still count as walking forward.
const Poco::UInt64 NEAR = 64 * 1024;

} // namespace

KeyFrameInput::KeyFrameInput(const std::string& path, const std::atomic<bool>* stop)
    : _fd(-1)
    , _memory(nullptr)
    , _size(0)
    , _stop(stop)
    , _windowOffset(0)
{
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
        throw Poco::FileException("Cannot open " + path, std::strerror(errno));
    struct stat info;
    if (::fstat(_fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(_fd);
        throw Poco::FileException("Not a regular file", path);
    }
    _size = Poco::UInt64(info.st_size);
}

KeyFrameInput::KeyFrameInput(const unsigned char* data, std::size_t size)
    : _fd(-1)
    , _memory(data)
    , _size(size)
    , _stop(nullptr)
    , _windowOffset(0)
{
}

KeyFrameInput::~KeyFrameInput()
{
    if (_fd >= 0)
        ::close(_fd);
}

const unsigned char* KeyFrameInput::bytes(Poco::UInt64 offset, std::size_t length)
{
    // The order matters: once offset is known to be within _size, the unsigned subtraction cannot
    // wrap.
    if (length > MAX_SPAN || offset > _size || length > _size - offset)
        return nullptr;
    if (_memory)
        return _memory + offset;
    if (offset >= _windowOffset && offset - _windowOffset + length <= _window.size())
        return _window.data() + (offset - _windowOffset);
    // With a window of 4096 bytes at offset 0, a request at 60000 is forward (up to 4096 + 65536 =
    // 69632) and reads up to MAX_SPAN; one at 80000 reads 4096. The first request and any step
    // backwards are small as well.
    const bool forward = !_window.empty() && offset >= _windowOffset && offset <= _windowOffset + _window.size() + NEAR;
    std::size_t want = forward ? MAX_SPAN : RANDOM_READ;
    if (want < length)
        want = length;
    if (want > _size - offset)
        want = std::size_t(_size - offset);
    _window.resize(want);
    _windowOffset = offset;
    const std::size_t got = readAt(offset, _window.data(), want);
    // A file that shrank after fstat gives fewer bytes; cutting the window keeps later hits within
    // what was really read.
    _window.resize(got);
    return got >= length ? _window.data() : nullptr;
}

bool KeyFrameInput::read(Poco::UInt64 offset, std::size_t length, std::size_t limit, std::vector<unsigned char>& out)
{
    out.clear();
    // The limit applies to the length asked for, before it is cut to the end of the input.
    if (length > limit)
        return false;
    // Starting at or past the end is no failure: the answer is true with out empty.
    if (offset >= _size)
        return true;
    if (length > _size - offset)
        length = std::size_t(_size - offset);
    out.resize(length);
    if (length == 0)
        return true;
    if (_memory)
        std::memcpy(out.data(), _memory + offset, length);
    else
        out.resize(readAt(offset, out.data(), length));
    return true;
}

std::size_t KeyFrameInput::readAt(Poco::UInt64 offset, unsigned char* out, std::size_t length)
{
    std::size_t done = 0;
    while (done < length)
    {
        if (_stop && _stop->load())
            throw Foundation::OperationCancelledException("Key-frame indexing stopped");
        const ssize_t got = ::pread(_fd, out + done, length - done, off_t(offset + done));
        // A signal interrupted the call before it read anything, so the same range is tried again,
        // after another look at the stop flag.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Poco::IOException("Cannot read media file", std::strerror(errno));
        if (got == 0)
            break;
        done += std::size_t(got);
    }
    return done;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
