/*
 * Finds the times of an FLV stream's key frames, counted from the first frame that the demuxer
 * pushes. TagWalk first reads the tags at the start for the metadata, the codec set-up and the
 * start time; Amf pulls the listed file positions out of the metadata. If there are positions,
 * fromIndex checks them against the tags they point at, and fromScan walks the whole file when
 * that gives no index. The steps share one TagWalk, so readHead must run before the others: they
 * need its start time, codec and NAL length size.
 */
#include "Server/Transcoding/FlvKeyFrameReader.h"

#include <cstring>
#include <set>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

using Reader = KeyFrameReader;

const int TAG_AUDIO = 8;
const int TAG_VIDEO = 9;
const int TAG_SCRIPT = 18;
const int FRAME_KEY = 1;
const int FRAME_INFO = 5;
const int CODEC_AVC = 7;
const int SOUND_AAC = 10;
// Nanoseconds in a millisecond: tags count milliseconds, the index is in nanoseconds.
const Poco::Int64 MILLISECOND = 1000000;

const std::size_t TAG_HEADER = 11;
// A larger script tag is passed over instead of being loaded into memory.
const std::size_t MAX_SCRIPT_TAG = 16 << 20;
// How far the walk for the stream's start and its codec set-up goes.
const Poco::UInt64 HEAD_BYTES = 16 << 20;
// How much of the tags is walked to check that the index lists every key frame.
const Poco::UInt64 INDEX_CHECK_BYTES = 16 << 20;
const int INDEX_CHECK_KEY_FRAMES = 4;
// Bounds the recursion of readValue, so deeply nested data cannot exhaust the stack.
const int MAX_AMF_DEPTH = 16;
const std::size_t MAX_INDEX_ENTRIES = 10000000;

struct Tag
{
    Poco::UInt64 offset = 0;
    int type = 0;
    Poco::UInt32 dataSize = 0;
    Poco::UInt32 timestamp = 0; // milliseconds
    // Video: frame type and codec; for AVC the packet type and composition offset.
    int frameType = 0;
    int codec = 0;
    // -1 for anything but AVC video, so that it is not mistaken for packet type 0, the codec
    // set-up.
    int packetType = -1;
    Poco::Int32 compositionOffset = 0;
    bool frame = false; // a frame the demuxer pushes (not a codec set-up)
    // The last 4 bytes repeat the tag's size behind its data. A tag at 13 with 100 data bytes is
    // followed by one at 13 + 11 + 100 + 4 = 128.
    Poco::UInt64 next() const { return offset + TAG_HEADER + dataSize + 4; }
    // AVC puts five bytes before the picture: frame type and codec, packet type, and a 24-bit
    // composition offset. Other codecs have just the first.
    Poco::UInt64 frameOffset() const { return offset + TAG_HEADER + (codec == CODEC_AVC ? 5 : 1); }
    Poco::UInt64 frameSize() const
    {
        const Poco::UInt32 header = codec == CODEC_AVC ? 5 : 1;
        return dataSize > header ? dataSize - header : 0;
    }
    // The PTS the demuxer gives it, in milliseconds.
    Poco::Int64 presentation() const
    {
        const Poco::Int64 dts = timestamp;
        // A negative offset larger than the time would give a time before zero, so it is clamped:
        // 20 ms with an offset of -50 gives 0, with -5 it gives 15.
        if (compositionOffset < 0 && -Poco::Int64(compositionOffset) > dts)
            return 0;
        return dts + compositionOffset;
    }
};

// Reads a tag's header and the first bytes of its data, never the frame itself. False means the
// end of the file, an unknown type or data running past the end; the walks stop there, since the
// next offset could not be relied on.
bool readTag(KeyFrameInput& input, Poco::UInt64 offset, Tag& tag)
{
    if (offset >= input.size() || input.size() - offset < TAG_HEADER)
        return false;
    // Up to 16 bytes: the header and the five an AVC tag needs. Near the end of the file fewer are
    // asked for, so a short last tag can still be read.
    const std::size_t available = std::size_t(std::min<Poco::UInt64>(TAG_HEADER + 5, input.size() - offset));
    const unsigned char* p = input.bytes(offset, available);
    if (!p)
        return false;
    tag = Tag();
    tag.offset = offset;
    tag.type = p[0] & 0x1F;
    tag.dataSize = Reader::be24(p + 1);
    // The upper eight bits come after the lower 24: bytes 00 00 10 01 give 0x01000010.
    tag.timestamp = Reader::be24(p + 4) | (Poco::UInt32(p[7]) << 24);
    if (tag.type != TAG_AUDIO && tag.type != TAG_VIDEO && tag.type != TAG_SCRIPT)
        return false;
    // Compared by subtraction, which cannot wrap because at least 11 bytes are known to remain.
    if (tag.dataSize > input.size() - offset - TAG_HEADER)
        return false;
    const bool encrypted = (p[0] & 0x20) != 0;
    // What of the data the header bytes read cover.
    const std::size_t data = std::min<std::size_t>(tag.dataSize, available - TAG_HEADER);
    const unsigned char* d = p + TAG_HEADER;
    // An empty tag is valid and is no frame; the walk steps over it.
    if (data == 0)
        return true;
    if (tag.type == TAG_VIDEO)
    {
        tag.frameType = d[0] >> 4;
        tag.codec = d[0] & 0x0F;
        tag.frame = tag.frameType != FRAME_INFO && !encrypted;
        if (tag.codec == CODEC_AVC)
        {
            if (data < 5)
                return false;
            tag.packetType = d[1];
            const Poco::UInt32 raw = Reader::be24(d + 2);
            // Sign-extends the 24 bits: 0xFFFFFE becomes 0xFFFFFFFE, which is -2.
            tag.compositionOffset = Poco::Int32(raw & 0x800000 ? raw | 0xFF000000 : raw);
            // Packet type 1 carries pictures; the set-up and the end-of-sequence packet are not
            // frames.
            tag.frame = tag.frame && tag.packetType == 1;
        }
    }
    else if (tag.type == TAG_AUDIO)
    {
        // An AAC tag of packet type 0 sets the decoder up; it is no frame.
        tag.frame = !((d[0] >> 4) == SOUND_AAC && data >= 2 && d[1] == 0);
    }
    return true;
}

// AMF0 as script tags carry it: skips one value, or finds the key-frame arrays of onMetaData.
class Amf
{
public:
    // Borrows the bytes; they must outlive the parser.
    Amf(const unsigned char* p, std::size_t size) : _p(p), _size(size), _at(0) {}

    // Reads "onMetaData" and its value; true when it held keyframes.filepositions.
    bool readKeyFrames(std::vector<Poco::UInt64>& positions)
    {
        std::string name;
        if (!readString(name) || name != "onMetaData")
            return false;
        // The path starts empty, so nested keys make up names such as "/keyframes/filepositions",
        // which readValue compares with.
        return readValue(0, "", positions) && !positions.empty();
    }

private:
    bool readString(std::string& text)
    {
        if (_at >= _size || _p[_at] != 0x02)
            return false;
        ++_at;
        return readKey(text);
    }

    bool readKey(std::string& key)
    {
        if (_size - _at < 2)
            return false;
        const std::size_t length = Reader::be16(_p + _at);
        _at += 2;
        if (_size - _at < length)
            return false;
        key.assign(reinterpret_cast<const char*>(_p + _at), length);
        _at += length;
        return true;
    }

    // Properties until the object end marker (or `count` of them for an ECMA array).
    bool readProperties(int depth, const std::string& path, std::vector<Poco::UInt64>& positions)
    {
        for (;;)
        {
            // The marker is an empty key followed by 0x09, so it has to be looked for before a key
            // is read.
            if (_size - _at >= 3 && _p[_at] == 0 && _p[_at + 1] == 0 && _p[_at + 2] == 0x09)
            {
                _at += 3;
                return true;
            }
            std::string key;
            if (!readKey(key))
                return _at == _size; // some writers leave the end marker out
            if (!readValue(depth + 1, path + "/" + key, positions))
                return false;
        }
    }

    bool readValue(int depth, const std::string& path, std::vector<Poco::UInt64>& positions)
    {
        if (depth > MAX_AMF_DEPTH || _at >= _size)
            return false;
        const unsigned char type = _p[_at++];
        std::size_t skip = 0;
        switch (type)
        {
        case 0x00: // number
            skip = 8;
            break;
        case 0x01: // boolean
            skip = 1;
            break;
        case 0x02: // string
        {
            std::string text;
            return readKey(text);
        }
        case 0x03: // object
            return readProperties(depth, path, positions);
        case 0x05: // null
        case 0x06: // undefined
            return true;
        case 0x07: // reference
            skip = 2;
            break;
        case 0x08: // ECMA array: a count, then properties like an object's
            if (_size - _at < 4)
                return false;
            // The count is skipped and not relied on; the end marker or the end of the data closes
            // the array, as it does for an object.
            _at += 4;
            return readProperties(depth, path, positions);
        case 0x0A: // strict array
        {
            if (_size - _at < 4)
                return false;
            const Poco::UInt32 count = Reader::be32(_p + _at);
            _at += 4;
            const bool wanted = path == "/keyframes/filepositions";
            // A huge count cannot keep this loop running: each value takes at least its type byte,
            // so readValue fails once the data is used up.
            for (Poco::UInt32 i = 0; i < count; ++i)
            {
                // Only peeks at the number (a type byte and eight more); readValue below then
                // moves past it. Beyond MAX_INDEX_ENTRIES the values are still parsed but no
                // longer stored.
                if (wanted && _at < _size && _p[_at] == 0x00 && _size - _at >= 9 && positions.size() < MAX_INDEX_ENTRIES)
                {
                    double value;
                    const Poco::UInt64 bits = Reader::be64(_p + _at + 1);
                    std::memcpy(&value, &bits, sizeof value);
                    // Converting a double that is negative, NaN or too large to an integer is
                    // undefined, so those are left out.
                    if (value >= 0 && value < 9.0e18)
                        positions.push_back(Poco::UInt64(value));
                }
                if (!readValue(depth + 1, path, positions))
                    return false;
            }
            return true;
        }
        case 0x0B: // date
            // An eight-byte number and a two-byte time zone.
            skip = 10;
            break;
        case 0x0C: // long string
            if (_size - _at < 4)
                return false;
            skip = Reader::be32(_p + _at);
            _at += 4;
            break;
        default:
            // The length of any other type is not known here, so nothing behind it could be found.
            return false;
        }
        if (_size - _at < skip)
            return false;
        _at += skip;
        return true;
    }

    const unsigned char* _p;
    std::size_t _size;
    // Never passes _size: each step checks what remains first, which keeps _size - _at from
    // wrapping.
    std::size_t _at;
};

class TagWalk
{
public:
    explicit TagWalk(KeyFrameInput& input) : _input(input) {}

    KeyFrameIndex read()
    {
        const unsigned char* header = _input.bytes(0, 9);
        if (!header)
            return KeyFrameIndex::failed("FLV header cut off");
        const Poco::UInt64 dataOffset = Reader::be32(header + 5);
        if (dataOffset < 9 || dataOffset >= _input.size())
            return KeyFrameIndex::failed("broken FLV header");
        // The header is followed by a 4-byte size field of a tag that does not exist, so a header
        // of 9 bytes puts the first tag at 13.
        _first = dataOffset + 4;
        readHead();
        if (!_haveStart)
            return KeyFrameIndex::failed(_sawVideo ? "no frames" : "no video");
        // Reached when audio gave a start time but no video tag turned up in the head.
        if (!_sawVideo)
            return KeyFrameIndex::failed("no video");
        if (!_positions.empty())
        {
            KeyFrameIndex index = fromIndex();
            // Method NONE means that the listed positions did not hold up; the scan then decides.
            if (index.method != KeyFrameIndex::NONE)
                return index;
        }
        return fromScan();
    }

private:
    // The tags at the start: the metadata, the H.264 set-up, the first frame of either stream.
    void readHead()
    {
        Tag tag;
        for (Poco::UInt64 offset = _first; offset < _first + HEAD_BYTES && readTag(_input, offset, tag);
             offset = tag.next())
        {
            if (tag.type == TAG_SCRIPT && !_readMetadata && tag.dataSize <= MAX_SCRIPT_TAG)
            {
                // Set before reading, so that a script tag that fails to load or parse is not
                // followed by an attempt at a later one.
                _readMetadata = true;
                std::vector<unsigned char> script;
                // The result is ignored on purpose of the flow: positions gathered before a broken
                // value stay in _positions, and fromIndex checks them.
                if (_input.read(offset + TAG_HEADER, tag.dataSize, MAX_SCRIPT_TAG, script))
                    Amf(script.data(), script.size()).readKeyFrames(_positions);
            }
            if (tag.type == TAG_VIDEO && !_sawVideo)
            {
                _sawVideo = true;
                _codec = tag.codec;
            }
            if (tag.type == TAG_VIDEO && tag.codec == CODEC_AVC && tag.packetType == 0 && _nalLengthSize == 0)
            {
                std::vector<unsigned char> config;
                // Skips the five AVC header bytes to reach the avcC record. While the length size
                // is still 0, a later set-up tag gets its turn.
                if (tag.dataSize > 5 && _input.read(offset + TAG_HEADER + 5, tag.dataSize - 5, 4096, config))
                    _nalLengthSize = KeyUnitCheck::nalLengthSizeOfAvcC(config.data(), config.size());
            }
            if (tag.frame && !_haveStart)
            {
                _haveStart = true;
                // Audio has no composition offset, so its timestamp is already its presentation
                // time.
                _start = tag.type == TAG_VIDEO ? tag.presentation() : Poco::Int64(tag.timestamp);
            }
            // Nothing more to learn: the start and the codec are known and, for AVC, the NAL
            // length size too. Otherwise the walk goes on up to HEAD_BYTES.
            if (_haveStart && _sawVideo && (_codec != CODEC_AVC || _nalLengthSize > 0))
                break;
        }
    }

    KeyUnitCheck check() const
    {
        return _codec == CODEC_AVC && _nalLengthSize > 0 ? KeyUnitCheck(KeyUnitCheck::LENGTH_PREFIXED, _nalLengthSize)
                                                         : KeyUnitCheck();
    }

    bool isKeyFrame(const Tag& tag, KeyUnitCheck& check)
    {
        if (tag.type != TAG_VIDEO || !tag.frame || tag.frameType != FRAME_KEY)
            return false;
        if (!check.wanted())
            return true;
        // Probing a bounded piece of the frame avoids loading large pictures whole.
        const std::size_t length = std::size_t(std::min<Poco::UInt64>(tag.frameSize(), KeyUnitCheck::PROBE_BYTES));
        return check.accept(_input.bytes(tag.frameOffset(), length), length);
    }

    // With a start of 40 ms, a frame shown at 1040 ms gets 1000000000.
    Poco::Int64 nanoseconds(const Tag& tag) const { return (tag.presentation() - _start) * MILLISECOND; }

    // The index's positions must each be a key frame's tag, and the first tags' key frames must
    // each be listed.
    KeyFrameIndex fromIndex()
    {
        KeyUnitCheck verifier = check();
        std::set<Poco::UInt64> listed;
        std::vector<Poco::Int64> times;
        Tag tag;
        for (Poco::UInt64 position : _positions)
        {
            // A cut-off file no longer holds the last ones.
            if (position >= _input.size())
                continue;
            // One position that is not a key frame's tag discards the whole index, as its other
            // entries may be shifted too.
            if (!readTag(_input, position, tag) || !isKeyFrame(tag, verifier))
                return KeyFrameIndex();
            listed.insert(position);
            times.push_back(nanoseconds(tag));
        }
        // A new check, so that whatever state the first loop left in its own does not carry over.
        KeyUnitCheck scanned = check();
        int keyFrames = 0;
        for (Poco::UInt64 offset = _first; offset < _first + INDEX_CHECK_BYTES && keyFrames < INDEX_CHECK_KEY_FRAMES &&
                                           readTag(_input, offset, tag);
             offset = tag.next())
        {
            if (!isKeyFrame(tag, scanned))
                continue;
            // If the list holds 13 and 9000 but the walk meets a key frame at 4000, the index is
            // incomplete and is dropped.
            if (!listed.count(offset))
                return KeyFrameIndex();
            ++keyFrames;
        }
        return KeyFrameIndex::found(KeyFrameIndex::CONTAINER_INDEX, std::move(times), "no key frames in the index");
    }

    KeyFrameIndex fromScan()
    {
        KeyUnitCheck verifier = check();
        std::vector<Poco::Int64> times;
        Tag tag;
        // Steps from header to header to the first tag that cannot be read, so a cut-off file
        // still yields the key frames before the cut.
        for (Poco::UInt64 offset = _first; readTag(_input, offset, tag); offset = tag.next())
            if (isKeyFrame(tag, verifier))
                times.push_back(nanoseconds(tag));
        return KeyFrameIndex::found(KeyFrameIndex::SCAN, std::move(times), "no key frames in the tags");
    }

    KeyFrameInput& _input;
    Poco::UInt64 _first = 0;
    bool _readMetadata = false;
    std::vector<Poco::UInt64> _positions;
    bool _sawVideo = false;
    int _codec = 0;
    // 0 until a set-up tag has given it.
    int _nalLengthSize = 0;
    bool _haveStart = false;
    Poco::Int64 _start = 0; // the first pushed frame's time, where the demuxer's segment starts
};

} // namespace

KeyFrameIndex FlvKeyFrameReader::read(KeyFrameInput& input)
{
    return TagWalk(input).read();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
