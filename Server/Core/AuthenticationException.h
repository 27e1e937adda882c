// Thrown by a JSON method handler when the caller's credentials are not good enough for what
// it asked; the endpoint answers it as an authentication error. A plain value, usable on any
// thread.
#pragma once

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

POCO_DECLARE_EXCEPTION(, AuthenticationException, Poco::RuntimeException)

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
