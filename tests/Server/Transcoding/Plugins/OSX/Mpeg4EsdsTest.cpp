// The "esds" atom the MPEG-4 decoders describe their codec data with: ffprobe reads our atom back
// from an MP4 file where it replaces the one ffmpeg wrote, and our reader finds the codec data
// in atoms of either length form.
#include "Server/Transcoding/Plugins/OSX/Mpeg4Esds.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using PelloroTest::shellQuote;

namespace {

using Bytes = std::vector<guint8>;

Bytes bytesOf(GBytes* bytes)
{
    gsize size = 0;
    const guint8* data = static_cast<const guint8*>(g_bytes_get_data(bytes, &size));
    return Bytes(data, data + size);
}

Bytes build(const Bytes& codecData)
{
    GBytes* atom = mpeg4_esds_build(codecData.data(), codecData.size());
    Bytes body = bytesOf(atom);
    g_bytes_unref(atom);
    return body;
}

// The codec data our reader finds in an atom body; "none" when it finds nothing.
std::string readBack(const Bytes& body)
{
    GBytes* info = mpeg4_esds_decoder_specific_info(body.data(), body.size());
    if (!info)
        return "none";
    const Bytes found = bytesOf(info);
    g_bytes_unref(info);
    return std::string(found.begin(), found.end());
}

guint32 readU32(const std::string& data, size_t at)
{
    return (guint32(guint8(data[at])) << 24) | (guint32(guint8(data[at + 1])) << 16) |
           (guint32(guint8(data[at + 2])) << 8) | guint32(guint8(data[at + 3]));
}

void writeU32(std::string& data, size_t at, guint32 value)
{
    for (int i = 0; i < 4; ++i)
        data[at + size_t(i)] = char(value >> (24 - 8 * i));
}

// The offset of the first box of `type` among the boxes in [begin, end), or npos.
size_t findBox(const std::string& data, size_t begin, size_t end, const std::string& type)
{
    size_t at = begin;
    while (at + 8 <= end)
    {
        const guint32 size = readU32(data, at);
        if (data.compare(at + 4, 4, type) == 0)
            return at;
        if (size < 8)
            break;
        at += size;
    }
    return std::string::npos;
}

// An MPEG-4 Part 2 MP4 made by ffmpeg whose esds body is replaced by `body`; every box on the way
// grows with it. The movie box follows the media data, so no chunk offset moves.
std::string withEsds(const std::string& mp4, const Bytes& body, const std::string& output)
{
    std::ifstream in(mp4, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Path and the bytes before each box's children.
    const std::vector<std::pair<std::string, size_t>> path = {{"moov", 8}, {"trak", 8}, {"mdia", 8}, {"minf", 8},
                                                              {"stbl", 8}, {"stsd", 16}, {"mp4v", 86}};
    std::vector<size_t> parents;
    size_t begin = 0, end = data.size();
    for (const auto& step : path)
    {
        const size_t box = findBox(data, begin, end, step.first);
        if (box == std::string::npos)
            return std::string();
        parents.push_back(box);
        begin = box + step.second;
        end = box + readU32(data, box);
    }
    const size_t esds = findBox(data, begin, end, "esds");
    if (esds == std::string::npos)
        return std::string();
    const size_t oldSize = readU32(data, esds);
    std::string replacement(8, '\0');
    writeU32(replacement, 0, guint32(8 + body.size()));
    replacement.replace(4, 4, "esds");
    replacement.append(body.begin(), body.end());
    data.replace(esds, oldSize, replacement);
    for (size_t parent : parents)
        writeU32(data, parent, guint32(readU32(data, parent) + replacement.size() - oldSize));
    std::ofstream(output, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return output;
}

// Codec data of `size` bytes: the headers of a real stream, then user data filling up.
Bytes codecDataOfSize(size_t size)
{
    // Visual object sequence, visual object and video object layer headers of a 64x64 stream.
    const Bytes headers = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00,
                           0x00, 0x01, 0x20, 0x00, 0xC4, 0x8D, 0x88, 0x00, 0x55, 0x02, 0x04, 0x08, 0x14, 0x43};
    Bytes data = headers;
    const Bytes userData = {0x00, 0x00, 0x01, 0xB2};
    data.insert(data.end(), userData.begin(), userData.end());
    while (data.size() < size)
        data.push_back(guint8('a' + data.size() % 26));
    return data;
}

std::string sha256(const Bytes& data)
{
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, data.data(), data.size());
    std::string result = std::string("SHA256:") + hex;
    g_free(hex);
    return result;
}

} // namespace

TEST(Mpeg4Esds, ShortCodecDataGivesTheClassicLayout)
{
    const Bytes codecData = codecDataOfSize(104);
    const Bytes body = build(codecData);
    ASSERT_EQ(body.size(), codecData.size() + 29);
    const Bytes head = {0, 0, 0, 0, 0x03, 104 + 23, 0, 0, 0, 0x04, 104 + 15, 0x20, 0x11, 0, 0, 0,
                        0x01, 0x48, 0, 0, 0x01, 0x48, 0, 0, 0x05, 104};
    EXPECT_EQ(Bytes(body.begin(), body.begin() + long(head.size())), head);
    EXPECT_EQ(Bytes(body.end() - 3, body.end()), (Bytes{0x06, 0x01, 0x02}));
}

TEST(Mpeg4Esds, FfprobeReadsTheCodecDataBackAtEverySize)
{
    if (!PelloroTest::haveTool("ffmpeg") || !PelloroTest::haveTool("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    const std::string source =
        PelloroTest::mediaFixture("esds-source.mp4", "-f lavfi -i testsrc=size=64x64:rate=10 -frames:v 2 -c:v mpeg4");
    PelloroTest::TempDir dir;
    // 105 bytes is where the outer length first reaches 128, 300 where every length does.
    for (size_t size : {104u, 105u, 127u, 300u})
    {
        SCOPED_TRACE(std::to_string(size) + " bytes of codec data");
        const Bytes codecData = codecDataOfSize(size);
        const std::string file = withEsds(source, build(codecData), dir.file(std::to_string(size) + ".mp4"));
        ASSERT_FALSE(file.empty()) << "ffmpeg's MP4 holds no esds where expected";
        const std::string answer = PelloroTest::ffprobe(
            "-show_data_hash SHA256 -select_streams v:0 -show_entries stream=codec_name,extradata_size,extradata_hash "
            "-of default=noprint_wrappers=1 " +
            shellQuote(file));
        EXPECT_EQ(answer, "codec_name=mpeg4\nextradata_size=" + std::to_string(size) +
                              "\nextradata_hash=" + sha256(codecData) + "\n");
    }
}

TEST(Mpeg4Esds, ReaderFindsTheCodecDataInEitherLengthForm)
{
    for (size_t size : {0u, 1u, 104u, 105u, 300u, 20000u})
    {
        const Bytes codecData = codecDataOfSize(size);
        EXPECT_EQ(readBack(build(codecData)), std::string(codecData.begin(), codecData.end())) << size;
    }
    // Other writers pad every length to four bytes.
    const Bytes padded = {
        0, 0, 0, 0,                                                // version and flags
        0x03, 0x80, 0x80, 0x80, 31, 0, 1, 0,                       // ES descriptor
        0x04, 0x80, 0x80, 0x80, 20, 0x20, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // decoder config
        0x05, 0x80, 0x80, 0x80, 2, 'h', 'i',                       // decoder-specific info
        0x06, 0x01, 0x02};
    EXPECT_EQ(readBack(padded), "hi");
}

TEST(Mpeg4Esds, ReaderRefusesAtomsCutShortOrWithoutCodecData)
{
    const Bytes whole = build(codecDataOfSize(40));
    for (size_t cut : {size_t(0), size_t(3), size_t(5), size_t(12), whole.size() - 20})
        EXPECT_EQ(readBack(Bytes(whole.begin(), whole.begin() + long(cut))), "none") << cut;
    const Bytes noInfo = {0, 0, 0, 0, 0x03, 18, 0, 1, 0, 0x04, 13, 0x20, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(readBack(noInfo), "none");
    const Bytes notEs = {0, 0, 0, 0, 0x04, 2, 0, 0};
    EXPECT_EQ(readBack(notEs), "none");
}
