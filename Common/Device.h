// One receiver found on the local network: a typed view over the DNS-SD browse item it was made
// from. Nothing is copied out of the item, so what resolution writes into it later is seen
// through every reference. Made, read and resolved on the main thread only.
#pragma once

#include "Networking/Bonjour/BonjourBrowseItem.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Pelloro {

class Device : public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<Device> Ptr;
    typedef Halvern::Networking::Bonjour::BonjourBrowseItem BonjourBrowseItem;

    // Stored by the play queue as the type of the last used receiver: the values are fixed.
    enum DeviceType
    {
        AIRPLAY = 0,
        GOOGLE_CAST = 1
    };

    // An AirPlayDevice for "_airplay._tcp.", a GoogleCastDevice for "_googlecast._tcp." (exact,
    // trailing dot included), else empty. The device holds the very item passed in.
    static Ptr deviceForBrowseItem(BonjourBrowseItem::Ptr item);

    virtual Foundation::String displayName() const = 0;
    // Empty until resolved, and when the receiver publishes none.
    virtual Foundation::String deviceId() const = 0;
    virtual Foundation::String model() const = 0;
    virtual DeviceType deviceType() const = 0;
    // The wildcard address until resolved.
    virtual Poco::Net::IPAddress hostAddress() const = 0;
    // -1 until resolved.
    virtual Poco::Int32 port() const = 0;

    // The shared item; resolution writes into it.
    BonjourBrowseItem::Ptr browseItem() const { return _browseItem; }

protected:
    explicit Device(BonjourBrowseItem::Ptr item);
    ~Device() override;

    // The TXT value of `key`, or "" when absent. Receivers differ in the letter case of their
    // keys (DNS-SD keys are case-insensitive): the exact spelling wins, then any ASCII case.
    Foundation::String txtValue(const char* key) const;

    BonjourBrowseItem::Ptr _browseItem;
};

} // namespace Pelloro
} // namespace Vantrell
