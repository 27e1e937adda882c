// The bytes of a media file (or of a buffer in memory) as the key-frame readers see them: reads
// by offset that never go past the end, a window kept for readers that walk a file forward, and
// a stop flag checked before each read from the disk. Owned by one reader on one thread.
#pragma once

#include <Poco/Types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

class KeyFrameInput
{
public:
    // The largest span bytes() hands out at once.
    static constexpr std::size_t MAX_SPAN = 1 << 20;

    // Throws Poco::FileException when the file cannot be opened. A set stop flag makes the next
    // read throw Foundation::OperationCancelledException.
    explicit KeyFrameInput(const std::string& path, const std::atomic<bool>* stop = nullptr);
    // Reads the caller's bytes, which must outlive the input.
    KeyFrameInput(const unsigned char* data, std::size_t size);
    ~KeyFrameInput();

    KeyFrameInput(const KeyFrameInput&) = delete;
    KeyFrameInput& operator=(const KeyFrameInput&) = delete;

    Poco::UInt64 size() const { return _size; }

    // The `length` bytes at `offset`, or null when they are not all in the input or length is
    // above MAX_SPAN. Valid until the next call.
    const unsigned char* bytes(Poco::UInt64 offset, std::size_t length);
    // Up to `length` bytes at `offset` (fewer at the end, none past it) into `out`; false when
    // length is above `limit`. Throws Poco::IOException when the disk fails.
    bool read(Poco::UInt64 offset, std::size_t length, std::size_t limit, std::vector<unsigned char>& out);

private:
    std::size_t readAt(Poco::UInt64 offset, unsigned char* out, std::size_t length);

    int _fd;                          // -1 for bytes in memory
    const unsigned char* _memory;     // the bytes in memory, else null
    Poco::UInt64 _size;
    const std::atomic<bool>* _stop;   // may be null
    std::vector<unsigned char> _window;
    Poco::UInt64 _windowOffset;       // file offset of _window[0]
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
