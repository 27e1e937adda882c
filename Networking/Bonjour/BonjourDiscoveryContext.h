// One running request inside a discovery back end: its handle, its delegate (exactly one of
// the three is set) and, for resolve and get-address, the item it works on. Owned by the back
// end's context list; read and written under the back end's lock.
#pragma once

#include "Networking/Bonjour/BonjourDiscovery.h"

#include "Server/Foundation/RefCountedObject.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class BonjourDiscoveryContext : public Foundation::RefCountedObject
{
public:
    // Takes its handle from getUniqueHandle().
    BonjourDiscoveryContext();
    virtual ~BonjourDiscoveryContext();

    // The next handle of the process, from 1 on; thread-safe.
    static BonjourDiscovery::Handle getUniqueHandle();

    const BonjourDiscovery::Handle handle;
    BonjourDiscovery::BrowseDelegate* browseDelegate;
    BonjourDiscovery::ResolveDelegate* resolveDelegate;
    BonjourDiscovery::GetAddressDelegate* getAddressDelegate;
    BonjourBrowseItem::Ptr item;
};

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
