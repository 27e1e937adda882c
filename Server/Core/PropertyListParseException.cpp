/*
 * Defines the exception's members through Poco's macro; the text passed to it is what name()
 * returns.
 */
#include "Server/Core/PropertyListParseException.h"

#include <typeinfo>

namespace Vantrell {
namespace Halvern {
namespace Apple {

POCO_IMPLEMENT_EXCEPTION(PropertyListParseException, Poco::RuntimeException,
                         "Error occured while parsing property list")

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
