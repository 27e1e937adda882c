/*
 * Decodes atom fields from a byte source, with every decoder resting on the virtual readData.
 * Numbers are little-endian, strings carry a 64-bit length, and structures, caps and segments
 * travel as GStreamer text inside such strings. Fields have no tags, so they must be read in the
 * order they were written. A read past the end throws from BufferReader and passes through the
 * decoders to the caller.
 */
#include "External/Common/Reader.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Vantrell {
namespace Halvern {
namespace External {

namespace {

// Whether every structure of a caps or structure text begins with a letter. GStreamer's own
// parser asserts (a critical, not a refusal) on a structure name that does not.
bool namesBeginWithLetters(const std::string& text)
{
    // A name is due at the start and after each semicolon outside quotes. In a, s="x;1"; b the
    // quoted semicolon is passed over and b is checked as the next name.
    bool atStart = true;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quoted)
        {
            // Skips the escaped character, so an escaped quote does not end the quoted part.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        }
        else if (atStart)
        {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                continue;
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                return false;
            atStart = false;
        }
        else if (c == '"')
            quoted = true;
        else if (c == ';')
            atStart = true;
    }
    return true;
}

template <typename T>
T readLittleEndian(Reader& reader)
{
    unsigned char bytes[sizeof(T)];
    reader.readData(bytes, sizeof(T));
    T value = 0;
    // Shifting makes the result independent of the host's byte order: hex bytes 10 27 00 00 give
    // 0x2710, which is 10000.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(bytes[i]) << (8 * i);
    return value;
}

} // namespace

std::uint8_t Reader::readUInt8()
{
    return readLittleEndian<std::uint8_t>(*this);
}

std::uint32_t Reader::readUInt32()
{
    return readLittleEndian<std::uint32_t>(*this);
}

std::uint64_t Reader::readUInt64()
{
    return readLittleEndian<std::uint64_t>(*this);
}

std::string Reader::readString()
{
    const std::uint64_t n = readNumber();
    // For this value n + 1 would wrap to 0 and the loop below would read nothing.
    if (n == std::numeric_limits<std::uint64_t>::max())
        throw Poco::DataFormatException("String length out of range");

    // Read in pieces, so that a length claiming more than the frame holds fails at the frame's
    // end instead of allocating whatever it claims.
    std::string bytes;
    std::uint64_t left = n + 1;
    char chunk[65536];
    while (left)
    {
        // With n = 70000 the pieces are 65536 and 4465 bytes.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof(chunk)));
        readData(chunk, piece);
        bytes.append(chunk, piece);
        left -= piece;
    }
    // Cuts the text at its first zero byte, though the reader has moved past all n + 1 bytes.
    return std::string(bytes.c_str());
}

GstStructure* Reader::readStructure()
{
    const std::string text = readString();
    if (text.empty())
        return nullptr;
    if (!namesBeginWithLetters(text))
        return nullptr;
    // What follows the structure is ignored (the end pointer keeps GStreamer from warning).
    gchar* end = nullptr;
    return gst_structure_from_string(text.c_str(), &end);
}

GstCaps* Reader::readCaps()
{
    const std::string text = readString();
    if (text.empty())
        return nullptr;
    if (!namesBeginWithLetters(text))
        return nullptr;
    return gst_caps_from_string(text.c_str());
}

void Reader::readSegment(GstSegment& segment)
{
    // Without a structure everything stays zero, the rate included, and the format is
    // GST_FORMAT_UNDEFINED.
    std::memset(&segment, 0, sizeof(segment));
    GstStructure* structure = readStructure();
    if (!structure)
        return;

    // Only values the enumerations hold are taken: any other is not a value of theirs in C++.
    const gint knownFlags = GST_SEGMENT_FLAG_RESET | GST_SEGMENT_FLAG_TRICKMODE | GST_SEGMENT_FLAG_SEGMENT |
                            GST_SEGMENT_FLAG_TRICKMODE_KEY_UNITS | GST_SEGMENT_FLAG_TRICKMODE_FORWARD_PREDICTED |
                            GST_SEGMENT_FLAG_TRICKMODE_NO_AUDIO;
    gint intValue = 0;
    if (gst_structure_get_int(structure, "flags", &intValue))
        segment.flags = static_cast<GstSegmentFlags>(intValue & knownFlags);
    // The getters leave their target alone when a field is missing or has another type, so the
    // zero remains.
    gst_structure_get_double(structure, "rate", &segment.rate);
    gst_structure_get_double(structure, "applied_rate", &segment.applied_rate);
    if (gst_structure_get_int(structure, "format", &intValue) && intValue >= GST_FORMAT_UNDEFINED &&
        intValue <= GST_FORMAT_PERCENT)
        segment.format = static_cast<GstFormat>(intValue);
    guint64 value = 0;
    const std::pair<const char*, guint64*> fields[] = {
        {"base", &segment.base},         {"offset", &segment.offset}, {"start", &segment.start},
        {"stop", &segment.stop},         {"time", &segment.time},     {"position", &segment.position},
        {"duration", &segment.duration},
    };
    for (const auto& field : fields)
    {
        if (gst_structure_get_uint64(structure, field.first, &value))
            *field.second = value;
    }
    // The structure is owned here; the values were copied out, so the segment keeps nothing of it.
    gst_structure_free(structure);
}

BufferMetadata Reader::readBufferMetaData()
{
    BufferMetadata metadata;
    // Fields are told apart by position alone, so reordering these reads would swap values without
    // any error.
    metadata.flags = readNumber();
    metadata.pts = readNumber();
    metadata.dts = readNumber();
    metadata.duration = readNumber();
    metadata.offset = readNumber();
    metadata.offsetEnd = readNumber();
    return metadata;
}

SharedMemoryHandle Reader::readSharedMemoryHandle()
{
    SharedMemoryHandle handle;
    // One length byte limits the name to 255 bytes. A 5-byte name makes the whole handle 1 + 5 + 4
    // + 4 = 14 bytes.
    const std::uint8_t length = readUInt8();
    handle.name.resize(length);
    if (length)
        readData(&handle.name[0], length);
    handle.size = readUInt32();
    handle.offset = readUInt32();
    return handle;
}

void BufferReader::readData(void* data, std::size_t length)
{
    // Checked before anything moves, so a failed read leaves the cursor and the count unchanged.
    // Reading exactly what is left is allowed.
    if (length > _left)
        throw Poco::DataFormatException("Atom field runs past the end of its frame");
    // memcpy must not be given a null pointer even for zero bytes.
    if (length)
        std::memcpy(data, _cursor, length);
    _cursor += length;
    _left -= length;
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
