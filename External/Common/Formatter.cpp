/*
 * Pads the logger name on a copy of each message and leaves the rest of the line to Poco's pattern
 * formatting.
 */
#include "External/Common/Formatter.h"

#include <Poco/Message.h>

namespace Vantrell {
namespace Halvern {
namespace External {

Formatter::Formatter() : Poco::PatternFormatter("%Y-%m-%d %H:%M:%S:%i %s [%q] %t")
{
    setProperty(PROP_TIMES, "local");
}

void Formatter::format(const Poco::Message& msg, std::string& text)
{
    // The message arrives const; names of 24 characters or more pass uncut.
    Poco::Message copy(msg);
    std::string source = copy.getSource();
    if (source.size() < SOURCE_WIDTH)
        source.append(SOURCE_WIDTH - source.size(), ' ');
    copy.setSource(source);
    Poco::PatternFormatter::format(copy, text);
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
