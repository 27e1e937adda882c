// Crafted MPEG video pieces for the MPEG timestamp parser tests: MPEG-4 Part 2 video object
// layers and planes, MPEG-1/2 sequence and picture headers with their extensions.
#pragma once

#include <gst/base/gstbitwriter.h>
#include <gst/gst.h>

#include <cstdint>
#include <vector>

namespace PelloroTest {

using MpegBytes = std::vector<uint8_t>;

// Writes a start code and the fields after it, MSB first; bytes() pads with stuffing.
class StartCodeWriter
{
public:
    explicit StartCodeWriter(uint8_t code)
    {
        gst_bit_writer_init(&_w);
        for (uint8_t byte : {uint8_t(0), uint8_t(0), uint8_t(1), code})
            gst_bit_writer_put_bits_uint8(&_w, byte, 8);
    }
    ~StartCodeWriter() { gst_bit_writer_reset(&_w); }
    StartCodeWriter(const StartCodeWriter&) = delete;
    StartCodeWriter& operator=(const StartCodeWriter&) = delete;

    StartCodeWriter& u(uint64_t value, unsigned nbits)
    {
        if (nbits > 0)
            gst_bit_writer_put_bits_uint64(&_w, value, nbits);
        return *this;
    }

    // The bytes written, the last one filled up with `stuffing` bits ("0111…" for MPEG-4, zeros
    // for MPEG-1/2), then `extra` bytes of 0x55 (no start code can form in them).
    MpegBytes bytes(bool mpeg4Stuffing = false, size_t extra = 0)
    {
        if (mpeg4Stuffing) {
            u(0, 1);
            while (gst_bit_writer_get_size(&_w) % 8)
                u(1, 1);
        } else {
            gst_bit_writer_align_bytes(&_w, 0);
        }
        const guint8* data = gst_bit_writer_get_data(&_w);
        MpegBytes out(data, data + gst_bit_writer_get_size(&_w) / 8);
        out.insert(out.end(), extra, 0x55);
        return out;
    }

private:
    GstBitWriter _w;
};

inline MpegBytes operator+(MpegBytes a, const MpegBytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- MPEG-4 Part 2

// A simple-profile rectangular video object layer with a time increment resolution of 25
// (5 bits of vop_time_increment).
inline MpegBytes mpeg4VideoObjectLayer()
{
    StartCodeWriter w(0x20);
    w.u(0, 1).u(1, 8).u(0, 1).u(1, 4).u(0, 1).u(0, 2); // random access, type, no id, 1:1, no control, rectangular
    w.u(1, 1).u(25, 16).u(1, 1).u(0, 1);               // marker, resolution, marker, no fixed rate
    w.u(1, 1).u(176, 13).u(1, 1).u(144, 13).u(1, 1);    // marker, width, marker, height, marker
    w.u(0, 1).u(1, 1).u(0, 1).u(0, 1).u(0, 1);         // progressive, obmc off, no sprite, 8 bit, H.263 quant
    w.u(1, 1).u(1, 1).u(0, 1).u(0, 1);                 // no complexity estimation, no resync, no partitions, no scalability
    return w.bytes(true);
}

enum class Vop
{
    I = 0,
    P = 1,
    B = 2
};

// One VOP: type, a zero modulo_time_base, the marker bits (`brokenMarker` clears the first) and
// vop_coded; a coded VOP carries `payload` bytes after its header.
inline MpegBytes mpeg4Vop(Vop type, bool coded = true, size_t payload = 16, bool brokenMarker = false)
{
    StartCodeWriter w(0xB6);
    w.u(unsigned(type), 2).u(0, 1).u(brokenMarker ? 0 : 1, 1).u(3, 5).u(1, 1).u(coded ? 1 : 0, 1);
    return w.bytes(true, coded ? payload : 0);
}

// --- MPEG-1/2

// A sequence header at 352x288; frame_rate_code 3 is 25 fps, 4 is 30000/1001.
inline MpegBytes mpegSequenceHeader(unsigned frameRateCode = 3)
{
    StartCodeWriter w(0xB3);
    w.u(352, 12).u(288, 12).u(2, 4).u(frameRateCode, 4);  // size, 4:3, rate
    w.u(5000, 18).u(1, 1).u(112, 10).u(0, 1).u(0, 1).u(0, 1); // bit rate, marker, vbv, no matrices
    return w.bytes();
}

inline MpegBytes mpegSequenceExtension(bool progressive)
{
    StartCodeWriter w(0xB5);
    w.u(1, 4).u(0x48, 8).u(progressive ? 1 : 0, 1).u(1, 2).u(0, 2).u(0, 2); // id, main@main, 4:2:0
    w.u(0, 12).u(1, 1).u(0, 8).u(0, 1).u(0, 2).u(0, 5);                     // rate ext, marker, vbv, delay, fps ext
    return w.bytes();
}

// A picture header of coding type 1 (I) … 4 (D).
inline MpegBytes mpegPictureHeader(unsigned codingType, unsigned temporalReference = 0)
{
    StartCodeWriter w(0x00);
    w.u(temporalReference, 10).u(codingType, 3).u(0xFFFF, 16);
    if (codingType == 2 || codingType == 3)
        w.u(0, 1).u(7, 3);
    if (codingType == 3)
        w.u(0, 1).u(7, 3);
    w.u(0, 1);
    return w.bytes();
}

inline MpegBytes mpegPictureCodingExtension(bool topFieldFirst, bool repeatFirstField, bool progressiveFrame)
{
    StartCodeWriter w(0xB5);
    w.u(8, 4).u(0xFFFF, 16).u(0, 2).u(3, 2);                                   // id, f_codes, dc, frame
    w.u(topFieldFirst, 1).u(1, 1).u(0, 1).u(0, 1).u(0, 1).u(0, 1);             // tff, frame dct, …
    w.u(repeatFirstField, 1).u(progressiveFrame, 1).u(progressiveFrame, 1).u(0, 1); // rff, 420 type, progressive, no composite
    return w.bytes();
}

// The first slice, so the headers before it have an end.
inline MpegBytes mpegSlice()
{
    StartCodeWriter w(0x01);
    return w.bytes(false, 8);
}

} // namespace PelloroTest
