/*
 * Checks which messages a logging profile lets through, how it folds repeats into summaries, and
 * how the in-memory profile keeps and announces its messages. The filter and throttle tests log
 * into a profile that stores its output in a shared recorder, which other threads may fill while
 * the test reads it. Two clocks are in play: the five-second repeat window follows a clock the
 * test moves by hand, while a pending summary is flushed by the default run loop in real time. The
 * throttle fixture therefore starts that loop before any of its tests logs.
 */
#include "Server/Core/Logging.h"
#include "Server/Core/LoggingSink.h"
#include "Server/Core/MemoryLoggingProfile.h"
#include "Server/Core/ThrottledLoggingProfile.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern::Logging;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;

namespace {

// The default loop's thread must be gone before the process's statics are: a flush still due
// when the last test ends would otherwise run among destroyed objects at exit.
class DefaultRunLoopEnvironment : public ::testing::Environment
{
public:
    void TearDown() override
    {
        // Stops the loop only if ensureDefaultRunLoop created it; one that already existed belongs
        // to whoever made it.
        if (made)
            Vantrell::Foundation::RunLoop::deinitDefaultRunLoop();
    }

    bool made = false;
};

// Registered during static initialisation because the environment must be known before the tests
// start running. The test framework takes ownership and deletes it, so nothing here may.
DefaultRunLoopEnvironment* const runLoopEnvironment =
    static_cast<DefaultRunLoopEnvironment*>(::testing::AddGlobalTestEnvironment(new DefaultRunLoopEnvironment));

// Starts the default loop on the first call and does nothing on later ones. The exception is
// caught inside the lambda because one that escaped would leave the once flag unset and make the
// next call try again. When it is thrown, made stays false and TearDown leaves the loop alone.
void ensureDefaultRunLoop()
{
    static std::once_flag once;
    std::call_once(once, [] {
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
            runLoopEnvironment->made = true;
        }
        catch (const Poco::IllegalStateException&)
        {
        }
    });
}

// Owns its data: the category is kept as a string and the message as a copy, so an entry can be
// read after the logging call has ended.
struct Written
{
    std::string category;
    Message message;
};

// What a profile wrote; outlives the profile so a late write would still be seen.
struct Recorder
{
    // Returns a copy made under the lock, so a caller can walk the lines while a flush on another
    // thread adds one.
    std::vector<Written> written() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        // Goes through written() and takes no lock of its own, because locking this mutex twice on
        // one thread is not allowed.
        for (const Written& line : written())
            result.push_back(line.message.text().str());
        return result;
    }

    // Waits (bounded) until at least count lines were written.
    bool waitFor(size_t count, int milliseconds = 4000) const
    {
        // The bound counts sleeps, not measured time: 4000 in steps of 20 gives 200 checks. More
        // lines than asked for also count as success, so tests that need an exact number check the
        // size afterwards.
        for (int waited = 0; waited < milliseconds; waited += 20)
        {
            if (written().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    mutable std::mutex mutex; // guards lines
    std::vector<Written> lines;
};

// A throttled profile with a clock the test sets, writing into a Recorder.
class RecordingProfile : public ThrottledLoggingProfile
{
public:
    RecordingProfile(std::shared_ptr<Recorder> recorder)
        : ThrottledLoggingProfile("recording")
        , _recorder(recorder)
    {
        // Opens the threshold up to trace so that the throttle tests see no filtering; the filter
        // tests set their own value over it.
        setThreshold(Message::PRIORITY_TRACE);
    }

    // Moves the time that currentTime reports. It does not hurry a scheduled flush, so tests that
    // expect one still have to wait in real time.
    void advance(Poco::Timestamp::TimeDiff microseconds)
    {
        std::lock_guard<std::mutex> guard(_clockMutex);
        _now += microseconds;
    }

protected:
    // Gets first messages and summaries alike. A summary arrives while the test thread merely
    // sleeps, so this runs on another thread then and must hold the recorder's lock.
    void processThrottledMessage(const Category& category, const Message& message) override
    {
        std::lock_guard<std::mutex> guard(_recorder->mutex);
        _recorder->lines.push_back(Written{category.name().str(), message});
    }

    Poco::Timestamp currentTime() const override
    {
        std::lock_guard<std::mutex> guard(_clockMutex);
        return _now;
    }

private:
    std::shared_ptr<Recorder> _recorder;
    mutable std::mutex _clockMutex; // guards _now
    // Starts at the real time of construction; the tests depend just on the differences made by
    // advance.
    Poco::Timestamp _now;
};

// Two calls with the same arguments give messages that differ at most in their timestamp, which is
// what lets the throttle tests produce repeats.
Message makeMessage(const std::string& text, int priority = 4, const Tag& tag = Tag(), int line = 10)
{
    return Message::withString(Message::Priority(priority), "/src/Thing.cpp", line, "run", "void Thing::run()",
                               nullptr, tag, text);
}

class LoggingProfileFilter : public ::testing::Test
{
protected:
    CategoryManager manager;
};

// A message passes when its priority number is not above the threshold in force, and when the tag
// lists then agree. The threshold comes from the nearest category at or above the message's own
// that has one, else from the profile's default. With a = 7 and a.b = 1, a message of priority 2
// in a.b.c is measured against 1 and rejected.
TEST_F(LoggingProfileFilter, ThresholdsAndTagListsDecideWhatPasses)
{
    struct Case
    {
        const char* description;
        int threshold;
        std::vector<std::pair<std::string, int>> categoryThresholds;
        std::vector<std::string> allowedTags;
        std::vector<std::string> forbiddenTags;
        std::string category;
        int priority;
        Tag tag;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"inherited from the parent", 4, {{"transcoding", 6}}, {}, {}, "transcoding.state", 5, Tag(), true},
        {"default for other trees", 4, {{"transcoding", 6}}, {}, {}, "sqlite", 5, Tag(), false},
        {"default lets its own level pass", 4, {}, {}, {}, "sqlite", 4, Tag(), true},
        {"own level beats the parent's", 4, {{"a", 7}, {"a.b", 1}}, {}, {}, "a.b.c", 2, Tag(), false},
        {"category names ignore letter case", 0, {{"Core.Server", 5}}, {}, {}, "core.server", 5, Tag(), true},
        {"threshold 0 lets nothing pass", 0, {}, {}, {}, "sqlite", 1, Tag(), false},
        {"threshold 0 keeps own thresholds", 0, {{"gst", 2}}, {}, {}, "gst.videodecoder", 2, Tag(), true},
        {"allowed tag passes", 7, {}, {"live"}, {}, "transcoding", 4, Tag("live", 3), true},
        {"untagged fails an allowed list", 7, {}, {"live"}, {}, "transcoding", 4, Tag(), false},
        {"other tag fails an allowed list", 7, {}, {"live"}, {}, "transcoding", 4, Tag("offline", 1), false},
        {"tag names match letter case", 7, {}, {"live"}, {}, "transcoding", 4, Tag("Live", 1), false},
        {"forbidden tag never passes", 7, {}, {}, {"analyze"}, "transcoding", 1, Tag("analyze", 0), false},
        {"forbidden beats allowed", 7, {}, {"live"}, {"live"}, "transcoding", 1, Tag("live", 2), false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        // A new profile for each row keeps thresholds, tag lists and remembered messages of one
        // row from affecting the next, though several rows log the same text.
        auto recorder = std::make_shared<Recorder>();
        AutoPtr<RecordingProfile> profile(new RecordingProfile(recorder));
        profile->setThreshold(Message::Priority(c.threshold));
        for (const auto& threshold : c.categoryThresholds)
            profile->setCategoryThreshold(threshold.first, Message::Priority(threshold.second));
        Vantrell::Foundation::Vector<String> allowed, forbidden;
        for (const std::string& tag : c.allowedTags)
            allowed.pushBack(tag);
        for (const std::string& tag : c.forbiddenTags)
            forbidden.pushBack(tag);
        // Both lists are set even when empty. An empty allowed list restricts nothing, as the rows
        // that pass with an untagged message show.
        profile->setAllowedTags(allowed);
        profile->setForbiddenTags(forbidden);

        profile->log(*manager.getCategory(c.category), makeMessage("hello", c.priority, c.tag));
        EXPECT_EQ(c.passes ? 1u : 0u, recorder->written().size());
    }
}

TEST_F(LoggingProfileFilter, RejectedMessagesAreNeverFormatted)
{
    auto recorder = std::make_shared<Recorder>();
    AutoPtr<RecordingProfile> profile(new RecordingProfile(recorder));
    profile->setThreshold(Message::PRIORITY_WARNING);
    Category& category = *manager.getCategory("quiet");

    // Stands between the category and the profile. The adapter's message is within reach only
    // during logMessage, so its state has to be noted there, right after the profile has turned it
    // down.
    struct Probe : Sink
    {
        explicit Probe(RecordingProfile* p) : profile(p) {}
        void logMessage(const Category& c, const Message& m) override
        {
            profile->log(c, m);
            stillFormat = m.needsFormatting();
        }
        // Not owned; usable while the test's AutoPtr holds the profile.
        RecordingProfile* profile;
        // Starts as false so that the test also fails if the sink is never called.
        bool stillFormat = false;
    };
    Probe* probe = new Probe(profile.get());
    manager.registerSink(probe);
    // Gives up the creator's reference. The probe is still read below, which relies on the manager
    // keeping its own reference from registerSink.
    probe->release();
    LoggingAdapter(category, Message::PRIORITY_DEBUG, __FILE__, __LINE__, "f", "void f()", nullptr, Tag())("%d", 1);
    EXPECT_TRUE(probe->stillFormat);
    EXPECT_TRUE(recorder->written().empty());
}

// Member order matters: the profile is built from the recorder, and the category is looked up in
// the manager. Both exist before SetUp runs, which is early enough for the loop because nothing
// has been logged yet.
class Throttle : public ::testing::Test
{
protected:
    void SetUp() override { ensureDefaultRunLoop(); }

    CategoryManager manager;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    AutoPtr<RecordingProfile> profile{new RecordingProfile(recorder)};
    Category& category = *manager.getCategory("test.throttle");
};

TEST_F(Throttle, RepeatsWithinOneSecondGiveOneLineAndALaterSummary)
{
    const Tag tag("live", 7);
    // The first message is written at once. The nine others follow at 50 ms steps up to 450 ms on
    // the test's clock, and are counted instead of written.
    for (int i = 0; i < 10; ++i)
    {
        profile->log(category, makeMessage("busy", 2, tag));
        profile->advance(50000);
    }
    ASSERT_EQ(1u, recorder->written().size());

    ASSERT_TRUE(recorder->waitFor(2));
    const std::vector<Written> written = recorder->written();
    ASSERT_EQ(2u, written.size());
    const Message& summary = written[1].message;
    // The count leaves out the message that was written, hence 9 and not 10. Apart from its text
    // the summary carries the fields of the repeated message, including priority and tag.
    EXPECT_EQ("busy (repeated 9 times)", summary.text().str());
    EXPECT_EQ(Message::PRIORITY_WARNING, summary.priority());
    EXPECT_EQ("test.throttle", written[1].category);
    EXPECT_EQ("Thing.cpp", summary.file().str());
    EXPECT_EQ(10, summary.line());
    EXPECT_EQ(tag, summary.tag());
}

TEST_F(Throttle, SequencesOnOneThread)
{
    // Each step: seconds advanced before it, the text logged (or "" for a pause the flush may
    // fill), and the lines written in total afterwards.
    struct Step
    {
        double advance;
        std::string text;
    };
    struct Case
    {
        const char* description;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    // In the last row A is written at 0 s and counted at 2 and 4 s. At 6 s the window from the
    // write at 0 s has passed, so the summary of 2 comes out first and A is written anew; B then
    // finds nothing pending. In the six-second row nothing was counted, so no summary appears.
    const std::vector<Case> cases = {
        {"a repeat two seconds later is summarised by the next message",
         {{0, "A"}, {2, "A"}, {0, "B"}},
         {"A", "A (repeated 1 times)", "B"}},
        {"a message every six seconds is always written",
         {{0, "A"}, {6, "A"}, {6, "A"}},
         {"A", "A", "A"}},
        {"exactly five seconds later is outside the window",
         {{0, "A"}, {5, "A"}},
         {"A", "A"}},
        {"just under five seconds later is counted",
         {{0, "A"}, {4.999999, "A"}, {0, "B"}},
         {"A", "A (repeated 1 times)", "B"}},
        {"an unbroken run is closed five seconds after the last write",
         {{0, "A"}, {2, "A"}, {2, "A"}, {2, "A"}, {0, "B"}},
         {"A", "A (repeated 2 times)", "A", "B"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        auto caseRecorder = std::make_shared<Recorder>();
        AutoPtr<RecordingProfile> caseProfile(new RecordingProfile(caseRecorder));
        for (const Step& step : c.steps)
        {
            // The cast cuts off fractions, so half a microsecond is added to round to the nearest
            // one: 4.999999 s becomes 4999999, one microsecond inside the window, even if the
            // product falls slightly short.
            caseProfile->advance(static_cast<Poco::Timestamp::TimeDiff>(step.advance * 1000000 + 0.5));
            caseProfile->log(category, makeMessage(step.text));
        }
        // Read at once, well before a real-time flush could add a line, so any summary seen here
        // was brought out by a later message.
        EXPECT_EQ(c.expected, caseRecorder->texts());
    }
}

TEST_F(Throttle, SummaryComesOneSecondAfterTheLastRepeatAndTheWindowRestartsThere)
{
    profile->log(category, makeMessage("A"));
    profile->advance(500000);
    profile->log(category, makeMessage("A"));
    EXPECT_EQ(1u, recorder->written().size());
    ASSERT_TRUE(recorder->waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"A", "A (repeated 1 times)"}), recorder->texts());

    // The summary restarted the window: repeats within five seconds of it are counted again.
    profile->advance(2000000);
    profile->log(category, makeMessage("A"));
    profile->advance(2000000);
    profile->log(category, makeMessage("A"));
    // On the test's clock these repeats come 2 and 4 seconds after the summary. Both are held
    // back, and the next flush reports them together as 2.
    EXPECT_EQ(2u, recorder->written().size());
    ASSERT_TRUE(recorder->waitFor(3));
    EXPECT_EQ("A (repeated 2 times)", recorder->texts().back());

    // Moves the clock 6 seconds past the last summary, outside the window. With no repeats
    // pending, A is written plainly and no summary comes before it.
    profile->advance(6000000);
    profile->log(category, makeMessage("A"));
    EXPECT_EQ((std::vector<std::string>{"A", "A (repeated 1 times)", "A (repeated 2 times)", "A"}),
              recorder->texts());
}

// The second message differs from the first just in its tag id, and the third from the second just
// in its thread. Either difference is enough to stop it counting as a repeat.
TEST_F(Throttle, MessagesDifferingInTagIdOrComingFromAnotherThreadAreWritten)
{
    profile->log(category, makeMessage("A", 4, Tag("live", 1)));
    profile->log(category, makeMessage("A", 4, Tag("live", 2)));
    std::thread other([&] { profile->log(category, makeMessage("A", 4, Tag("live", 2))); });
    other.join();
    EXPECT_EQ((std::vector<std::string>{"A", "A", "A"}), recorder->texts());
}

TEST_F(Throttle, PendingSummaryOfAReplacedProfileIsDropped)
{
    profile->log(category, makeMessage("A"));
    profile->log(category, makeMessage("A"));
    ASSERT_EQ(1u, recorder->written().size());
    // The profile dies with its flush still scheduled, as when a reload replaces it.
    profile = nullptr;
    // Sleeps past the one-second delay, so a flush that survived its profile would have shown up
    // in the recorder, which is still alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1u, recorder->written().size());
}

TEST_F(Throttle, ReplacingProfilesWhileTheirFlushesRunNeverTouchesAFreedProfile)
{
    // Each round leaves a flush due right about when the profile is released.
    for (int round = 0; round < 6; ++round)
    {
        auto roundRecorder = std::make_shared<Recorder>();
        AutoPtr<RecordingProfile> roundProfile(new RecordingProfile(roundRecorder));
        roundProfile->log(category, makeMessage("A"));
        roundProfile->log(category, makeMessage("A"));
        // The rounds sleep 997 to 1002 ms in steps of one, so that the release falls on either
        // side of the flush due after one second.
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 - 3000 + round * 1000));
        roundProfile = nullptr;
        // Either order is valid: one line if the release came first, two if the summary was
        // written before it.
        EXPECT_LE(roundRecorder->written().size(), 2u);
    }
}

class MemoryProfile : public ::testing::Test
{
protected:
    CategoryManager manager;
    Category& category = *manager.getCategory("ui.memory");
};

TEST_F(MemoryProfile, KeepsTheNewestMessagesWithSerialNumbers)
{
    AutoPtr<MemoryLoggingProfile> profile(new MemoryLoggingProfile("Log", 1000));
    profile->setThreshold(Message::PRIORITY_TRACE);
    // Logs 1001 messages into room for 1000, so message 0 is pushed out. Serials go on counting
    // from 0 and are not renumbered, which leaves 1 to 1000.
    for (int i = 0; i <= 1000; ++i)
        profile->log(category, makeMessage("message " + std::to_string(i)));

    const auto all = profile->getMessages(0);
    ASSERT_EQ(1000u, all.size());
    EXPECT_EQ(1, all->front().serial);
    EXPECT_EQ("message 1", all->front().message.text().str());
    EXPECT_EQ(1000, all->back().serial);
    EXPECT_EQ(&category, all->back().category);

    // The argument is the lowest serial wanted: from 991 to 1000 there are 10 messages, and from
    // 1001 there are none.
    EXPECT_EQ(10u, profile->getMessages(991).size());
    EXPECT_TRUE(profile->getMessages(1001).empty());
    EXPECT_EQ(1000, profile->maxMessageCount());
    EXPECT_EQ("Log", profile->name().str());
}

TEST_F(MemoryProfile, DelegatesAreToldOfEachMessageAndMayReadTheLog)
{
    // Reads the log from inside its own notification, so the log has to allow getMessages while it
    // is telling its delegates. It remembers the next unread serial and therefore collects each
    // text once, however often it is told.
    struct Reader : MemoryLog::Delegate
    {
        void onNewMessages(MemoryLog& log) override
        {
            const auto items = log.getMessages(next);
            for (const auto& item : items)
                texts.push_back(item.message.text().str());
            // A delegate added twice is told twice about one message. The second call finds
            // nothing new, and back() must not be used on an empty result.
            if (!items.empty())
                next = items->back().serial + 1;
            ++calls;
        }
        Poco::Int32 next = 0;
        int calls = 0;
        std::vector<std::string> texts;
    };

    AutoPtr<MemoryLoggingProfile> profile(new MemoryLoggingProfile("Log", 1000));
    profile->setThreshold(Message::PRIORITY_TRACE);
    Reader once, twice;
    profile->addDelegate(&once);
    profile->addDelegate(&twice);
    profile->addDelegate(&twice);
    profile->log(category, makeMessage("first"));
    profile->log(category, makeMessage("second"));
    EXPECT_EQ(2, once.calls);
    // Two registrations times two messages make four calls.
    EXPECT_EQ(4, twice.calls);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), once.texts);

    // One removal ends both registrations: the count stays at 4 after the third message.
    profile->removeDelegate(&twice);
    profile->log(category, makeMessage("third"));
    EXPECT_EQ(4, twice.calls);
    EXPECT_EQ(3, once.calls);
}

TEST_F(MemoryProfile, EveryLivingMemoryLogIsListed)
{
    // Logs made elsewhere may already be listed, so the positions below are counted from this
    // number. New logs are appended in the order they are created.
    const size_t before = MemoryLog::allMemoryLogs().size();
    AutoPtr<MemoryLoggingProfile> first(new MemoryLoggingProfile("first", 10));
    AutoPtr<MemoryLoggingProfile> second(new MemoryLoggingProfile("second", 10));
    auto logs = MemoryLog::allMemoryLogs();
    ASSERT_EQ(before + 2, logs.size());
    EXPECT_EQ(static_cast<MemoryLog*>(first.get()), logs[before]);
    EXPECT_EQ(static_cast<MemoryLog*>(second.get()), logs[before + 1]);

    // Drops the sole reference the test holds to the first log. It leaves the list by itself, and
    // the second moves down one place.
    first = nullptr;
    logs = MemoryLog::allMemoryLogs();
    ASSERT_EQ(before + 1, logs.size());
    EXPECT_EQ(static_cast<MemoryLog*>(second.get()), logs[before]);
}

} // namespace
