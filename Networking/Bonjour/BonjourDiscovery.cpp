#include "Networking/Bonjour/BonjourDiscovery.h"

#include "Networking/Bonjour/BonjourDiscoveryMdnsEmbedded.h"
#include "Networking/Bonjour/BonjourDiscoveryMdnsRemote.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

const BonjourDiscovery::Handle BonjourDiscovery::INVALID_HANDLE;

Foundation::List<BonjourDiscovery*> BonjourDiscovery::availableDiscoveryServices()
{
    // Both are made once, thread-safely, and live until the process ends. The in-process
    // responder announces this host's addresses only where no daemon does it already.
    static BonjourDiscovery* const remote = newBonjourDiscoveryMdnsRemote();
    static BonjourDiscovery* const embedded = newBonjourDiscoveryMdnsEmbedded(remote == nullptr);

    Foundation::List<BonjourDiscovery*> services;
    if (remote)
        services->push_back(remote);
    services->push_back(embedded);
    return services;
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
