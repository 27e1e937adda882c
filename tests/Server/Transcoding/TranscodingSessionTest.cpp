/*
 * Checks how a transcoding session turns playlist names into transcoding states, with a recording
 * factory in place of a live transcoder. The helpers derive the topologies from a request and its
 * media information and hand them to the session with the recorder's factory. The first request
 * for a topology calls the factory and keeps the new state, and later requests find that state
 * again, so the recorder shows what was made, in which order and with which options. Further tests
 * cover errors, simultaneous first requests and metadata, and what the session's death must
 * release: its states, waiting readers and the sleep inhibitor.
 */
#include "LiveSessionTestSupport.h"
#include "Server/Core/SleepPreventerImpl.h"
#include "Server/Transcoding/IFrameTranscodingState.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/SimpleTranscodingState.h"
#include "support/LogCapture.h"
#include "support/MockLogind.h"
#include "support/Wait.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace LiveSessionTest;
using PelloroTest::WorkerThread;
using Vantrell::Foundation::RefCountedObject;
using Vantrell::Halvern::Core::SleepPreventer;
using Vantrell::Halvern::Core::SleepPreventerImpl;
using Vantrell::Halvern::Transcoding::IFrameTranscodingState;
using Vantrell::Halvern::Transcoding::RegularTranscodingState;
using Vantrell::Halvern::Transcoding::Segment;
using Vantrell::Halvern::Transcoding::SimpleTranscodingState;
using Vantrell::Halvern::Transcoding::TranscodingState;

namespace {

// Passed to every session here. Transcoder tags are compared with it, and its id 17 has to survive
// where the tag's name changes.
const Tag SESSION_TAG("live", 17);

// The topologies are derived from the same request and media information that the session
// receives, so the three can't disagree.
AutoPtr<TranscodingSession> makeSession(TranscoderRecorder& recorder, const InitRequest& r,
                                        const AutoPtr<MediaInfo>& info, bool encrypted = false)
{
    return new TranscodingSession(SESSION_TAG, "session0-test", r, topologies(r, info), info, encrypted,
                                  recorder.factory());
}

AutoPtr<TranscodingSession> makeSession(TranscoderRecorder& recorder)
{
    return makeSession(recorder, request("/media/movie.mkv"), media(30.0));
}

// A topology of the given type with one muxer and one main playlist.
AutoPtr<LiveTopology> singlePlaylistTopology(LiveTopology::Type type, const char* name)
{
    // The name becomes the prefix of the playlist names: with "odd", the first playlist of the
    // first muxer is asked for as "odd-mx0-pl0".
    AutoPtr<LiveTopology> topology(new LiveTopology(type, 3.0, 10.0, name));
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    muxer->addPlaylist(new LiveTopology::MainPlaylist());
    topology->addMuxer(muxer);
    return topology;
}

// The counter belongs to one shared instance, so tests compare it with an earlier reading instead
// of expecting zero. The cast holds only while that instance is a SleepPreventerImpl.
int sleepUses()
{
    return static_cast<SleepPreventerImpl&>(SleepPreventer::instance()).usageCounter();
}

} // namespace

TEST(TranscodingSession, ANewSessionHasOneEmptyEntryPerTopologyInOrder)
{
    TranscoderRecorder recorder;
    const InitRequest r = request("/media/movie.mkv");
    const AutoPtr<MediaInfo> info = media(30.0);
    const TranscodingSession::TopologyList expected = topologies(r, info);
    AutoPtr<TranscodingSession> session(
        new TranscodingSession(SESSION_TAG, "s", r, expected, info, false, recorder.factory()));

    // Entry i belongs to topology i, so the order of the list given to the constructor has to be
    // kept.
    ASSERT_EQ(session->stateEntries().size(), 3u);
    const TranscodingSession::TopologyList given = session->getTopologies();
    ASSERT_EQ(given.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(given[i], expected[i]);
        EXPECT_FALSE(session->stateEntries()[i]->hasState());
    }
    EXPECT_EQ(given[0]->type, LiveTopology::Regular);
    EXPECT_EQ(given[1]->type, LiveTopology::IFrame);
    EXPECT_EQ(given[2]->type, LiveTopology::Simple);
    EXPECT_FALSE(session->error());
    EXPECT_TRUE(session->errorMessage().empty());
    EXPECT_FALSE(session->hasAnyState());
    EXPECT_TRUE(session->closingEnabled());
    EXPECT_TRUE(session->encryptionState.isNull());
    // Transcoders are made on demand: building the session doesn't call the factory at all.
    EXPECT_TRUE(recorder.made().empty());
}

TEST(TranscodingSession, EachTopologyGetsTheStateOfItsType)
{
    TranscoderRecorder recorder;
    AutoPtr<TranscodingSession> session = makeSession(recorder);

    // The requests run regular, simple, I-frame, while the topologies are listed regular, I-frame,
    // simple. The recorder follows the order of the requests, so below made[1] is the simple
    // transcoder and made[2] the I-frame one.
    AutoPtr<TranscodingState> regular = session->getStateForPlaylist("mx0-pl0");
    AutoPtr<TranscodingState> progressive = session->getStateForPlaylist("simple-mx0-pl0");
    AutoPtr<TranscodingState> iFrame = session->getStateForPlaylist("iframe-mx0-pl0");
    EXPECT_NE(dynamic_cast<RegularTranscodingState*>(regular.get()), nullptr);
    EXPECT_NE(dynamic_cast<SimpleTranscodingState*>(progressive.get()), nullptr);
    ASSERT_NE(dynamic_cast<IFrameTranscodingState*>(iFrame.get()), nullptr);
    // The I-frame state tags its segments with the I-frame topology's one playlist.
    EXPECT_EQ(iFrame->getSegment("iframe-mx0-pl0", IFrameTranscodingState::INIT_SEGMENT_INDEX, "", false)->playlist,
              "iframe-mx0-pl0");

    // A second request finds the same state; the alternative rendition shares the regular one.
    EXPECT_EQ(session->getStateForPlaylist("mx0-pl0"), regular);
    // A name that no topology knows gives null instead of an exception, and makes no transcoder:
    // the count below is still 3.
    EXPECT_TRUE(session->getStateForPlaylist("mx9-pl0").isNull());

    const std::vector<MadeTranscoder> made = recorder.made();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].topology->type, LiveTopology::Regular);
    EXPECT_FALSE(made[0].iFrameMode);
    EXPECT_FALSE(made[1].iFrameMode);
    EXPECT_TRUE(made[2].iFrameMode);
    for (const MadeTranscoder& m : made)
    {
        // No I-frame playlist description: the I-frame transcoder logs under the session's tag.
        EXPECT_EQ(m.tag, SESSION_TAG);
        EXPECT_EQ(m.path, "/media/movie.mkv");
    }
    EXPECT_TRUE(session->hasAnyState());
    // Only the regular playlist supports encryption. An unknown name answers false like the other
    // two and doesn't throw.
    EXPECT_TRUE(session->supportsEncryption("mx0-pl0"));
    EXPECT_FALSE(session->supportsEncryption("iframe-mx0-pl0"));
    EXPECT_FALSE(session->supportsEncryption("simple-mx0-pl0"));
    EXPECT_FALSE(session->supportsEncryption("nothing"));
}

TEST(TranscodingSession, AFileWithoutVideoHasNoIFramePlaylistToServe)
{
    TranscoderRecorder recorder;
    AutoPtr<TranscodingSession> session =
        makeSession(recorder, request("/media/song.m4a", {}, {}, {"128"}), media(30.0, 0.0, false, true));
    // The media here has audio but no video, so the name leads to no topology. The lookup ends in
    // null before any transcoder is made.
    EXPECT_TRUE(session->getStateForPlaylist("iframe-mx0-pl0").isNull());
    EXPECT_TRUE(session->getTopologyForPlaylist("iframe-mx0-pl0").isNull());
    EXPECT_TRUE(recorder.made().empty());
}

TEST(TranscodingSession, AnIFramePlaylistDescriptionGivesTheTranscoderTheIFrameTag)
{
    TranscoderRecorder recorder;
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::IFrame, 3.0, 10.0, "iframe"));
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    AutoPtr<LiveTopology::MainPlaylist> playlist(new LiveTopology::MainPlaylist());
    muxer->addPlaylist(playlist);
    topology->addMuxer(muxer);
    // This description is what sets the case apart from an I-frame topology without one, whose
    // transcoder keeps the session's own tag.
    topology->iFramePlaylistDescriptions.pushBack(new LiveTopology::IFramePlaylistDescription(playlist));
    TranscodingSession::TopologyList list;
    list.pushBack(topology);
    AutoPtr<TranscodingSession> session(new TranscodingSession(
        SESSION_TAG, "s", request("/media/movie.mkv"), list, media(30.0), false, recorder.factory()));

    ASSERT_FALSE(session->getStateForPlaylist("iframe-mx0-pl0").isNull());
    ASSERT_EQ(recorder.made().size(), 1u);
    // Only the name of the tag changes. The id stays 17, so the I-frame transcoder's log lines can
    // still be matched to their session.
    EXPECT_EQ(recorder.made()[0].tag, Tag("iframe", SESSION_TAG.id));
}

TEST(TranscodingSession, TranscodingOptionsComeFromTheRequestAndTheFile)
{
    // Delays go in as seconds and are expected in the options as whole nanoseconds: a subtitle
    // delay of 1.5 becomes 1500000000.
    struct Case
    {
        const char* name;
        // Seconds at which the file's first frame lies. A start of 0.6 gives a time offset of -0.5
        // s, which leaves the frame at 0.1 s; a start of 0.1 or 0.0 gives no offset.
        double initialTime;
        double audioDelay;
        double subtitleDelay;
        int deinterlaceMode;
        std::int64_t timeOffset;
        std::int64_t audioOffset;
        std::int64_t subtitleOffset;
        // Modes 0 to 3 pass through unchanged, while 4 and -1 lie outside that range and fall back
        // to 0.
        int expectedDeinterlace;
    };
    // Each row also carries a deinterlace mode, so the modes from -1 to 4 are covered along with
    // the times.
    const std::vector<Case> cases = {
        {"late first frame", 0.6, 0.0, 0.0, 0, -500000000, 0, 0, 0},
        {"first frame at 0.1 s", 0.1, 0.0, 0.0, 1, 0, 0, 0, 1},
        {"no initial time", 0.0, 0.0, 0.0, 3, 0, 0, 0, 3},
        {"negative audio delay", 0.0, -0.5, 0.0, 2, 0, -500000000, 0, 2},
        {"subtitle delay", 0.0, 0.25, 1.5, 4, 0, 250000000, 1500000000, 0},
        {"unknown deinterlace mode", 0.0, 0.0, 0.0, -1, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so that made()[0] is this case's transcoder and the count
        // of 1 holds.
        TranscoderRecorder recorder;
        InitRequest r = request("/media/movie.mkv");
        r.audioDelay = c.audioDelay;
        r.subtitleDelay = c.subtitleDelay;
        r.deinterlaceMode = c.deinterlaceMode;
        // From here to the client id the values are the same in each case and must reach the
        // transcoder unchanged. The ratio 4 to 3 would show a swap of numerator and denominator.
        r.audioGain = 2.0;
        r.subtitleScaleAdjustment = 1.5f;
        r.subtitleColor = "#FFEE00";
        r.pixelAspectRatioOverrideNumerator = 4;
        r.pixelAspectRatioOverrideDenominator = 3;
        r.clientId = "client-1";
        AutoPtr<TranscodingSession> session = makeSession(recorder, r, media(30.0, c.initialTime));

        ASSERT_FALSE(session->getStateForPlaylist("mx0-pl0").isNull());
        ASSERT_EQ(recorder.made().size(), 1u);
        const MadeTranscoder made = recorder.made()[0];
        EXPECT_EQ(made.options.timeOffset, c.timeOffset);
        EXPECT_EQ(made.options.audioDelay, c.audioOffset);
        EXPECT_EQ(made.options.subtitleDelay, c.subtitleOffset);
        EXPECT_EQ(made.options.deinterlaceMode, c.expectedDeinterlace);
        EXPECT_EQ(made.options.audioGain, 2.0);
        EXPECT_EQ(made.options.subtitleScale, 1.5f);
        EXPECT_EQ(made.options.subtitleColor, "#FFEE00");
        EXPECT_EQ(made.options.pixelAspectRatio.numerator, 4);
        EXPECT_EQ(made.options.pixelAspectRatio.denominator, 3);
        EXPECT_EQ(made.clientId, "client-1");
    }
}

TEST(TranscodingSession, ConcurrentFirstRequestsMakeOneTranscoderAndOneState)
{
    // Making a transcoder takes a while, so every thread asks while the first is still at it.
    TranscoderRecorder recorder(std::chrono::milliseconds(50));
    // The two audio profiles give the regular topology an alternative rendition, so threads can
    // ask for the same state under two names, mx0-pl0 and mx1-pl0-alt.
    AutoPtr<TranscodingSession> session =
        makeSession(recorder, request("/media/movie.mkv", {"passthrough"}, {"128", "passthrough"}), media(30.0));

    const int threads = 6;
    // Sized beforehand, so each thread writes only its own element and the vector never
    // reallocates under the others.
    std::vector<AutoPtr<TranscodingState>> states(threads);
    std::vector<char> active(threads, 0); // one byte per thread: no shared words
    {
        // Both result vectors are declared outside this block and so outlive the workers that
        // write to them. They are read only after each worker has reported that it is done.
        std::vector<std::unique_ptr<WorkerThread>> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back(new WorkerThread([&, i] {
                // Odd threads ask for the main playlist, even ones for the alternative rendition.
                // Both must end at one state, made with a single call to the factory.
                states[i] = session->getStateForPlaylist(i % 2 ? "mx0-pl0" : "mx1-pl0-alt");
                // Readers that skip the session's lock see none or a whole state.
                active[i] = session->hasAnyState() && !session->error() && session->errorMessage().empty();
            }));
        for (auto& worker : workers)
            ASSERT_TRUE(worker->waitDone());
    }
    ASSERT_EQ(recorder.made().size(), 1u);
    for (int i = 0; i < threads; ++i)
    {
        EXPECT_EQ(states[i], states[0]);
        EXPECT_TRUE(active[i]);
    }
}

TEST(TranscodingSession, AnUnknownTopologyTypeFailsEveryTimeAndLeavesNoState)
{
    TranscoderRecorder recorder;
    TranscodingSession::TopologyList list;
    list.pushBack(singlePlaylistTopology(LiveTopology::Type(3), "odd"));
    AutoPtr<TranscodingSession> session(new TranscodingSession(
        SESSION_TAG, "s", request("/media/movie.mkv"), list, media(30.0), false, recorder.factory()));

    // The second round shows that the failure leaves nothing behind: it throws the same exception
    // again instead of returning a half-made state.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        try
        {
            session->getStateForPlaylist("odd-mx0-pl0");
            ADD_FAILURE() << "no exception";
        }
        catch (const Poco::IllegalStateException& e)
        {
            EXPECT_EQ(e.message(), "Invalid topology type");
        }
        EXPECT_FALSE(session->hasAnyState());
    }
    // One transcoder per attempt: the factory is called before the type is rejected, and the
    // failed attempt's transcoder isn't reused.
    EXPECT_EQ(recorder.made().size(), 2u);
}

TEST(TranscodingSession, PipelineErrorsAreReportedThroughTheSession)
{
    TranscoderRecorder recorder;
    AutoPtr<TranscodingSession> session = makeSession(recorder);
    // Asked for first, so that the regular transcoder becomes made()[1]. Its failure below must be
    // found although the state made before it is healthy.
    ASSERT_FALSE(session->getStateForPlaylist("simple-mx0-pl0").isNull());
    ASSERT_FALSE(session->getStateForPlaylist("mx0-pl0").isNull());
    EXPECT_FALSE(session->error());

    recorder.made()[1].transcoder->fail("Decoder broke");
    EXPECT_TRUE(session->error());
    EXPECT_EQ(session->errorMessage(), "Decoder broke");
}

TEST(TranscodingSession, DeathShutsTheStatesDownAndReleasesWaitingReaders)
{
    TranscoderRecorder recorder;
    AutoPtr<TranscodingSession> session = makeSession(recorder);
    AutoPtr<TranscodingState> state = session->getStateForPlaylist("mx0-pl0");
    AutoPtr<Segment> segment = state->getSegment("mx0-pl0", 0, "", false);
    ASSERT_FALSE(segment.isNull());
    // The test drops its own reference to the state, so that it doesn't keep the state alive past
    // the session. The segment is kept because the reader is using it.
    state = AutoPtr<TranscodingState>();

    Segment::GetDataResult result = Segment::MoreDataToCome;
    // Capturing begins before the reader starts, or its waiting message could be missed and the
    // wait below would run out.
    PelloroTest::LogCapture log;
    WorkerThread reader([&] { segment->getDataFromOffset(0, result, 10000); });
    // The session dies while the reader waits, not before it asks.
    EXPECT_TRUE(PelloroTest::waitUntil(
        [&] {
            return log.contains("transcoding.segment", "Data for segment 0 (playlist mx0-pl0) is not ready yet, waiting...");
        },
        10000));
    const auto start = std::chrono::steady_clock::now();
    // Assigning a null pointer releases the session and destroys it while the reader is still
    // blocked in its segment.
    session = AutoPtr<TranscodingSession>();
    ASSERT_TRUE(reader.waitDone());
    EXPECT_EQ(result, Segment::Cancelled);
    // The reader asked for a wait of 10000 ms, so an end within 5 s shows that it was released by
    // the cancellation and not by its own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TranscodingSession, MetadataKeepsTheFirstObjectStoredUnderAKey)
{
    TranscoderRecorder recorder;
    AutoPtr<TranscodingSession> session = makeSession(recorder);
    AutoPtr<RefCountedObject> first(new RefCountedObject);
    AutoPtr<RefCountedObject> second(new RefCountedObject);
    // getMetadata both stores and looks up: an object offered under a new key is kept and
    // returned, and for a known key the stored one comes back while the offered one is ignored.
    EXPECT_EQ(session->getMetadata("k", first), first);
    EXPECT_EQ(session->getMetadata("k", second), first);
    EXPECT_EQ(session->getMetadata("other", second), second);
    // Null counts as a stored value too. It takes the key, so the object offered next is not
    // stored.
    EXPECT_TRUE(session->getMetadata("empty", AutoPtr<RefCountedObject>()).isNull());
    EXPECT_TRUE(session->getMetadata("empty", first).isNull());
}

TEST(TranscodingSession, ClosingOnceDisabledStaysDisabled)
{
    TranscoderRecorder recorder;
    AutoPtr<TranscodingSession> session = makeSession(recorder);
    session->disableClosing();
    EXPECT_FALSE(session->closingEnabled());
    // A repeated call must not switch closing back on.
    session->disableClosing();
    EXPECT_FALSE(session->closingEnabled());
}

TEST(TranscodingSession, PreventingSleepHoldsOneInhibitorUntilTheSessionDies)
{
    if (!PelloroTest::MockLogind::available())
        GTEST_SKIP() << "dbus-daemon, gdbus or python3-dbusmock is not installed";
    PelloroTest::MockLogind logind;
    ASSERT_TRUE(logind.ready());
    const char* const previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied at once, because setenv below may invalidate the pointer from getenv. After that the
    // pointer serves only to tell whether the variable was set.
    const std::string previousAddress = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);

    // From here on the test uses only EXPECT checks. A failing ASSERT would return before the old
    // bus address is put back at the end.
    TranscoderRecorder recorder;
    const int before = sleepUses();
    {
        // This session never asks to prevent sleep, so its death must not lower a count that it
        // never raised.
        AutoPtr<TranscodingSession> untouched = makeSession(recorder);
    }
    EXPECT_EQ(sleepUses(), before);

    AutoPtr<TranscodingSession> session = makeSession(recorder);
    for (int i = 0; i < 3; ++i)
        session->preventSleep();
    // The session counts once however often it asks: three calls raise the count by 1, and its
    // death takes off exactly that 1.
    EXPECT_EQ(sleepUses(), before + 1);
    EXPECT_EQ(logind.sleepInhibitorCount(), 1) << logind.inhibitors();

    session = AutoPtr<TranscodingSession>();
    EXPECT_EQ(sleepUses(), before);
    // The login service may notice the release a little later, so this waits for the count to
    // reach zero instead of reading it once.
    EXPECT_TRUE(logind.waitForSleepInhibitors(0)) << logind.inhibitors();

    // An unset variable differs from an empty one, so it is removed again if it wasn't there
    // before.
    if (previous)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
