// One log message: priority, source position, logging object, tag and text. A message made
// from a variable-argument list keeps the format and formats it on the first text() request,
// so a message nobody reads costs no formatting. Any thread may read it; its own lock
// serialises the one-time formatting.
#pragma once

#include "Server/Core/LoggingTag.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>

#include <cstdarg>

namespace Vantrell {
namespace Halvern {
namespace Logging {

class Message
{
public:
    // GStreamer's debug levels, so its messages enter unchanged; lower is more severe. Fixed
    // to int so that any other level passes through untouched.
    enum Priority : int
    {
        PRIORITY_ERROR = 1,
        PRIORITY_WARNING = 2,
        PRIORITY_FIXME = 3,
        PRIORITY_INFO = 4,
        PRIORITY_DEBUG = 5,
        PRIORITY_LOG = 6,
        PRIORITY_TRACE = 7
    };

    // A message whose text is final.
    static Message withString(Priority priority, const Foundation::String& file, int line,
                              const Foundation::String& function, const Foundation::String& prettyFunction,
                              const void* object, const Tag& tag, const Foundation::String& text);

    // Keeps format and a copy of arguments without formatting. The arguments are only valid
    // while the caller's variadic call runs: the message must be read (or copied) within it.
    static Message withVaList(Priority priority, const Foundation::String& file, int line,
                              const Foundation::String& function, const Foundation::String& prettyFunction,
                              const void* object, const Tag& tag, const char* format, va_list arguments);

    // Formats at once; the result holds no argument list.
    static Message withFormat(Priority priority, const Foundation::String& file, int line,
                              const Foundation::String& function, const Foundation::String& prettyFunction,
                              const void* object, const Tag& tag, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 8, 9)))
#endif
        ;

    // A copy carries the formatted text and never an argument list, so it may outlive the
    // log statement.
    Message(const Message& other);
    Message& operator=(const Message& other);
    ~Message();

    const Poco::Timestamp& timestamp() const { return _timestamp; }
    Priority priority() const { return _priority; }
    // The source file's name without folders.
    const Foundation::String& file() const { return _file; }
    int line() const { return _line; }
    const Foundation::String& function() const { return _function; }
    const Foundation::String& prettyFunction() const { return _prettyFunction; }
    // Only for comparison; null in static functions.
    const void* object() const { return _object; }
    const Tag& tag() const { return _tag; }

    // The text, formatted on the first call.
    const Foundation::String& text() const;

    // Whether the text is still an unformatted format.
    bool needsFormatting() const;

    // Equal when priority, file, line, signature, text, object and tag match; the timestamp and
    // the short function name are left out.
    bool operator==(const Message& other) const;
    bool operator!=(const Message& other) const { return !(*this == other); }

    // The file name without folders: after the last '/', else after the last '\'.
    static Foundation::String baseName(const Foundation::String& path);

private:
    Message(Priority priority, const Foundation::String& file, int line, const Foundation::String& function,
            const Foundation::String& prettyFunction, const void* object, const Tag& tag);
    Message(Priority priority, const Foundation::String& file, int line, const Foundation::String& function,
            const Foundation::String& prettyFunction, const void* object, const Tag& tag, const char* format,
            va_list arguments);

    void copyFieldsFrom(const Message& other);
    void dropArguments();

    Poco::Timestamp _timestamp;
    Priority _priority;
    Foundation::String _file;
    int _line;
    Foundation::String _function;
    Foundation::String _prettyFunction;
    const void* _object;
    Tag _tag;
    mutable Foundation::String _text; // the format while _needsFormatting is set
    mutable va_list _arguments;
    mutable bool _needsFormatting;
    mutable Foundation::SpinLock _lock; // guards _text, _arguments and _needsFormatting
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
