/*
 * Holds what is known of one found service and decodes its TXT record. parseTxtRecord first has
 * txtItemCount walk the length bytes of the whole record, then splits each item at its first "="
 * and stores it in txtRecord.
 */
#include "Networking/Bonjour/BonjourBrowseItem.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

namespace {

// The number of strings in a TXT record; 0 when the last one runs past the end.
unsigned txtItemCount(const unsigned char* bytes, unsigned length)
{
    unsigned count = 0;
    unsigned offset = 0;
    while (offset < length)
    {
        offset += 1 + bytes[offset];
        ++count;
    }
    // The walk must land exactly on the end. With length 5 and length bytes 2 and 3, offset goes
    // 0, 3, 7; 7 is past 5, so the result is 0.
    return offset > length ? 0 : count;
}

} // namespace

BonjourBrowseItem::BonjourBrowseItem(const Foundation::String& instanceName, const Foundation::String& regType,
                                     const Foundation::String& replyDomain, Poco::Int32 interfaceIndex)
    : instanceName(instanceName)
    , regType(regType)
    , replyDomain(replyDomain)
    , servicePort(-1)
    , ipAddress(Poco::Net::IPAddress::IPv4)
    , addressTtl(0)
    , interfaceIndex(interfaceIndex)
{
}

// Members are listed by hand here and in operator=, so a new field must be added to both.
BonjourBrowseItem::BonjourBrowseItem(const BonjourBrowseItem& other)
    : Foundation::RefCountedObject(other)
    , instanceName(other.instanceName)
    , regType(other.regType)
    , replyDomain(other.replyDomain)
    , hostTarget(other.hostTarget)
    , servicePort(other.servicePort)
    , ipAddress(other.ipAddress)
    , addressTtl(other.addressTtl)
    , txtRecord(other.txtRecord)
    , interfaceIndex(other.interfaceIndex)
{
}

// The reference-counting base is not assigned: copying another item's contents does not change who
// holds this one.
BonjourBrowseItem& BonjourBrowseItem::operator=(const BonjourBrowseItem& other)
{
    if (this != &other)
    {
        instanceName = other.instanceName;
        regType = other.regType;
        replyDomain = other.replyDomain;
        hostTarget = other.hostTarget;
        servicePort = other.servicePort;
        ipAddress = other.ipAddress;
        addressTtl = other.addressTtl;
        txtRecord = other.txtRecord;
        interfaceIndex = other.interfaceIndex;
    }
    return *this;
}

BonjourBrowseItem::~BonjourBrowseItem()
{
}

void BonjourBrowseItem::parseTxtRecord(const unsigned char* bytes, int length)
{
    // Record lengths are 16-bit on the wire; a negative one describes no bytes at all.
    if (!bytes || length <= 0)
        return;
    const unsigned size = static_cast<Poco::UInt16>(length);
    // Checking the whole record before storing anything lets the loop below go without bounds
    // checks and keeps a malformed record from being added in part.
    const unsigned count = txtItemCount(bytes, size);

    unsigned offset = 0;
    for (unsigned index = 0; index < count; ++index)
    {
        const unsigned itemLength = bytes[offset];
        const char* item = reinterpret_cast<const char*>(bytes + offset + 1);
        offset += 1 + itemLength;

        const void* equals = std::memchr(item, '=', itemLength);
        // Only the first "=" separates: "a=b=c" has itemLength 5 and keyLength 1, which leaves 5 -
        // 1 - 1 = 3 bytes, "b=c", for the value.
        const unsigned keyLength =
            equals ? static_cast<unsigned>(static_cast<const char*>(equals) - item) : itemLength;
        // An item without a key (an empty string, or one starting with "=") names nothing.
        if (keyLength == 0)
            continue;
        Foundation::String key(item, keyLength);
        Foundation::String value;
        if (equals)
            value = Foundation::String(item + keyLength + 1, itemLength - keyLength - 1);
        // Entries from earlier calls stay unless their key comes again; the map is not cleared
        // first.
        txtRecord[key] = value;
    }
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
