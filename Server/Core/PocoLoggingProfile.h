// The profile that writes to a log file in the Logs folder (rotated at 10 MB, three
// compressed generations kept) or, for a profile named "console" or "console.<anything>", to
// standard error. Lines carry an aligned prefix (time, priority, tag, category, source) with
// the text beside it, and a date line before the first message of each day. Shared,
// reference counted; written from every thread that logs.
#pragma once

#include "Server/Core/ThrottledLoggingProfile.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/String.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <ostream>
#include <sstream>

namespace Vantrell {
namespace Halvern {
namespace Logging {

class PocoLoggingProfile : public ThrottledLoggingProfile
{
public:
    // Lines are at least this wide before the text starts.
    static constexpr int MIN_LINE_LENGTH = 67;

    // Makes the output channel: standard error for a console name, else the log file (the
    // Logs folder is created here; the file opens with the first message).
    explicit PocoLoggingProfile(const Foundation::String& name);

    // The five-character label of priority ("INFO ", "     " for an unknown one).
    static Foundation::String priorityAsText(Message::Priority priority);

    // The longest line of the prefix in stream plus one, but at least MIN_LINE_LENGTH.
    static int maxLineLength(const std::stringstream& stream);

    // Writes the prefix lines and text lines side by side: each prefix line padded with one
    // blank (two when that leaves an odd length), then "- " pairs (first line) or blanks up
    // to width, then the text line.
    static void merge(std::ostream& output, const std::stringstream& prefix, const std::stringstream& text, int width);

    // The prefix of message: time text, priority label, tag id, category, file:line.
    static void writePrefix(std::ostream& stream, const Category& category, const Message& message,
                            const Foundation::String& timeText);

protected:
    ~PocoLoggingProfile() override;

    void processThrottledMessage(const Category& category, const Message& message) override;

    // Writes the date line when date differs from the last one written.
    void checkNewDate(const Foundation::String& date);

private:
    void write(const std::string& text);

    Foundation::String _lastDate;
    Foundation::SpinLock _lastDateLock; // guards _lastDate
    Poco::AutoPtr<Poco::Channel> _channel;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
