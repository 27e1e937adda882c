// One log statement: built on the stack with the category, priority, source position, object
// and tag, then called once with a printf-style format. Used on the thread of the statement.
// Normally written through the macros of Server/Core/Logging.h.
#pragma once

#include "Server/Core/LoggingMessage.h"
#include "Server/Core/LoggingTag.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class Category;

class LoggingAdapter
{
public:
    LoggingAdapter(Category& category, Message::Priority priority, const char* file, int line,
                   const char* function, const char* prettyFunction, const void* object, const Tag& tag);

    // Hands one unformatted message to the category's sinks; the arguments stay valid while
    // the sinks run, so only a sink that wants the text pays for formatting it.
    void operator()(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

private:
    Category& _category;
    Message::Priority _priority;
    const char* _file;
    int _line;
    const char* _function;
    const char* _prettyFunction;
    const void* _object;
    Tag _tag;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
