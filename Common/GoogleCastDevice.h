// A Google Cast receiver ("_googlecast._tcp"): device id from TXT "id", model from "md". Its
// display name is the service instance name, never a TXT entry.
#pragma once

#include "Common/Device.h"

namespace Vantrell {
namespace Pelloro {

class GoogleCastDevice : public Device
{
public:
    explicit GoogleCastDevice(BonjourBrowseItem::Ptr item);

    Foundation::String displayName() const override;
    Foundation::String deviceId() const override;
    Foundation::String model() const override;
    DeviceType deviceType() const override;
    Poco::Net::IPAddress hostAddress() const override;
    Poco::Int32 port() const override;
};

} // namespace Pelloro
} // namespace Vantrell
