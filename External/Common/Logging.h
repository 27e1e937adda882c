// The encoder protocol's own log file: Poco loggers under "rpc", writing to one rotating file
// per program (10 MB per file, three compressed archives). Set up once per program before any
// protocol logger is asked for; loggers are then usable from any thread.
#pragma once

#include <Poco/Logger.h>

#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

class Logging
{
public:
    // Makes the rotating file channel on `path` with the protocol's line shape and gives it to
    // the logger "rpc" (and the "rpc." loggers that exist already). The file itself opens with
    // the first message. Throws the Poco exception of a channel that cannot be configured.
    static void init(const std::string& path);

    // The logger "rpc." + name.
    static Poco::Logger& getLogger(const std::string& name);
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
