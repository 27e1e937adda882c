/*
 * Finds the times of an AVI file's key frames from up to three sources. A first pass over the
 * top-level chunks notes where the movie data and the idx1 index lie, and the header list supplies
 * the frame rate, the video stream's number and the offsets of its OpenDML index. That index is
 * tried first, then idx1, then a walk over the movie data. The three share one list of times,
 * emptied before each attempt, and each numbers the frames by counting video chunks from zero.
 */
#include "Server/Transcoding/AviKeyFrameReader.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

using Reader = KeyFrameReader;

const Poco::Int64 SECOND = 1000000000;
// The two indexes mark key frames in opposite ways: idx1 sets this flag on a key frame, while an
// OpenDML entry sets the top bit of its size on a frame that is not one.
const Poco::UInt32 AVIIF_KEYFRAME = 0x10;
const Poco::UInt32 ODML_NOT_KEY = 0x80000000;
const std::size_t MAX_HEADER_LIST = 16 << 20;
const std::size_t MAX_INDEX = 256 << 20;
// More frames than any real file has: an index claiming more is broken.
const Poco::UInt64 MAX_FRAMES = 100000000;

bool isId(const unsigned char* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

struct Chunk
{
    unsigned char id[4] = {0, 0, 0, 0};
    Poco::UInt32 size = 0;
    Poco::UInt64 data = 0; // offset of the payload
    // RIFF pads a payload of odd length with one byte that the size leaves out: data at 100 with
    // size 5 gives 106, not 105.
    Poco::UInt64 next() const { return data + size + (size & 1); }
};

bool readChunk(KeyFrameInput& input, Poco::UInt64 offset, Poco::UInt64 end, Chunk& chunk)
{
    // Only the 8-byte header has to fit before end. The payload may still run past it, so a true
    // result does not vouch for the chunk's size.
    if (offset + 8 > end)
        return false;
    const unsigned char* p = input.bytes(offset, 8);
    if (!p)
        return false;
    std::memcpy(chunk.id, p, 4);
    chunk.size = Reader::le32(p + 4);
    chunk.data = offset + 8;
    return true;
}

// Calls visit(id, payload, size) for each chunk in p; stops at damage.
template <class Visit>
void forEachChunk(const unsigned char* p, std::size_t size, Visit visit)
{
    std::size_t at = 0;
    // The check at the bottom of the loop keeps at from exceeding size, so this unsigned
    // subtraction cannot wrap. It matters when the last pad byte is missing: with 11 bytes and a
    // payload of 3, at becomes 12.
    while (size - at >= 8)
    {
        const Poco::UInt32 length = Reader::le32(p + at + 4);
        if (length > size - at - 8)
            return;
        visit(p + at, p + at + 8, std::size_t(length));
        at += 8 + length + (length & 1);
        if (at > size)
            return;
    }
}

bool isH264(const unsigned char* fourcc)
{
    static const char* const NAMES[] = {"H264", "h264", "X264", "x264", "AVC1", "avc1", "DAVC", "VSSH"};
    for (const char* name : NAMES)
        if (isId(fourcc, name))
            return true;
    return false;
}

class AviReader
{
public:
    explicit AviReader(KeyFrameInput& input) : _input(input) {}

    KeyFrameIndex read()
    {
        const unsigned char* p = _input.bytes(0, 12);
        if (!p)
            return KeyFrameIndex::failed("AVI header cut off");
        // The RIFF size counts from behind its own field, hence the 8. A size beyond the end of
        // the file, as in a cut-off recording, is clamped to the file.
        const Poco::UInt64 riffEnd = std::min<Poco::UInt64>(8 + Poco::UInt64(Reader::le32(p + 4)), _input.size());
        Chunk chunk;
        // The first chunk lies at 12, behind "RIFF", the size and the form type.
        for (Poco::UInt64 offset = 12; readChunk(_input, offset, riffEnd, chunk); offset = chunk.next())
        {
            if (isId(chunk.id, "LIST") && chunk.size >= 4)
            {
                const unsigned char* type = _input.bytes(chunk.data, 4);
                if (type && isId(type, "hdrl"))
                    readHeaders(chunk);
                else if (type && isId(type, "movi") && _moviStart == 0)
                {
                    // Points at the list type rather than at the first chunk, because idx1 offsets
                    // usually count from there; fromScan steps over the 4 bytes itself. Only the
                    // first movie list is taken, with zero meaning that none was seen.
                    _moviStart = chunk.data;
                    _moviEnd = std::min<Poco::UInt64>(chunk.data + chunk.size, _input.size());
                }
            }
            else if (isId(chunk.id, "idx1"))
            {
                _idx1 = chunk.data;
                _idx1Size = std::min<Poco::UInt64>(chunk.size, _input.size() - chunk.data);
            }
        }
        // An AVIX chunk right behind the first RIFF marks a file in several parts, for which
        // fromIdx1 does not hold its frame count against the header's.
        const unsigned char* next = _input.bytes(riffEnd + (riffEnd & 1), 12);
        _extended = next && isId(next, "RIFF") && isId(next + 8, "AVIX");
        if (_video < 0)
            return KeyFrameIndex::failed("no video stream");
        if (_rate == 0 || _scale == 0)
            return KeyFrameIndex::failed("no frame rate");
        if (_moviStart == 0)
            return KeyFrameIndex::failed("no movie data");
        // A result with method NONE is not final: control falls through to the next source, and
        // only the scan's outcome is returned whatever it is.
        if (!_superIndex.empty())
        {
            KeyFrameIndex index = fromOpenDmlIndex();
            if (index.method != KeyFrameIndex::NONE)
                return index;
        }
        if (_idx1 != 0)
        {
            KeyFrameIndex index = fromIdx1();
            if (index.method != KeyFrameIndex::NONE)
                return index;
        }
        return fromScan(riffEnd);
    }

private:
    void readHeaders(const Chunk& list)
    {
        std::vector<unsigned char> headers;
        // The caller has checked that the list holds at least its 4-byte type, so the subtraction
        // cannot wrap.
        if (!_input.read(list.data + 4, list.size - 4, MAX_HEADER_LIST, headers))
            return;
        int stream = 0;
        forEachChunk(headers.data(), headers.size(), [&](const unsigned char* id, const unsigned char* data, std::size_t size) {
            if (!isId(id, "LIST") || size < 4 || !isId(data, "strl"))
                return;
            // Audio streams are counted as well, since this is the number that chunk names carry:
            // if audio comes first, the video is stream 1 and its chunks are named "01dc". The
            // first video stream wins.
            const int number = stream++;
            if (_video >= 0)
                return;
            bool video = false;
            forEachChunk(data + 4, size - 4, [&](const unsigned char* childId, const unsigned char* child, std::size_t length) {
                if (isId(childId, "strh") && length >= 32 && isId(child, "vids"))
                {
                    video = true;
                    _scale = Reader::le32(child + 20);
                    _rate = Reader::le32(child + 24);
                    _frames = Reader::le32(child + 32);
                    _h264 = _h264 || isH264(child + 4);
                }
                else if (isId(childId, "strf") && length >= 20)
                    _h264 = _h264 || isH264(child + 16);
                else if (isId(childId, "indx") && length >= 24 && child[3] == 0)
                {
                    // The claimed count is bounded by the bytes present: a chunk of 56 bytes that
                    // claims 5 entries gives 2, as a third would need 24 + 3 × 16 = 72. Each entry
                    // begins with the 64-bit file offset of an index chunk, low half first.
                    const Poco::UInt32 count = Reader::le32(child + 4);
                    for (Poco::UInt32 i = 0; i < count && 24 + std::size_t(i + 1) * 16 <= length; ++i)
                        _superIndex.push_back(Reader::le32(child + 24 + i * 16) |
                                              (Poco::UInt64(Reader::le32(child + 28 + i * 16)) << 32));
                }
            });
            // The offsets are gathered without asking whether the stream is video, so those of
            // another stream are thrown away here.
            if (video)
                _video = number;
            else
                _superIndex.clear();
        });
    }

    // Has to run before each source: an index given up halfway may have left times behind, and the
    // next source counts its frames from zero again.
    void restart()
    {
        _times.clear();
        _check = _h264 ? KeyUnitCheck(KeyUnitCheck::START_CODES) : KeyUnitCheck();
    }

    // A stream's chunk ("00dc", "01wb" …) or a list.
    static bool isChunkName(const unsigned char* id)
    {
        if (isId(id, "rec ") || isId(id, "LIST") || isId(id, "JUNK"))
            return true;
        const bool digits = id[0] >= '0' && id[0] <= '9' && id[1] >= '0' && id[1] <= '9';
        const bool letters = ((id[2] >= 'a' && id[2] <= 'z') || (id[2] >= 'A' && id[2] <= 'Z')) &&
                             ((id[3] >= 'a' && id[3] <= 'z') || (id[3] >= 'A' && id[3] <= 'Z'));
        return digits && letters;
    }

    bool isVideoChunk(const unsigned char* id) const
    {
        if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9')
            return false;
        // With _video at 1 this accepts "01dc" and "01db", but neither "00dc" nor "01wb".
        return (id[0] - '0') * 10 + (id[1] - '0') == _video && id[2] == 'd' && (id[3] == 'b' || id[3] == 'c');
    }

    // A frame the index calls key: its time, if its bytes are there and make a key unit.
    void addKeyFrame(Poco::UInt64 frame, Poco::UInt64 dataOffset, Poco::UInt64 size)
    {
        // Compares the size with what is left of the file instead of adding it to the offset, so
        // that a huge offset or size cannot wrap round.
        if (dataOffset > _input.size() || size > _input.size() - dataOffset)
            return;
        if (_check.wanted())
        {
            const std::size_t length = std::size_t(std::min<Poco::UInt64>(size, KeyUnitCheck::PROBE_BYTES));
            if (!_check.accept(_input.bytes(dataOffset, length), length))
                return;
        }
        // Frame × scale ÷ rate is the time in seconds: frame 30 at scale 1001 and rate 30000 gives
        // 1.001 s, stored as 1001000000 ns. read has ruled out a zero rate, and the product fits
        // 64 bits because frames stay below MAX_FRAMES and the scale has 32 bits.
        _times.push_back(Reader::scale(Poco::Int64(frame) * _scale, SECOND, _rate));
    }

    KeyFrameIndex fromOpenDmlIndex()
    {
        restart();
        Poco::UInt64 frame = 0;
        std::vector<unsigned char> index;
        for (Poco::UInt64 offset : _superIndex)
        {
            Chunk chunk;
            // One bad part makes the whole index unusable, because frames are numbered by counting
            // and a gap would shift the times of those behind it. Accepted is an index of chunks
            // (type 1) with two 32-bit words per entry.
            if (!readChunk(_input, offset, _input.size(), chunk) || chunk.size < 24 ||
                !_input.read(chunk.data, chunk.size, MAX_INDEX, index) || index.size() < 24 || index[3] != 1 ||
                Reader::le16(index.data()) != 2)
                return KeyFrameIndex();
            const Poco::UInt32 count = Reader::le32(index.data() + 4);
            const Poco::UInt64 base = Reader::le32(index.data() + 12) | (Poco::UInt64(Reader::le32(index.data() + 16)) << 32);
            for (Poco::UInt32 i = 0; i < count && 24 + std::size_t(i + 1) * 8 <= index.size() && frame < MAX_FRAMES; ++i)
            {
                // Counts from base and leads straight to the payload, whereas an idx1 offset leads
                // to the chunk's header.
                const Poco::UInt32 position = Reader::le32(index.data() + 24 + i * 8);
                const Poco::UInt32 size = Reader::le32(index.data() + 28 + i * 8);
                if (!(size & ODML_NOT_KEY))
                    addKeyFrame(frame, base + position, size);
                // Advances also for frames that are not key or that addKeyFrame turned down, so
                // that later times stay right.
                ++frame;
            }
        }
        return KeyFrameIndex::found(KeyFrameIndex::CONTAINER_INDEX, std::move(_times), "no key frames in the index");
    }

    KeyFrameIndex fromIdx1()
    {
        restart();
        std::vector<unsigned char> index;
        if (!_input.read(_idx1, std::size_t(_idx1Size), MAX_INDEX, index))
            return KeyFrameIndex();
        // A damaged index would number the frames wrongly: every entry must name a chunk, and the
        // video's must be as many as the stream has frames and lead to chunks of its own.
        std::vector<const unsigned char*> video;
        // video keeps pointers into index, which must therefore stay unchanged until the end of
        // the method. A rest of fewer than 16 bytes is ignored.
        for (std::size_t at = 0; at + 16 <= index.size() && video.size() < MAX_FRAMES; at += 16)
        {
            const unsigned char* entry = index.data() + at;
            if (!isChunkName(entry))
                return KeyFrameIndex();
            if (isVideoChunk(entry))
                video.push_back(entry);
        }
        if (video.empty() || (!_extended && _frames > 0 && video.size() != _frames))
            return KeyFrameIndex();
        // Offsets count from the "movi" list type in most files, from the file's start in some.
        Poco::UInt64 base = _moviStart;
        // With the movie list type at 2048, a first entry of offset 4 leads to 2052, the first
        // chunk. A file that counts from its start stores 2052 instead, which is found from base
        // zero.
        if (!leadsToChunk(base, video.front()))
            base = 0;
        // Three samples stand for the rest, which spares a read for each frame of a long file.
        // With a single entry they are the same one.
        for (const unsigned char* entry : {video.front(), video[video.size() / 2], video.back()})
            if (!leadsToChunk(base, entry))
                return KeyFrameIndex();
        Poco::UInt64 frame = 0;
        for (const unsigned char* entry : video)
        {
            // An entry is name, flags, offset and size, 4 bytes each. The added 8 steps over the
            // chunk's own header to its payload.
            if (Reader::le32(entry + 4) & AVIIF_KEYFRAME)
                addKeyFrame(frame, base + Reader::le32(entry + 8) + 8, Reader::le32(entry + 12));
            ++frame;
        }
        return KeyFrameIndex::found(KeyFrameIndex::CONTAINER_INDEX, std::move(_times), "no key frames in the index");
    }

    // Whether an idx1 entry's offset, counted from base, finds a chunk of the entry's name (or
    // the end of a cut-off file).
    bool leadsToChunk(Poco::UInt64 base, const unsigned char* entry)
    {
        const Poco::UInt64 position = base + Reader::le32(entry + 8);
        if (position >= _input.size())
            return true;
        const unsigned char* id = _input.bytes(position, 4);
        return id && std::memcmp(id, entry, 4) == 0;
    }

    // Without an index only H.264 tells its key frames apart: every frame is looked at.
    KeyFrameIndex fromScan(Poco::UInt64 riffEnd)
    {
        if (!_h264)
            return KeyFrameIndex::failed("no index");
        restart();
        Poco::UInt64 frame = 0;
        // frame is passed by reference, so the numbering runs on from here through the AVIX parts.
        walkMovie(_moviStart + 4, _moviEnd, frame, 0);
        // The extended RIFF chunks of large files follow the first.
        Chunk riff;
        for (Poco::UInt64 offset = riffEnd + (riffEnd & 1); readChunk(_input, offset, _input.size(), riff);
             offset = riff.next())
        {
            const unsigned char* type = _input.bytes(riff.data, 4);
            if (!isId(riff.id, "RIFF") || !type || !isId(type, "AVIX"))
                break;
            Chunk list;
            const Poco::UInt64 end = std::min<Poco::UInt64>(riff.data + riff.size, _input.size());
            for (Poco::UInt64 at = riff.data + 4; readChunk(_input, at, end, list); at = list.next())
            {
                const unsigned char* listType = _input.bytes(list.data, 4);
                if (isId(list.id, "LIST") && listType && isId(listType, "movi"))
                    walkMovie(list.data + 4, std::min<Poco::UInt64>(list.data + list.size, end), frame, 0);
            }
        }
        return KeyFrameIndex::found(KeyFrameIndex::SCAN, std::move(_times), "no key frames in the data");
    }

    // Enters one level of nested lists. A list within such a list fails the video name test and is
    // skipped, which bounds the recursion on damaged files.
    void walkMovie(Poco::UInt64 offset, Poco::UInt64 end, Poco::UInt64& frame, int depth)
    {
        Chunk chunk;
        for (; readChunk(_input, offset, end, chunk) && frame < MAX_FRAMES; offset = chunk.next())
        {
            if (isId(chunk.id, "LIST") && depth == 0)
            {
                walkMovie(chunk.data + 4, std::min<Poco::UInt64>(chunk.data + chunk.size, end), frame, depth + 1);
                continue;
            }
            if (!isVideoChunk(chunk.id))
                continue;
            // The demuxer drops a frame the file no longer holds whole.
            if (chunk.size > end - chunk.data)
                break;
            const std::size_t length = std::size_t(std::min<Poco::UInt64>(chunk.size, KeyUnitCheck::PROBE_BYTES));
            const unsigned char* data = _input.bytes(chunk.data, length);
            if (data && KeyUnitCheck::isKeyUnit(data, length, KeyUnitCheck::START_CODES, 0))
                _times.push_back(Reader::scale(Poco::Int64(frame) * _scale, SECOND, _rate));
            // Counted even when the data could not be read or is no key unit.
            ++frame;
        }
    }

    KeyFrameInput& _input;
    // Position among the stream lists, or -1 until a video stream is found.
    int _video = -1;
    Poco::UInt32 _scale = 0, _rate = 0;
    Poco::UInt32 _frames = 0; // the video stream's length in frames, 0 when unknown
    bool _extended = false;   // more RIFF chunks follow the first (OpenDML)
    bool _h264 = false;
    std::vector<Poco::UInt64> _superIndex;
    Poco::UInt64 _moviStart = 0, _moviEnd = 0;
    // Zero means that there is no idx1; a real payload cannot lie there, as the walk starts at 12.
    Poco::UInt64 _idx1 = 0, _idx1Size = 0;
    KeyUnitCheck _check;
    std::vector<Poco::Int64> _times;
};

} // namespace

KeyFrameIndex AviKeyFrameReader::read(KeyFrameInput& input)
{
    return AviReader(input).read();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
