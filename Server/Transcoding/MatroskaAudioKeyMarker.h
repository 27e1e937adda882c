// Follows a Matroska byte stream as it is written and finds the flag bytes of the audio tracks'
// SimpleBlocks that lack the key flag: the stock "matroskamux" sets it on video blocks only, and
// players take unflagged audio blocks for a broken file although every audio frame decodes on its
// own. Owned by the Matroska muxer segment; fed the muxer's output in order on its streaming thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class MatroskaAudioKeyMarker
{
public:
    // The next bytes of the stream: appends to offsets the position within bytes of every flag
    // byte to be given the key flag (0x80). Elements may be cut anywhere between calls. A stream
    // that stops making sense is passed over from then on.
    void scan(const unsigned char* bytes, std::size_t size, std::vector<std::size_t>& offsets);

    // Sets the key flag at the offsets scan gave for these bytes.
    static void mark(unsigned char* bytes, const std::vector<std::size_t>& offsets);

private:
    enum class State
    {
        Id,         // an element's ID
        Size,       // its data size
        Skip,       // data not looked at
        Unsigned,   // TrackNumber or TrackType
        BlockTrack, // a SimpleBlock's track number
        BlockTime,  // its two-byte relative timestamp
        BlockFlags, // its flag byte
        Lost        // the stream stopped making sense
    };

    // An EBML variable-length number in the making.
    struct Number
    {
        // Takes the next byte; false when a first byte starts no valid number.
        bool add(unsigned char byte, bool keepMarker);
        bool complete() const { return length > 0 && read == length; }
        // All value bits 1: a size that is not known.
        bool unknown() const { return value == (std::uint64_t(1) << (7 * length)) - 1; }

        std::uint64_t value = 0;
        int length = 0; // 0 until the first byte
        int read = 0;
    };

    void headerDone();
    void nextElement();
    void trackEntryValue(std::uint64_t value);

    State state = State::Id;
    Number id, dataSize, blockTrack;
    std::uint64_t remaining = 0; // data bytes of the current element not yet read
    std::uint64_t value = 0;     // of an unsigned element being read
    int timeRead = 0;            // bytes of a block's timestamp read
    std::uint64_t entryNumber = 0, entryType = 0; // of the TrackEntry being read; 0 = not seen
    std::set<std::uint64_t> audioTracks;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
