// The audio key flags of a Matroska stream as the stock "matroskamux" writes it: a file made with
// ffmpeg remuxed by GStreamer into an application sink, its bytes fed to the marker as the muxer
// pushed them and cut other ways. mkvinfo and mpv judge the marked stream.
#include "Server/Transcoding/MatroskaAudioKeyMarker.h"

#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MatroskaBlocks.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Vantrell::Halvern::Transcoding::MatroskaAudioKeyMarker;

namespace {

typedef std::vector<unsigned char> Bytes;

// Called by the sink for each buffer the muxer pushes, on a streaming thread. It appends a copy of
// the bytes to the vector passed as user data, one entry per buffer, so the muxer's own cuts are
// kept for the test.
GstFlowReturn keepSample(GstAppSink* sink, gpointer buffers)
{
    // The pull hands over a reference, given back at the end; it yields null once the sink is at
    // end of stream or stopped, which is no error here.
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstMapInfo map;
    // The buffer is borrowed from the sample, so it gets no unref of its own and must be unmapped
    // before the sample goes.
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        static_cast<std::vector<Bytes>*>(buffers)->emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// The stock muxer's output for path (video and audio remuxed), buffer by buffer.
std::vector<Bytes> remuxedByStockMuxer(const std::string& path)
{
    PelloroTest::ensureGstInit();
    // With streamable=true the muxer doesn't go back to rewrite its headers, so the buffers joined
    // in order are the complete file. sync=false lets the sink take them without waiting for the
    // clock.
    const std::string description = "filesrc location=\"" + path +
                                    "\" ! matroskademux name=d d.video_0 ! queue ! h264parse ! m.video_0 d.audio_0 ! "
                                    "queue ! aacparse ! m.audio_0 matroskamux name=m streamable=true ! "
                                    "appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error)
    {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        // The empty result also stops the calling test, which requires more than 10 buffers.
        return {};
    }
    // The sink keeps this vector's address as user data, so it must stay in scope as long as
    // samples can arrive.
    std::vector<Bytes> buffers;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = &keepSample;
    // Set before the pipeline plays, or the first buffers, which hold the stream's header, could
    // be missed.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &buffers, nullptr);
    gst_object_unref(sink);
    PelloroTest::playToEnd(pipeline, 60);
    gst_object_unref(pipeline);
    return buffers;
}

// Feeds the stream in pieces and returns the stream offsets the marker gave.
std::vector<size_t> markedOffsets(const std::vector<Bytes>& pieces)
{
    // One marker takes all the pieces, since an element may begin in one piece and end in a later
    // one.
    MatroskaAudioKeyMarker marker;
    std::vector<size_t> all;
    size_t position = 0;
    for (const Bytes& piece : pieces)
    {
        std::vector<size_t> offsets;
        marker.scan(piece.data(), piece.size(), offsets);
        // The marker counts from the start of the piece it was given; adding the bytes before it
        // makes results comparable between cuts. With 7-byte pieces, offset 3 in the third piece
        // becomes 14 + 3 = 17.
        for (size_t offset : offsets)
            all.push_back(position + offset);
        position += piece.size();
    }
    return all;
}

// The last piece holds what is left: 10 bytes cut by 7 give pieces of 7 and 3. The size must be
// above zero, or the loop would not advance.
std::vector<Bytes> cut(const Bytes& whole, size_t size)
{
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < whole.size(); at += size)
        pieces.emplace_back(whole.begin() + long(at), whole.begin() + long(std::min(whole.size(), at + size)));
    return pieces;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

TEST(MatroskaAudioKeyMarker, EveryAudioBlockOfTheStockMuxersStreamBecomesKeyWhereverItIsCut)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!PelloroTest::haveTool("mkvinfo") || !PelloroTest::haveTool("mpv"))
        GTEST_SKIP() << "mkvinfo and mpv are needed";
    // 4 s at 25 fps with a key frame at least every 25 pictures gives video blocks both with and
    // without the key flag, so a marker that touched video would show in the comparison at the
    // end.
    const std::string source = PelloroTest::mediaFixture(
        "key-marker-av.mkv", "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
                             "-c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 48k");
    const std::vector<Bytes> pushed = remuxedByStockMuxer(source);
    ASSERT_GT(pushed.size(), 10u);
    Bytes whole;
    for (const Bytes& piece : pushed)
        whole.insert(whole.end(), piece.begin(), piece.end());

    PelloroTest::TempDir dir;
    const std::string before = dir.file("before.mkv");
    writeFile(before, whole);
    const PelloroTest::MatroskaBlockFlags original = PelloroTest::matroskaBlockFlags(before);
    ASSERT_FALSE(original.audio.empty());
    ASSERT_FALSE(original.video.empty());
    ASSERT_EQ(std::count(original.audio.begin(), original.audio.end(), true), 0)
        << "the stock muxer flags its audio blocks now: this marker may go";
    // Shows that mpv does object to the unmarked stream; without this, its silence about the
    // marked one would prove nothing.
    EXPECT_TRUE(PelloroTest::mpvCallsItBroken(before));

    // The muxer's own cuts give the reference: one offset per audio block that mkvinfo counts. The
    // other cuts must reproduce it exactly.
    const std::vector<size_t> expected = markedOffsets(pushed);
    EXPECT_EQ(expected.size(), original.audio.size());
    // Single bytes split every element header longer than one byte; the 7-byte and 4096-byte cuts
    // fall at places unrelated to the blocks.
    const struct
    {
        const char* name;
        std::vector<Bytes> pieces;
    } cuts[] = {{"in one piece", {whole}}, {"byte by byte", cut(whole, 1)}, {"in 7-byte pieces", cut(whole, 7)},
                {"in 4096-byte pieces", cut(whole, 4096)}};
    for (const auto& c : cuts)
        EXPECT_EQ(markedOffsets(c.pieces), expected) << c.name;

    // mark() writes into the bytes it is given, so it works on a copy. The offsets were gathered
    // from pieces but count from the start of the stream, so they fit the joined bytes.
    Bytes marked = whole;
    MatroskaAudioKeyMarker::mark(marked.data(), expected);
    const std::string after = dir.file("after.mkv");
    writeFile(after, marked);
    const PelloroTest::MatroskaBlockFlags flags = PelloroTest::matroskaBlockFlags(after);
    EXPECT_EQ(flags.audio, std::vector<bool>(original.audio.size(), true));
    EXPECT_EQ(flags.video, original.video) << "video blocks keep their flags";
    EXPECT_FALSE(PelloroTest::mpvCallsItBroken(after));
}

TEST(MatroskaAudioKeyMarker, BytesThatAreNoMatroskaAreLeftAlone)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string ts = PelloroTest::mediaFixture(
        "key-marker-a.ts", "-f lavfi -i sine=sample_rate=48000 -t 1 -c:a aac -b:a 48k");
    std::ifstream in(ts, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file would give no bytes, and its case below would pass without testing
    // anything.
    ASSERT_FALSE(bytes.empty());
    // A block whose size ends inside its own header, then a track entry cut short.
    const Bytes shortBlock = {0xA3, 0x82, 0x81, 0x00, 0xAE, 0x83, 0xD7, 0x81};
    const struct
    {
        const char* name;
        Bytes bytes;
    } cases[] = {{"a transport stream", bytes}, {"zero bytes", Bytes(64, 0)}, {"a short block", shortBlock}};
    for (const auto& c : cases)
    {
        std::vector<size_t> offsets;
        MatroskaAudioKeyMarker marker;
        marker.scan(c.bytes.data(), c.bytes.size(), offsets);
        // The same bytes again, to a marker that still has whatever state the first pass left,
        // such as an element broken off at the end.
        marker.scan(c.bytes.data(), c.bytes.size(), offsets);
        EXPECT_TRUE(offsets.empty()) << c.name;
    }
}
