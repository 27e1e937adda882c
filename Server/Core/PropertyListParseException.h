// Raised by the property-list parser when a document does not have the shape of a property
// list (an unknown value element, a key without text, a scalar that does not end where it
// should). A plain value, usable on any thread.
#pragma once

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Apple {

POCO_DECLARE_EXCEPTION(, PropertyListParseException, Poco::RuntimeException)

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
