// The line shape of the protocol's log files: local date and time with milliseconds, the logger
// name padded to 24 characters, the priority letter and the text. Owned by the formatting
// channel that Logging::init makes; Poco calls it on the logging thread.
#pragma once

#include <Poco/PatternFormatter.h>

namespace Vantrell {
namespace Halvern {
namespace External {

class Formatter : public Poco::PatternFormatter
{
public:
    static constexpr std::size_t SOURCE_WIDTH = 24;

    Formatter();
    void format(const Poco::Message& msg, std::string& text) override;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
