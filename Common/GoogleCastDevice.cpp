/*
 * Answers the Device interface from the Bonjour browse item, partly from its own fields and partly
 * from TXT entries. Nothing is copied here, so each call reads the item afresh.
 */
#include "Common/GoogleCastDevice.h"

namespace Vantrell {
namespace Pelloro {

GoogleCastDevice::GoogleCastDevice(BonjourBrowseItem::Ptr item)
    : Device(item)
{
}

Foundation::String GoogleCastDevice::displayName() const
{
    return _browseItem->instanceName;
}

Foundation::String GoogleCastDevice::deviceId() const
{
    return txtValue("id");
}

Foundation::String GoogleCastDevice::model() const
{
    return txtValue("md");
}

Device::DeviceType GoogleCastDevice::deviceType() const
{
    return GOOGLE_CAST;
}

Poco::Net::IPAddress GoogleCastDevice::hostAddress() const
{
    return _browseItem->ipAddress;
}

Poco::Int32 GoogleCastDevice::port() const
{
    return _browseItem->servicePort;
}

} // namespace Pelloro
} // namespace Vantrell
