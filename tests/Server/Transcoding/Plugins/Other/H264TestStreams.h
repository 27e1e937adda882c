// Crafted H.264 pieces for the H.264 element tests: SPS/PPS/slice writers, avcC codec_data, AVC
// access units, and ffmpeg's trace_headers as the reader of what our elements write.
#pragma once

#include "support/Command.h"

#include <gst/base/gstbitwriter.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace PelloroTest {

using Bytes = std::vector<uint8_t>;

// Writes an RBSP bit by bit; nal() adds the header byte and emulation prevention.
class RbspWriter
{
public:
    RbspWriter() { gst_bit_writer_init(&_w); }
    ~RbspWriter() { gst_bit_writer_reset(&_w); }
    RbspWriter(const RbspWriter&) = delete;
    RbspWriter& operator=(const RbspWriter&) = delete;

    RbspWriter& u(uint64_t value, unsigned nbits)
    {
        if (nbits > 0)
            gst_bit_writer_put_bits_uint64(&_w, value, nbits);
        return *this;
    }
    RbspWriter& ue(uint32_t value)
    {
        uint64_t code = (uint64_t)value + 1;
        unsigned n = 0;
        while ((code >> n) > 1)
            n++;
        return u(0, n).u(code, n + 1);
    }
    RbspWriter& se(int32_t value) { return ue(value > 0 ? 2 * value - 1 : -2 * (int64_t)value); }

    // The NAL unit: header byte, the bits with rbsp_trailing_bits, emulation prevention.
    Bytes nal(uint8_t header)
    {
        u(1, 1);
        gst_bit_writer_align_bytes(&_w, 0);
        const guint8* data = gst_bit_writer_get_data(&_w);
        size_t size = gst_bit_writer_get_size(&_w) / 8;
        Bytes out = {header};
        int zeros = 0;
        for (size_t i = 0; i < size; i++) {
            if (zeros >= 2 && data[i] <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(data[i]);
            zeros = data[i] == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    GstBitWriter _w;
};

struct SpsFields
{
    uint8_t header = 0x67;
    unsigned profile = 66;
    unsigned constraintFlags = 0xC0; // constraint_set0..5 flags and reserved bits, one byte
    unsigned level = 30;
    unsigned id = 0;
    unsigned maxNumRefFrames = 1;
    unsigned widthMbs = 40, heightMapUnits = 23; // 640x368 … 
    bool frameMbsOnly = true;
    bool scalingMatrix = false;     // High profile only
    std::vector<Bytes> scalingLists; // present lists as their values; empty entries: flag 0
    int aspectIdc = -1;              // -1: no VUI
    unsigned sarWidth = 0, sarHeight = 0;
    bool timingInfo = false;
};

inline Bytes craftSps(const SpsFields& f)
{
    RbspWriter w;
    w.u(f.profile, 8).u(f.constraintFlags, 8).u(f.level, 8).ue(f.id);
    if (f.profile == 100) {
        w.ue(1).ue(0).ue(0).u(0, 1).u(f.scalingMatrix, 1);
        if (f.scalingMatrix) {
            for (size_t i = 0; i < 8; i++) {
                bool present = i < f.scalingLists.size() && !f.scalingLists[i].empty();
                w.u(present, 1);
                if (present) {
                    int last = 8;
                    for (uint8_t v : f.scalingLists[i]) {
                        w.se((int8_t)(uint8_t)(v - last));
                        last = v;
                    }
                }
            }
        }
    }
    w.ue(0).ue(0).ue(2); // log2_max_frame_num_minus4, pic_order_cnt_type 0, log2_max_poc_lsb_minus4
    w.ue(f.maxNumRefFrames).u(0, 1).ue(f.widthMbs - 1).ue(f.heightMapUnits - 1).u(f.frameMbsOnly, 1);
    if (!f.frameMbsOnly)
        w.u(0, 1);
    w.u(1, 1).u(0, 1); // direct_8x8_inference_flag, frame_cropping_flag
    w.u(f.aspectIdc >= 0, 1);
    if (f.aspectIdc >= 0) {
        w.u(1, 1).u(f.aspectIdc, 8);
        if (f.aspectIdc == 255)
            w.u(f.sarWidth, 16).u(f.sarHeight, 16);
        w.u(0, 1).u(0, 1).u(0, 1).u(f.timingInfo, 1);
        if (f.timingInfo)
            w.u(1, 32).u(50, 32).u(0, 1);
        w.u(0, 1).u(0, 1).u(0, 1).u(0, 1);
    }
    return w.nal(f.header);
}

inline Bytes craftPps(unsigned id = 0, unsigned spsId = 0, bool variant = false)
{
    RbspWriter w;
    w.ue(id).ue(spsId).u(0, 1).u(0, 1).ue(0).ue(0).ue(0).u(0, 1).u(0, 2).se(0).se(0).se(variant ? 3 : 0);
    w.u(1, 1).u(0, 1).u(0, 1);
    return w.nal(0x68);
}

// A slice NAL unit: a valid header (log2_max_frame_num 4 bits) and filler after it.
// field: 0 frame, 1 top field, 2 bottom field (the SPS must allow fields).
inline Bytes craftSlice(bool idr, int field = 0, size_t filler = 20, bool fieldCapableSps = false)
{
    RbspWriter w;
    w.ue(0).ue(idr ? 7 : 5).ue(0).u(0, 4);
    if (fieldCapableSps) {
        w.u(field != 0, 1);
        if (field)
            w.u(field == 2, 1);
    }
    if (idr)
        w.ue(0);
    for (size_t i = 0; i < filler; i++)
        w.u(0xA5, 8);
    return w.nal(idr ? 0x65 : 0x41);
}

// SEI with one user_data_unregistered message: parses without any parameter set.
inline Bytes userDataSei()
{
    Bytes sei = {0x06, 0x05, 0x11};
    for (int i = 0; i < 17; i++)
        sei.push_back((uint8_t)(0x10 + i));
    sei.push_back(0x80);
    return sei;
}

inline Bytes avcC(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, unsigned nalLengthSize = 4)
{
    Bytes out = {1, sps.empty() ? (uint8_t)66 : sps[0][1], sps.empty() ? (uint8_t)0 : sps[0][2],
                 sps.empty() ? (uint8_t)30 : sps[0][3], (uint8_t)(0xFC | (nalLengthSize - 1)),
                 (uint8_t)(0xE0 | sps.size())};
    for (const Bytes& s : sps) {
        out.push_back((uint8_t)(s.size() >> 8));
        out.push_back((uint8_t)s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    out.push_back((uint8_t)pps.size());
    for (const Bytes& p : pps) {
        out.push_back((uint8_t)(p.size() >> 8));
        out.push_back((uint8_t)p.size());
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline std::string hexOf(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Length-prefixed NAL units (one AVC access unit).
inline Bytes avcAccessUnit(const std::vector<Bytes>& nals, unsigned nalLengthSize = 4)
{
    Bytes out;
    for (const Bytes& n : nals) {
        for (unsigned i = 0; i < nalLengthSize; i++)
            out.push_back((uint8_t)(n.size() >> (8 * (nalLengthSize - 1 - i))));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

inline Bytes startCoded(const std::vector<Bytes>& nals)
{
    Bytes out;
    for (const Bytes& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

inline void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

inline Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One line of ffmpeg's trace_headers: a section title or a "name = value" field.
struct TraceLine
{
    std::string section; // empty for fields
    std::string name;
    long long value = 0;
};

// Runs ffmpeg with `bsf` (ending in trace_headers) over `input` and returns what it traced.
inline std::vector<TraceLine> traceHeaders(const std::string& inputArgs, const std::string& bsf)
{
    CommandResult r = runCommand("ffmpeg -hide_banner -nostdin -nostats -loglevel info " + inputArgs +
                                 " -map 0:v:0 -c copy -bsf:v " + shellQuote(bsf) + " -f null - 2>&1");
    std::vector<TraceLine> lines;
    static const std::regex field(R"(^\[trace_headers @ [^\]]+\] \d+\s+(\S+)\s+[01]+ = (-?\d+)\s*$)");
    static const std::regex title(R"(^\[trace_headers @ [^\]]+\] (\D.*?)\s*$)");
    std::istringstream in(r.output);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, field))
            lines.push_back({"", m[1], std::stoll(m[2])});
        else if (std::regex_match(line, m, title))
            lines.push_back({m[1], "", 0});
    }
    return lines;
}

// The fields of the first SPS in a trace, without the ones named in `skip`.
inline std::vector<std::pair<std::string, long long>> firstSpsFields(const std::vector<TraceLine>& trace,
                                                                     const std::vector<std::string>& skip = {})
{
    std::vector<std::pair<std::string, long long>> fields;
    bool inSps = false;
    for (const TraceLine& l : trace) {
        if (!l.section.empty()) {
            if (inSps)
                break;
            inSps = l.section == "Sequence Parameter Set";
            continue;
        }
        if (inSps && std::find(skip.begin(), skip.end(), l.name) == skip.end())
            fields.emplace_back(l.name, l.value);
    }
    return fields;
}

} // namespace PelloroTest
