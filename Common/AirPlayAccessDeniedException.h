// The AirPlay client's exception for a receiver that refuses access, declared the way Poco
// declares its own.
#pragma once

#include <Poco/Exception.h>

namespace Vantrell {
namespace AirPlay {

POCO_DECLARE_EXCEPTION(, AccessDeniedException, Poco::RuntimeException)

} // namespace AirPlay
} // namespace Vantrell
