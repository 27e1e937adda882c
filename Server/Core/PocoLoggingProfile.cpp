/*
 * Formats log messages and hands them to one Poco channel, console or rotated file, which the
 * constructor picks by the profile's name. processThrottledMessage() builds the prefix, measures
 * it with maxLineLength() and lets merge() set it beside the text; simple profiles write the bare
 * text instead. checkNewDate() comes before the message so that its date line goes out first.
 * Exceptions while a message is written or the channel is closed end as a line on stderr and do
 * not reach the caller.
 */
#include "Server/Core/PocoLoggingProfile.h"

#include "Server/Core/ConsoleChannel2.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/LoggingCategory.h"
#include "Server/Core/PathManager.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/FileChannel.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Message.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::SpinLock;
using Foundation::String;

namespace {

// The lines of text, split at line feeds (which are dropped); a final line feed leaves an
// empty last line.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool isConsoleName(const String& name)
{
    // The dot is part of the comparison, so "console.main" matches and "consoles" does not.
    return name == "console" || name.str().compare(0, 8, "console.") == 0;
}

} // namespace

PocoLoggingProfile::PocoLoggingProfile(const String& name)
    : ThrottledLoggingProfile(name)
{
    if (isConsoleName(name))
    {
        _channel = new ConsoleChannel2();
        return;
    }
    const String fileName = Core::InfoUtil::instance().logFilePrefix() + name + ".log";
    Poco::FileChannel* file = new Poco::FileChannel();
    // The AutoPtr takes over the reference that new created, so the channel is released if a call
    // below throws. The plain pointer stays valid beside it.
    _channel = file;
    file->setProperty(Poco::FileChannel::PROP_PATH,
                      PathManager::instance().getPath(PathManager::LogsPath, fileName, true).str());
    file->setProperty(Poco::FileChannel::PROP_ROTATION, "10 M");
    file->setProperty(Poco::FileChannel::PROP_ARCHIVE, "number");
    file->setProperty(Poco::FileChannel::PROP_COMPRESS, "true");
    file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "3");
}

PocoLoggingProfile::~PocoLoggingProfile()
{
    // An exception that left a destructor would end the program.
    try
    {
        _channel->close();
    }
    catch (...)
    {
        std::fputs("Unexpected exception caught while closing a log.\n", stderr);
    }
}

String PocoLoggingProfile::priorityAsText(Message::Priority priority)
{
    switch (priority)
    {
    case Message::PRIORITY_ERROR:
        return "ERROR";
    case Message::PRIORITY_WARNING:
        return "WARN ";
    case Message::PRIORITY_FIXME:
        return "FIXME";
    case Message::PRIORITY_INFO:
        return "INFO ";
    case Message::PRIORITY_DEBUG:
        return "DEBUG";
    case Message::PRIORITY_LOG:
        return "LOG  ";
    case Message::PRIORITY_TRACE:
        return "TRACE";
    }
    // Five blanks, as wide as the other labels, keep the columns after it in place.
    return "     ";
}

void PocoLoggingProfile::writePrefix(std::ostream& stream, const Category& category, const Message& message,
                                     const String& timeText)
{
    // Only the low byte of the tag id is shown: 0x1203 becomes 0x03.
    stream << timeText.str() << ' ' << priorityAsText(message.priority()).str() << ' '
           << String::numberHex(static_cast<unsigned int>(message.tag().id) & 0xFFu, 2).str() << ' '
           << category.name().str() << ' ' << message.file().str() << ':' << message.line();
}

int PocoLoggingProfile::maxLineLength(const std::stringstream& stream)
{
    std::string::size_type longest = 0;
    for (const std::string& line : linesOf(stream.str()))
        longest = std::max(longest, line.size());
    // A longest line of 50 gives 51, which is raised to 67; one of 80 gives 81. The extra one is
    // the blank that merge() puts after the prefix.
    return std::max(static_cast<int>(longest) + 1, MIN_LINE_LENGTH);
}

void PocoLoggingProfile::merge(std::ostream& output, const std::stringstream& prefix, const std::stringstream& text,
                               int width)
{
    const std::vector<std::string> prefixLines = linesOf(prefix.str());
    const std::vector<std::string> textLines = linesOf(text.str());
    // The longer side sets the number of rows. Text rows beyond the prefix get a blank prefix, so
    // continuation lines stay under the first line's text.
    const std::size_t count = std::max(prefixLines.size(), textLines.size());
    bool first = true;
    for (std::size_t i = 0; i < count; ++i)
    {
        std::string line = i < prefixLines.size() ? prefixLines[i] : std::string();
        line += ' ';
        // An even start puts the dashes at even columns in each message, so they line up from one
        // message to the next. With a prefix of 50 and a width of 67, one blank makes 51, a second
        // 52, and eight "- " pairs lead to 68, which then becomes the width for the later lines.
        if (line.size() % 2 != 0)
            line += ' ';
        int column = static_cast<int>(line.size());
        while (column < width)
        {
            line += first ? "- " : " ";
            column += first ? 2 : 1;
        }
        // Later lines indent exactly as far as the first line's text, even where its dashes
        // overshot the width by one.
        if (first)
        {
            width = column;
            first = false;
        }
        if (i < textLines.size())
            line += textLines[i];
        output << line;
        // No line feed follows the last line, as the file channel ends each message with its own.
        if (i + 1 < count)
            output << '\n';
    }
}

void PocoLoggingProfile::checkNewDate(const String& date)
{
    {
        // Comparing and storing under one lock means that of several threads arriving with a new
        // date, just one goes on to write the line.
        SpinLock::ScopedLock guard(_lastDateLock);
        if (date == _lastDate)
            return;
        _lastDate = date;
    }
    // Written outside the lock: a file write (and a rotation) can take a while.
    write("\n>>>>> " + date.str() + " <<<<<\n");
}

void PocoLoggingProfile::write(const std::string& text)
{
    // The Poco priority is the same for each message; the real one appears only as the label in
    // the prefix.
    _channel->log(Poco::Message(name().str(), text, Poco::Message::PRIO_INFORMATION));
}

void PocoLoggingProfile::processThrottledMessage(const Category& category, const Message& message)
{
    try
    {
        const String& text = message.text();
        // Tested before the date check, so an empty message does not cause a date line either.
        if (text.empty())
            return;
        if (isSimple())
        {
            write(text.str());
            return;
        }

        std::string stamp;
        // A timestamp that cannot be formatted must not cost the message, so the stamp just stays
        // empty and is filled with blanks below.
        try
        {
            stamp = Poco::DateTimeFormatter::format(Poco::LocalDateTime(Poco::DateTime(message.timestamp())),
                                                    Poco::DateTimeFormat::SORTABLE_FORMAT);
        }
        catch (...)
        {
        }
        // The sortable format "YYYY-MM-DD hh:mm:ss" has 19 characters: 10 for the date, a blank,
        // then the time from position 11. A blank stamp of the same length keeps the substr()
        // calls in range and the columns aligned, and with no "-" in its date it skips the date
        // line.
        if (stamp.size() != 19)
            stamp.assign(19, ' ');
        const String date = stamp.substr(0, 10);
        const String timeText = stamp.substr(11);
        if (date.str().find('-') != std::string::npos)
            checkNewDate(date);

        std::stringstream prefix;
        writePrefix(prefix, category, message, timeText);
        const int width = maxLineLength(prefix);
        std::stringstream lines(text.str());
        std::ostringstream output;
        merge(output, prefix, lines, width);
        write(output.str());
    }
    catch (...)
    {
        // Written straight to stderr, since logging the failure could lead back into this method.
        std::fputs("Unexpected exception caught while logging message.\n", stderr);
    }
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
