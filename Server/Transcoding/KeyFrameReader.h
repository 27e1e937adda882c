// Finds the key frames of a media file's first video stream without decoding: from the
// container's own index where it has a complete one, else by a scan of packet headers and key
// flags. Each time is the running time of the key frame's PTS as the pipeline's demuxer stamps it
// when the file plays from its start (the time line of MediaInfo::initialTime()), and each is a
// key unit for the passthrough branch (for H.264: an access unit with an IDR slice or an SPS).
// Stateless; any thread, one input per call.
#pragma once

#include "Server/Transcoding/KeyFrameInput.h"

#include <Poco/Types.h>

#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

struct KeyFrameIndex
{
    enum Method
    {
        NONE,            // no key frames found: see problem
        CONTAINER_INDEX, // read from the container's own index
        SCAN             // found by walking the file
    };
    Method method = NONE;
    // Nanoseconds, ascending, without duplicates.
    std::vector<Poco::Int64> times;
    // Why there are none (an unknown container, no video, a broken file); empty otherwise.
    std::string problem;

    static KeyFrameIndex failed(const std::string& problem);
    // Sorts, drops negative times and duplicates; NONE with `problem` when nothing is left.
    static KeyFrameIndex found(Method method, std::vector<Poco::Int64> times, const std::string& problem);
};

// Decides which of a container's key frames are key units of the passthrough branch, whose H.264
// post-processor marks access units with an IDR slice or an SPS. Containers flag what their
// muxer was told; an open GOP's recovery points carry no IDR. The first few frames are looked
// at; once one fails, every frame is.
class KeyUnitCheck
{
public:
    enum Format
    {
        UNCHECKED,      // not H.264, or its bytes are not the codec's (encrypted, stripped headers)
        LENGTH_PREFIXED, // AVC: NAL units behind big-endian lengths
        START_CODES     // Annex B byte stream
    };
    // How many bytes of a frame the check reads.
    static constexpr std::size_t PROBE_BYTES = 16 * 1024;

    KeyUnitCheck(Format format = UNCHECKED, int nalLengthSize = 4);

    // Whether the next key frame's bytes must be read and given to accept().
    bool wanted() const;
    // The frame's first bytes (up to PROBE_BYTES): whether it is a key unit.
    bool accept(const unsigned char* data, std::size_t size);
    // Whether a frame was found that the container called key and is not.
    bool foundFalseKeys() const { return _failed; }

    // The NAL length size of an AVCDecoderConfigurationRecord, 0 when it does not parse.
    static int nalLengthSizeOfAvcC(const unsigned char* data, std::size_t size);
    // Whether the NAL units before the first slice hold an IDR slice or an SPS.
    static bool isKeyUnit(const unsigned char* data, std::size_t size, Format format, int nalLengthSize);

private:
    Format _format;
    int _nalLengthSize;
    int _checked;
    bool _failed;
};

class KeyFrameReader
{
public:
    // Reads the index of the input's container, chosen by its first bytes.
    static KeyFrameIndex read(KeyFrameInput& input);

    static Poco::UInt16 be16(const unsigned char* p) { return Poco::UInt16((p[0] << 8) | p[1]); }
    static Poco::UInt32 be24(const unsigned char* p) { return (Poco::UInt32(p[0]) << 16) | (p[1] << 8) | p[2]; }
    static Poco::UInt32 be32(const unsigned char* p)
    {
        return (Poco::UInt32(p[0]) << 24) | (Poco::UInt32(p[1]) << 16) | (Poco::UInt32(p[2]) << 8) | p[3];
    }
    static Poco::UInt64 be64(const unsigned char* p) { return (Poco::UInt64(be32(p)) << 32) | be32(p + 4); }
    static Poco::UInt32 le32(const unsigned char* p)
    {
        return (Poco::UInt32(p[3]) << 24) | (Poco::UInt32(p[2]) << 16) | (Poco::UInt32(p[1]) << 8) | p[0];
    }
    static Poco::UInt16 le16(const unsigned char* p) { return Poco::UInt16((p[1] << 8) | p[0]); }
    // value × multiplier / divisor, rounded down, without overflow for 64-bit operands; 0 for a
    // divisor of 0.
    static Poco::Int64 scale(Poco::Int64 value, Poco::Int64 multiplier, Poco::Int64 divisor);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
