// The model identifier of the machine the engine runs on, as the firmware names it (the DMI
// product name, such as "MacBookPro11,1" on Apple hardware or "VMware7,1" in a virtual
// machine). Read afresh at every call; any thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class MachineModel
{
public:
    // The product name of this machine; empty when the system does not tell.
    static Foundation::String identifier();

    // The first line of the given file, trimmed; empty when it cannot be read.
    static Foundation::String identifierFromFile(const Foundation::String& path);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
