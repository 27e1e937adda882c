/*
 * Picks a container reader from the first bytes of the input and supplies what such readers share:
 * a builder for ordered results, a test of H.264 frames and a time scaling that cannot overflow.
 * The frame test walks the NAL units of a frame's first bytes until one settles whether it is a
 * key unit. A check object samples the first few frames and goes on asking for more only after one
 * has failed. Problems of format are returned as an index without times and with a reason.
 */
#include "Server/Transcoding/KeyFrameReader.h"

#include "Server/Transcoding/AviKeyFrameReader.h"
#include "Server/Transcoding/FlvKeyFrameReader.h"
#include "Server/Transcoding/MatroskaKeyFrameReader.h"
#include "Server/Transcoding/Mp4KeyFrameReader.h"
#include "Server/Transcoding/TransportStreamKeyFrameReader.h"

#include <algorithm>
#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

// Key frames looked at before a container's flags are trusted.
const int TRUSTED_AFTER = 4;

const int NAL_IDR = 5;
const int NAL_SPS = 7;

// Whether the NAL unit of this type settles the question: a key unit (IDR, SPS) or a slice of
// another picture.
bool decides(int type, bool& key)
{
    if (type == NAL_IDR || type == NAL_SPS)
    {
        key = true;
        return true;
    }
    // Other types, such as SEI (6) or an access unit delimiter (9), settle nothing, so the caller
    // goes on to the next NAL unit.
    if (type >= 1 && type <= 4)
    {
        key = false;
        return true;
    }
    return false;
}

bool isMp4BoxType(const unsigned char* type)
{
    static const char* const TYPES[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid", "styp", "moof"};
    for (const char* known : TYPES)
        if (std::memcmp(type, known, 4) == 0)
            return true;
    return false;
}

} // namespace

KeyFrameIndex KeyFrameIndex::failed(const std::string& problem)
{
    KeyFrameIndex index;
    index.problem = problem;
    return index;
}

// Times of {40, -5, 0, 40} become {0, 40}. Sorting has to come before unique, which removes only
// neighbouring duplicates. The problem text is dropped when a time is left.
KeyFrameIndex KeyFrameIndex::found(Method method, std::vector<Poco::Int64> times, const std::string& problem)
{
    times.erase(std::remove_if(times.begin(), times.end(), [](Poco::Int64 time) { return time < 0; }), times.end());
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    if (times.empty())
        return failed(problem);
    KeyFrameIndex index;
    index.method = method;
    index.times = std::move(times);
    return index;
}

KeyUnitCheck::KeyUnitCheck(Format format, int nalLengthSize)
    : _format(format), _nalLengthSize(nalLengthSize), _checked(0), _failed(false)
{
    // A length size of 0, which nalLengthSizeOfAvcC returns for a record it cannot parse, ends
    // here: frames are then accepted unread.
    if (_format == LENGTH_PREFIXED && (_nalLengthSize < 1 || _nalLengthSize > 4))
        _format = UNCHECKED;
}

bool KeyUnitCheck::wanted() const
{
    // Four accepted frames in a row end the checking. _failed is never reset, so after one false
    // key each later frame is wanted.
    return _format != UNCHECKED && (_failed || _checked < TRUSTED_AFTER);
}

bool KeyUnitCheck::accept(const unsigned char* data, std::size_t size)
{
    if (_format == UNCHECKED)
        return true;
    ++_checked;
    const bool key = isKeyUnit(data, size, _format, _nalLengthSize);
    if (!key)
        _failed = true;
    return key;
}

int KeyUnitCheck::nalLengthSizeOfAvcC(const unsigned char* data, std::size_t size)
{
    if (!data || size < 5 || data[0] != 1)
        return 0;
    // The low two bits hold the size less one: 0xFF & 3 is 3, so lengths take 4 bytes.
    return (data[4] & 3) + 1;
}

bool KeyUnitCheck::isKeyUnit(const unsigned char* data, std::size_t size, Format format, int nalLengthSize)
{
    if (!data)
        return false;
    bool key = false;
    if (format == LENGTH_PREFIXED)
    {
        std::size_t at = 0;
        const std::size_t prefix = std::size_t(nalLengthSize);
        // With 4-byte lengths, 00 00 00 02 09 F0 00 00 00 05 65 is walked so: length 2, type 9
        // settles nothing, at becomes 6; then length 5, 0x65 & 0x1F is 5, an IDR slice, so the
        // frame is a key unit.
        while (at + prefix < size)
        {
            std::size_t length = 0;
            for (std::size_t i = 0; i < prefix; ++i)
                length = (length << 8) | data[at + i];
            if (length == 0)
                return false;
            if (decides(data[at + prefix] & 0x1F, key))
                return key;
            // Tested only after the type was looked at, because the data may be just the start of
            // a frame: a slice running past the end still decides by its first byte, while an
            // undecided unit that does so leaves nothing to walk to.
            if (length > size - at - prefix)
                return false;
            at += prefix + length;
        }
        return false;
    }
    if (format == START_CODES)
    {
        for (std::size_t at = 0; at + 3 < size; ++at)
        {
            if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1)
                continue;
            if (decides(data[at + 3] & 0x1F, key))
                return key;
            // With the loop's own step this lands on the byte after the start code. A four-byte
            // start code needs no case of its own, as its last three bytes match one position
            // later.
            at += 2;
        }
        return false;
    }
    return true;
}

KeyFrameIndex KeyFrameReader::read(KeyFrameInput& input)
{
    const unsigned char* head = input.bytes(0, 12);
    if (!head)
        return KeyFrameIndex::failed("file too short");
    if (be32(head) == 0x1A45DFA3)
        return MatroskaKeyFrameReader::read(input);
    if (std::memcmp(head, "FLV\x01", 4) == 0)
        return FlvKeyFrameReader::read(input);
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0)
        return AviKeyFrameReader::read(input);
    // Box types follow a 4-byte size, hence head + 4. The tests on head come before the transport
    // stream test, which is given the input and may read from it, and head is valid only until the
    // next bytes() call.
    if (isMp4BoxType(head + 4))
        return Mp4KeyFrameReader::read(input);
    if (TransportStreamKeyFrameReader::recognizes(input))
        return TransportStreamKeyFrameReader::read(input);
    return KeyFrameIndex::failed("unknown container");
}

Poco::Int64 KeyFrameReader::scale(Poco::Int64 value, Poco::Int64 multiplier, Poco::Int64 divisor)
{
    if (divisor == 0)
        return 0;
    // The product of two 64-bit values fits in 128 bits, so only the quotient can leave the 64-bit
    // range, and it is clamped below.
    const __int128 product = __int128(value) * multiplier;
    // Division truncates towards zero: -7 × 1 / 2 gives -3 with a remainder, which the next step
    // lowers to -4.
    __int128 quotient = product / divisor;
    // Rounded down, also for negative values.
    if ((product % divisor != 0) && ((product < 0) != (divisor < 0)))
        --quotient;
    if (quotient > __int128(INT64_MAX))
        return INT64_MAX;
    if (quotient < __int128(INT64_MIN))
        return INT64_MIN;
    return Poco::Int64(quotient);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
