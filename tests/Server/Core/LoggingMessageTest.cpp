/*
 * Checks how a log message stores its fields, when it turns a format and its arguments into text,
 * and what makes two messages equal. One helper builds a message from a variable argument list and
 * hands it to a callback; another builds one from plain values that a callback may alter first.
 * Tests of late formatting do their work inside the first helper's callback, because the arguments
 * end when it returns.
 */
#include "Server/Core/LoggingMessage.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

using namespace Vantrell::Halvern::Logging;
using Vantrell::Foundation::String;

namespace {

const Tag NO_TAG;

// Builds a message from its own variable arguments, as a log statement does, and lets the test
// look at it while those arguments are still alive.
void withVaList(const std::function<void(const Message&)>& inspect, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const Message message = Message::withVaList(Message::PRIORITY_DEBUG, "/src/Core/Thing.cpp", 42, "run",
                                                "void Thing::run()", nullptr, NO_TAG, format, arguments);
    inspect(message);
    va_end(arguments);
}

// Builds a message from fixed values. The callback gets references to the locals before the
// message exists, so a test can vary one field and leave the other seven alone; without a callback
// two calls give equal messages.
Message sample(const std::function<void(Message::Priority&, String&, int&, String&, String&, const void*&,
                                        Tag&, String&)>& change = nullptr)
{
    Message::Priority priority = Message::PRIORITY_WARNING;
    String file = "Thing.cpp";
    int line = 7;
    String function = "run";
    String prettyFunction = "void Thing::run()";
    const void* object = reinterpret_cast<const void*>(0x1000);
    Tag tag("live", 3);
    String text = "hello";
    if (change)
        change(priority, file, line, function, prettyFunction, object, tag, text);
    return Message::withString(priority, file, line, function, prettyFunction, object, tag, text);
}

} // namespace

TEST(LoggingMessage, FileIsReducedToItsName)
{
    // The last '/' ends the folder part; a path without '/' is cut at its last '\' instead. So
    // C:\src\Bar.cpp gives Bar.cpp, while dir/sub\Qux.cpp keeps its backslash and folder/ leaves
    // an empty name.
    const struct
    {
        const char* given;
        const char* stored;
    } cases[] = {
        {"/a/b/Foo.cpp", "Foo.cpp"},
        {"C:\\src\\Bar.cpp", "Bar.cpp"},
        {"Baz.cpp", "Baz.cpp"},
        {"dir\\sub/Qux.cpp", "Qux.cpp"},
        {"dir/sub\\Qux.cpp", "sub\\Qux.cpp"}, // a '/' wins over a later '\'
        {"folder/", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(Message::baseName(c.given), c.stored);
        EXPECT_EQ(Message::withString(Message::PRIORITY_INFO, c.given, 1, "f", "f()", nullptr, NO_TAG, "t").file(),
                  c.stored);
    }
}

TEST(LoggingMessage, VaListMessageIsFormattedOnlyWhenItsTextIsAskedFor)
{
    withVaList(
        [](const Message& message) {
            EXPECT_TRUE(message.needsFormatting());
            EXPECT_EQ(message.text(), "3 files in /tmp, 0.50");
            // The first text() call stored its result although the message is const, which is why
            // the flag has changed.
            EXPECT_FALSE(message.needsFormatting());
            EXPECT_EQ(message.text(), "3 files in /tmp, 0.50");
        },
        "%d files in %s, %.2f", 3, "/tmp", 0.5);
}

TEST(LoggingMessage, TextIsFormattedOnceAndThenFinal)
{
    // A writable array of six bytes; "other" has five letters like "first", so the later strcpy
    // fits with its terminator.
    char name[] = "first";
    withVaList(
        [&](const Message& message) {
            EXPECT_EQ(message.text(), "name=first");
            // The argument list still points at the buffer; a second formatting would show this.
            std::strcpy(name, "other");
            EXPECT_EQ(message.text(), "name=first");
        },
        "name=%s", name);
}

TEST(LoggingMessage, CopyCarriesFormattedTextAndEqualsItsSource)
{
    std::unique_ptr<Message> kept;
    withVaList(
        [&](const Message& message) {
            kept.reset(new Message(message));
            // The source was never asked for its text, yet the copy must already have it: a copy
            // that still needed the argument list could not be read after the callback.
            EXPECT_FALSE(kept->needsFormatting());
            EXPECT_EQ(*kept, message);
        },
        "%s-%d", "id", 9);
    // Read after the statement's arguments are gone.
    EXPECT_EQ(kept->text(), "id-9");
    EXPECT_EQ(kept->file(), "Thing.cpp");
    EXPECT_EQ(kept->line(), 42);
    EXPECT_EQ(kept->function(), "run");
    EXPECT_EQ(kept->prettyFunction(), "void Thing::run()");
    EXPECT_EQ(kept->priority(), Message::PRIORITY_DEBUG);

    // Starts out with other values, so the assignment has to replace the text hello and not just
    // fill an empty message.
    Message assigned = sample();
    withVaList([&](const Message& message) { assigned = message; }, "%s", "assigned");
    EXPECT_EQ(assigned.text(), "assigned");
    EXPECT_FALSE(assigned.needsFormatting());
}

TEST(LoggingMessage, WithFormatFormatsAtOnce)
{
    const Message message = Message::withFormat(Message::PRIORITY_ERROR, "a/F.cpp", 3, "f", "void f()", nullptr,
                                                Tag("job", 1), "%s=%u", "count", 12u);
    // The arguments belong to the withFormat call itself, so formatting has to be finished when it
    // returns.
    EXPECT_FALSE(message.needsFormatting());
    EXPECT_EQ(message.text(), "count=12");
    EXPECT_EQ(message.tag(), Tag("job", 1));
}

// Covers the message's whole life, destruction included: the helper destroys it after the callback
// without anything having read address 1.
TEST(LoggingMessage, UnusedVaListMessageIsNeverFormatted)
{
    // Arguments that cannot be formatted safely: only a formatting attempt would touch them.
    withVaList([](const Message& message) { EXPECT_TRUE(message.needsFormatting()); }, "%s",
               reinterpret_cast<const char*>(0x1));
}

TEST(LoggingMessage, EqualityIgnoresOnlyTimestampAndShortFunctionName)
{
    const Message base = sample();
    const Message later = sample();
    EXPECT_EQ(base, later); // made at different instants

    // Each row changes one field, so a failing row names the field at fault. The short function
    // name is the one change that must leave the messages equal.
    const struct
    {
        const char* what;
        bool equal;
        std::function<void(Message::Priority&, String&, int&, String&, String&, const void*&, Tag&, String&)> change;
    } cases[] = {
        {"short function name", true, [](auto&, auto&, auto&, String& f, auto&, auto&, auto&, auto&) { f = "other"; }},
        {"priority", false,
         [](Message::Priority& p, auto&, auto&, auto&, auto&, auto&, auto&, auto&) { p = Message::PRIORITY_INFO; }},
        {"file", false, [](auto&, String& f, auto&, auto&, auto&, auto&, auto&, auto&) { f = "Other.cpp"; }},
        {"line", false, [](auto&, auto&, int& l, auto&, auto&, auto&, auto&, auto&) { l = 8; }},
        {"full signature", false,
         [](auto&, auto&, auto&, auto&, String& p, auto&, auto&, auto&) { p = "void Thing::run(int)"; }},
        {"object", false, [](auto&, auto&, auto&, auto&, auto&, const void*& o, auto&, auto&) { o = nullptr; }},
        {"tag id", false, [](auto&, auto&, auto&, auto&, auto&, auto&, Tag& t, auto&) { t.id = 4; }},
        {"tag name", false, [](auto&, auto&, auto&, auto&, auto&, auto&, Tag& t, auto&) { t.name = "offline"; }},
        {"text", false, [](auto&, auto&, auto&, auto&, auto&, auto&, auto&, String& t) { t = "bye"; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sample(c.change) == base, c.equal);
    }

    // A message still holding its format compares by its formatted text.
    const Message final = Message::withString(Message::PRIORITY_DEBUG, "/src/Core/Thing.cpp", 42, "run",
                                              "void Thing::run()", nullptr, NO_TAG, "hello 1");
    // Comparing makes the unformatted side produce its text: hello 1 matches and hello 2 does not,
    // with the other fields alike.
    withVaList([&](const Message& message) { EXPECT_EQ(final, message); }, "%s %d", "hello", 1);
    withVaList([&](const Message& message) { EXPECT_NE(final, message); }, "%s %d", "hello", 2);
}

TEST(LoggingMessage, PrioritiesOutsideTheScaleAreKept)
{
    const Message message = Message::withString(Message::Priority(9), "F.cpp", 1, "f", "f()", nullptr, NO_TAG, "t");
    EXPECT_EQ(int(message.priority()), 9);
}

// Two sinks reading one message on two threads get one text (ThreadSanitizer checks the lock).
TEST(LoggingMessage, ConcurrentReadersSeeOneFormattedText)
{
    withVaList(
        [](const Message& message) {
            std::string fromThread;
            std::thread reader([&] { fromThread = message.text().str(); });
            const std::string here = message.text().str();
            // Joining first makes fromThread readable here and keeps the reader from using the
            // message after the callback has returned.
            reader.join();
            EXPECT_EQ(here, "value 5");
            EXPECT_EQ(fromThread, "value 5");
        },
        "value %d", 5);
}
