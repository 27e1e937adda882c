/*
 * Writes the text of Poco log messages to standard error.
 */
#include "Server/Core/ConsoleChannel2.h"

#include <Poco/Message.h>

#include <cstdio>

namespace Vantrell {
namespace Halvern {
namespace Logging {

ConsoleChannel2::ConsoleChannel2() {}

ConsoleChannel2::~ConsoleChannel2() {}

void ConsoleChannel2::log(const Poco::Message& message)
{
    // The text is passed as an argument, so percent signs print literally.
    std::fprintf(stderr, "%s\n", message.getText().c_str());
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
