// The outcome of one tracker call: a code (0 success; the tracker's own codes share the
// number space with the client's below) and a description. A plain value.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

typedef Poco::Int32 TrackerErrorCode;

enum : TrackerErrorCode
{
    TRACKER_OK = 0,
    TRACKER_SERIALIZATION_FAILED = 1,
    TRACKER_NOT_RESPONDING = 100,
    TRACKER_WRONG_CONTENT_TYPE = 101,
    TRACKER_CONNECTION_ERROR = 102,
    TRACKER_MALFORMED_REPLY = 103
};

struct TrackerError
{
    TrackerError(TrackerErrorCode code = TRACKER_OK, const Foundation::String& description = Foundation::String())
        : code(code)
        , description(description)
    {
    }

    TrackerErrorCode code;
    Foundation::String description;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
