/*
 * Presents one Bonjour browse item as a Device: name, address and port are read from the item at
 * each call, while device id and model are looked up by key through txtValue(), with nothing
 * cached here.
 */
#include "Common/AirPlayDevice.h"

namespace Vantrell {
namespace Pelloro {

AirPlayDevice::AirPlayDevice(BonjourBrowseItem::Ptr item)
    : Device(item)
{
}

Foundation::String AirPlayDevice::displayName() const
{
    return _browseItem->instanceName;
}

Foundation::String AirPlayDevice::deviceId() const
{
    return txtValue("deviceId");
}

Foundation::String AirPlayDevice::model() const
{
    return txtValue("model");
}

Device::DeviceType AirPlayDevice::deviceType() const
{
    return AIRPLAY;
}

Poco::Net::IPAddress AirPlayDevice::hostAddress() const
{
    return _browseItem->ipAddress;
}

Poco::Int32 AirPlayDevice::port() const
{
    return _browseItem->servicePort;
}

} // namespace Pelloro
} // namespace Vantrell
