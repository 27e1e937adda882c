// One address under which the server can be reached, as the tracker publishes it.
#pragma once

#include "Networking/TrackerService/TrackerSerializableObject.h"
#include "Server/Core/Logging.h"

#include <Poco/Net/SocketAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class AddressAndPort : public TrackerSerializableObject
{
    TAVR_DECLARE_LOGGING("core.trackerService")

public:
    typedef Foundation::AutoPtr<AddressAndPort> Ptr;

    AddressAndPort();
    AddressAndPort(const Poco::Net::SocketAddress& address, const bool& remote);

    // "address" (an IPv6 address with a scope goes in brackets, without the scope), "port",
    // "remote".
    bool serialize(Json::Value& json) const override;
    bool deserialize(const Json::Value& json) override;

    Poco::Net::SocketAddress address;
    bool remote;

protected:
    ~AddressAndPort() override;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
