// The text of a tracker request or reply as it may be logged: the PIN and the remote id
// (the key of the encrypted state) are replaced, whatever their place in the JSON tree.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

// JSON text with the values of "serverPin" and "remoteId" hidden; text that is not JSON is
// shown only by its length.
Foundation::String maskedForLog(const Foundation::String& text);

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
