// Runs a piece of work on a thread that must not see its failures (a pool or run-loop thread
// working for someone else): whatever it throws goes to Poco's ErrorHandler instead.
#pragma once

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <exception>
#include <utility>

namespace Vantrell {
namespace Foundation {

template <class Function>
void callGuarded(Function&& function)
{
    try
    {
        std::forward<Function>(function)();
    }
    catch (const Poco::Exception& e)
    {
        Poco::ErrorHandler::handle(e);
    }
    catch (const std::exception& e)
    {
        Poco::ErrorHandler::handle(e);
    }
    catch (...)
    {
        Poco::ErrorHandler::handle();
    }
}

} // namespace Foundation
} // namespace Vantrell
