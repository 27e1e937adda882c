/*
 * Lists the key frame times of the first video track of a Matroska file, counted from the earliest
 * block of the first cluster. Reader::read goes through the headers up to the first cluster,
 * fetches Cues stored further back, and fixes the time base before any time is converted. It then
 * tries the Cues, which fromCues compares with a sample of the clusters, and falls back to
 * fromScan, which walks all the clusters it can reach. Both use walkClusters, which hands over the
 * video blocks and picks up again after damage, and KeyUnitCheck, which looks into the frames
 * themselves.
 */
#include "Server/Transcoding/MatroskaKeyFrameReader.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

// IDs are written with their length marker bits, the form parseHeader builds, and at most 4 bytes
// long, so they fit 32 bits.
const Poco::UInt32 ID_EBML = 0x1A45DFA3;
const Poco::UInt32 ID_SEGMENT = 0x18538067;
const Poco::UInt32 ID_SEEKHEAD = 0x114D9B74;
const Poco::UInt32 ID_SEEK = 0x4DBB;
const Poco::UInt32 ID_SEEKID = 0x53AB;
const Poco::UInt32 ID_SEEKPOSITION = 0x53AC;
const Poco::UInt32 ID_INFO = 0x1549A966;
const Poco::UInt32 ID_TIMECODESCALE = 0x2AD7B1;
const Poco::UInt32 ID_TRACKS = 0x1654AE6B;
const Poco::UInt32 ID_TRACKENTRY = 0xAE;
const Poco::UInt32 ID_TRACKNUMBER = 0xD7;
const Poco::UInt32 ID_TRACKTYPE = 0x83;
const Poco::UInt32 ID_CODECID = 0x86;
const Poco::UInt32 ID_CODECPRIVATE = 0x63A2;
const Poco::UInt32 ID_CONTENTENCODINGS = 0x6D80;
const Poco::UInt32 ID_CUES = 0x1C53BB6B;
const Poco::UInt32 ID_CUEPOINT = 0xBB;
const Poco::UInt32 ID_CUETIME = 0xB3;
const Poco::UInt32 ID_CUETRACKPOSITIONS = 0xB7;
const Poco::UInt32 ID_CUETRACK = 0xF7;
const Poco::UInt32 ID_CUECLUSTERPOSITION = 0xF1;
const Poco::UInt32 ID_CLUSTER = 0x1F43B675;
const Poco::UInt32 ID_TIMECODE = 0xE7;
const Poco::UInt32 ID_SIMPLEBLOCK = 0xA3;
const Poco::UInt32 ID_BLOCKGROUP = 0xA0;
const Poco::UInt32 ID_BLOCK = 0xA1;
const Poco::UInt32 ID_REFERENCEBLOCK = 0xFB;
// Meeting one of these inside a cluster of open size is what ends that cluster.
const Poco::UInt32 TOP_LEVEL_IDS[] = {ID_CLUSTER, ID_CUES, ID_SEEKHEAD, ID_INFO, ID_TRACKS,
                                      0x1254C367 /* Tags */, 0x1043A770 /* Chapters */,
                                      0x1941A469 /* Attachments */, ID_EBML, ID_SEGMENT};

// Cannot be mistaken for a real size, which has at most 56 value bits. Also stands for "not seen"
// in positions and cue times.
const Poco::UInt64 UNKNOWN_SIZE = ~Poco::UInt64(0);
const int TRACK_TYPE_VIDEO = 1;
// Nanoseconds per timecode unit, so one unit is a millisecond unless the file says otherwise.
const Poco::UInt64 DEFAULT_TIMECODE_SCALE = 1000000;

// Limits on what is read whole: far above what real files carry.
const std::size_t MAX_HEADER_ELEMENT = 16 << 20;
const std::size_t MAX_CUES = 128 << 20;
// How far a walk looks for the next cluster after damage.
const Poco::UInt64 RESYNC_LIMIT = 16 << 20;
// How much of the clusters is walked to check that the Cues list every key frame.
const Poco::UInt64 CUES_CHECK_BYTES = 16 << 20;
const int CUES_CHECK_KEY_FRAMES = 4;

// The payload starts length bytes after the header's own offset; length is at most 4 + 8 = 12.
struct Header
{
    Poco::UInt32 id = 0;
    Poco::UInt64 size = 0;     // UNKNOWN_SIZE when the element says so
    std::size_t length = 0;    // of the ID and the size
};

// An element header in memory; false when it does not parse within `available` bytes.
bool parseHeader(const unsigned char* p, std::size_t available, Header& header)
{
    if (available < 2 || p[0] == 0)
        return false;
    // The position of the first set bit is the length: 0x1A is 0001 1010 in binary, so the ID
    // takes 4 bytes.
    std::size_t idLength = 1;
    while (idLength <= 4 && !(p[0] & (0x80 >> (idLength - 1))))
        ++idLength;
    // The first size byte must be within reach and not zero; a zero would leave the second loop
    // below without a bit to stop at.
    if (idLength > 4 || available <= idLength || p[idLength] == 0)
        return false;
    Poco::UInt32 id = 0;
    for (std::size_t i = 0; i < idLength; ++i)
        id = (id << 8) | p[i];
    const unsigned char first = p[idLength];
    std::size_t sizeLength = 1;
    while (!(first & (0x80 >> (sizeLength - 1))))
        ++sizeLength;
    if (available < idLength + sizeLength)
        return false;
    // The marker bit is dropped: 0x40 0x05 gives 5, while 0xFF leaves 0x7F, all ones, an unknown
    // size. A first byte of 0x01 has no value bits and passes as all ones, so the seven bytes
    // after it decide.
    Poco::UInt64 size = first & (0xFF >> sizeLength);
    bool allOnes = size == Poco::UInt64(0xFF >> sizeLength);
    for (std::size_t i = 1; i < sizeLength; ++i)
    {
        size = (size << 8) | p[idLength + i];
        allOnes = allOnes && p[idLength + i] == 0xFF;
    }
    header.id = id;
    header.size = allOnes ? UNKNOWN_SIZE : size;
    header.length = idLength + sizeLength;
    return true;
}

// Reads no further than end, the end of the enclosing element, so a header cut by it fails.
// Whether the payload fits as well is left to the callers to check. On failure header keeps its
// earlier content.
bool readHeader(KeyFrameInput& input, Poco::UInt64 offset, Poco::UInt64 end, Header& header)
{
    if (offset >= end)
        return false;
    const std::size_t available = std::size_t(std::min<Poco::UInt64>(12, end - offset));
    const unsigned char* p = input.bytes(offset, available);
    return p && parseHeader(p, available, header);
}

// Big-endian; an empty element gives 0, and bytes after the eighth are ignored.
Poco::UInt64 readUnsigned(const unsigned char* p, Poco::UInt64 size)
{
    Poco::UInt64 value = 0;
    for (Poco::UInt64 i = 0; i < size && i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Calls visit(id, payload, size) for each child of an element read whole; stops at damage.
template <class Visit>
void forEachChild(const unsigned char* p, std::size_t size, Visit visit)
{
    std::size_t at = 0;
    Header header;
    while (at < size && parseHeader(p + at, size - at, header))
    {
        // parseHeader succeeded within size - at bytes, so the subtraction cannot wrap. A child
        // that claims more than its parent holds ends the loop, as nothing after it can be
        // located.
        if (header.size == UNKNOWN_SIZE || header.size > size - at - header.length)
            return;
        visit(header.id, p + at + header.length, std::size_t(header.size));
        at += header.length + std::size_t(header.size);
    }
}

bool isTopLevel(Poco::UInt32 id)
{
    return std::find(std::begin(TOP_LEVEL_IDS), std::end(TOP_LEVEL_IDS), id) != std::end(TOP_LEVEL_IDS);
}

// format stays UNCHECKED unless readTracks finds unencoded AVC with a usable NAL length size.
struct VideoTrack
{
    Poco::UInt64 number = 0;
    KeyUnitCheck::Format format = KeyUnitCheck::UNCHECKED;
    int nalLengthSize = 0;
};

// For a laced block, frameOffset is where the lacing data starts and frameSize covers all its
// frames together.
struct Block
{
    Poco::Int64 time = 0; // in timecode units
    bool key = false;
    Poco::UInt64 frameOffset = 0;
    Poco::UInt64 frameSize = 0;
    bool laced = false;
};

// Holds the state of one run over one input. The members are filled step by step and not reset, so
// read is meant to be called once per object.
class Reader
{
public:
    explicit Reader(KeyFrameInput& input) : _input(input), _end(input.size()) {}

    KeyFrameIndex read();

private:
    bool readSegmentHeaders();
    void readElement(const Header& header, Poco::UInt64 dataOffset);
    void readTracks(const unsigned char* p, std::size_t size);
    void readSeekHead(const unsigned char* p, std::size_t size);
    void readCues(const unsigned char* p, std::size_t size);
    // Walks the clusters from `offset`, handing each block of the video track to `visit`, which
    // returns false to stop; notes the first block of any track.
    template <class Visit>
    void walkClusters(Poco::UInt64 offset, Visit visit, int clusterLimit = -1);
    template <class Visit>
    bool walkCluster(Poco::UInt64& offset, const Header& header, Visit& visit);
    bool readBlock(Poco::UInt64 dataOffset, Poco::UInt64 size, Poco::Int64 clusterTime, bool simple, Block& block,
                   Poco::UInt64& track);
    bool resync(Poco::UInt64& offset);
    bool checkKeyFrame(KeyUnitCheck& check, const Block& block);
    Poco::Int64 nanoseconds(Poco::Int64 timecode) const;
    KeyFrameIndex fromCues();
    KeyFrameIndex fromScan(KeyUnitCheck check);

    KeyFrameInput& _input;
    Poco::UInt64 _end;
    // Absolute offset of the segment's payload; the positions in the SeekHead and the Cues count
    // from here.
    Poco::UInt64 _segmentData = 0;
    // Kept within the file, so it can serve as a bound for reads even when the file is cut off.
    Poco::UInt64 _segmentEnd = 0;
    Poco::UInt64 _timecodeScale = DEFAULT_TIMECODE_SCALE;
    // Only chooses between the messages "no video track" and "no tracks".
    bool _haveTracks = false;
    VideoTrack _video;
    bool _haveVideo = false;
    // Absolute, unlike _cuesPosition and Cue::cluster.
    Poco::UInt64 _firstCluster = 0;
    Poco::UInt64 _cuesPosition = UNKNOWN_SIZE; // from the SeekHead, relative to the segment
    bool _haveCues = false;
    struct Cue
    {
        Poco::UInt64 track;
        Poco::Int64 time;
        Poco::UInt64 cluster; // relative to the segment
    };
    std::vector<Cue> _cues;
    bool _haveEarliestBlock = false;
    bool _baseKnown = false; // later walks no longer move the earliest block
    Poco::Int64 _earliestBlockTime = 0;
};

KeyFrameIndex Reader::read()
{
    Header header;
    if (!readHeader(_input, 0, _end, header) || header.id != ID_EBML || header.size == UNKNOWN_SIZE)
        return KeyFrameIndex::failed("not a Matroska file");
    Poco::UInt64 offset = header.length + header.size;
    // The segment, after whatever else the file holds at the top.
    while (readHeader(_input, offset, _end, header) && header.id != ID_SEGMENT)
    {
        if (header.size == UNKNOWN_SIZE)
            return KeyFrameIndex::failed("no Matroska segment");
        offset += header.length + header.size;
    }
    // A failed readHeader leaves the last header in place, and that was not a segment, so this one
    // test covers both ways out of the loop.
    if (header.id != ID_SEGMENT)
        return KeyFrameIndex::failed("no Matroska segment");
    _segmentData = offset + header.length;
    // An open size, or one that runs past the file, ends at the file's end: with 1000 bytes, data
    // at 50 and a stated size of 2000, the segment ends at 1000.
    _segmentEnd = header.size == UNKNOWN_SIZE || header.size > _end - _segmentData ? _end : _segmentData + header.size;

    if (!readSegmentHeaders())
        return KeyFrameIndex::failed("no clusters");
    if (!_haveVideo)
        return KeyFrameIndex::failed(_haveTracks ? "no video track" : "no tracks");
    // The header walk stops at the first cluster, so Cues written behind the clusters are reached
    // through the SeekHead. The position must lie in the segment and a Cues header must really be
    // there; otherwise the Cues count as absent.
    if (!_haveCues && _cuesPosition != UNKNOWN_SIZE && _cuesPosition < _segmentEnd - _segmentData &&
        readHeader(_input, _segmentData + _cuesPosition, _segmentEnd, header) && header.id == ID_CUES)
        readElement(header, _segmentData + _cuesPosition + header.length);

    // The demuxer's segment starts at the earliest block it meets at first, of any track.
    walkClusters(_firstCluster, [](const Block&) { return true; }, 1);
    // Without this, a block with a smaller time met later in fromScan would move the zero point,
    // and times already converted would count from another base than those after it.
    _baseKnown = true;
    if (!_haveEarliestBlock)
        return KeyFrameIndex::failed("no blocks");

    // An index whose method is NONE means the Cues were not confirmed, and the clusters are
    // scanned instead.
    if (!_cues.empty())
    {
        KeyFrameIndex index = fromCues();
        if (index.method != KeyFrameIndex::NONE)
            return index;
    }
    return fromScan(KeyUnitCheck(_video.format, _video.nalLengthSize));
}

// Takes in the elements ahead of the first cluster and notes where that cluster starts. There is
// no search after damage here: an element of open or excessive size before the first cluster makes
// the whole read fail.
bool Reader::readSegmentHeaders()
{
    Poco::UInt64 offset = _segmentData;
    Header header;
    while (readHeader(_input, offset, _segmentEnd, header))
    {
        if (header.id == ID_CLUSTER)
        {
            _firstCluster = offset;
            return true;
        }
        if (header.size == UNKNOWN_SIZE || header.size > _segmentEnd - offset - header.length)
            return false;
        readElement(header, offset + header.length);
        offset += header.length + header.size;
    }
    return false;
}

void Reader::readElement(const Header& header, Poco::UInt64 dataOffset)
{
    if (header.id != ID_INFO && header.id != ID_TRACKS && header.id != ID_SEEKHEAD && header.id != ID_CUES)
        return;
    if (header.size == UNKNOWN_SIZE)
        return;
    std::vector<unsigned char> payload;
    // The clamp comes before the cast: where size_t has 32 bits, a size of 4 GiB + 100 would
    // otherwise turn into 100. Clamped, it becomes MAX_CUES + 1 and still exceeds both limits.
    if (!_input.read(dataOffset, std::size_t(std::min<Poco::UInt64>(header.size, MAX_CUES + 1)),
                     header.id == ID_CUES ? MAX_CUES : MAX_HEADER_ELEMENT, payload))
        return;
    const unsigned char* p = payload.data();
    const std::size_t size = payload.size();
    switch (header.id)
    {
    case ID_INFO:
        forEachChild(p, size, [this](Poco::UInt32 id, const unsigned char* data, std::size_t length) {
            if (id == ID_TIMECODESCALE && length >= 1 && length <= 8)
            {
                const Poco::UInt64 scale = readUnsigned(data, length);
                // Zero or more than a second per unit is not accepted; the scale then stays as it
                // was.
                if (scale > 0 && scale <= 1000000000)
                    _timecodeScale = scale;
            }
        });
        break;
    case ID_TRACKS:
        readTracks(p, size);
        break;
    case ID_SEEKHEAD:
        readSeekHead(p, size);
        break;
    case ID_CUES:
        readCues(p, size);
        break;
    }
}

void Reader::readTracks(const unsigned char* p, std::size_t size)
{
    _haveTracks = true;
    forEachChild(p, size, [this](Poco::UInt32 id, const unsigned char* entry, std::size_t entrySize) {
        // The first usable video track wins; later entries are not looked at.
        if (id != ID_TRACKENTRY || _haveVideo)
            return;
        Poco::UInt64 number = 0, type = 0;
        std::string codec;
        const unsigned char* codecPrivate = nullptr;
        std::size_t codecPrivateSize = 0;
        bool encoded = false;
        // Children may come in any order, so they are gathered first and judged after the loop.
        // codecPrivate points into the payload held by readElement and must not outlive this call.
        forEachChild(entry, entrySize, [&](Poco::UInt32 child, const unsigned char* data, std::size_t length) {
            if (child == ID_TRACKNUMBER && length <= 8)
                number = readUnsigned(data, length);
            else if (child == ID_TRACKTYPE && length <= 8)
                type = readUnsigned(data, length);
            else if (child == ID_CODECID)
                codec.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
            else if (child == ID_CODECPRIVATE)
            {
                codecPrivate = data;
                codecPrivateSize = length;
            }
            else if (child == ID_CONTENTENCODINGS)
                encoded = true;
        });
        // Number 0 means that no track number was found, and then blocks could not be matched to
        // the track.
        if (type != TRACK_TYPE_VIDEO || number == 0)
            return;
        _haveVideo = true;
        _video.number = number;
        // Compressed or encrypted frames do not show their NAL units.
        if (codec == "V_MPEG4/ISO/AVC" && !encoded)
        {
            _video.nalLengthSize = KeyUnitCheck::nalLengthSizeOfAvcC(codecPrivate, codecPrivateSize);
            // Without a length size the NAL units cannot be stepped through, so the format is left
            // UNCHECKED.
            if (_video.nalLengthSize > 0)
                _video.format = KeyUnitCheck::LENGTH_PREFIXED;
        }
    });
}

void Reader::readSeekHead(const unsigned char* p, std::size_t size)
{
    forEachChild(p, size, [this](Poco::UInt32 id, const unsigned char* seek, std::size_t seekSize) {
        if (id != ID_SEEK)
            return;
        Poco::UInt32 target = 0;
        Poco::UInt64 position = UNKNOWN_SIZE;
        forEachChild(seek, seekSize, [&](Poco::UInt32 child, const unsigned char* data, std::size_t length) {
            // The payload of a SeekID is itself an element ID: the bytes 1C 53 BB 6B read as a
            // number equal ID_CUES, since the constants keep their marker bits.
            if (child == ID_SEEKID && length <= 4)
                target = Poco::UInt32(readUnsigned(data, length));
            else if (child == ID_SEEKPOSITION && length <= 8)
                position = readUnsigned(data, length);
        });
        // The first entry for the Cues counts; later ones do not replace it.
        if (target == ID_CUES && _cuesPosition == UNKNOWN_SIZE)
            _cuesPosition = position;
    });
}

void Reader::readCues(const unsigned char* p, std::size_t size)
{
    _haveCues = true;
    forEachChild(p, size, [this](Poco::UInt32 id, const unsigned char* point, std::size_t pointSize) {
        if (id != ID_CUEPOINT)
            return;
        Poco::UInt64 time = UNKNOWN_SIZE;
        // Held back until the whole CuePoint is read, because its time may come after its
        // positions.
        std::vector<std::pair<Poco::UInt64, Poco::UInt64>> positions; // track, cluster
        forEachChild(point, pointSize, [&](Poco::UInt32 child, const unsigned char* data, std::size_t length) {
            if (child == ID_CUETIME && length <= 8)
                time = readUnsigned(data, length);
            else if (child == ID_CUETRACKPOSITIONS)
            {
                // A missing track number stays 0 and matches no video track, as readTracks refuses
                // that number.
                Poco::UInt64 cueTrack = 0, cluster = UNKNOWN_SIZE;
                forEachChild(data, length, [&](Poco::UInt32 field, const unsigned char* value, std::size_t bytes) {
                    if (field == ID_CUETRACK && bytes <= 8)
                        cueTrack = readUnsigned(value, bytes);
                    else if (field == ID_CUECLUSTERPOSITION && bytes <= 8)
                        cluster = readUnsigned(value, bytes);
                });
                if (cluster != UNKNOWN_SIZE)
                    positions.emplace_back(cueTrack, cluster);
            }
        });
        // Also drops a point without a time, since UNKNOWN_SIZE lies above INT64_MAX.
        if (time < Poco::UInt64(INT64_MAX))
            for (const auto& position : positions)
                _cues.push_back(Cue{position.first, Poco::Int64(time), position.second});
    });
}

// Steps from one top-level element to the next: clusters go to walkCluster, which moves offset
// itself, and others are skipped by their size. Where a header is unreadable or a size does not
// fit, resync looks for the next cluster, and the walk ends if there is none. The default limit of
// -1 never equals the count, so it means no limit.
template <class Visit>
void Reader::walkClusters(Poco::UInt64 offset, Visit visit, int clusterLimit)
{
    Header header;
    int clusters = 0;
    while (offset < _segmentEnd && clusters != clusterLimit)
    {
        if (!readHeader(_input, offset, _segmentEnd, header))
        {
            if (!resync(offset))
                return;
            continue;
        }
        if (header.id == ID_CLUSTER)
        {
            ++clusters;
            // False means that the visitor wants no more or that no cluster follows the damage;
            // the walk ends in both cases.
            if (!walkCluster(offset, header, visit))
                return;
            continue;
        }
        if (header.size == UNKNOWN_SIZE || header.size > _segmentEnd - offset - header.length)
        {
            if (!resync(offset))
                return;
            continue;
        }
        offset += header.length + header.size;
    }
}

template <class Visit>
bool Reader::walkCluster(Poco::UInt64& offset, const Header& cluster, Visit& visit)
{
    const Poco::UInt64 data = offset + cluster.length;
    // A cluster running past the segment's end, as in a cut-off file, is treated like one of open
    // size: it is read until a top-level ID or the end of the segment.
    const bool sized = cluster.size != UNKNOWN_SIZE && cluster.size <= _segmentEnd - data;
    const Poco::UInt64 end = sized ? data + cluster.size : _segmentEnd;
    // Blocks ahead of the cluster's Timecode element are timed as if the cluster began at 0.
    Poco::Int64 clusterTime = 0;
    Poco::UInt64 at = data;
    Header header;
    while (at < end)
    {
        if (!readHeader(_input, at, end, header) || header.size == UNKNOWN_SIZE || header.size > end - at - header.length)
        {
            // Damage: carry on at the next cluster.
            offset = at;
            return resync(offset);
        }
        // offset is then left at this element, so walkClusters reads it next, for instance as the
        // following cluster.
        if (!sized && isTopLevel(header.id))
            break;
        const Poco::UInt64 payload = at + header.length;
        if (header.id == ID_TIMECODE && header.size <= 8)
        {
            const unsigned char* p = _input.bytes(payload, std::size_t(header.size));
            // Half the range leaves room for adding a block's 16-bit relative time without
            // overflow.
            if (p)
                clusterTime = Poco::Int64(std::min<Poco::UInt64>(readUnsigned(p, header.size), INT64_MAX / 2));
        }
        else if (header.id == ID_SIMPLEBLOCK || header.id == ID_BLOCKGROUP)
        {
            Block block;
            Poco::UInt64 track = 0;
            bool parsed = false;
            if (header.id == ID_SIMPLEBLOCK)
                parsed = readBlock(payload, header.size, clusterTime, true, block, track);
            else
            {
                // A Block inside a group has no key flag of its own that counts here: it is a key
                // frame when the group holds no ReferenceBlock. That element may follow the Block,
                // so key is set only after the loop.
                bool referenced = false;
                Poco::UInt64 child = payload;
                const Poco::UInt64 groupEnd = payload + header.size;
                Header inner;
                while (child < groupEnd && readHeader(_input, child, groupEnd, inner) && inner.size != UNKNOWN_SIZE &&
                       inner.size <= groupEnd - child - inner.length)
                {
                    if (inner.id == ID_BLOCK)
                        parsed = readBlock(child + inner.length, inner.size, clusterTime, false, block, track);
                    else if (inner.id == ID_REFERENCEBLOCK)
                        referenced = true;
                    child += inner.length + inner.size;
                }
                block.key = !referenced;
            }
            if (parsed)
            {
                // Done before the track is compared, since audio counts too: with audio from 0 and
                // video from 80, the first video key frame is at 80 and not at 0.
                if (!_baseKnown && (!_haveEarliestBlock || block.time < _earliestBlockTime))
                {
                    _haveEarliestBlock = true;
                    _earliestBlockTime = block.time;
                }
                if (track == _video.number && !visit(block))
                {
                    offset = at;
                    return false;
                }
            }
        }
        at = payload + header.size;
    }
    offset = sized ? end : at;
    return true;
}

// Reads the block's head: a track number of 1 to 8 bytes, two bytes of time and one of flags, 11
// at most, so 12 bytes are enough. For a Block in a group, key is left to walkCluster.
bool Reader::readBlock(Poco::UInt64 dataOffset, Poco::UInt64 size, Poco::Int64 clusterTime, bool simple, Block& block,
                       Poco::UInt64& track)
{
    const std::size_t available = std::size_t(std::min<Poco::UInt64>(size, 12));
    const unsigned char* p = _input.bytes(dataOffset, available);
    if (!p || available < 4 || p[0] == 0)
        return false;
    std::size_t trackLength = 1;
    while (!(p[0] & (0x80 >> (trackLength - 1))))
        ++trackLength;
    if (trackLength > 8 || available < trackLength + 3)
        return false;
    // The marker bit is removed, so 0x81 is track 1.
    track = p[0] & (0xFF >> trackLength);
    for (std::size_t i = 1; i < trackLength; ++i)
        track = (track << 8) | p[i];
    // Signed: 0xFFF6 is -10, which gives 990 in a cluster at 1000, but 0 in a cluster at 5.
    const Poco::Int16 relative = Poco::Int16(KeyFrameReader::be16(p + trackLength));
    const unsigned char flags = p[trackLength + 2];
    // As the demuxer does: a block before its cluster's time 0 is at time 0.
    block.time = relative < 0 && -Poco::Int64(relative) > clusterTime ? 0 : clusterTime + relative;
    if (simple)
        block.key = (flags & 0x80) != 0;
    // Two flag bits name the kind of lacing; zero means a single frame.
    block.laced = (flags & 0x06) != 0;
    block.frameOffset = dataOffset + trackLength + 3;
    // Cannot wrap: at least trackLength + 3 bytes were available, and available is no more than
    // size.
    block.frameSize = size - (trackLength + 3);
    return true;
}

// Searches for the four ID bytes of a cluster, up to RESYNC_LIMIT ahead. On failure offset is
// unchanged.
bool Reader::resync(Poco::UInt64& offset)
{
    static const unsigned char CLUSTER[4] = {0x1F, 0x43, 0xB6, 0x75};
    // Starting one byte on ensures progress; otherwise a damaged cluster header at offset would be
    // found again and again.
    Poco::UInt64 at = offset + 1;
    const Poco::UInt64 limit = std::min(_segmentEnd, offset + RESYNC_LIMIT);
    while (at + 4 <= limit)
    {
        const std::size_t span = std::size_t(std::min<Poco::UInt64>(limit - at, 1 << 16));
        const unsigned char* p = _input.bytes(at, span);
        if (!p)
            return false;
        for (std::size_t i = 0; i + 4 <= span; ++i)
            if (p[i] == CLUSTER[0] && std::memcmp(p + i, CLUSTER, 4) == 0)
            {
                offset = at + i;
                return true;
            }
        // Windows overlap by 3 bytes so that an ID lying across their border is found: a full
        // window of 65536 moves on by 65533. The loop condition keeps span at 4 or more, so each
        // step advances.
        at += span - 3;
    }
    return false;
}

// True means that nothing speaks against the key frame, which includes not looking: when the check
// wants no more frames, or when lacing data stands where the first frame would be expected.
// Otherwise the first PROBE_BYTES of the frame decide.
bool Reader::checkKeyFrame(KeyUnitCheck& check, const Block& block)
{
    if (!check.wanted() || block.laced)
        return true;
    const std::size_t length = std::size_t(std::min<Poco::UInt64>(block.frameSize, KeyUnitCheck::PROBE_BYTES));
    return check.accept(_input.bytes(block.frameOffset, length), length);
}

// Times count from the earliest block: with that at 80, a key frame at 2080 lies 2000 units in.
Poco::Int64 Reader::nanoseconds(Poco::Int64 timecode) const
{
    return KeyFrameReader::scale(timecode, Poco::Int64(_timecodeScale), 1) -
           KeyFrameReader::scale(_earliestBlockTime, Poco::Int64(_timecodeScale), 1);
}

// Returns an empty index whenever the Cues cannot be confirmed, which sends read on to the scan.
// Cue and block times are compared in raw timecode units, before any conversion.
KeyFrameIndex Reader::fromCues()
{
    // The Cues must list the key frames the clusters hold: those of the first clusters are
    // looked up, and the first few are checked for key units.
    std::set<Poco::Int64> cueTimes;
    for (const Cue& cue : _cues)
        if (cue.track == _video.number)
            cueTimes.insert(cue.time);
    if (cueTimes.empty())
        return KeyFrameIndex();
    KeyUnitCheck check(_video.format, _video.nalLengthSize);
    bool complete = true;
    int keyFrames = 0;
    walkClusters(_firstCluster, [&](const Block& block) {
        // Ends the sample without counting against the Cues; what was compared so far decides.
        if (block.frameOffset > _firstCluster + CUES_CHECK_BYTES)
            return false;
        if (!block.key)
            return true;
        // One key frame missing from the Cues, or one that fails the unit check, rejects the Cues
        // as a whole.
        if (!cueTimes.count(block.time) || !checkKeyFrame(check, block))
            complete = false;
        return complete && ++keyFrames < CUES_CHECK_KEY_FRAMES;
    });
    // Without a single key frame in the sample nothing has been confirmed, so the Cues are not
    // used.
    if (!complete || keyFrames == 0)
        return KeyFrameIndex();

    // A cut-off file holds part of its last cluster, or none of the later ones: their cues name
    // frames the demuxer never delivers.
    Poco::UInt64 lastCluster = 0;
    // Finds the last cued cluster that starts within the file. Cue positions are relative to the
    // segment, hence the comparison with _end - _segmentData.
    for (const Cue& cue : _cues)
        if (cue.track == _video.number && cue.cluster < _end - _segmentData)
            lastCluster = std::max(lastCluster, cue.cluster);
    std::set<Poco::Int64> lastClusterKeys;
    // The limit of 1 reads that cluster alone, to learn which of its key frames are present.
    walkClusters(_segmentData + lastCluster, [&](const Block& block) {
        if (block.key)
            lastClusterKeys.insert(block.time);
        return true;
    }, 1);
    std::vector<Poco::Int64> times;
    for (const Cue& cue : _cues)
    {
        // If the file ends 900 bytes into the segment and cues name clusters at 300, 700 and 1100,
        // the last is dropped, those at 700 stay only if their key frame was met there, and those
        // at 300 stay without a look.
        if (cue.track != _video.number || cue.cluster >= _end - _segmentData ||
            (cue.cluster == lastCluster && !lastClusterKeys.count(cue.time)))
            continue;
        times.push_back(nanoseconds(cue.time));
    }
    return KeyFrameIndex::found(KeyFrameIndex::CONTAINER_INDEX, std::move(times), "no key frames in the Cues");
}

// Walks to the end of the segment, which costs far more reads than the Cues. A flagged block that
// fails the check is left out on its own, whereas in fromCues it would reject the whole index.
// check is a copy, so its progress stays within this call.
KeyFrameIndex Reader::fromScan(KeyUnitCheck check)
{
    std::vector<Poco::Int64> times;
    walkClusters(_firstCluster, [&](const Block& block) {
        if (block.key && checkKeyFrame(check, block))
            times.push_back(nanoseconds(block.time));
        return true;
    });
    return KeyFrameIndex::found(KeyFrameIndex::SCAN, std::move(times), "no key frames in the clusters");
}

} // namespace

// Each call gets a Reader of its own, so nothing carries over between files; input is only
// borrowed and must last until the call returns.
KeyFrameIndex MatroskaKeyFrameReader::read(KeyFrameInput& input)
{
    return Reader(input).read();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
