/*
 * Parses EBML byte by byte as a state machine, so a buffer may end inside an ID, a size or a block
 * header and the next scan carries on from the stored state. An element passes through Id and Size
 * to headerDone, which enters it, skips its data or has it read. Track entries fill audioTracks
 * and SimpleBlocks are looked up there, so a track must be described before its blocks arrive.
 * scan leaves the bytes alone; mark then changes the same buffer.
 */
#include "Server/Transcoding/MatroskaAudioKeyMarker.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// Element IDs, marker bits included.
const std::uint64_t SEGMENT_ID = 0x18538067;
const std::uint64_t CLUSTER_ID = 0x1F43B675;
const std::uint64_t TRACKS_ID = 0x1654AE6B;
const std::uint64_t TRACK_ENTRY_ID = 0xAE;
const std::uint64_t TRACK_NUMBER_ID = 0xD7;
const std::uint64_t TRACK_TYPE_ID = 0x83;
const std::uint64_t SIMPLE_BLOCK_ID = 0xA3;

const std::uint64_t AUDIO_TRACK = 2;
const unsigned char KEY_FLAG = 0x80;

const int MAX_ID_LENGTH = 4;
const std::uint64_t MAX_UNSIGNED_LENGTH = 8;

} // namespace

// The leading zero bits of the first byte give the length: the size 0x40 0x02 has length 2, loses
// its marker bit and ends as 2. IDs keep the marker, so 0xAE stays 0xAE and compares with the
// constants above.
bool MatroskaAudioKeyMarker::Number::add(unsigned char byte, bool keepMarker)
{
    if (length == 0)
    {
        // A zero byte has no set bit for the loop below to stop at.
        if (byte == 0)
            return false;
        length = 1;
        while (!(byte & (0x80 >> (length - 1))))
            ++length;
        value = keepMarker ? byte : byte & (0xFF >> length);
    }
    else
    {
        value = (value << 8) | byte;
    }
    ++read;
    return true;
}

void MatroskaAudioKeyMarker::scan(const unsigned char* bytes, std::size_t size, std::vector<std::size_t>& offsets)
{
    std::size_t i = 0;
    while (i < size && state != State::Lost)
    {
        // A block's header that its size does not cover: take what follows as the next element.
        if ((state == State::BlockTrack || state == State::BlockTime || state == State::BlockFlags) && remaining == 0)
        {
            nextElement();
            continue;
        }
        const unsigned char byte = bytes[i];
        switch (state)
        {
        case State::Id:
            // A first byte under 0x10 announces more than 4 bytes, too long for an ID.
            if (!id.add(byte, true) || id.length > MAX_ID_LENGTH)
            {
                state = State::Lost;
                break;
            }
            ++i;
            if (id.complete())
            {
                dataSize = Number();
                state = State::Size;
            }
            break;
        case State::Size:
            if (!dataSize.add(byte, false))
            {
                state = State::Lost;
                break;
            }
            ++i;
            if (dataSize.complete())
                headerDone();
            break;
        case State::Skip:
        {
            // Passes over what this buffer holds: with 5000 bytes to skip and 1000 left here, 4000
            // stay in remaining for the next call.
            const std::uint64_t taken = std::min<std::uint64_t>(remaining, size - i);
            i += std::size_t(taken);
            remaining -= taken;
            if (remaining == 0)
                nextElement();
            break;
        }
        case State::Unsigned:
            value = (value << 8) | byte;
            ++i;
            if (--remaining == 0)
            {
                trackEntryValue(value);
                nextElement();
            }
            break;
        case State::BlockTrack:
            if (!blockTrack.add(byte, false))
            {
                state = State::Lost;
                break;
            }
            ++i;
            --remaining;
            if (blockTrack.complete())
            {
                timeRead = 0;
                state = State::BlockTime;
            }
            break;
        case State::BlockTime:
            ++i;
            --remaining;
            if (++timeRead == 2)
                state = State::BlockFlags;
            break;
        case State::BlockFlags:
            // Blocks of tracks not in audioTracks, video among them, are not reported.
            if (!(byte & KEY_FLAG) && audioTracks.count(blockTrack.value))
                offsets.push_back(i);
            ++i;
            --remaining;
            if (remaining == 0)
                nextElement();
            else
                state = State::Skip;
            break;
        case State::Lost:
            break;
        }
    }
}

// The OR keeps the other bits of the flag byte, and the stream keeps its length.
void MatroskaAudioKeyMarker::mark(unsigned char* bytes, const std::vector<std::size_t>& offsets)
{
    for (std::size_t offset : offsets)
        bytes[offset] |= KEY_FLAG;
}

void MatroskaAudioKeyMarker::headerDone()
{
    const std::uint64_t element = id.value;
    // Masters whose children matter are entered; where they end does not matter, their
    // children and whatever follows them are read alike.
    if (element == SEGMENT_ID || element == CLUSTER_ID || element == TRACKS_ID || element == TRACK_ENTRY_ID)
    {
        // Cleared so that the number of the previous entry cannot pair with the type of this one.
        if (element == TRACK_ENTRY_ID)
            entryNumber = entryType = 0;
        nextElement();
        return;
    }
    if (dataSize.unknown())
    {
        // Only a master may leave its size open; this one cannot be passed over.
        state = State::Lost;
        return;
    }
    remaining = dataSize.value;
    if (element == SIMPLE_BLOCK_ID)
    {
        blockTrack = Number();
        state = State::BlockTrack;
    }
    else if ((element == TRACK_NUMBER_ID || element == TRACK_TYPE_ID) && remaining <= MAX_UNSIGNED_LENGTH)
    {
        value = 0;
        // Unsigned counts remaining down before testing it, so an empty element must not get
        // there; it is taken as 0.
        if (remaining == 0)
        {
            trackEntryValue(0);
            nextElement();
        }
        else
            state = State::Unsigned;
    }
    else if (remaining == 0)
        nextElement();
    else
        state = State::Skip;
}

void MatroskaAudioKeyMarker::trackEntryValue(std::uint64_t read)
{
    // id still names the element just read, so this must run before nextElement clears it.
    if (id.value == TRACK_NUMBER_ID)
        entryNumber = read;
    else
        entryType = read;
    // Number and type may come in either order; the pair is complete at whichever arrives second.
    if (entryNumber != 0 && entryType == AUDIO_TRACK)
        audioTracks.insert(entryNumber);
}

void MatroskaAudioKeyMarker::nextElement()
{
    id = Number();
    state = State::Id;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
