// The PES header parser on hand-made headers: what it reads, where the data begins, and what
// it answers for short, broken and unusual headers.
#include "Server/Transcoding/Plugins/MpegTSDemux/pesparse.h"

#include "TsBuilder.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

using namespace MpegTsTest;

namespace {

// All ones is the value the parser leaves in PTS or DTS when a header carries no such timestamp.
const guint64 NONE = guint64(-1);

// A header with the given flag bytes and optional fields after PES_header_data_length.
Bytes header(uint8_t streamId, uint8_t flags, const Bytes& fields, uint16_t packetLength = 100, uint8_t marker = 0x80)
{
    // PES_packet_length is written big-endian and isn't derived from the fields, so a row can
    // state any length. The default of 100 is why many rows expect a packet_length of 106. The
    // size of fields goes into a single byte, which limits it to 255.
    Bytes h = {0, 0, 1, streamId, uint8_t(packetLength >> 8), uint8_t(packetLength), marker, flags,
               uint8_t(fields.size())};
    append(h, fields);
    return h;
}

// Lets a table row join timestamp bytes and literal byte lists in one expression.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        append(out, part);
    return out;
}

class PesParse : public ::testing::Test
{
protected:
    // GStreamer is initialised before init_pes_parser, and both run before each test.
    void SetUp() override
    {
        PelloroTest::ensureGstInit();
        init_pes_parser();
    }
};

} // namespace

TEST_F(PesParse, HeadersGiveTimestampsLengthsAndResults)
{
    // The value needs all 33 bits of a timestamp: bit 32 is set, so a parser that kept only 32
    // bits would return 0xABCDEF01 and fail. The prefixes differ by use: 2 for a lone PTS, 3 for a
    // PTS that a DTS follows, 1 for the DTS.
    const Bytes pts = timestampBytes(2, 0x1ABCDEF01ULL);
    const Bytes ptsWithDts = timestampBytes(3, 900000);
    const Bytes dts = timestampBytes(1, 810000);
    Bytes brokenMiddleMarker = timestampBytes(2, 900000);
    // The lowest bit of the third byte is the marker after timestamp bits 29 to 15. Clearing it
    // leaves the timestamp bits as they were, so only the marker check can reject this header.
    brokenMiddleMarker[2] &= 0xFE;

    struct Case
    {
        const char* name;
        Bytes data;
        PESParsingResult result;
        // The stream's length field plus the six bytes up to and including it, so 100 becomes 106.
        // A field of 0 stays 0.
        guint16 packetLength;
        // Offset of the first payload byte: nine fixed bytes plus the optional fields, so 14 with
        // one timestamp and 19 with two. Streams without an optional header have 6.
        guint16 headerSize;
        guint64 pts;
        guint64 dts;
    };
    // Rows that fail after the timestamps still expect the PTS already read and the full header
    // size. Sizes follow from the fields: trick mode, copy info and CRC add 1, 1 and 2 bytes to
    // the 14 of a PTS header, giving 18, and an extension flag byte with 16 bytes of private data
    // gives 31.
    const Case cases[] = {
        {"PTS only", header(0xE0, 0x80, pts, 100), PES_PARSING_OK, 106, 14, 0x1ABCDEF01ULL, NONE},
        {"PTS and DTS", header(0xE0, 0xC0, concat({ptsWithDts, dts}), 200), PES_PARSING_OK, 206, 19, 900000, 810000},
        {"unbounded length", header(0xE0, 0x80, pts, 0), PES_PARSING_OK, 0, 14, 0x1ABCDEF01ULL, NONE},
        {"padding stream has no optional header", Bytes{0, 0, 1, 0xBE, 0, 10, 0xFF, 0xFF}, PES_PARSING_OK, 16, 6,
         NONE, NONE},
        {"private stream 2 has no optional header", Bytes{0, 0, 1, 0xBF, 0, 0}, PES_PARSING_OK, 0, 6, NONE, NONE},
        {"forbidden flags 01 read a DTS alone", header(0xC0, 0x40, dts), PES_PARSING_OK, 106, 14, NONE, 810000},
        {"header length beyond the data", Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 10, pts[0], pts[1], pts[2], pts[3],
                                                pts[4]},
         PES_PARSING_NEED_MORE, 0, 0, NONE, NONE},
        {"fewer than six bytes", Bytes{0, 0, 1, 0xE0, 0}, PES_PARSING_NEED_MORE, 0, 0, NONE, NONE},
        {"no room for the flags", Bytes{0, 0, 1, 0xE0, 0, 0, 0x80}, PES_PARSING_NEED_MORE, 0, 0, NONE, NONE},
        {"wrong start code", Bytes{0, 0, 2, 0xE0, 0, 0, 0x80, 0, 0}, PES_PARSING_BAD, 0, 0, NONE, NONE},
        {"wrong '10' marker", header(0xE0, 0x80, pts, 100, 0x40), PES_PARSING_BAD, 106, 0, NONE, NONE},
        {"PTS with a middle marker of 0", header(0xE0, 0x80, brokenMiddleMarker), PES_PARSING_BAD, 106, 14, NONE, NONE},
        {"ESCR with its markers", header(0xE0, 0xA0, concat({pts, {0x04, 0, 0x04, 0, 0x04, 0x01}})), PES_PARSING_OK,
         106, 20, 0x1ABCDEF01ULL, NONE},
        {"ESCR without its markers", header(0xE0, 0xA0, concat({pts, {0, 0, 0, 0, 0, 0}})), PES_PARSING_BAD, 106, 20,
         0x1ABCDEF01ULL, NONE},
        {"ES_rate without its markers", header(0xE0, 0x90, concat({pts, {0, 0, 0}})), PES_PARSING_BAD, 106, 17,
         0x1ABCDEF01ULL, NONE},
        {"copy info without its marker", header(0xE0, 0x84, concat({pts, {0x00}})), PES_PARSING_BAD, 106, 15,
         0x1ABCDEF01ULL, NONE},
        {"trick mode, copy info and CRC", header(0xE0, 0x8E, concat({pts, {0x00, 0x80, 0x12, 0x34}})), PES_PARSING_OK,
         106, 18, 0x1ABCDEF01ULL, NONE},
        {"extension with private data only", header(0xE0, 0x81, concat({pts, {0x80}, Bytes(16, 0x55)})),
         PES_PARSING_OK, 106, 31, 0x1ABCDEF01ULL, NONE},
        {"extension with a P-STD buffer", header(0xE0, 0x81, concat({pts, {0x10, 0x60, 0x00}})), PES_PARSING_OK, 106,
         17, 0x1ABCDEF01ULL, NONE},
        {"extension with a bad P-STD marker", header(0xE0, 0x81, concat({pts, {0x10, 0x80, 0x00}})), PES_PARSING_BAD,
         106, 17, 0x1ABCDEF01ULL, NONE},
        {"extension with a bad sequence counter", header(0xE0, 0x81, concat({pts, {0x20, 0x00, 0x80}})),
         PES_PARSING_BAD, 106, 17, 0x1ABCDEF01ULL, NONE},
        {"extension field 2 with a stream_id_extension", header(0xFD, 0x81, concat({pts, {0x01, 0x81, 0x71}})),
         PES_PARSING_OK, 106, 17, 0x1ABCDEF01ULL, NONE},
        {"extension field 2 without its marker", header(0xFD, 0x81, concat({pts, {0x01, 0x01, 0x71}})),
         PES_PARSING_BAD, 106, 17, 0x1ABCDEF01ULL, NONE},
        {"extension field 2 longer than the header", Bytes{0, 0, 1, 0xFD, 0, 0, 0x80, 0x01, 3, 0x01, 0x85, 0x71},
         PES_PARSING_NEED_MORE, 0, 0, NONE, NONE},
    };
    for (const Case& c : cases)
    {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        PESHeader result;
        // The fill pattern makes a field that the parser neither clears nor sets stand out from a
        // real 0 or NONE.
        memset(&result, 0xAA, sizeof(result));
        ASSERT_EQ(mpegts_parse_pes_header(c.data.data(), c.data.size(), &result), c.result);
        // Answers before the stream id leave the cleared record.
        if (c.result != PES_PARSING_OK && c.packetLength == 0)
            continue;
        EXPECT_EQ(result.stream_id, c.data[3]);
        EXPECT_EQ(result.packet_length, c.packetLength);
        if (c.result != PES_PARSING_NEED_MORE)
        {
            EXPECT_EQ(result.header_size, c.headerSize);
        }
        EXPECT_EQ(result.PTS, c.pts);
        EXPECT_EQ(result.DTS, c.dts);
    }
}

TEST_F(PesParse, ResultIsClearedBeforeAnEarlyAnswer)
{
    PESHeader result;
    memset(&result, 0xAA, sizeof(result));
    // Three bytes end before the stream id, so nothing can be read from the data. The expected
    // zeros and NONE can then come only from the parser clearing the record, which was filled with
    // 0xAA.
    const Bytes shortData = {0, 0, 1};
    EXPECT_EQ(mpegts_parse_pes_header(shortData.data(), shortData.size(), &result), PES_PARSING_NEED_MORE);
    EXPECT_EQ(result.stream_id, 0);
    EXPECT_EQ(result.header_size, 0);
    EXPECT_EQ(result.PTS, NONE);
    EXPECT_EQ(result.DTS, NONE);
}
