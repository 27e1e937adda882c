/*
 * Defines the exception members that the header declares through Poco's matching macro.
 */
#include "Common/AirPlayAccessDeniedException.h"

#include <typeinfo>

namespace Vantrell {
namespace AirPlay {

POCO_IMPLEMENT_EXCEPTION(AccessDeniedException, Poco::RuntimeException, "AccessDeniedException")

} // namespace AirPlay
} // namespace Vantrell
