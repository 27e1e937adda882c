/*
 * Finds the key frame times of a transport stream by walking its packets once from the first sync
 * byte. PAT sections give the PMT PIDs, the first usable PMT fixes the program and its streams,
 * and from then on PES packets are gathered per PID. The first video stream's PES payloads go
 * through a probe that tells whether their first picture is a key frame. Raw 90 kHz timestamps are
 * kept during the walk and turned into nanoseconds at its end, counted from the first PCR and then
 * from the lowest time the streams held when the first PES was handed on.
 */
#include "Server/Transcoding/TransportStreamKeyFrameReader.h"

#include <map>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

using Reader = KeyFrameReader;

const unsigned char SYNC = 0x47;
const std::size_t PACKET = 188;
const std::size_t CANDIDATE_SIZES[] = {188, 192, 204, 208};
// Marks an absent timestamp. Real ones are 33-bit and never negative, so 0 stays a valid time.
const Poco::Int64 NONE = -1;
// 2^33 ticks of 90 kHz, and how far below the first PCR a PTS counts as wrapped, as the
// demuxer's packetizer has them.
const Poco::Int64 PTS_WRAP = 95443717688888LL;
// Ten seconds in nanoseconds: a PTS may lie this far before the first PCR and still count as
// merely early.
const Poco::Int64 PTS_WRAP_MARGIN = 10000000000LL;
// Equals fourcc("HDMV"), the form in which Descriptors stores the identifier.
const Poco::UInt32 REGISTRATION_HDMV = 0x48444D56;
// How much of a video PES is looked at for its first picture.
const std::size_t PICTURE_PROBE = 64 * 1024;
const std::size_t MAX_SECTION = 4096;

enum class Codec
{
    NONE,
    H264,
    HEVC,
    MPEG2,
    OTHER_VIDEO // a video stream whose key frames this reader cannot tell
};

// Packs four characters with the first in the top byte, matching how the registration is read. The
// casts to UInt8 keep a character above 0x7F from being sign-extended over the others.
Poco::UInt32 fourcc(const char* text)
{
    return (Poco::UInt32(Poco::UInt8(text[0])) << 24) | (Poco::UInt32(Poco::UInt8(text[1])) << 16) |
           (Poco::UInt32(Poco::UInt8(text[2])) << 8) | Poco::UInt8(text[3]);
}

// The descriptors of a PMT loop: their tags and the registration's format identifier.
struct Descriptors
{
    bool tags[256] = {};
    Poco::UInt32 registration = 0;

    // Each entry is a tag, a length and that many bytes. An entry running past the loop's end
    // stops the walk, and what was read before it stays. If several registrations occur, the last
    // one counts.
    void read(const unsigned char* p, std::size_t size)
    {
        std::size_t at = 0;
        while (at + 2 <= size && at + 2 + p[at + 1] <= size)
        {
            tags[p[at]] = true;
            if (p[at] == 0x05 && p[at + 1] >= 4)
                registration = Reader::be32(p + at + 2);
            at += 2 + p[at + 1];
        }
    }
};

// Whether the demuxer makes a pad for the stream, and what video it is.
bool hasPad(int type, const Descriptors& stream, Poco::UInt32 programRegistration, int program, int pid,
            Codec& codec)
{
    codec = Codec::NONE;
    // Must come before the general table: under this registration 0x80 is a stream without video,
    // while elsewhere it is taken as MPEG-2 video. Types in the range that are not listed here
    // fall through to the general table.
    if (programRegistration == REGISTRATION_HDMV && type >= 0x80 && type <= 0x90)
    {
        switch (type)
        {
        case 0x80:
        case 0x81:
        case 0x82:
        case 0x83:
        case 0x85:
        case 0x86:
        case 0x87:
        case 0x90:
            return true;
        }
    }
    switch (type)
    {
    case 0x01:
    case 0x02:
    case 0x80:
        codec = Codec::MPEG2;
        return true;
    case 0x1B:
        codec = Codec::H264;
        return true;
    case 0x24:
        codec = Codec::HEVC;
        return true;
    case 0x10:
    case 0xEA:
        codec = Codec::OTHER_VIDEO;
        return true;
    case 0xD1:
        codec = stream.registration == fourcc("drac") ? Codec::OTHER_VIDEO : Codec::NONE;
        return codec != Codec::NONE;
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x11:
    case 0x81:
    case 0x8A:
    case 0x8B:
        return true;
    // Type 0x06 alone does not name a format, so the registration and descriptor tags decide. With
    // none of them matching, the stream gets no pad and its timestamps do not count towards the
    // segment start.
    case 0x06:
        if (stream.registration == fourcc("HEVC"))
        {
            codec = Codec::HEVC;
            return true;
        }
        if (program == 10510 && pid == 0x0D49)
        {
            codec = Codec::H264;
            return true;
        }
        return stream.tags[0x6A] || stream.tags[0x7A] || stream.tags[0x59] || stream.registration == fourcc("DTS1") ||
               stream.registration == fourcc("DTS2") || stream.registration == fourcc("DTS3") ||
               stream.registration == fourcc("BSSD");
    }
    return false;
}

// Finds, in the first pictures of a video PES, whether it starts a key unit.
class PictureProbe
{
public:
    explicit PictureProbe(Codec codec = Codec::NONE) : _codec(codec) {}

    // Resets everything but the codec, so one probe serves all PES of the video stream. Without
    // clearing the parameter set flag, an SPS from an earlier PES would make a later plain slice
    // look like a key picture.
    void start()
    {
        _bytes.clear();
        _scanned = 0;
        _decided = false;
        _key = false;
        _sawParameterSet = false;
    }

    // Bytes are accumulated rather than scanned packet by packet, because a start code may
    // straddle two packets. Once a picture is decided or the limit is reached, further payload is
    // ignored.
    void feed(const unsigned char* p, std::size_t size)
    {
        if (_decided || _bytes.size() >= PICTURE_PROBE)
            return;
        _bytes.insert(_bytes.end(), p, p + std::min(size, PICTURE_PROBE - _bytes.size()));
        scan();
    }

    // A PES whose first picture was not found within the limit counts as no key frame.
    bool key() const { return _decided && _key; }

private:
    void scan()
    {
        // Needs five bytes after the current one: two to finish the start code and three of the
        // unit, as the MPEG-2 check reads unit[2].
        for (std::size_t at = _scanned; at + 5 < _bytes.size() && !_decided; ++at)
        {
            if (_bytes[at] != 0 || _bytes[at + 1] != 0 || _bytes[at + 2] != 1)
                continue;
            const unsigned char* unit = _bytes.data() + at + 3;
            if (_codec == Codec::H264)
            {
                const int type = unit[0] & 0x1F;
                if (type == 7)
                    _sawParameterSet = true;
                // Types 1 to 5 carry slice data, so the first of them settles the PES. An IDR
                // slice (5) is key, and so is any slice that follows an SPS (7), which covers
                // streams that restart at non-IDR pictures.
                if (type >= 1 && type <= 5)
                    decide(_sawParameterSet || type == 5);
            }
            else if (_codec == Codec::HEVC)
            {
                // The type sits in the six bits after the top one. Types below 32 are slices; 16
                // to 23 are the random access pictures. Parameter sets and SEI lie above and are
                // passed over.
                const int type = (unit[0] >> 1) & 0x3F;
                if (type < 32)
                    decide(type >= 16 && type <= 23);
            }
            else if (_codec == Codec::MPEG2 && unit[0] == 0x00)
                decide(((unit[2] >> 3) & 7) == 1);
        }
        // The last five bytes could not be tested yet. With 10 bytes held, positions 0 to 4 were
        // scanned and the next feed resumes at 5.
        _scanned = _bytes.size() > 5 ? _bytes.size() - 5 : 0;
    }

    void decide(bool key)
    {
        _decided = true;
        _key = key;
    }

    Codec _codec;
    std::vector<unsigned char> _bytes;
    std::size_t _scanned = 0;
    bool _decided = false;
    bool _key = false;
    bool _sawParameterSet = false;
};

struct Stream
{
    bool video = false;
    // The PES being gathered: collecting, its size, and its timestamps (90 kHz, NONE if absent).
    bool collecting = false;
    // Payload bytes announced by the PES header; 0 when it gives no length, and the PES then ends
    // at the stream's next unit start.
    Poco::UInt64 expected = 0;
    Poco::UInt64 gathered = 0;
    Poco::Int64 pts = NONE;
    Poco::Int64 dts = NONE;
    bool timestamped = false; // some PES of the stream had a timestamp
};

struct Section
{
    std::vector<unsigned char> bytes;
    bool open = false;
};

// One pass over the input. Use an instance for a single read(), since the tables, the first PCRs
// and the collected times are never reset.
class TsReader
{
public:
    TsReader(KeyFrameInput& input, Poco::UInt64 start, std::size_t packetSize)
        : _input(input), _start(start), _packetSize(packetSize)
    {
    }

    KeyFrameIndex read()
    {
        // The second condition admits a last packet of 204 or 208 bytes whose trailing bytes are
        // cut off, as long as its 188 are there.
        for (Poco::UInt64 offset = _start; offset + _packetSize <= _input.size() || offset + PACKET <= _input.size();
             offset += _packetSize)
        {
            const std::size_t prefix = _packetSize == 192 ? 4 : 0;
            const unsigned char* packet = _input.bytes(offset + prefix, PACKET);
            if (!packet)
                break;
            if (packet[0] != SYNC)
            {
                if (!resync(offset))
                    break;
                // Undoes the loop's increment, so the walk continues exactly at the offset resync
                // found. A wrap below zero is harmless, as the unsigned addition brings it back.
                offset -= _packetSize;
                continue;
            }
            handlePacket(packet);
        }
        if (!_programFound)
            return KeyFrameIndex::failed("no program");
        if (_videoPid < 0)
            return KeyFrameIndex::failed("no video stream");
        if (_videoCodec == Codec::OTHER_VIDEO)
            return KeyFrameIndex::failed("video codec without known key frames");
        // PCRs were gathered for every PID because the one that matters is known only after the
        // PMT, and its first PCR may come earlier.
        auto pcr = _firstPcr.find(_pcrPid);
        if (pcr == _firstPcr.end())
            return KeyFrameIndex::failed("no PCR");
        // From 27 MHz ticks to nanoseconds: 27,000,000 ticks give 1,000,000,000. Must be set
        // before any call of outputTime.
        _firstPcrTime = pcr->second * 1000 / 27;

        Poco::Int64 lowest = NONE;
        for (const auto& timestamps : _segmentStart)
        {
            Poco::Int64 pts = timestamps.first == NONE ? NONE : outputTime(timestamps.first);
            Poco::Int64 dts = timestamps.second == NONE ? NONE : outputTime(timestamps.second);
            // A DTS after its PTS is not believed and does not take part in the search for the
            // lowest time.
            if (dts != NONE && pts != NONE && dts > pts)
                dts = NONE;
            for (Poco::Int64 time : {pts, dts})
                if (time != NONE && (lowest == NONE || time < lowest))
                    lowest = time;
        }
        if (lowest == NONE)
            lowest = 0;
        std::vector<Poco::Int64> times;
        for (Poco::Int64 pts : _keyPts)
            times.push_back(outputTime(pts) - lowest);
        return KeyFrameIndex::found(KeyFrameIndex::SCAN, std::move(times), "no key frames in the video stream");
    }

private:
    // As the packetizer turns a 90 kHz timestamp into the demuxer's output time.
    Poco::Int64 outputTime(Poco::Int64 ticks) const
    {
        // 90,000 ticks become 1,000,000,000 ns. The product of a 33-bit value and 100,000 fits
        // well within 64 bits.
        Poco::Int64 time = ticks * 100000 / 9;
        // With the first PCR at 95,443 s, a PTS of 1 s is taken as wrapped: it becomes about
        // 95,444.718 s, an output time of about 1.718 s. Times before the first PCR that are not
        // wrapped end up as 0.
        if (time + PTS_WRAP_MARGIN < _firstPcrTime)
            time += PTS_WRAP;
        return time > _firstPcrTime ? time - _firstPcrTime : 0;
    }

    // Looks for the next packet start within 64 KiB, accepting a position only if three sync bytes
    // stand one packet apart, since 0x47 also occurs in payload. On failure offset is left alone
    // and the walk ends.
    bool resync(Poco::UInt64& offset)
    {
        const std::size_t prefix = _packetSize == 192 ? 4 : 0;
        for (Poco::UInt64 at = offset + 1; at + prefix + 3 * _packetSize <= _input.size() && at < offset + 65536; ++at)
        {
            const unsigned char* p = _input.bytes(at + prefix, 2 * _packetSize + 1);
            if (p && p[0] == SYNC && p[_packetSize] == SYNC && p[2 * _packetSize] == SYNC)
            {
                offset = at;
                return true;
            }
        }
        return false;
    }

    void handlePacket(const unsigned char* packet)
    {
        // Transport errors and scrambled packets are skipped, as the packetizer does.
        if ((packet[1] & 0x80) || (packet[3] & 0xC0))
            return;
        const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
        const bool unitStart = (packet[1] & 0x40) != 0;
        std::size_t at = 4;
        if (packet[3] & 0x20)
        {
            const std::size_t length = packet[4];
            if (5 + length > PACKET)
                return;
            // The flags byte and the six PCR bytes need a length of at least 7. Only a PID's first
            // PCR is kept.
            if (length >= 7 && (packet[5] & 0x10) && !_firstPcr.count(pid))
            {
                // The base has 33 bits: 32 from the first four bytes and the lowest from the top
                // bit of packet[10]. It counts 90 kHz, hence the factor 300 to 27 MHz.
                const Poco::Int64 base = (Poco::Int64(Reader::be32(packet + 6)) << 1) | (packet[10] >> 7);
                const Poco::Int64 extension = ((packet[10] & 1) << 8) | packet[11];
                _firstPcr[pid] = base * 300 + extension % 300;
            }
            at = 5 + length;
        }
        // An adaptation field of 183 bytes puts at on 188, leaving no payload even if the flag
        // claims one.
        if (!(packet[3] & 0x10) || at >= PACKET)
            return;
        const unsigned char* payload = packet + at;
        const std::size_t size = PACKET - at;
        if (pid == 0)
            handleSection(_pat, unitStart, payload, size, pid);
        else if (!_programFound && _pmtPids.count(pid))
            handleSection(_pmts[pid], unitStart, payload, size, pid);
        else if (_programFound)
        {
            auto found = _streams.find(pid);
            if (found != _streams.end())
                handlePes(found->second, unitStart, payload, size);
        }
    }

    void handleSection(Section& section, bool unitStart, const unsigned char* p, std::size_t size, int pid)
    {
        if (unitStart)
        {
            const std::size_t pointer = p[0];
            // The pointer field counts the bytes that still belong to the previous section; a new
            // section has to start inside this payload.
            if (1 + pointer >= size)
            {
                section.open = false;
                return;
            }
            // The tail of the previous section has to be added and evaluated before assign() below
            // replaces its bytes.
            if (section.open)
                section.bytes.insert(section.bytes.end(), p + 1, p + 1 + pointer);
            if (section.open)
                completeSection(section, pid);
            section.bytes.assign(p + 1 + pointer, p + size);
            section.open = true;
        }
        else if (section.open && section.bytes.size() < MAX_SECTION)
            section.bytes.insert(section.bytes.end(), p, p + size);
        if (section.open)
            completeSection(section, pid);
    }

    // Called after each addition; returns without effect until the whole section is there. A
    // complete section is closed whether or not it is used, so that it is not evaluated twice.
    void completeSection(Section& section, int pid)
    {
        const std::vector<unsigned char>& s = section.bytes;
        if (s.size() < 3)
            return;
        // The 12-bit length counts what follows the first three bytes.
        const std::size_t length = 3 + (((s[1] & 0x0F) << 8) | s[2]);
        if (s.size() < length)
            return;
        section.open = false;
        if (length < 12 || !(s[5] & 1)) // too short, or not yet applicable
            return;
        if (pid == 0 && s[0] == 0x00)
        {
            // Entries lie between the 8-byte header and the 4-byte CRC. Program number 0 refers to
            // the network information, not to a PMT. A PID listed twice keeps its first program.
            for (std::size_t at = 8; at + 4 <= length - 4; at += 4)
            {
                const int number = Reader::be16(s.data() + at);
                const int pmt = ((s[at + 2] & 0x1F) << 8) | s[at + 3];
                if (number != 0 && !_pmtPids.count(pmt))
                    _pmtPids[pmt] = number;
            }
        }
        else if (pid != 0 && s[0] == 0x02 && !_programFound)
            readPmt(s.data(), length, pid);
    }

    void readPmt(const unsigned char* s, std::size_t length, int pid)
    {
        const int program = Reader::be16(s + 3);
        // A PMT PID may carry tables of other programs; only the one the PAT announced for it is
        // taken.
        if (_pmtPids[pid] != program)
            return;
        _pcrPid = ((s[8] & 0x1F) << 8) | s[9];
        const std::size_t infoLength = ((s[10] & 0x0F) << 8) | s[11];
        const std::size_t end = length - 4; // before the CRC
        if (12 + infoLength > end)
            return;
        Descriptors programDescriptors;
        programDescriptors.read(s + 12, infoLength);
        // Ends the handling of PMTs, so the first usable one to arrive decides, not the first
        // listed in the PAT. Set even if no stream follows, which then reports a missing video
        // stream.
        _programFound = true;
        for (std::size_t at = 12 + infoLength; at + 5 <= end;)
        {
            const int type = s[at];
            const int streamPid = ((s[at + 1] & 0x1F) << 8) | s[at + 2];
            const std::size_t esInfo = ((s[at + 3] & 0x0F) << 8) | s[at + 4];
            if (at + 5 + esInfo > end)
                break;
            Descriptors descriptors;
            descriptors.read(s + at + 5, esInfo);
            Codec codec;
            // Streams with a pad are registered even when they are not video, because their
            // timestamps count towards the segment start.
            if (hasPad(type, descriptors, programDescriptors.registration, program, streamPid, codec) &&
                !_streams.count(streamPid))
            {
                Stream& stream = _streams[streamPid];
                // Later video streams are tracked for their timestamps, but only the first one is
                // probed for key frames.
                if (codec != Codec::NONE && _videoPid < 0)
                {
                    stream.video = true;
                    _videoPid = streamPid;
                    _videoCodec = codec;
                    _probe = PictureProbe(codec);
                }
            }
            at += 5 + esInfo;
        }
    }

    void handlePes(Stream& stream, bool unitStart, const unsigned char* p, std::size_t size)
    {
        if (unitStart)
        {
            // A unit start closes the PES before it, the only end a PES without a length has. The
            // push has to precede startPes, which overwrites the timestamps and restarts the
            // probe.
            if (stream.collecting)
                push(stream);
            startPes(stream, p, size);
        }
        else if (stream.collecting)
        {
            stream.gathered += size;
            if (stream.video)
                _probe.feed(p, size);
        }
        // Also reached right after startPes, so a PES that fits into one packet is handed on at
        // once.
        if (stream.collecting && stream.expected > 0 && stream.gathered == stream.expected)
            push(stream);
    }

    // The demuxer hands the gathered PES on: its first one starts the segment, at the lowest
    // timestamp the program's streams hold at that moment.
    void push(Stream& stream)
    {
        stream.collecting = false;
        // Runs once, at the first PES handed on from a stream that has had a timestamp. Streams
        // that have not started yet contribute NONE and are skipped in read().
        if (!_pushed && stream.timestamped)
        {
            _pushed = true;
            for (const auto& other : _streams)
                _segmentStart.emplace_back(other.second.pts, other.second.dts);
        }
        if (stream.video && _probe.key() && stream.pts != NONE)
            _keyPts.push_back(stream.pts);
    }

    // On a header that is dropped, the stream keeps its earlier timestamps and stops collecting
    // until its next unit start.
    void startPes(Stream& stream, const unsigned char* p, std::size_t size)
    {
        stream.collecting = false;
        std::size_t header = 0;
        Poco::UInt64 packetLength = 0;
        Poco::Int64 pts = NONE, dts = NONE;
        if (!parsePesHeader(p, size, header, packetLength, pts, dts))
            return;
        stream.pts = pts;
        stream.dts = dts;
        stream.timestamped = stream.timestamped || pts != NONE || dts != NONE;
        // A length field of 100 gives a packetLength of 106; with a 14-byte header, 92 payload
        // bytes are expected.
        stream.expected = packetLength > header ? packetLength - header : 0;
        stream.gathered = size - header;
        stream.collecting = true;
        if (stream.video)
        {
            _probe.start();
            _probe.feed(p + header, size - header);
        }
    }

    static bool readTimestamp(const unsigned char* p, Poco::Int64& value)
    {
        if (!(p[0] & 1) || !(p[2] & 1) || !(p[4] & 1))
            return false;
        // The 33 bits are split 3, 8, 7, 8, 7, with a marker bit after the 3 and after each 7.
        // Bytes 21 00 05 BF 21 give 65,536 + 24,448 + 16 = 90,000, one second.
        value = (Poco::Int64(p[0] & 0x0E) << 29) | (Poco::Int64(p[1]) << 22) | (Poco::Int64(p[2] >> 1) << 15) |
                (Poco::Int64(p[3]) << 7) | (p[4] >> 1);
        return true;
    }

    // A PES header within one packet's payload, as the demuxer reads it; false for a header it
    // drops.
    static bool parsePesHeader(const unsigned char* p, std::size_t size, std::size_t& header,
                               Poco::UInt64& packetLength, Poco::Int64& pts, Poco::Int64& dts)
    {
        if (size < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1)
            return false;
        const int id = p[3];
        const Poco::UInt64 length = Reader::be16(p + 4);
        packetLength = length ? length + 6 : 0;
        // These stream ids have no optional header: payload follows the length field directly, and
        // there are no timestamps.
        if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 ||
            id == 0xFF)
        {
            header = 6;
            return true;
        }
        if (size < 9 || (p[6] & 0xC0) != 0x80)
            return false;
        header = 9 + std::size_t(p[8]);
        if (header > size)
            return false;
        // Bit 2 announces a PTS and bit 1 a DTS. With both, the PTS is at byte 9 and the DTS at
        // 14; each must lie within the header's declared size.
        const int flags = p[7] >> 6;
        std::size_t at = 9;
        if (flags & 2)
        {
            if (at + 5 > header || !readTimestamp(p + at, pts))
                return false;
            at += 5;
        }
        if (flags & 1)
        {
            if (at + 5 > header || !readTimestamp(p + at, dts))
                return false;
        }
        return true;
    }

    KeyFrameInput& _input;
    Poco::UInt64 _start;
    std::size_t _packetSize;
    Section _pat;
    std::map<int, int> _pmtPids; // PMT PID → program number
    std::map<int, Section> _pmts;
    bool _programFound = false;
    int _pcrPid = -1;
    std::map<int, Poco::Int64> _firstPcr; // PID → its first PCR (27 MHz)
    Poco::Int64 _firstPcrTime = 0;
    std::map<int, Stream> _streams;
    int _videoPid = -1;
    Codec _videoCodec = Codec::NONE;
    PictureProbe _probe;
    bool _pushed = false;
    // PTS and DTS of each registered stream, as they stood when the first PES was handed on.
    std::vector<std::pair<Poco::Int64, Poco::Int64>> _segmentStart;
    std::vector<Poco::Int64> _keyPts;
};

// The packet size and where the first packet starts, found as the packetizer finds them: a sync
// byte followed by three more one packet apart.
bool discover(KeyFrameInput& input, Poco::UInt64& start, std::size_t& packetSize)
{
    // Enough for four packets of the largest size after any of the first 208 start positions.
    const std::size_t span = std::size_t(std::min<Poco::UInt64>(input.size(), 4 * 208 + 208));
    const unsigned char* p = input.bytes(0, span);
    if (!p)
        return false;
    for (std::size_t at = 0; at < 208 && at < span; ++at)
    {
        if (p[at] != SYNC)
            continue;
        for (std::size_t size : CANDIDATE_SIZES)
        {
            if (at + 3 * size >= span)
                continue;
            if (p[at + size] == SYNC && p[at + 2 * size] == SYNC && p[at + 3 * size] == SYNC)
            {
                packetSize = size;
                // In 192-byte packets the sync byte follows a 4-byte prefix, so the packet starts
                // 4 bytes before it. A sync found at 0 has no room for the prefix, and the walk
                // starts with the next packet, at 188, whose sync byte is at 192.
                start = size == 192 ? (at >= 4 ? at - 4 : at + 188) : at;
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool TransportStreamKeyFrameReader::recognizes(KeyFrameInput& input)
{
    Poco::UInt64 start = 0;
    std::size_t size = 0;
    return discover(input, start, size);
}

KeyFrameIndex TransportStreamKeyFrameReader::read(KeyFrameInput& input)
{
    Poco::UInt64 start = 0;
    std::size_t size = 0;
    if (!discover(input, start, size))
        return KeyFrameIndex::failed("no transport packets");
    return TsReader(input, start, size).read();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
