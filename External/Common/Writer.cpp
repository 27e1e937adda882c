/*
 * Turns protocol fields into bytes. The encoders all end in the virtual writeData, so the same
 * calls run first through a CalculatingWriter and then through a BufferWriter give the exact size
 * and then the bytes; the values must not change between the two passes.
 */
#include "External/Common/Writer.h"

#include <Poco/Exception.h>

#include <cstring>
#include <limits>

namespace Vantrell {
namespace Halvern {
namespace External {

namespace {

template <typename T>
void writeLittleEndian(Writer& writer, T value)
{
    unsigned char bytes[sizeof(T)];
    // Shifting gives the same order on any host: 0x01020304 goes out as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    writer.writeData(bytes, sizeof(T));
}

// Takes over the text, which GStreamer allocated for the caller. Null becomes a string of length
// 0, 9 bytes in all, so the field is present either way.
void writeOwnedText(Writer& writer, gchar* text)
{
    if (text)
    {
        writer.writeString(text);
        g_free(text);
    }
    else
    {
        writer.writeString(std::string());
    }
}

} // namespace

void Writer::writeUInt8(std::uint8_t value)
{
    writeData(&value, 1);
}

void Writer::writeUInt32(std::uint32_t value)
{
    writeLittleEndian(*this, value);
}

void Writer::writeUInt64(std::uint64_t value)
{
    writeLittleEndian(*this, value);
}

void Writer::writeNumber(std::uint64_t value)
{
    writeLittleEndian(*this, value);
}

void Writer::writeString(const std::string& text)
{
    // The length leaves out the closing zero: "abc" takes 8 + 3 + 1 = 12 bytes.
    writeNumber(text.size());
    const char zero = 0;
    writeData(text.data(), text.size());
    writeData(&zero, 1);
}

void Writer::writeStructure(const GstStructure* structure)
{
    writeOwnedText(*this, structure ? gst_structure_to_string(structure) : nullptr);
}

void Writer::writeCaps(const GstCaps* caps)
{
    writeOwnedText(*this, caps ? gst_caps_to_string(caps) : nullptr);
}

void Writer::writeSegment(const GstSegment& segment)
{
    // gst_structure_new reads its variable arguments by the GType named before them, so the casts
    // must match that type and nullptr must end the list.
    GstStructure* structure = gst_structure_new("segment",
        "flags", G_TYPE_INT, static_cast<gint>(segment.flags),
        "rate", G_TYPE_DOUBLE, segment.rate,
        "applied_rate", G_TYPE_DOUBLE, segment.applied_rate,
        "format", G_TYPE_INT, static_cast<gint>(segment.format),
        "base", G_TYPE_UINT64, static_cast<guint64>(segment.base),
        "offset", G_TYPE_UINT64, static_cast<guint64>(segment.offset),
        "start", G_TYPE_UINT64, static_cast<guint64>(segment.start),
        "stop", G_TYPE_UINT64, static_cast<guint64>(segment.stop),
        "time", G_TYPE_UINT64, static_cast<guint64>(segment.time),
        "position", G_TYPE_UINT64, static_cast<guint64>(segment.position),
        "duration", G_TYPE_UINT64, static_cast<guint64>(segment.duration),
        nullptr);
    writeStructure(structure);
    gst_structure_free(structure);
}

void Writer::writeBufferMetadata(GstBuffer* buffer)
{
    // Without a buffer the same 48 bytes go out, holding flags 0 and the "none" values, so the
    // layout does not depend on the buffer.
    writeNumber(buffer ? GST_MINI_OBJECT_FLAGS(buffer) : 0);
    writeNumber(buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE);
    writeNumber(buffer ? GST_BUFFER_DTS(buffer) : GST_CLOCK_TIME_NONE);
    writeNumber(buffer ? GST_BUFFER_DURATION(buffer) : GST_CLOCK_TIME_NONE);
    writeNumber(buffer ? GST_BUFFER_OFFSET(buffer) : GST_BUFFER_OFFSET_NONE);
    writeNumber(buffer ? GST_BUFFER_OFFSET_END(buffer) : GST_BUFFER_OFFSET_NONE);
}

void Writer::writeSharedMemoryHandle(const SharedMemoryHandle& handle)
{
    // The length has a single byte, so a longer name could not be described. A 28-digit region
    // name makes 1 + 28 + 4 + 4 = 37 bytes.
    if (handle.name.size() > std::numeric_limits<std::uint8_t>::max())
        throw Poco::InvalidArgumentException("Shared memory region name too long", handle.name);
    writeUInt8(static_cast<std::uint8_t>(handle.name.size()));
    writeData(handle.name.data(), handle.name.size());
    writeUInt32(handle.size);
    writeUInt32(handle.offset);
}

void CalculatingWriter::writeData(const void*, std::size_t length)
{
    _count += length;
}

void BufferWriter::writeData(const void* data, std::size_t length)
{
    // memcpy must not be given a null pointer even for length 0, so an empty field skips it.
    if (length)
        std::memcpy(_cursor, data, length);
    _cursor += length;
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
