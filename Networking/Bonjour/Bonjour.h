// Announces one service of this machine by DNS-SD: the remote-access server registers itself
// through it. One registration at a time.
#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class Bonjour
{
public:
    // A new BonjourImplMdns; the caller owns it.
    static Bonjour* createBonjour();

    virtual ~Bonjour() = default;

    // Withdraws the current registration, registers instanceName.regType on port with the TXT
    // keys "Name" (displayName), "CHash" (certificateHash) and "OS", and waits for the first
    // answer; true when one came. The registration stays until unregisterService().
    virtual bool registerService(const Foundation::String& displayName, const Foundation::String& regType,
                                 const Foundation::String& certificateHash, const Foundation::String& instanceName,
                                 uint16_t port) = 0;

    // Withdraws the registration; nothing happens when there is none.
    virtual void unregisterService() = 0;
};

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
