/*
 * Runs SimpleTranscodingState against a fake transcoder, in scenarios that ask for segments, push
 * output through the fake and read back what arrived. A request for the main playlist cancels the
 * running streams and starts again at the asked number, while alternative requests open or share a
 * stream by number without moving the pipeline. Output finds its stream by playlist name. The read
 * helper does not wait, so bytes must be delivered before they are read.
 */
#include "Server/Transcoding/BlockingSegment.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/SimpleTranscodingState.h"
#include "Server/Transcoding/TranscodingErrorBus.h"

#include "fakes/FakeTranscoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::eventually;
using PelloroTest::FakeData;
using PelloroTest::FakeTranscoder;
using PelloroTest::WorkerThread;

namespace {

// Requests and deliveries both use these names, which begin with the "simple" prefix given to the
// topology below.
const char* const MAIN = "simple-mx0-pl0";
const char* const SUBTITLES = "simple-mx1-pl0-alt";

// A progressive topology: the Matroska stream and a WebVTT stream beside it.
AutoPtr<LiveTopology> progressiveTopology()
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Simple, 0.0, 1800.0, "simple"));
    AutoPtr<LiveTopology::LiveMuxer> matroska(new LiveTopology::LiveMuxer("mkv"));
    AutoPtr<LiveTopology::LiveMuxer> webvtt(new LiveTopology::LiveMuxer("vtt"));
    topology->addMuxer(matroska);
    topology->addMuxer(webvtt);
    matroska->addPlaylist(new LiveTopology::MainPlaylist());
    webvtt->addPlaylist(new LiveTopology::AlternativePlaylist());
    return topology;
}

struct Read
{
    int result;
    std::string bytes;
};

// Uses a time-out of 0, so it reports only what is there now. On a main stream it also takes the
// bytes out, so a case that needs both the result and the bytes must keep the returned Read
// instead of calling twice.
Read read(AutoPtr<Segment> segment, Poco::UInt64 offset = 0)
{
    Segment::GetDataResult result = Segment::MoreDataToCome;
    const Vantrell::Foundation::Buffer bytes = segment->getDataFromOffset(offset, result, 0);
    return Read{int(result), std::string(bytes.data().begin(), bytes.data().end())};
}

class Harness
{
public:
    Harness()
        : transcoder(new FakeTranscoder())
        , state(new SimpleTranscodingState(Vantrell::Halvern::Logging::Tag("live", 9), transcoder, progressiveTopology()))
    {
    }

    // Shuts the state down while the fake transcoder is still held by its member.
    ~Harness() { state->shutDown(); }

    AutoPtr<Segment> get(const char* playlist, int index, const char* agent = "")
    {
        return state->getSegment(playlist, index, agent, false);
    }

    void deliver(const FakeTranscoder::Names& names, const std::string& bytes)
    {
        transcoder->deliver(names, FakeData(bytes, 0));
    }

    AutoPtr<FakeTranscoder> transcoder;
    // Must stay below transcoder: members are initialised in order of declaration, and the
    // constructor passes transcoder to the state.
    AutoPtr<SimpleTranscodingState> state;
};

struct Scenario
{
    const char* name;
    std::function<void()> run;
};

const Scenario SCENARIOS[] = {
    {"MainRequestCancelsTheRunningStreamAndRestartsThere",
     [] {
         Harness h;
         AutoPtr<Segment> first = h.get(MAIN, 10);
         AutoPtr<Segment> subtitles = h.get(SUBTITLES, 10);
         h.deliver({MAIN}, "cluster");
         // Jumping to 754 cancels the subtitles opened for 10 as well as the old main stream.
         AutoPtr<Segment> second = h.get(MAIN, 754);
         EXPECT_EQ(2, read(first).result);
         EXPECT_EQ(2, read(subtitles).result);
         // Each main request first disables and then positions, at its number in seconds. The
         // subtitle request in between leaves no call.
         EXPECT_EQ((std::vector<std::string>{"disable", "position 10.000000", "disable", "position 754.000000"}),
                   h.transcoder->calls());
         EXPECT_EQ(0, h.transcoder->callsUnderLock());
         EXPECT_EQ(754, second->index);
         h.deliver({MAIN}, "new");
         EXPECT_EQ("new", read(second).bytes);
     }},
    {"AlternativeRequestsShareTheirNumbersStream",
     [] {
         Harness h;
         h.get(MAIN, 0);
         AutoPtr<Segment> a = h.get(SUBTITLES, 5);
         // Asking again for the same number gives the very same object, while number 6 below gets
         // one of its own.
         EXPECT_EQ(a.get(), h.get(SUBTITLES, 5).get());
         AutoPtr<Segment> b = h.get(SUBTITLES, 6);
         EXPECT_NE(a.get(), b.get());
         // Deliveries go to the first stream of the playlist.
         h.deliver({SUBTITLES}, "WEBVTT");
         EXPECT_EQ("WEBVTT", read(a).bytes);
         EXPECT_EQ("", read(b).bytes);
         // The one position comes from the main request; the subtitle requests added none.
         EXPECT_EQ(1u, h.transcoder->positions().size());
     }},
    {"OutputForAnUnaskedAlternativeJoinsTheMainStreamsNumber",
     [] {
         Harness h;
         h.get(MAIN, 42);
         // Arrives before anyone has asked for subtitles. The stream is opened under the main
         // stream's number, 42, and keeps the cue for the later request.
         h.deliver({SUBTITLES}, "cue");
         AutoPtr<Segment> subtitles = h.get(SUBTITLES, 42);
         EXPECT_EQ("cue", read(subtitles).bytes);
     }},
    {"OutputWithoutAnyStreamIsDropped",
     [] {
         Harness h;
         // With no main stream there is no number to file the cue under, so the request that
         // follows finds nothing.
         h.deliver({SUBTITLES}, "cue");
         EXPECT_EQ("", read(h.get(SUBTITLES, 0)).bytes);
     }},
    {"EndOfStreamFinishesTheStreamsOfThosePlaylists",
     [] {
         Harness h;
         AutoPtr<Segment> main = h.get(MAIN, 0);
         AutoPtr<Segment> subtitles = h.get(SUBTITLES, 0);
         h.deliver({MAIN}, "abc");
         h.transcoder->endOfStream({MAIN});
         // Kept in a variable because the read empties the stream; a second read at 0 would no
         // longer give "abc".
         const Read all = read(main);
         EXPECT_EQ(1, all.result);
         EXPECT_EQ("abc", all.bytes);
         // Only the main playlist was named in the end of stream, so the subtitles stay open.
         EXPECT_EQ(0, read(subtitles).result);
     }},
    {"SamplesOfAnyPlaylistAdvanceThePipeline",
     [] {
         Harness h;
         // No segment has been requested, and the sample of a side playlist still moves the
         // pipeline on.
         h.transcoder->sample({SUBTITLES}, 5);
         EXPECT_EQ((std::vector<Poco::UInt64>{5}), h.transcoder->advances());
     }},
    {"AfterAnErrorTheMainRequestStillGetsANewEmptyStream",
     [] {
         struct Listener : TranscodingErrorBus::Delegate
         {
             void onTranscodingError(const String& text) override { heard.push_back(text.str()); }
             std::vector<std::string> heard;
         } listener;
         // The bus is reached through a shared instance, and the listener lives on this stack
         // frame, so it has to be removed before the case ends.
         TranscodingErrorBus::instance()->addDelegate(&listener);
         Harness h;
         AutoPtr<Segment> stream = h.get(MAIN, 0);
         h.transcoder->fail("first");
         h.transcoder->fail("Internal data stream error.");
         TranscodingErrorBus::instance()->removeDelegate(&listener);
         // Both errors are passed on, in order, while the state keeps the later text as its
         // message.
         EXPECT_EQ((std::vector<std::string>{"first", "Internal data stream error."}), listener.heard);
         EXPECT_EQ(2, read(stream).result);
         EXPECT_TRUE(h.state->error());
         EXPECT_EQ("Internal data stream error.", h.state->errorMessage().str());
         // The new stream is open rather than cancelled (result 0), but output delivered after the
         // error does not reach it.
         AutoPtr<Segment> again = h.get(MAIN, 3);
         h.deliver({MAIN}, "dropped");
         EXPECT_EQ(0, read(again).result);
         EXPECT_EQ("", read(again).bytes);
     }},
    {"SlowReaderHoldsTheWriterWithAtMostOneDeliveryOverTheLimit",
     [] {
         Harness h;
         AutoPtr<BlockingSegment> stream = h.get(MAIN, 0).cast<BlockingSegment>();
         ASSERT_FALSE(stream.isNull());
         // One byte over the limit still goes in at once, since nothing was unread before it. The
         // next delivery is the one held.
         h.deliver({MAIN}, std::string(SimpleTranscodingState::MAIN_STREAM_MAX_BUFFERED + 1, 'x'));
         WorkerThread streaming([&] { h.deliver({MAIN}, "more"); });
         // Wait until the writer is held; the steps below mean something only while it is.
         ASSERT_TRUE(eventually([&] { return stream->waitingWriters() == 1; }));
         // Only the stream holds the writer: requests and other playlists go on.
         EXPECT_FALSE(h.get(SUBTITLES, 0).isNull());
         h.deliver({SUBTITLES}, "cue");
         EXPECT_FALSE(streaming.done());
         // The next main request cancels the stream and lets the writer go.
         h.get(MAIN, 60);
         ASSERT_TRUE(streaming.waitDone());
         EXPECT_EQ(2, read(stream).result);
     }},
    {"ReadingMakesRoomForTheHeldWriter",
     [] {
         Harness h;
         AutoPtr<Segment> stream = h.get(MAIN, 0);
         const std::string big(SimpleTranscodingState::MAIN_STREAM_MAX_BUFFERED + 1, 'x');
         h.deliver({MAIN}, big);
         WorkerThread streaming([&] { h.deliver({MAIN}, "tail"); });
         ASSERT_TRUE(eventually([&] { return stream.cast<BlockingSegment>()->waitingWriters() == 1; }));
         EXPECT_EQ(big.size(), read(stream).bytes.size());
         // The read above made room, but the tail is added on the other thread. Without this wait
         // the next read, which does not block, could come too early.
         ASSERT_TRUE(streaming.waitDone());
         EXPECT_EQ("tail", read(stream, big.size()).bytes);
     }},
};

class SimpleTranscodingStateCases : public testing::TestWithParam<Scenario>
{
};

TEST_P(SimpleTranscodingStateCases, BehavesAsTheCaseSays)
{
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Table, SimpleTranscodingStateCases, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Looks for "android" anywhere in the agent, whatever the case of its letters; an empty agent
// counts as not Android.
TEST(SimpleTranscodingState, SetsStreamTimeForEveryClientButAndroid)
{
    const struct
    {
        const char* agent;
        bool useStreamTime;
    } rows[] = {
        {"", true},
        {"VLC/3.0.18", true},
        {"CrKey armv7l Chrome/114", true},
        {"Mozilla/5.0 (Linux; Android 13)", false},
        {"ANDROID", false},
        {"dalvik aNdRoId", false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.agent);
        // A new harness for each row keeps one agent's settings from carrying over to the next.
        Harness h;
        TranscodingQuirks& quirks = h.transcoder->transcodingQuirks();
        // Both are set to true first, so finding them false afterwards proves that the request
        // cleared them.
        quirks.accurateSeek = true;
        quirks.minimalStreamTime = true;
        // A subtitle request is enough to set the quirks; no main stream has to be running.
        h.get(SUBTITLES, 0, row.agent);
        EXPECT_EQ(row.useStreamTime, quirks.useStreamTime);
        EXPECT_FALSE(quirks.accurateSeek);
        EXPECT_FALSE(quirks.minimalStreamTime);
    }
    // Checks a state that has had no requests: no encryption support and no error.
    Harness h;
    EXPECT_FALSE(h.state->supportsEncryption());
    EXPECT_FALSE(h.state->error());
}

} // namespace
