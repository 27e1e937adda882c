/*
 * Follows log statements from the macros through a category to the sinks that receive them. The
 * Logging tests call small classes that declare a category, then read the finished messages back
 * through a LogCapture. The LoggingAdapter tests skip the macros: they register local sinks with a
 * CategoryManager of their own and call an adapter directly. Those sinks ask a message for its
 * text only when they want it, which makes visible whether and when the formatting happens.
 */
#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern::Logging;
using PelloroTest::CapturedMessage;
using PelloroTest::LogCapture;
using Vantrell::Foundation::AutoPtr;

namespace {

class Widget
{
    TAVR_DECLARE_LOGGING("test.Widget")

public:
    // The assignment shares a source line with the macro, so __LINE__ gives the number the message
    // must report. Splitting the two statements over separate lines would break the position test.
    void work(int count) { workLine = __LINE__; TAVR_INFO("%d items", count); }
    static void tidy() { TAVR_STATIC_WARNING("tidy %s", "now"); }

    int workLine = 0;
};

class Job
{
    TAVR_DECLARE_LOGGING_OWN_TAG("test.job")

public:
    explicit Job(const Tag& tag) : _tag(tag) {}
    // Statements in member functions such as step() take their tag from here. prepare() has no
    // object to ask, so its message carries an empty tag.
    Tag tavr_getLoggingTag() const { return _tag; }
    void step() const { TAVR_DEBUG("step %d", 1); }
    static void prepare() { TAVR_STATIC_TRACE("prepare"); }

private:
    Tag _tag;
};

class Racer
{
    TAVR_DECLARE_LOGGING("test.racer")
};

// Keeps messages up to a threshold, as a logging profile does; never asks for the text of the
// others.
class ThresholdSink : public Sink
{
public:
    explicit ThresholdSink(Message::Priority threshold) : _threshold(threshold) {}

    void logMessage(const Category&, const Message& message) override
    {
        // A larger priority value means a less severe message: with the threshold at
        // PRIORITY_INFO, DEBUG and TRACE compare greater and are dropped, while INFO and ERROR are
        // kept.
        if (message.priority() > _threshold)
        {
            // This sink has not called text() yet, so true shows that nothing built the string
            // before the message arrived.
            droppedStillUnformatted.push_back(message.needsFormatting());
            return;
        }
        kept.push_back(message.text().str());
    }

    std::vector<std::string> kept;
    std::vector<bool> droppedStillUnformatted;

private:
    Message::Priority _threshold;
};

// Reads the text, then runs a side effect (the test changes the formatted argument there).
class ReadingSink : public Sink
{
public:
    explicit ReadingSink(std::function<void()> afterReading = nullptr) : _afterReading(afterReading) {}

    void logMessage(const Category&, const Message& message) override
    {
        texts.push_back(message.text().str());
        if (_afterReading)
            _afterReading();
    }

    std::vector<std::string> texts;

private:
    std::function<void()> _afterReading;
};

LoggingAdapter adapterAt(Category& category, Message::Priority priority)
{
    return LoggingAdapter(category, priority, "/src/Test.cpp", 10, "f", "void f()", nullptr, Tag());
}

} // namespace

TEST(Logging, MemberStatementCarriesPositionObjectAndCategory)
{
    LogCapture capture;
    Widget widget;
    widget.work(3);

    // The class declares "test.Widget" and the lookup uses lower case: case doesn't matter for
    // finding a category, but name() keeps the declared spelling.
    const std::vector<CapturedMessage> messages = capture.messages("test.widget");
    ASSERT_EQ(messages.size(), 1u);
    const Message& message = messages[0].message;
    EXPECT_EQ(message.text(), "3 items");
    EXPECT_EQ(message.priority(), Message::PRIORITY_INFO);
    EXPECT_EQ(message.file(), "LoggingTest.cpp");
    EXPECT_EQ(message.line(), widget.workLine);
    EXPECT_EQ(message.function(), "work");
    EXPECT_NE(message.prettyFunction().find("Widget::work(int)"), std::string::npos);
    EXPECT_EQ(message.object(), &widget);
    EXPECT_TRUE(message.tag().isEmpty());
    EXPECT_EQ(Widget::tavr_getLoggingCategoryStatic()->name(), "test.Widget");
}

TEST(Logging, StaticStatementHasNoObjectAndTheStaticTag)
{
    LogCapture capture;
    Widget::tidy();
    Job::prepare();

    const std::vector<CapturedMessage> widget = capture.messages("test.widget");
    ASSERT_EQ(widget.size(), 1u);
    EXPECT_EQ(widget[0].message.text(), "tidy now");
    EXPECT_EQ(widget[0].message.priority(), Message::PRIORITY_WARNING);
    EXPECT_EQ(widget[0].message.object(), nullptr);
    EXPECT_TRUE(widget[0].message.tag().isEmpty());

    const std::vector<CapturedMessage> job = capture.messages("test.job");
    ASSERT_EQ(job.size(), 1u);
    EXPECT_EQ(job[0].message.priority(), Message::PRIORITY_TRACE);
    EXPECT_TRUE(job[0].message.tag().isEmpty());
}

TEST(Logging, ClassWithItsOwnTagMarksItsMessages)
{
    LogCapture capture;
    // 258 is 0x102, so a tag cut to one byte would become 2 and fail the comparison below.
    const Job job(Tag("live", 258));
    job.step();

    const std::vector<CapturedMessage> messages = capture.messages("test.job");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message.tag(), Tag("live", 258)); // never reduced to its low byte
    EXPECT_EQ(messages[0].message.object(), &job);
    EXPECT_EQ(messages[0].message.text(), "step 1");
}

TEST(Logging, FirstLookupsFromManyThreadsFindOneCategory)
{
    constexpr int THREADS = 8;
    // Sized before the threads start, so each thread writes only its own slot and the vector needs
    // no lock.
    std::vector<Category*> found(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&found, i] { found[i] = Racer::tavr_getLoggingCategoryStatic(); });
    for (std::thread& thread : threads)
        thread.join();

    // The spelling of the first lookup stays: asking in upper case returns the same object, still
    // named "test.racer".
    Category* expected = CategoryManager::instance().getCategory("TEST.RACER");
    for (Category* category : found)
        EXPECT_EQ(category, expected);
    EXPECT_EQ(expected->name(), "test.racer");
}

TEST(LoggingAdapter, MessageFilteredOutBySinkIsNeverFormatted)
{
    CategoryManager manager;
    AutoPtr<ThresholdSink> sink(new ThresholdSink(Message::PRIORITY_INFO));
    manager.registerSink(sink.get());
    Category& category = *manager.getCategory("test.filter");

    adapterAt(category, Message::PRIORITY_DEBUG)("%d dropped", 1);
    adapterAt(category, Message::PRIORITY_TRACE)("%s", "dropped too");
    adapterAt(category, Message::PRIORITY_INFO)("%d kept", 2);
    adapterAt(category, Message::PRIORITY_ERROR)("%s", "kept too");

    EXPECT_EQ(sink->kept, (std::vector<std::string>{"2 kept", "kept too"}));
    EXPECT_EQ(sink->droppedStillUnformatted, (std::vector<bool>{true, true}));
}

TEST(LoggingAdapter, EverySinkSeesTextFormattedOnce)
{
    // "after!" has six characters like "before", so the strcpy() below fills this seven-byte array
    // exactly, terminator included.
    char value[] = "before";
    CategoryManager manager;
    AutoPtr<ReadingSink> older(new ReadingSink());
    // Called first; changes the argument after reading, so a second formatting would show it.
    AutoPtr<ReadingSink> newer(new ReadingSink([&value] { std::strcpy(value, "after!"); }));
    // The sink registered last is called first. Swapping these two lines would let older read the
    // text before the argument changes, and a second formatting would go unnoticed.
    manager.registerSink(older.get());
    manager.registerSink(newer.get());

    adapterAt(*manager.getCategory("test.once"), Message::PRIORITY_INFO)("value=%s", value);

    EXPECT_EQ(newer->texts, (std::vector<std::string>{"value=before"}));
    EXPECT_EQ(older->texts, (std::vector<std::string>{"value=before"}));
}
