/*
 * These tests cover three pieces of the transcoding code: the error bus, the mutex whose copies
 * share one lock, and the regular transcoding state. The bus tests collect what delegates hear in
 * one list, so that order and repeats show, and the mutex tests probe the lock from a second
 * thread. The state tests attach a state to a fake transcoder, drive it with segment requests and
 * read the flags it wrote back from that transcoder. One of them also follows a state's
 * destruction from its last release on one thread to its destructor on another, where data shared
 * between threads is guarded by a mutex and waits have to succeed before results are read.
 */
#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/TranscodingErrorBus.h"
#include "Server/Transcoding/TranscodingErrorBusImpl.h"
#include "Server/Transcoding/TranscodingMutex.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"

#include "fakes/FakeTranscoder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/Condition.h>
#include <Poco/ScopedLock.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::eventually;
using PelloroTest::FakeTranscoder;
using PelloroTest::LogCapture;
using PelloroTest::WorkerThread;

namespace {

// Several delegates write into the same list as "name:text", so the order between delegates can be
// checked as well as the texts. The list is held by reference and has to outlive the delegate.
class RecordingDelegate : public TranscodingErrorBus::Delegate
{
public:
    RecordingDelegate(const std::string& name, std::vector<std::string>& heard) : _name(name), _heard(heard) {}
    void onTranscodingError(const String& text) override { _heard.push_back(_name + ":" + text.str()); }

private:
    std::string _name;
    std::vector<std::string>& _heard;
};

TEST(TranscodingErrorBus, DeliversInRegistrationOrderWithRepeatsUntilRemoved)
{
    TranscodingErrorBusImpl bus;
    std::vector<std::string> heard;
    RecordingDelegate first("first", heard);
    RecordingDelegate second("second", heard);

    // A post without delegates is dropped, not kept: "nobody listens" does not turn up in the list
    // after delegates are added below.
    bus.postTranscodingError("nobody listens");
    EXPECT_TRUE(heard.empty());

    bus.addDelegate(&first);
    bus.addDelegate(&second);
    // Adding a delegate again does not replace its first entry. The order becomes first, second,
    // first, so each post makes three calls and the two posts below give six entries.
    bus.addDelegate(&first);
    bus.postTranscodingError("Internal data stream error.");
    // An empty text is delivered like any other, which gives the bare "first:" and "second:"
    // entries.
    bus.postTranscodingError("");
    EXPECT_EQ((std::vector<std::string>{"first:Internal data stream error.", "second:Internal data stream error.",
                                        "first:Internal data stream error.", "first:", "second:", "first:"}),
              heard);

    heard.clear();
    // The delegate was added twice and is removed twice. After that the entry of the second
    // delegate is still in place and hears the post.
    bus.removeDelegate(&first);
    bus.removeDelegate(&first);
    bus.postTranscodingError("after");
    EXPECT_EQ((std::vector<std::string>{"second:after"}), heard);
}

TEST(TranscodingErrorBus, InstanceIsOneProcessWideBus)
{
    // Checked first because two null pointers would also compare equal in the next line.
    EXPECT_NE(nullptr, TranscodingErrorBus::instance());
    EXPECT_EQ(TranscodingErrorBus::instance(), TranscodingErrorBus::instance());
}

// True when another thread can take the mutex at once.
bool freeForOthers(TranscodingMutex mutex)
{
    // The mutex comes in by value, so the probe works on a copy and relies on copies sharing one
    // lock. The try runs on a thread of its own, because a try by the thread that holds the lock
    // would not tell whether others are kept out.
    bool taken = false;
    std::thread other([&] {
        taken = mutex.tryLock();
        // Given back by the thread that took it, so the probe leaves the mutex as it found it.
        if (taken)
            mutex.unlock();
    });
    // The join has to come before the read: it makes the other thread's write to taken visible
    // here and keeps the captured locals alive until that thread ends.
    other.join();
    return taken;
}

TEST(TranscodingMutex, CopiesExcludeEachOtherAndSeparateOnesDoNot)
{
    TranscodingMutex mutex;
    TranscodingMutex copy = mutex;
    TranscodingMutex separate;
    {
        // Locked through the copy and probed through the original, so this fails if copying made a
        // new lock.
        Poco::ScopedLock<TranscodingMutex> lock(copy);
        EXPECT_FALSE(freeForOthers(mutex));
        EXPECT_TRUE(freeForOthers(separate));
        {
            // ScopedUnlock unlocks now and locks again at the end of its scope. It goes through
            // the original although the copy took the lock, so unlocking is shared between copies
            // too.
            Poco::ScopedUnlock<TranscodingMutex> unlock(mutex);
            EXPECT_TRUE(freeForOthers(copy));
        }
        EXPECT_FALSE(freeForOthers(copy));
    }
    EXPECT_TRUE(freeForOthers(mutex));

    // A condition releases it while it waits.
    Poco::Condition condition;
    // Guarded by the mutex: written below while holding it through the copy, read in the loop
    // while holding it through the original.
    bool signalled = false;
    Poco::ScopedLock<TranscodingMutex> lock(mutex);
    // This thread cannot get past its lock until the wait below lets go of the mutex. If the
    // condition kept it locked, the flag would stay false and the wait would time out after 5000
    // ms.
    std::thread signaller([&] {
        Poco::ScopedLock<TranscodingMutex> inner(copy);
        signalled = true;
        condition.broadcast();
    });
    // The flag decides, not the wake-up, as a condition may wake without a signal and the
    // broadcast may come before the wait.
    while (!signalled)
        ASSERT_TRUE(condition.tryWait(mutex, 5000));
    // Joining with the lock held cannot block: the wait returned with the mutex taken again, so
    // the signaller has already left its locked scope.
    signaller.join();
}

// The smallest topology the state tests need: segments of 5 s over 60 s, with one video stream and
// one passthrough branch.
AutoPtr<LiveTopology> oneVariantTopology()
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 5.0, 60.0, ""));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    topology->addStream(video);
    using Vantrell::Halvern::Model::MediaInfo;
    // Describes the source under the same name, "video_0", as the topology's stream. The
    // passthrough profile is derived from it.
    AutoPtr<MediaInfo::Stream> source(new MediaInfo::Stream(MediaInfo::Stream::Video, "video_0"));
    AutoPtr<Topology::Branch> branch(new Topology::Branch(VideoPassthroughProfile::forStream(source)));
    video->addBranch(branch);
    topology->generate({branch}, {}, {}, AutoPtr<Topology::Branch>());
    return topology;
}

// Tells which thread destroyed it.
class ObservedState : public RegularTranscodingState
{
public:
    ObservedState(const AutoPtr<Transcoder>& transcoder, std::mutex& mutex, std::thread::id& destroyedOn, bool& gone)
        : RegularTranscodingState(Vantrell::Halvern::Logging::Tag("live", 1), transcoder, oneVariantTopology(), 15, 5)
        , _mutex(mutex), _destroyedOn(destroyedOn), _gone(gone)
    {
    }

protected:
    // Runs before the base class destructor, so gone becomes true while the state is still being
    // taken apart. The mutex is needed because the test thread polls these variables from outside.
    ~ObservedState() override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _destroyedOn = std::this_thread::get_id();
        _gone = true;
    }

private:
    std::mutex& _mutex;
    std::thread::id& _destroyedOn;
    bool& _gone;
};

TEST(TranscodingState, LastReleaseOnAStreamingThreadDestroysLaterOnTheWorkerPool)
{
    LogCapture capture;
    AutoPtr<FakeTranscoder> transcoder(new FakeTranscoder());
    std::mutex mutex;
    std::thread::id destroyedOn;
    bool gone = false;
    AutoPtr<TranscodingState> state(new ObservedState(transcoder, mutex, destroyedOn, gone));
    // The state made itself the transcoder's delegate while it was constructed. The cast selects
    // the delegate base, so that both sides are pointers of the same type.
    EXPECT_EQ(static_cast<Transcoder::Delegate*>(state.get()), transcoder->delegate().get().get());

    // The streaming thread holds the delegate strongly for its call and is the last holder.
    std::thread::id streamingThread;
    WorkerThread streaming([&] {
        streamingThread = std::this_thread::get_id();
        AutoPtr<Transcoder::Delegate> delegate = transcoder->delegate().get();
        // Drops the test's own reference while the local one still keeps the state alive. The next
        // line then releases the last one, so the count reaches zero on this thread.
        state = AutoPtr<TranscodingState>();
        delegate = AutoPtr<Transcoder::Delegate>();
    });
    // The worker writes streamingThread and state, so it has to be done before the test reads
    // them.
    ASSERT_TRUE(streaming.waitDone());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return gone;
    }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Neither the thread that released the state last nor the test's own thread may run the
        // destructor.
        EXPECT_NE(streamingThread, destroyedOn);
        EXPECT_NE(std::this_thread::get_id(), destroyedOn);
    }
    // The transcoder's reference to its delegate does not keep the state alive and reads as null
    // once the state is gone.
    EXPECT_TRUE(transcoder->delegate().get().isNull());

    // The state's own destructor logs after the observer's has run.
    std::vector<std::string> texts;
    ASSERT_TRUE(eventually([&] {
        // Copied into a local list, so the two iterators compared below belong to the same list.
        texts = capture.texts();
        return std::find(texts.begin(), texts.end(), "Deleting Transcoding State") != texts.end();
    }));
    const auto scheduled = std::find(texts.begin(), texts.end(), "Requested instance delete - scheduling destroy");
    const auto deleting = std::find(texts.begin(), texts.end(), "Deleting Transcoding State");
    ASSERT_NE(texts.end(), scheduled);
    ASSERT_NE(texts.end(), deleting);
    // Comparing iterators compares places in the log: the request to destroy has to be written
    // before the destructor's own line.
    EXPECT_LT(scheduled, deleting);
}

// Flags the regular state writes for one user agent, starting from the defaults with
// accurateSeek set (so that clearing it shows).
struct AgentRow
{
    const char* agent;
    TranscodingQuirks expected;
};

// Leaves useStreamTime at its default. The rows do not vary it, and the test checks separately
// that it stays false.
TranscodingQuirks quirks(bool videoToolbox, bool accurate, bool minimal, bool pause, bool bFrames)
{
    TranscodingQuirks q;
    q.videoToolboxWorkaround = videoToolbox;
    q.accurateSeek = accurate;
    q.minimalStreamTime = minimal;
    q.pauseSegments = pause;
    q.allowBFrames = bFrames;
    return q;
}

// The rows fix the order of the rules. Letter case does not matter, and Chrome is looked for
// before AppleCoreMedia, so "Chrome AppleCoreMedia" gets the Chrome flags. B-frames go when Chrome
// and Android come together, and accurate seek survives for agents that match neither name, the
// empty one included.
TEST(TranscodingState, RegularStateSetsTheQuirksFromTheUserAgent)
{
    // None sets the minimal stream time: after a seek the media keeps its own times.
    const AgentRow rows[] = {
        {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36", quirks(false, false, false, false, true)},
        {"Mozilla/5.0 (Linux; Android 13) CHROME/120.0 Mobile", quirks(false, false, false, false, false)},
        {"cHrOmE aNdRoId", quirks(false, false, false, false, false)},
        {"AppleCoreMedia/1.0.0.20G165 (Apple TV; U; CPU OS 16_6 like Mac OS X; en_us)",
         quirks(true, false, false, true, true)},
        {"APPLECOREMEDIA", quirks(true, false, false, true, true)},
        {"Chrome AppleCoreMedia", quirks(false, false, false, false, true)},
        {"VLC/3.0.18 LibVLC/3.0.18", quirks(false, true, false, false, true)},
        {"", quirks(false, true, false, false, true)},
    };
    for (const AgentRow& row : rows)
    {
        SCOPED_TRACE(row.agent);
        // A new transcoder for each row, as a request can leave flags behind: B-frames once
        // refused stay refused for later agents.
        AutoPtr<FakeTranscoder> transcoder(new FakeTranscoder());
        transcoder->transcodingQuirks().accurateSeek = true;
        AutoPtr<RegularTranscodingState> state(new RegularTranscodingState(
            Vantrell::Halvern::Logging::Tag("live", 2), transcoder, oneVariantTopology(), 15, 5));
        // Another playlist's request: no seek, so only the flags change.
        state->getSegment("mx0-pl9", 1, row.agent, false);
        const TranscodingQuirks& q = transcoder->transcodingQuirks();
        EXPECT_EQ(row.expected.videoToolboxWorkaround, q.videoToolboxWorkaround);
        EXPECT_EQ(row.expected.accurateSeek, q.accurateSeek);
        EXPECT_EQ(row.expected.minimalStreamTime, q.minimalStreamTime);
        EXPECT_EQ(row.expected.pauseSegments, q.pauseSegments);
        EXPECT_EQ(row.expected.allowBFrames, q.allowBFrames);
        EXPECT_FALSE(q.useStreamTime);
        // No position was asked of the transcoder, so the flags were written without a seek.
        EXPECT_TRUE(transcoder->positions().empty());
        state->shutDown();
    }
}

// The first agent turns B-frames off. The other two would leave them allowed on a fresh
// transcoder, as the rows above show, but do not turn them on again.
TEST(TranscodingState, NoLaterRequestGivesBackBFrames)
{
    AutoPtr<FakeTranscoder> transcoder(new FakeTranscoder());
    AutoPtr<RegularTranscodingState> state(new RegularTranscodingState(Vantrell::Halvern::Logging::Tag("live", 3),
                                                                       transcoder, oneVariantTopology(), 15, 5));
    state->getSegment("mx0-pl9", 1, "Chrome Android", false);
    state->getSegment("mx0-pl9", 2, "AppleCoreMedia/1.0", false);
    state->getSegment("mx0-pl9", 3, "VLC", false);
    EXPECT_FALSE(transcoder->transcodingQuirks().allowBFrames);
    // Set by the second request and still set after the third, although a VLC agent on its own
    // does not set it.
    EXPECT_TRUE(transcoder->transcodingQuirks().pauseSegments);
    state->shutDown();
}

} // namespace
