/*
 * Checks the registry that turns dotted names into a tree of logging categories and passes
 * messages on to sinks. Asking for a category also makes its ancestors, names are matched without
 * regard to case, and repeated look-ups return the same object. Sinks are reference-counted and
 * called newest first. Most tests use a manager of their own so that its name listing starts out
 * empty; the last one runs listing and creation in parallel threads.
 */
#include "Server/Core/LoggingCategoryManager.h"
#include "Server/Core/LoggingMessage.h"
#include "Server/Core/LoggingSink.h"
#include "Server/Foundation/AutoPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern::Logging;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;

namespace {

// Copies the names into standard strings, so a whole listing can be compared in one step and
// printed when it differs.
std::vector<std::string> namesOf(const CategoryManager& manager)
{
    std::vector<std::string> names;
    for (const String& name : manager.categoryNames())
        names.push_back(name.str());
    return names;
}

// Appends its own label to a shared trace, so the test sees the order sinks are called in.
class TraceSink : public Sink
{
public:
    // Keeps a reference to the caller's vector, so that vector must outlive the sink; the tests
    // declare it before the manager and the sinks.
    TraceSink(std::vector<std::string>& trace, const std::string& label) : _trace(trace), _label(label) {}

    void logMessage(const Category& category, const Message& message) override
    {
        // Written as label:category:text, so one entry tells which sink got which message and
        // under which spelling of the category.
        _trace.push_back(_label + ":" + category.name().str() + ":" + message.text().str());
    }

private:
    std::vector<std::string>& _trace;
    std::string _label;
};

} // namespace

TEST(LoggingCategoryManager, GetCategoryMakesEveryMissingAncestor)
{
    CategoryManager manager;
    Category* abc = manager.getCategory("a.b.c");

    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(namesOf(manager), (std::vector<std::string>{"a", "a.b", "a.b.c"}));
    ASSERT_NE(abc->parent(), nullptr);
    EXPECT_EQ(abc->parent()->name(), "a.b");
    ASSERT_NE(abc->parent()->parent(), nullptr);
    EXPECT_EQ(abc->parent()->parent()->name(), "a");
    EXPECT_EQ(abc->parent()->parent()->parent(), nullptr);
    EXPECT_EQ(abc->manager(), &manager);

    // The ancestors are the very categories a later look-up finds.
    EXPECT_EQ(manager.getCategory("a.b"), abc->parent());
    EXPECT_EQ(manager.getCategory("a.b.c"), abc);
    // Still three names: the look-ups above found existing categories and added none.
    EXPECT_EQ(namesOf(manager).size(), 3u);
}

TEST(LoggingCategoryManager, LookupIgnoresCaseAndKeepsTheFirstSpelling)
{
    CategoryManager manager;
    Category* first = manager.getCategory("Transcoding.State");
    Category* second = manager.getCategory("transcoding.STATE");

    EXPECT_EQ(first, second);
    // The object keeps the spelling of the first request, while look-up and listing work on the
    // lower-case form.
    EXPECT_EQ(second->name(), "Transcoding.State");
    EXPECT_EQ(second->lowerName(), "transcoding.state");
    // The ancestor was made from the same first request, so it carries that spelling too.
    EXPECT_EQ(second->parent()->name(), "Transcoding");
    EXPECT_EQ(namesOf(manager), (std::vector<std::string>{"transcoding", "transcoding.state"}));
}

// A name is split at its last dot, but a dot in first or last place does not count. "a..b"
// therefore gets the parent "a.", which itself ends in a dot and so has no parent "a".
TEST(LoggingCategoryManager, DotsAtTheEdgesOfANameGiveNoParent)
{
    struct Case
    {
        const char* name;
        const char* parent; // null: top level
        // The full listing expected afterwards, so an ancestor made by mistake would be noticed
        // even if nothing pointed to it.
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {".hidden", nullptr, {".hidden"}},
        {"trailing.", nullptr, {"trailing."}},
        {"a..b", "a.", {"a.", "a..b"}},
        {"plain", nullptr, {"plain"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new manager for each row keeps earlier names out of the listing.
        CategoryManager manager;
        Category* category = manager.getCategory(c.name);
        if (c.parent)
        {
            ASSERT_NE(category->parent(), nullptr);
            EXPECT_EQ(category->parent()->name(), c.parent);
            EXPECT_EQ(category->parent()->parent(), nullptr);
        }
        else
        {
            EXPECT_EQ(category->parent(), nullptr);
        }
        EXPECT_EQ(namesOf(manager), c.names);
    }
}

TEST(LoggingCategoryManager, CategoryNamesAreLowerCaseInByteOrder)
{
    CategoryManager manager;
    // Makes "core" as well, so the later request for "Core" finds it: four requests, four names in
    // total.
    manager.getCategory("core.Server");
    manager.getCategory("B");
    manager.getCategory("a_z");
    manager.getCategory("Core");

    // '.' (0x2E) sorts before '_' (0x5F) and the letters.
    EXPECT_EQ(namesOf(manager), (std::vector<std::string>{"a_z", "b", "core", "core.server"}));
}

TEST(LoggingCategoryManager, NewestSinkReceivesEachMessageFirst)
{
    std::vector<std::string> trace;
    CategoryManager manager;
    AutoPtr<Sink> older(new TraceSink(trace, "older"));
    AutoPtr<Sink> newer(new TraceSink(trace, "newer"));
    manager.registerSink(older.get());
    manager.registerSink(newer.get());

    Category* category = manager.getCategory("Core.Test");
    // The first message goes in through the category, the second straight through the manager.
    // Both ways must reach both sinks in the same order.
    category->log(Message::withString(Message::PRIORITY_INFO, "f.cpp", 1, "f", "void f()", nullptr, Tag(), "one"));
    manager.log(*category, Message::withString(Message::PRIORITY_INFO, "f.cpp", 2, "f", "void f()", nullptr, Tag(),
                                               "two"));

    EXPECT_EQ(trace, (std::vector<std::string>{"newer:Core.Test:one", "older:Core.Test:one", "newer:Core.Test:two",
                                               "older:Core.Test:two"}));
}

TEST(LoggingCategoryManager, KeepsItsSinksAliveUntilItEnds)
{
    std::vector<std::string> trace;
    AutoPtr<Sink> sink(new TraceSink(trace, "sink"));
    {
        // The inner scope ends the manager while the test still holds its own reference to the
        // sink.
        CategoryManager manager;
        manager.registerSink(sink.get());
        // One reference belongs to the test's AutoPtr and one to the manager.
        EXPECT_EQ(sink->referenceCount(), 2);
    }
    // The manager gave back its reference when it ended; the test's own one remains.
    EXPECT_EQ(sink->referenceCount(), 1);
}

TEST(LoggingCategoryManager, ProcessWideManagerIsAlwaysTheSame)
{
    EXPECT_EQ(&CategoryManager::instance(), &CategoryManager::instance());
    Category* category = CategoryManager::instance().getCategory("test.processWide");
    EXPECT_EQ(category->manager(), &CategoryManager::instance());
}

// Listing names while other threads make categories must neither crash nor see a half-made
// map (ThreadSanitizer checks the locking).
TEST(LoggingCategoryManager, NamesCanBeListedWhileCategoriesAreMade)
{
    CategoryManager manager;
    constexpr int THREADS = 4;
    constexpr int NAMES_PER_THREAD = 200;
    // Both variables are shared between threads without a lock, so they have to be atomic.
    std::atomic<bool> done{false};
    std::atomic<size_t> largestListing{0};

    std::thread reader([&] {
        while (!done.load())
        {
            const size_t count = manager.categoryNames().size();
            // Load and store are separate steps, which is enough because the reader is the one
            // thread that writes this value.
            if (count > largestListing.load())
                largestListing.store(count);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
    {
        // The thread number is captured by value, since the loop changes t while earlier threads
        // are still running.
        writers.emplace_back([&manager, t] {
            for (int i = 0; i < NAMES_PER_THREAD; ++i)
                manager.getCategory(("area" + std::to_string(t) + ".name" + std::to_string(i)).c_str());
        });
    }
    // The writers are joined before done is set, so the reader keeps listing for as long as
    // categories are being made.
    for (std::thread& writer : writers)
        writer.join();
    done.store(true);
    reader.join();

    // Each thread's names plus its own "areaN" parent.
    EXPECT_EQ(manager.categoryNames().size(), size_t(THREADS * (NAMES_PER_THREAD + 1)));
    // The final count is 4 * (200 + 1) = 804. A listing taken midway may be shorter, but a longer
    // one would mean that it saw a name that does not exist.
    EXPECT_LE(largestListing.load(), size_t(THREADS * (NAMES_PER_THREAD + 1)));
}
