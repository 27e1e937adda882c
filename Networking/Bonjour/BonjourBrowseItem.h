// One service instance found by a DNS-SD browse, filled in further by resolve (host, port,
// TXT entries) and get-address (IPv4 address). Shared between the caller and the discovery
// back end that answers; not locked: the back ends write into it only from their loop thread.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class BonjourBrowseItem : public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<BonjourBrowseItem> Ptr;

    BonjourBrowseItem(const Foundation::String& instanceName, const Foundation::String& regType,
                      const Foundation::String& replyDomain, Poco::Int32 interfaceIndex);
    BonjourBrowseItem(const BonjourBrowseItem& other);
    BonjourBrowseItem& operator=(const BonjourBrowseItem& other);
    virtual ~BonjourBrowseItem();

    // Adds the entries of a TXT record in DNS wire form (length-prefixed strings) to txtRecord.
    // Keys are kept byte for byte; a later item replaces an earlier one of the same key; an
    // item without "=" stores the empty value. A record whose last string runs past `length`
    // is malformed and adds nothing.
    void parseTxtRecord(const unsigned char* bytes, int length);

    Foundation::String instanceName;
    Foundation::String regType;     // with its trailing dot: "_airplay._tcp."
    Foundation::String replyDomain; // normally "local."
    Foundation::String hostTarget;  // "" until resolved
    Poco::Int32 servicePort;        // host byte order; -1 until resolved
    Poco::Net::IPAddress ipAddress; // 0.0.0.0 until the address answer
    Poco::UInt32 addressTtl;        // seconds; 0 until the address answer
    Foundation::Map<Foundation::String, Foundation::String> txtRecord;
    Poco::Int32 interfaceIndex; // 0 any; -1 local only, -2 unicast, -3 peer-to-peer
};

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
