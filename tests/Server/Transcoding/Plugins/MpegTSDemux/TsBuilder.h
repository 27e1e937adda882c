// Writing transport streams for the demuxer tests: PSI sections with their CRC, PES headers
// with PTS and DTS, and 188-byte packets with continuity counters, PCRs and stuffing, laid out
// by ISO/IEC 13818-1 independently of the demuxer's own code. Header-only; used on the test's
// thread.
#pragma once

#include "../MpegTSMux/TsTestUtil.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace MpegTsTest {

// Bitwise CRC-32 as PSI sections use it: the top bit goes first, the register starts at all ones,
// and nothing is reflected or inverted at the end. Running it over a section together with its
// stored CRC therefore gives 0.
inline uint32_t crc32Mpeg(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; i++) {
        // The byte enters at the top of the register because bits leave from there.
        crc ^= uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// The two must be different vectors, since insert may not take a range from the vector it grows.
inline void append(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// A long-syntax section: header, body and CRC.
inline Bytes longSection(uint8_t tableId, uint16_t extension, uint8_t version, const Bytes& body,
                         uint8_t sectionNumber = 0, uint8_t lastSectionNumber = 0, bool current = true)
{
    Bytes s = {tableId,
               0,
               0,
               uint8_t(extension >> 8),
               uint8_t(extension),
               uint8_t(0xC0 | ((version & 0x1F) << 1) | (current ? 1 : 0)),
               sectionNumber,
               lastSectionNumber};
    append(s, body);
    // section_length counts what follows its own two bytes, so the first three bytes drop out and
    // the four CRC bytes not yet appended are added. A PAT with one program has 12 bytes here and
    // a length of 13.
    const size_t length = s.size() - 3 + 4;
    s[1] = uint8_t(0xB0 | ((length >> 8) & 0x0F));
    s[2] = uint8_t(length);
    // The CRC covers the length bytes, so they have to be filled in before this.
    const uint32_t crc = crc32Mpeg(s.data(), s.size());
    append(s, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    return s;
}

// Each pair is a program number and its PID, written as four bytes. The PID has 13 bits, and the
// three bits above it are reserved ones.
inline Bytes patSection(const std::vector<std::pair<uint16_t, uint16_t>>& programs, uint8_t version = 0)
{
    Bytes body;
    for (const auto& program : programs)
        append(body, {uint8_t(program.first >> 8), uint8_t(program.first), uint8_t(0xE0 | (program.second >> 8)),
                      uint8_t(program.second)});
    return longSection(0x00, 1, version, body);
}

// The length byte isn't stored but taken from data when written, so data may hold at most 255
// bytes.
struct Descriptor
{
    uint8_t tag;
    Bytes data;
};

struct PmtStream
{
    uint8_t type;
    uint16_t pid;
    std::vector<Descriptor> descriptors;
};

inline Bytes descriptorBytes(const std::vector<Descriptor>& descriptors)
{
    Bytes out;
    for (const Descriptor& d : descriptors) {
        out.push_back(d.tag);
        out.push_back(uint8_t(d.data.size()));
        append(out, d.data);
    }
    return out;
}

// Reads exactly four characters, so fourCC must have at least that many; a terminating zero isn't
// copied.
inline Descriptor registration(const char* fourCC)
{
    return Descriptor{0x05, Bytes(fourCC, fourCC + 4)};
}

inline Bytes pmtSection(uint16_t program, uint16_t pcrPid, const std::vector<PmtStream>& streams, uint8_t version = 0,
                        const std::vector<Descriptor>& programDescriptors = {})
{
    const Bytes info = descriptorBytes(programDescriptors);
    // PID and length share bytes with reserved bits set to one: PID 0x100 becomes 0xE1 0x00, and
    // the descriptor length keeps the lower 12 bits of its pair.
    Bytes body = {uint8_t(0xE0 | (pcrPid >> 8)), uint8_t(pcrPid), uint8_t(0xF0 | (info.size() >> 8)),
                  uint8_t(info.size())};
    append(body, info);
    for (const PmtStream& s : streams) {
        const Bytes es = descriptorBytes(s.descriptors);
        append(body, {s.type, uint8_t(0xE0 | (s.pid >> 8)), uint8_t(s.pid), uint8_t(0xF0 | (es.size() >> 8)),
                      uint8_t(es.size())});
        append(body, es);
    }
    return longSection(0x02, program, version, body);
}

// The five bytes of a PTS or DTS with its marker bits.
inline Bytes timestampBytes(uint8_t prefix, uint64_t ts)
{
    // The 33 bits are split 3, 15 and 15, each group closed by a marker bit of 1. For prefix 2 and
    // 900000 the bytes are 0x21, 0x00, 0x37, 0x77 and 0x41.
    return {uint8_t((prefix << 4) | ((ts >> 29) & 0x0E) | 1), uint8_t(ts >> 22), uint8_t(((ts >> 14) & 0xFE) | 1),
            uint8_t(ts >> 7), uint8_t(((ts << 1) & 0xFE) | 1)};
}

// A PES packet; pts and dts in 90 kHz ticks, -1 when absent. An unbounded packet has
// PES_packet_length 0.
inline Bytes pesPacket(uint8_t streamId, const Bytes& payload, int64_t pts = -1, int64_t dts = -1,
                       bool bounded = true)
{
    // The timestamps are collected first because their total size goes into the header byte ahead
    // of them.
    Bytes optional;
    uint8_t flags = 0;
    if (pts >= 0) {
        flags |= 0x80;
        append(optional, timestampBytes(dts >= 0 ? 3 : 2, uint64_t(pts)));
    }
    if (dts >= 0) {
        flags |= 0x40;
        append(optional, timestampBytes(1, uint64_t(dts)));
    }
    Bytes pes = {0, 0, 1, streamId, 0, 0, 0x80, flags, uint8_t(optional.size())};
    append(pes, optional);
    append(pes, payload);
    // The length leaves out the first six bytes: 100 payload bytes with a PTS make a packet of 114
    // and a length of 108. The field has 16 bits, so a bounded packet must stay within 65535.
    const size_t length = bounded ? pes.size() - 6 : 0;
    pes[4] = uint8_t(length >> 8);
    pes[5] = uint8_t(length);
    return pes;
}

// What a PMT section says.
struct PmtInfo
{
    uint16_t program = 0;
    uint16_t pcrPid = 0;
    uint8_t version = 0;
    std::vector<Descriptor> programDescriptors;
    std::vector<PmtStream> streams;
};

inline std::vector<Descriptor> parseDescriptors(const uint8_t* data, size_t size)
{
    std::vector<Descriptor> out;
    // Stops at the first descriptor that would run past size and keeps those before it. The length
    // byte is read only once two bytes are known to be there.
    for (size_t pos = 0; pos + 2 <= size && pos + 2 + data[pos + 1] <= size; pos += 2 + data[pos + 1])
        out.push_back(Descriptor{data[pos], Bytes(data + pos + 2, data + pos + 2 + data[pos + 1])});
    return out;
}

// Expects the section from its table id to its CRC, but doesn't check the CRC. On false, out may
// already be partly filled.
inline bool parsePmt(const Bytes& section, PmtInfo& out)
{
    // Sixteen bytes are the smallest PMT: eight of section header, four for PCR PID and descriptor
    // length, four of CRC.
    if (section.size() < 16 || section[0] != 0x02)
        return false;
    out.program = uint16_t((section[3] << 8) | section[4]);
    out.version = (section[5] >> 1) & 0x1F;
    out.pcrPid = uint16_t(((section[8] & 0x1F) << 8) | section[9]);
    const size_t infoLength = ((section[10] & 0x0F) << 8) | section[11];
    const size_t end = section.size() - 4;
    if (12 + infoLength > end)
        return false;
    out.programDescriptors = parseDescriptors(&section[12], infoLength);
    out.streams.clear();
    for (size_t pos = 12 + infoLength; pos + 5 <= end;) {
        const size_t esLength = ((section[pos + 3] & 0x0F) << 8) | section[pos + 4];
        // A stream entry whose descriptors would reach into the CRC makes the whole section
        // invalid.
        if (pos + 5 + esLength > end)
            return false;
        out.streams.push_back(PmtStream{section[pos], uint16_t(((section[pos + 1] & 0x1F) << 8) | section[pos + 2]),
                                        parseDescriptors(&section[pos + 5], esLength)});
        pos += 5 + esLength;
    }
    return true;
}

// The stream with every packet that starts a PMT on pmtPid (a section within one packet)
// carrying what rewrite makes of that PMT instead; rewrite gets the PMT and the packet's index.
inline Bytes rewritePmts(const Bytes& ts, uint16_t pmtPid, const std::function<Bytes(const PmtInfo&, size_t)>& rewrite)
{
    Bytes out = ts;
    for (size_t offset = 0; offset + 188 <= out.size(); offset += 188) {
        uint8_t* p = &out[offset];
        const Packet packet = parsePacket(p);
        if (packet.pid != pmtPid || !packet.unitStart || packet.payload.empty())
            continue;
        // The first payload byte is the pointer_field, the number of bytes to skip before the
        // section starts.
        const size_t start = 1 + packet.payload[0];
        if (start + 3 > packet.payload.size())
            continue;
        // The three bytes up to the length field aren't counted in it, so they are added to get
        // the whole section.
        const size_t length = 3 + (((packet.payload[start + 1] & 0x0F) << 8) | packet.payload[start + 2]);
        if (start + length > packet.payload.size())
            continue;
        PmtInfo info;
        if (!parsePmt(Bytes(packet.payload.begin() + start, packet.payload.begin() + start + length), info))
            continue;
        Bytes payload = {0};
        append(payload, rewrite(info, offset / 188));
        // The new section has to fit in 183 bytes after the pointer_field; resize pads a shorter
        // one and would cut a longer one.
        payload.resize(184, 0xFF);
        // Keeps the continuity counter and marks the packet as payload only, because the new
        // payload fills all 184 bytes, including the place of any adaptation field.
        p[3] = uint8_t((p[3] & 0x0F) | 0x10);
        std::copy(payload.begin(), payload.end(), p + 4);
    }
    return out;
}

// Writes 188-byte packets, counting continuity per PID.
class TsWriter
{
public:
    // One packet; a payload shorter than the room left is preceded by adaptation stuffing.
    // pcr in 27 MHz units, -1 without.
    void packet(uint16_t pid, bool unitStart, const Bytes& payload, int64_t pcr = -1, bool withPayload = true,
                uint8_t adaptationFlags = 0)
    {
        // Bytes not written later stay 0xFF, which is what adaptation stuffing consists of.
        Bytes p(188, 0xFF);
        p[0] = 0x47;
        p[1] = uint8_t((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
        p[2] = uint8_t(pid);
        // The adaptation field takes whatever the payload leaves, so the payload may have at most
        // 184 bytes, and at most 176 with a PCR.
        const size_t adaptation = withPayload ? 184 - payload.size() : 184;
        size_t pos = 4;
        if (adaptation > 0) {
            // The length byte doesn't count itself. A payload of 183 leaves one byte, so the
            // length is 0 and no flags follow; a payload of 100 gives a length of 83.
            p[pos++] = uint8_t(adaptation - 1);
            if (adaptation > 1) {
                p[pos++] = uint8_t(adaptationFlags | (pcr >= 0 ? 0x10 : 0));
                if (pcr >= 0) {
                    // The PCR is a 33-bit base at 90 kHz and a remainder of 0 to 299: 27000000
                    // gives base 90000 and extension 0.
                    const uint64_t base = uint64_t(pcr) / 300, extension = uint64_t(pcr) % 300;
                    p[pos++] = uint8_t(base >> 25);
                    p[pos++] = uint8_t(base >> 17);
                    p[pos++] = uint8_t(base >> 9);
                    p[pos++] = uint8_t(base >> 1);
                    // Holds the last base bit, six reserved ones and the top bit of the nine-bit
                    // extension.
                    p[pos++] = uint8_t(((base & 1) << 7) | 0x7E | (extension >> 8));
                    p[pos++] = uint8_t(extension);
                }
            }
            pos = 4 + adaptation;
        }
        // A PID seen for the first time starts at 0.
        uint8_t& counter = continuity[pid];
        p[3] = uint8_t((adaptation > 0 ? 0x20 : 0) | (withPayload ? 0x10 : 0) | (counter & 0x0F));
        // Only packets with payload advance the counter, which wraps from 15 to 0.
        if (withPayload) {
            std::copy(payload.begin(), payload.end(), p.begin() + pos);
            counter = uint8_t((counter + 1) & 0x0F);
        }
        append(bytes, p);
    }

    // A section behind a pointer_field of 0, padded with 0xFF.
    void section(uint16_t pid, const Bytes& section)
    {
        Bytes data = {0};
        append(data, section);
        for (size_t offset = 0; offset < data.size(); offset += 184) {
            Bytes chunk(data.begin() + offset, data.begin() + std::min(data.size(), offset + 184));
            // A full chunk leaves no room for an adaptation field, so the padding lands after the
            // section as 0xFF bytes.
            chunk.resize(184, 0xFF);
            packet(pid, offset == 0, chunk);
        }
    }

    // A PES packet over as many packets as it needs; the first may carry a PCR.
    void pes(uint16_t pid, const Bytes& pes, int64_t pcr = -1)
    {
        size_t offset = 0;
        bool first = true;
        // The check on first makes even an empty PES packet produce one transport packet.
        while (offset < pes.size() || first) {
            // A PCR needs eight bytes of adaptation field: length, flags and six for the PCR
            // itself.
            const size_t room = first && pcr >= 0 ? 184 - 8 : 184;
            const size_t count = std::min(room, pes.size() - offset);
            packet(pid, first, Bytes(pes.begin() + offset, pes.begin() + offset + count), first ? pcr : -1);
            offset += count;
            first = false;
        }
    }

    // A packet that only carries a PCR (adaptation field without payload).
    void pcrOnly(uint16_t pid, int64_t pcr) { packet(pid, false, Bytes(), pcr, false); }

    // Makes the next packet on this PID look as if count packets were lost before it. The counter
    // has four bits, so a count of 16 leaves no gap.
    void skipContinuity(uint16_t pid, int count = 1) { continuity[pid] = uint8_t((continuity[pid] + count) & 0x0F); }

    Bytes bytes;
    // The counter value that the next packet on each PID will carry.
    std::map<uint16_t, uint8_t> continuity;
};

} // namespace MpegTsTest
