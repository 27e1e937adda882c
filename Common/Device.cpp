#include "Common/Device.h"

#include "Common/AirPlayDevice.h"
#include "Common/GoogleCastDevice.h"

#include <string>

namespace Vantrell {
namespace Pelloro {

namespace {

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters fold: DNS-SD keys are ASCII, and other bytes must match exactly.
bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

} // namespace

Device::Device(BonjourBrowseItem::Ptr item)
    : _browseItem(item)
{
}

Device::~Device() {}

Device::Ptr Device::deviceForBrowseItem(BonjourBrowseItem::Ptr item)
{
    if (!item)
        return Ptr();
    if (item->regType == "_airplay._tcp.")
        return Ptr(new AirPlayDevice(item));
    if (item->regType == "_googlecast._tcp.")
        return Ptr(new GoogleCastDevice(item));
    return Ptr();
}

Foundation::String Device::txtValue(const char* key) const
{
    const auto& txt = _browseItem->txtRecord.get();
    const std::string wanted(key);
    auto exact = txt.find(Foundation::String(wanted));
    if (exact != txt.end())
        return exact->second;
    // In key order, so the answer is the same whichever way the record listed its entries.
    for (const auto& entry : txt)
        if (equalsIgnoringAsciiCase(entry.first.str(), wanted))
            return entry.second;
    return Foundation::String();
}

} // namespace Pelloro
} // namespace Vantrell
