// Byte sources for reading atoms: Reader is the interface with the field decoders,
// BufferReader reads one frame body and never past its end. A reader belongs to the thread
// that reads one frame.
#pragma once

#include "External/Common/SharedMemoryHandle.h"

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

struct BufferMetadata
{
    std::uint64_t flags = 0;
    std::uint64_t pts = GST_CLOCK_TIME_NONE;
    std::uint64_t dts = GST_CLOCK_TIME_NONE;
    std::uint64_t duration = GST_CLOCK_TIME_NONE;
    std::uint64_t offset = GST_BUFFER_OFFSET_NONE;
    std::uint64_t offsetEnd = GST_BUFFER_OFFSET_NONE;
};

class Reader
{
public:
    virtual ~Reader() = default;

    // Fills `length` bytes or throws.
    virtual void readData(void* data, std::size_t length) = 0;

    std::uint8_t readUInt8();
    std::uint32_t readUInt32();
    std::uint64_t readUInt64();
    std::uint64_t readNumber() { return readUInt64(); }

    // The text up to the first zero byte of the n + 1 bytes that follow the length.
    std::string readString();
    // None for the empty string and for a text GStreamer cannot parse (a structure name not
    // beginning with a letter is refused before GStreamer sees it). Caller owns.
    GstStructure* readStructure();
    GstCaps* readCaps();
    // Zeroes the segment, then takes each field the structure carries.
    void readSegment(GstSegment& segment);
    BufferMetadata readBufferMetaData();
    SharedMemoryHandle readSharedMemoryHandle();
};

class BufferReader : public Reader
{
public:
    BufferReader(const void* data, std::size_t length)
        : _cursor(static_cast<const unsigned char*>(data)), _left(length)
    {
    }

    // Throws Poco::DataFormatException when fewer than `length` bytes are left.
    void readData(void* data, std::size_t length) override;
    std::size_t remaining() const { return _left; }

private:
    const unsigned char* _cursor;
    std::size_t _left;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
