// A DNS-SD TXT record in wire form, as browsing and resolving read it from the network.
#include "FuzzSupport.h"
#include "Networking/Bonjour/BonjourBrowseItem.h"

using Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One record's data is at most 65535 bytes.
    if (size > 65535)
        return 0;
    BonjourBrowseItem item("instance", "_airplay._tcp.", "local.", 0);
    item.parseTxtRecord(data, static_cast<int>(size));
    item.parseTxtRecord(data, static_cast<int>(size)); // the same keys again replace the first
    return 0;
}
