/*
 * Drives a StreamManager whose writeAtom keeps outgoing atoms in a list, so a test can play both
 * ends of the connection. pushAtom stands for the local producer, processAtom for what arrives
 * from the peer, and pullAtom for the local consumer. The list and pendingCount show how six
 * unaccepted data atoms fill the window, how an acceptance makes room, and what closing does to a
 * waiting thread. Calls expected to block run through std::async while the test thread delivers
 * the event that frees them. The last test puts a queue and a real peer thread in place of the
 * list.
 */
#include "External/Common/Atom.h"
#include "External/Common/StreamManager.h"

#include "support/GstTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern::External;
using namespace std::chrono_literals;

namespace {

// A manager whose transport records what it would send.
class RecordingManager : public StreamManager
{
public:
    explicit RecordingManager(bool openForPeer = false) : _openForPeer(openForPeer) {}

    // Runs on whichever thread pushes, in several tests a std::async one, while the test thread
    // reads through sent(); hence a mutex of its own.
    void writeAtom(const Atom::Ptr& atom) override
    {
        std::lock_guard<std::mutex> lock(_sentMutex);
        _sent.push_back(atom);
        _sentChanged.notify_all();
    }
    // The answer decides whether a data atom for an unknown stream opens it: false plays the
    // application's side, true the program's.
    bool createStream(const std::string&) override { return _openForPeer; }
    void streamCreated(const std::string& name) override { created.push_back(name); }

    // Hands out a copy made under the lock, so the caller can walk it while another thread still
    // pushes.
    std::vector<Atom::Ptr> sent()
    {
        std::lock_guard<std::mutex> lock(_sentMutex);
        return _sent;
    }

    std::vector<std::string> created; // only touched under the manager's mutex

private:
    bool _openForPeer;
    std::mutex _sentMutex;
    std::condition_variable _sentChanged;
    std::vector<Atom::Ptr> _sent;
};

// Each call makes a new atom. Acceptances are matched by atomId, so a test that accepts an atom
// later has to keep the pointer.
Atom::Ptr input(const std::string& name = "s")
{
    return new InputDataAtom(name);
}

// True when the future is still unresolved after a short while (the call is blocked).
template <typename T>
bool stillBlocked(std::future<T>& f)
{
    // The call must have been started with std::launch::async: a deferred one reports
    // future_status::deferred here and would count as not blocked.
    return f.wait_for(150ms) == std::future_status::timeout;
}

class StreamManagerFixture : public testing::Test
{
protected:
    void SetUp() override { PelloroTest::ensureGstInit(); }
};

} // namespace

TEST_F(StreamManagerFixture, SeventhPushWithWaitBlocksUntilAnAcceptanceArrives)
{
    RecordingManager manager;
    std::vector<Atom::Ptr> atoms;
    for (int i = 0; i < 6; ++i)
    {
        atoms.push_back(input());
        // The second argument lets the push open the stream, the third lets it wait for room.
        // These six find room and return at once.
        ASSERT_TRUE(manager.pushAtom(atoms.back(), true, true));
    }
    auto seventh = std::async(std::launch::async, [&] { return manager.pushAtom(input(), true, true); });
    EXPECT_TRUE(stillBlocked(seventh));
    EXPECT_EQ(manager.sent().size(), 6u);

    // Accepts the third atom rather than the oldest: an acceptance out of order frees a place too.
    // One leaves and the seventh enters, so seven are sent and 6 - 1 + 1 = 6 are pending.
    manager.processAtom(new InputAcceptedAtom("s", atoms[2]->atomId()));
    EXPECT_TRUE(seventh.get());
    EXPECT_EQ(manager.sent().size(), 7u);
    EXPECT_EQ(manager.pendingCount("s"), 6u);
}

TEST_F(StreamManagerFixture, PushWithoutWaitIsNeverHeldAndGrowsTheWindow)
{
    RecordingManager manager;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(manager.pushAtom(input(), true, true));
    // Without waiting, a full window is no obstacle: the atom is sent and counted, which takes the
    // window to seven.
    EXPECT_TRUE(manager.pushAtom(input(), true, false));
    EXPECT_EQ(manager.pendingCount("s"), 7u);
}

TEST_F(StreamManagerFixture, EndOfStreamWaitsForTheWindowButIsNeverPending)
{
    RecordingManager manager;
    std::vector<Atom::Ptr> atoms;
    for (int i = 0; i < 6; ++i)
    {
        atoms.push_back(input());
        manager.pushAtom(atoms.back(), true, true);
    }
    // The stream exists by now, so the push needs no leave to create it. It still waits like a
    // data atom, which keeps the end behind the data.
    auto eos = std::async(std::launch::async, [&] { return manager.pushAtom(new EndOfStreamAtom("s"), false, true); });
    EXPECT_TRUE(stillBlocked(eos));
    manager.processAtom(new InputAcceptedAtom("s", atoms[0]->atomId()));
    EXPECT_TRUE(eos.get());
    // Six less the accepted one is five; an end of stream that counted as pending would make it
    // six again.
    EXPECT_EQ(manager.pendingCount("s"), 5u);
    EXPECT_EQ(manager.sent().back()->type(), Atom::EndOfStream);

    // Key-frame requests and ends of stream never fill the window either.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(manager.pushAtom(new ForceKeyFrameAtom("s", i), false, false));
    EXPECT_EQ(manager.pendingCount("s"), 5u);
}

TEST_F(StreamManagerFixture, ClosingWakesABlockedProducerAndLeavesNoStream)
{
    RecordingManager manager;
    for (int i = 0; i < 6; ++i)
        manager.pushAtom(input(), true, true);
    auto blocked = std::async(std::launch::async, [&] { return manager.pushAtom(input(), true, true); });
    // Has to hold before the close. If the push came after it, create would open a fresh stream
    // and the push would succeed instead of being woken.
    ASSERT_TRUE(stillBlocked(blocked));
    manager.closeStream("s");
    EXPECT_FALSE(blocked.get());
    // The woken push gives up without writing its atom, so the six from before are all that was
    // sent.
    EXPECT_EQ(manager.sent().size(), 6u);
    EXPECT_EQ(manager.pendingCount("s"), 0u);
    EXPECT_FALSE(manager.pushAtom(input(), false, true)) << "no stream without create";
    EXPECT_TRUE(manager.pushAtom(input(), true, true)) << "create opens a fresh stream";
    EXPECT_EQ(manager.pendingCount("s"), 1u);
}

TEST_F(StreamManagerFixture, ClosingWakesABlockedConsumerWithNoAtom)
{
    RecordingManager manager;
    // Opens the stream while leaving nothing to pull: pushed atoms go out through writeAtom, and
    // pullAtom hands out those that came in through processAtom.
    manager.pushAtom(new EndOfStreamAtom("s"), true, false);
    auto pulled = std::async(std::launch::async, [&] { return manager.pullAtom("s"); });
    ASSERT_TRUE(stillBlocked(pulled));
    manager.closeStream("s");
    EXPECT_TRUE(pulled.get().isNull());
    EXPECT_TRUE(manager.pullAtom("s").isNull()) << "a missing stream gives none at once";
}

TEST_F(StreamManagerFixture, PullingADataAtomSendsItsAcceptanceAndKeepsArrivalOrder)
{
    RecordingManager manager(true);
    Atom::Ptr first = new InputDataAtom("s");
    const std::uint64_t firstId = first->atomId();
    manager.processAtom(first);
    manager.processAtom(new ForceKeyFrameAtom("s", 40));
    manager.processAtom(new OutputDataAtom("s"));
    manager.processAtom(new EndOfStreamAtom("s"));
    // Arrival alone is not acknowledged. The acceptance goes out when the consumer pulls, so a
    // slow consumer holds the peer back.
    EXPECT_TRUE(manager.sent().empty());

    const Atom::Type expected[] = {Atom::InputData, Atom::ForceKeyFrame, Atom::OutputData, Atom::EndOfStream};
    for (Atom::Type type : expected)
        EXPECT_EQ(manager.pullAtom("s")->type(), type);

    // Four atoms pulled, two acceptances: one for the input data and one for the output data. The
    // key-frame request and the end of stream take no place in a window and get none.
    const auto sent = manager.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->type(), Atom::InputAccepted);
    EXPECT_EQ(sent[0]->atomId(), firstId);
    EXPECT_EQ(sent[1]->type(), Atom::OutputAccepted);
}

TEST_F(StreamManagerFixture, StaleAcceptancesChangeNothing)
{
    RecordingManager manager;
    // Its id outlives its stream. Accepting it after the name is reused must not free a place in
    // the new stream, so both new atoms stay pending.
    Atom::Ptr old = input();
    manager.pushAtom(old, true, true);
    manager.closeStream("s");
    manager.pushAtom(input(), true, true);
    manager.pushAtom(input(), true, true);

    manager.processAtom(new InputAcceptedAtom("s", old->atomId()));   // previous stream of the name
    manager.processAtom(new InputAcceptedAtom("s", 999999));          // never sent
    manager.processAtom(new InputAcceptedAtom("other", old->atomId())); // no such stream
    EXPECT_EQ(manager.pendingCount("s"), 2u);
    EXPECT_EQ(manager.pendingCount("other"), 0u);
}

TEST_F(StreamManagerFixture, AtomsForUnknownStreamsOpenOneOnlyWhereAllowed)
{
    {
        RecordingManager application(false);
        application.processAtom(new OutputDataAtom("s"));
        application.processAtom(new EndOfStreamAtom("t"));
        EXPECT_TRUE(application.created.empty());
        EXPECT_TRUE(application.pullAtom("s").isNull());
    }
    {
        RecordingManager program(true);
        program.processAtom(new EndOfStreamAtom("s"));   // not a data atom: dropped
        program.processAtom(new CloseStreamAtom("s"));
        program.processAtom(new ForceKeyFrameAtom("s", 1));
        EXPECT_TRUE(program.created.empty());
        program.processAtom(new InputDataAtom("s"));
        program.processAtom(new InputDataAtom("s"));
        // Two data atoms but one creation: the second joins the stream the first opened.
        EXPECT_EQ(program.created, std::vector<std::string>({"s"}));
        program.processAtom(new CloseStreamAtom("s"));
        // Neither input atom was pulled before the close, and both are gone with the stream.
        EXPECT_TRUE(program.pullAtom("s").isNull());
        program.processAtom(new InputDataAtom("s"));
        EXPECT_EQ(program.created.size(), 2u) << "a data atom after a close opens the stream again";
    }
}

TEST_F(StreamManagerFixture, NoAtomIsRefused)
{
    RecordingManager manager;
    // A null atom is an error of the caller and throws, whereas an atom for an unknown stream is
    // quietly dropped.
    EXPECT_THROW(manager.processAtom(Atom::Ptr()), Poco::NullPointerException);
}

// A producer and a peer that accepts on its own thread: the window never exceeds six and every
// atom gets through.
TEST_F(StreamManagerFixture, WindowHoldsUnderAConcurrentPeer)
{
    class LoopManager : public StreamManager
    {
    public:
        // Calls pendingCount with queueMutex held, so the manager has to allow that call from
        // inside writeAtom.
        void writeAtom(const Atom::Ptr& atom) override
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.push_back(atom);
            maxPending = std::max(maxPending, pendingCount(atom->streamName()));
            queueChanged.notify_one();
        }
        std::mutex queueMutex;
        std::condition_variable queueChanged;
        std::deque<Atom::Ptr> queue;
        std::size_t maxPending = 0;
    } manager;

    constexpr int COUNT = 300;
    std::atomic<bool> done{false};
    std::thread peer([&] {
        int accepted = 0;
        while (accepted < COUNT)
        {
            Atom::Ptr atom;
            {
                std::unique_lock<std::mutex> lock(manager.queueMutex);
                // Gives up after five seconds without an atom, so the thread ends even if fewer
                // than COUNT arrive. The predicate also catches an atom queued before the wait
                // began, whose notification has already passed.
                if (!manager.queueChanged.wait_for(lock, 5s, [&] { return !manager.queue.empty(); }))
                    break;
                atom = manager.queue.front();
                manager.queue.pop_front();
            }
            // Called with queueMutex released: writeAtom takes that mutex and then enters the
            // manager, so entering the manager while holding it here could deadlock the two
            // threads.
            manager.processAtom(new InputAcceptedAtom(atom->streamName(), atom->atomId()));
            ++accepted;
        }
        done = true;
    });
    int sent = 0;
    // Adds each bool as 0 or 1, so sent counts the pushes that succeeded.
    for (int i = 0; i < COUNT; ++i)
        sent += manager.pushAtom(input(), true, true);
    // Joined before the checks, because the last acceptances may still be on their way when the
    // final push returns; pendingCount is zero only after them.
    peer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(sent, COUNT);
    EXPECT_LE(manager.maxPending, StreamManager::WINDOW);
    EXPECT_EQ(manager.pendingCount("s"), 0u);
}
