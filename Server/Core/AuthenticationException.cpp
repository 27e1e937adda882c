#include "Server/Core/AuthenticationException.h"

#include <typeinfo>

namespace Vantrell {
namespace Halvern {
namespace Network {

POCO_IMPLEMENT_EXCEPTION(AuthenticationException, Poco::RuntimeException, "AuthenticationException")

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
