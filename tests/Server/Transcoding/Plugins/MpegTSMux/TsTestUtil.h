// Reading transport-stream bytes back in the muxer tests: packet headers, adaptation fields,
// PES headers and PSI sections, decoded by the layout of ISO/IEC 13818-1 independently of the
// muxer's own code. Header-only; used on the test's thread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace MpegTsTest {

using Bytes = std::vector<uint8_t>;

struct Packet
{
    uint16_t pid = 0;
    bool unitStart = false;
    uint8_t continuity = 0;
    bool hasAdaptation = false;
    bool hasPayload = false;
    int adaptationLength = -1; // the length byte, -1 without a field
    uint8_t adaptationFlags = 0;
    bool hasPcr = false;
    uint64_t pcr = 0; // 27 MHz
    Bytes payload;
    Bytes raw; // the 188 bytes
};

inline Packet parsePacket(const uint8_t* p)
{
    Packet out;
    out.raw.assign(p, p + 188);
    out.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    out.unitStart = (p[1] & 0x40) != 0;
    out.hasAdaptation = (p[3] & 0x20) != 0;
    out.hasPayload = (p[3] & 0x10) != 0;
    out.continuity = p[3] & 0x0F;
    size_t pos = 4;
    if (out.hasAdaptation) {
        out.adaptationLength = p[4];
        if (out.adaptationLength > 0) {
            out.adaptationFlags = p[5];
            if (out.adaptationFlags & 0x10) {
                const uint8_t* f = p + 6;
                uint64_t base = (uint64_t(f[0]) << 25) | (uint64_t(f[1]) << 17) | (uint64_t(f[2]) << 9) |
                                (uint64_t(f[3]) << 1) | (f[4] >> 7);
                uint64_t ext = (uint64_t(f[4] & 1) << 8) | f[5];
                out.hasPcr = true;
                out.pcr = base * 300 + ext;
            }
        }
        pos += 1 + out.adaptationLength;
    }
    if (out.hasPayload && pos < 188)
        out.payload.assign(p + pos, p + 188);
    return out;
}

// Splits a stream of packetSize-byte packets; M2TS packets carry 4 bytes before each packet.
inline std::vector<Packet> parsePackets(const Bytes& bytes, size_t packetSize = 188)
{
    std::vector<Packet> packets;
    size_t skip = packetSize - 188;
    for (size_t off = 0; off + packetSize <= bytes.size(); off += packetSize)
        packets.push_back(parsePacket(bytes.data() + off + skip));
    return packets;
}

inline uint64_t readTimestamp(const uint8_t* d)
{
    return (uint64_t(d[0] & 0x0E) << 29) | (uint64_t(d[1]) << 22) | (uint64_t(d[2] & 0xFE) << 14) |
           (uint64_t(d[3]) << 7) | (d[4] >> 1);
}

struct PesHeader
{
    uint8_t streamId = 0;
    uint16_t packetLength = 0;
    uint8_t flags1 = 0; // the byte after PES_packet_length
    uint8_t flags2 = 0;
    size_t headerLength = 0; // 9 + PES_header_data_length
    bool hasPts = false;
    bool hasDts = false;
    uint64_t pts = 0;
    uint64_t dts = 0;
    Bytes afterTimestamps; // the optional fields after PTS/DTS up to the payload
};

// Reads the header at the start of a PES packet; false when there is no start code.
inline bool parsePes(const Bytes& payload, PesHeader& out)
{
    if (payload.size() < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1)
        return false;
    out.streamId = payload[3];
    out.packetLength = static_cast<uint16_t>((payload[4] << 8) | payload[5]);
    out.flags1 = payload[6];
    out.flags2 = payload[7];
    out.headerLength = 9 + payload[8];
    size_t pos = 9;
    if ((out.flags2 & 0xC0) == 0xC0) {
        out.hasPts = out.hasDts = true;
        out.pts = readTimestamp(&payload[pos]);
        out.dts = readTimestamp(&payload[pos + 5]);
        pos += 10;
    } else if (out.flags2 & 0x80) {
        out.hasPts = true;
        out.pts = readTimestamp(&payload[pos]);
        pos += 5;
    }
    if (out.headerLength <= payload.size() && pos <= out.headerLength)
        out.afterTimestamps.assign(payload.begin() + pos, payload.begin() + out.headerLength);
    return true;
}

// One PES packet put back together from the packets of a PID.
struct PesPacket
{
    PesHeader header;
    Bytes data; // the payload after the header
    size_t firstPacket = 0; // index into the packet list
};

inline std::vector<PesPacket> collectPes(const std::vector<Packet>& packets, uint16_t pid)
{
    std::vector<PesPacket> out;
    Bytes current;
    size_t first = 0;
    auto flush = [&]() {
        if (current.empty())
            return;
        PesPacket pes;
        if (parsePes(current, pes.header)) {
            pes.data.assign(current.begin() + std::min(pes.header.headerLength, current.size()), current.end());
            pes.firstPacket = first;
            out.push_back(pes);
        }
        current.clear();
    };
    for (size_t i = 0; i < packets.size(); i++) {
        const Packet& p = packets[i];
        if (p.pid != pid || !p.hasPayload)
            continue;
        if (p.unitStart) {
            flush();
            first = i;
        }
        current.insert(current.end(), p.payload.begin(), p.payload.end());
    }
    flush();
    return out;
}

// A PSI section from the packet that starts it (pointer_field honoured); multi-packet sections
// are joined from the following packets of the same PID.
inline Bytes collectSection(const std::vector<Packet>& packets, size_t start)
{
    const Packet& first = packets[start];
    Bytes data(first.payload.begin() + 1 + first.payload[0], first.payload.end());
    for (size_t i = start + 1; i < packets.size() && data.size() >= 3; i++) {
        size_t total = 3 + (((data[1] & 0x0F) << 8) | data[2]);
        if (data.size() >= total)
            break;
        if (packets[i].pid == first.pid)
            data.insert(data.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    if (data.size() >= 3) {
        size_t total = 3 + (((data[1] & 0x0F) << 8) | data[2]);
        if (data.size() > total)
            data.resize(total);
    }
    return data;
}

inline Bytes bufferBytes(GstBuffer* buf)
{
    Bytes out(gst_buffer_get_size(buf));
    gst_buffer_extract(buf, 0, out.data(), out.size());
    return out;
}

inline GstBuffer* makeBuffer(size_t size, uint8_t fill = 0xAB)
{
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_memset(buf, 0, fill, size);
    return buf;
}

inline GstBuffer* makeBuffer(const Bytes& bytes)
{
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buf, 0, bytes.data(), bytes.size());
    return buf;
}

} // namespace MpegTsTest
