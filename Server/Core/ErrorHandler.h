// The process-wide handler of exceptions that escape a thread, a pooled task or a server
// connection: it writes them to the log under "core.errorHandler" and lets the program go on.
// Installed once by the engine host with Poco::ErrorHandler::set; called on any thread.
#pragma once

#include "Server/Core/Logging.h"

#include <Poco/ErrorHandler.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ErrorHandler : public Poco::ErrorHandler
{
    TAVR_DECLARE_LOGGING("core.errorHandler")

public:
    void exception(const Poco::Exception& exc) override;
    void exception(const std::exception& exc) override;
    void exception() override;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
