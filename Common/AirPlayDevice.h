// An AirPlay receiver ("_airplay._tcp"): device id from TXT "deviceId", model from "model".
#pragma once

#include "Common/Device.h"

namespace Vantrell {
namespace Pelloro {

class AirPlayDevice : public Device
{
public:
    explicit AirPlayDevice(BonjourBrowseItem::Ptr item);

    Foundation::String displayName() const override;
    Foundation::String deviceId() const override;
    Foundation::String model() const override;
    DeviceType deviceType() const override;
    Poco::Net::IPAddress hostAddress() const override;
    Poco::Int32 port() const override;
};

} // namespace Pelloro
} // namespace Vantrell
