/*
 * Captures the fixed facts of a log statement in the constructor, then turns the call's variable
 * arguments into a Message and sends it through the category.
 */
#include "Server/Core/LoggingAdapter.h"

#include "Server/Core/LoggingCategory.h"

#include <cstdarg>

namespace Vantrell {
namespace Halvern {
namespace Logging {

LoggingAdapter::LoggingAdapter(Category& category, Message::Priority priority, const char* file, int line,
                               const char* function, const char* prettyFunction, const void* object,
                               const Tag& tag)
    : _category(category)
    , _priority(priority)
    , _file(file)
    , _line(line)
    , _function(function)
    , _prettyFunction(prettyFunction)
    , _object(object)
    , _tag(tag)
{
}

void LoggingAdapter::operator()(const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    try
    {
        // Scoped to the try block, so the message ends its own copy of the arguments before the
        // original list is ended on either path.
        const Message message =
            Message::withVaList(_priority, _file, _line, _function, _prettyFunction, _object, _tag, format, arguments);
        _category.log(message);
    }
    catch (...)
    {
        // A sink may throw, and va_end must still run before this function is left.
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
