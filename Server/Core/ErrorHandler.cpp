/*
 * Logs exceptions nobody caught, taking displayText() from Poco exceptions, what() from standard
 * ones and a fixed line for the rest, then returns normally.
 */
#include "Server/Core/ErrorHandler.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

void ErrorHandler::exception(const Poco::Exception& exc)
{
    TAVR_ERROR("Exception caught: %s", exc.displayText().c_str());
}

void ErrorHandler::exception(const std::exception& exc)
{
    TAVR_ERROR("Exception caught: %s", exc.what());
}

void ErrorHandler::exception()
{
    TAVR_ERROR("Unknown exception caught");
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
