/*
 * Implements messages whose text is either final or a format with a saved argument list. Reading,
 * copying or comparing texts turns the second kind into the first, once, and ends the list; a list
 * nobody used is ended by the destructor or by assignment. The flag _needsFormatting tells whether
 * _arguments is live, so the two must change together under the lock.
 */
#include "Server/Core/LoggingMessage.h"

#include <glib.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::SpinLock;
using Foundation::String;

Message::Message(Priority priority, const String& file, int line, const String& function,
                 const String& prettyFunction, const void* object, const Tag& tag)
    : _priority(priority)
    , _file(baseName(file))
    , _line(line)
    , _function(function)
    , _prettyFunction(prettyFunction)
    , _object(object)
    , _tag(tag)
    , _needsFormatting(false)
{
}

// The flag stays false, so a percent sign in text is kept as it is.
Message Message::withString(Priority priority, const String& file, int line, const String& function,
                            const String& prettyFunction, const void* object, const Tag& tag, const String& text)
{
    Message message(priority, file, line, function, prettyFunction, object, tag);
    message._text = text;
    return message;
}

Message::Message(Priority priority, const String& file, int line, const String& function,
                 const String& prettyFunction, const void* object, const Tag& tag, const char* format,
                 va_list arguments)
    : Message(priority, file, line, function, prettyFunction, object, tag)
{
    _text = String(format);
    // The message needs its own list because formatting consumes it; the caller still ends the
    // original.
    va_copy(_arguments, arguments);
    _needsFormatting = true;
}

Message Message::withVaList(Priority priority, const String& file, int line, const String& function,
                            const String& prettyFunction, const void* object, const Tag& tag, const char* format,
                            va_list arguments)
{
    // Returned as a temporary so that no copy (which would format) is ever made.
    return Message(priority, file, line, function, prettyFunction, object, tag, format, arguments);
}

Message Message::withFormat(Priority priority, const String& file, int line, const String& function,
                            const String& prettyFunction, const void* object, const Tag& tag, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Message message(priority, file, line, function, prettyFunction, object, tag, format, arguments);
    // Formats while the arguments are still valid. After this, the return is harmless whether it
    // copies the message or not.
    message.text();
    va_end(arguments);
    return message;
}

Message::Message(const Message& other)
    : _needsFormatting(false)
{
    copyFieldsFrom(other);
}

Message& Message::operator=(const Message& other)
{
    // Without this check, self-assignment would end the argument list first and leave the raw
    // format as the text.
    if (this != &other)
    {
        // Clears the flag too; otherwise the copied text would later be taken for a format.
        dropArguments();
        copyFieldsFrom(other);
    }
    return *this;
}

Message::~Message()
{
    dropArguments();
}

void Message::copyFieldsFrom(const Message& other)
{
    // Formats the source first: the copy may outlive the source's argument list.
    const String& text = other.text();
    _timestamp = other._timestamp;
    _priority = other._priority;
    _file = other._file;
    _line = other._line;
    _function = other._function;
    _prettyFunction = other._prettyFunction;
    _object = other._object;
    _tag = other._tag;
    // The source's lock was released when text() returned, so two message locks are never held
    // together and crossing copies can't deadlock.
    SpinLock::ScopedLock guard(_lock);
    _text = text;
}

void Message::dropArguments()
{
    SpinLock::ScopedLock guard(_lock);
    if (_needsFormatting)
    {
        va_end(_arguments);
        _needsFormatting = false;
    }
}

const String& Message::text() const
{
    SpinLock::ScopedLock guard(_lock);
    // The format "%d items" with 3 becomes "3 items" here; later calls skip this block, so percent
    // signs in the result are not read again.
    if (_needsFormatting)
    {
        gchar* formatted = g_strdup_vprintf(_text.c_str(), _arguments);
        va_end(_arguments);
        _needsFormatting = false;
        _text = String(formatted ? formatted : "");
        g_free(formatted);
    }
    return _text;
}

bool Message::needsFormatting() const
{
    SpinLock::ScopedLock guard(_lock);
    return _needsFormatting;
}

bool Message::operator==(const Message& other) const
{
    // The text comes last, so a difference in an earlier field avoids formatting either message.
    return _priority == other._priority && _file == other._file && _line == other._line
           && _prettyFunction == other._prettyFunction && _object == other._object && _tag == other._tag
           && text() == other.text();
}

String Message::baseName(const String& path)
{
    // "/src/a.cpp" gives "a.cpp". Backslashes count only when there is no '/', so "x/b\c" gives
    // "b\c"; a path ending in '/' gives an empty name.
    String::size_type slash = path.rfind('/');
    if (slash == String::npos)
        slash = path.rfind('\\');
    if (slash == String::npos)
        return path;
    return path.substr(slash + 1);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
