// VC-1 Advanced Profile elementary streams written bit by bit (no VC-1 encoder exists on this
// platform): sequence header with or without display extension and frame rate, entry-point
// header, and frame units whose first bits carry FCM and the picture type, followed by filler
// bytes. Every unit is escaped with emulation-prevention bytes as the byte-stream format wants.
#pragma once

#include "BitWriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vc1Test {

using PelloroTest::BitWriter;
using Bytes = std::vector<uint8_t>;

// Inserts 03 after every 00 00 that a byte of 00 to 03 follows.
inline Bytes escape(const Bytes& payload)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t byte : payload)
    {
        if (zeros >= 2 && byte <= 3)
        {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline Bytes unit(uint8_t type, const Bytes& payload)
{
    Bytes out = {0x00, 0x00, 0x01, type};
    const Bytes escaped = escape(payload);
    out.insert(out.end(), escaped.begin(), escaped.end());
    return out;
}

struct Sequence
{
    int width = 320;
    int height = 240;
    bool interlace = false;
    bool displayExtension = true;
    int displayWidth = 320; // display size; the pixel aspect ratio follows from it
    int displayHeight = 240;
    bool frameRate = true;
    int frameRateNr = 2; // 25000
    int frameRateDr = 1; // 1000
};

inline Bytes sequenceHeader(const Sequence& s)
{
    BitWriter w;
    w.put(3, 2);                  // PROFILE: advanced
    w.put(1, 3);                  // LEVEL
    w.put(1, 2);                  // COLORDIFF_FORMAT 4:2:0
    w.put(0, 3);                  // FRMRTQ_POSTPROC
    w.put(0, 5);                  // BITRTQ_POSTPROC
    w.put(0, 1);                  // POSTPROCFLAG
    w.put(s.width / 2 - 1, 12);   // MAX_CODED_WIDTH
    w.put(s.height / 2 - 1, 12);  // MAX_CODED_HEIGHT
    w.put(0, 1);                  // PULLDOWN
    w.put(s.interlace ? 1 : 0, 1);
    w.put(0, 1); // TFCNTRFLAG
    w.put(0, 1); // FINTERPFLAG
    w.put(1, 1); // RESERVED
    w.put(0, 1); // PSF
    w.put(s.displayExtension ? 1 : 0, 1);
    if (s.displayExtension)
    {
        w.put(s.displayWidth - 1, 14);
        w.put(s.displayHeight - 1, 14);
        w.put(1, 1); // ASPECT_RATIO_FLAG
        w.put(1, 4); // ASPECT_RATIO 1:1 (logged only)
        w.put(s.frameRate ? 1 : 0, 1);
        if (s.frameRate)
        {
            w.put(0, 1); // FRAMERATEIND
            w.put(s.frameRateNr, 8);
            w.put(s.frameRateDr, 4);
        }
        w.put(0, 1); // COLOR_FORMAT_FLAG
    }
    w.put(0, 1); // HRD_PARAM_FLAG
    return unit(0x0F, w.finish());
}

inline Bytes entryPoint()
{
    BitWriter w;
    w.put(0, 1); // BROKEN_LINK
    w.put(1, 1); // CLOSED_ENTRY
    w.put(0, 1); // PANSCAN_FLAG
    w.put(0, 1); // REFDIST_FLAG
    w.put(1, 1); // LOOPFILTER
    w.put(0, 1); // FASTUVMC
    w.put(0, 1); // EXTENDED_MV
    w.put(0, 2); // DQUANT
    w.put(1, 1); // VSTRANSFORM
    w.put(0, 1); // OVERLAP
    w.put(0, 2); // QUANTIZER
    w.put(0, 1); // CODED_SIZE_FLAG
    w.put(0, 1); // RANGE_MAPY_FLAG
    w.put(0, 1); // RANGE_MAPUV_FLAG
    return unit(0x0E, w.finish());
}

enum class Picture
{
    I,
    P,
    B,
    BI,
    Skipped
};

enum class Coding
{
    Progressive,
    FrameInterlace,
    FieldInterlace
};

// PTYPE as the variable-length code of a frame picture.
inline void putPictureType(BitWriter& w, Picture type)
{
    switch (type)
    {
    case Picture::P: w.put(0b0, 1); break;
    case Picture::B: w.put(0b10, 2); break;
    case Picture::I: w.put(0b110, 3); break;
    case Picture::BI: w.put(0b1110, 4); break;
    case Picture::Skipped: w.put(0b1111, 4); break;
    }
}

// Filler after the picture header: runs of zeros (so emulation prevention is needed), a
// counter and the picture number, fillerSize bytes before escaping.
inline void putFiller(BitWriter& w, int number, int fillerSize)
{
    for (int i = 0; i < fillerSize; ++i)
        w.put(i % 7 < 3 ? 0 : uint8_t(number * 31 + i), 8);
}

// One frame unit. interlaced says whether the sequence has INTERLACE set (FCM then leads the
// header). For field pictures fptype is the 3-bit FPTYPE and a field unit follows.
inline Bytes frame(Picture type, int number, int fillerSize, bool interlaced = false,
                   Coding coding = Coding::Progressive, int fptype = 0)
{
    BitWriter w;
    if (interlaced)
    {
        if (coding == Coding::Progressive)
            w.put(0b0, 1);
        else if (coding == Coding::FrameInterlace)
            w.put(0b10, 2);
        else
            w.put(0b11, 2);
    }
    if (coding == Coding::FieldInterlace)
        w.put(fptype, 3);
    else
        putPictureType(w, type);
    w.put(0, 1); // RNDCTRL
    if (interlaced)
        w.put(0, 1); // UVSAMP
    w.put(5, 5);     // PQINDEX
    putFiller(w, number, fillerSize);
    Bytes out = unit(0x0D, w.finish());
    if (coding == Coding::FieldInterlace)
    {
        BitWriter second;
        second.put(5, 5);
        putFiller(second, number + 1000, fillerSize / 2);
        const Bytes field = unit(0x0C, second.finish());
        out.insert(out.end(), field.begin(), field.end());
    }
    return out;
}

inline void append(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// A progressive stream of `frames` frames: an I frame with sequence and entry-point header every
// `gop` frames, P frames between, frame sizes varying.
inline Bytes progressiveStream(const Sequence& sequence, int frames, int gop)
{
    Bytes out;
    for (int i = 0; i < frames; ++i)
    {
        if (i % gop == 0)
        {
            append(out, sequenceHeader(sequence));
            append(out, entryPoint());
        }
        append(out, frame(i % gop == 0 ? Picture::I : Picture::P, i, 150 + (i * 53) % 400, sequence.interlace));
    }
    return out;
}

} // namespace Vc1Test
