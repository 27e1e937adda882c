// Byte sinks for serialising atoms: Writer is the interface with the field encoders,
// CalculatingWriter only counts, BufferWriter fills a block sized by a counting pass first.
// A writer belongs to the thread that frames one atom.
#pragma once

#include "External/Common/SharedMemoryHandle.h"

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

class Writer
{
public:
    virtual ~Writer() = default;

    virtual bool isCalculatingWriter() const = 0;
    virtual void writeData(const void* data, std::size_t length) = 0;
    // Integers go out little-endian.
    virtual void writeUInt8(std::uint8_t value);
    virtual void writeUInt32(std::uint32_t value);
    virtual void writeUInt64(std::uint64_t value);
    virtual void writeNumber(std::uint64_t value);

    // u64 length, the bytes, one zero byte.
    void writeString(const std::string& text);
    // GStreamer's text form as a string; the empty string for none.
    void writeStructure(const GstStructure* structure);
    void writeCaps(const GstCaps* caps);
    // A "segment" structure carrying every member of the segment.
    void writeSegment(const GstSegment& segment);
    // Flags, PTS, DTS, duration, offset and offset end as six numbers.
    void writeBufferMetadata(GstBuffer* buffer);
    // u8 name length, the name, u32 region size, u32 offset.
    void writeSharedMemoryHandle(const SharedMemoryHandle& handle);
};

class CalculatingWriter : public Writer
{
public:
    bool isCalculatingWriter() const override { return true; }
    void writeData(const void* data, std::size_t length) override;
    std::size_t count() const { return _count; }

private:
    std::size_t _count = 0;
};

class BufferWriter : public Writer
{
public:
    // The caller guarantees room for everything written (a counting pass sized it).
    explicit BufferWriter(void* data) : _cursor(static_cast<unsigned char*>(data)) {}
    bool isCalculatingWriter() const override { return false; }
    void writeData(const void* data, std::size_t length) override;

private:
    unsigned char* _cursor;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
