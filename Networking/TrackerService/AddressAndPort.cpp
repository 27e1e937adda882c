/*
 * Converts one socket address and its remote flag to and from a flat JSON object. Writing rewrites
 * a scoped IPv6 host, since a scope names an interface of this machine only; reading changes the
 * object only once the address has parsed.
 */
#include "Networking/TrackerService/AddressAndPort.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

AddressAndPort::AddressAndPort() : address(Poco::Net::IPAddress(), 0), remote(false) {}

AddressAndPort::AddressAndPort(const Poco::Net::SocketAddress& address, const bool& remote)
    : address(address)
    , remote(remote)
{
}

AddressAndPort::~AddressAndPort() {}

bool AddressAndPort::serialize(Json::Value& json) const
{
    std::string host = address.host().toString();
    // A scope follows a percent sign: "fe80::1%eth0" is cut to "fe80::1" and sent as "[fe80::1]".
    // Hosts without a scope go out unchanged, with no brackets added.
    const std::string::size_type percent = host.find('%');
    if (percent != std::string::npos)
    {
        host.erase(percent);
        if (!host.empty() && host[0] == '[')
            host.erase(0, 1);
        host = "[" + host + "]";
    }
    json["address"] = host;
    json["port"] = static_cast<Json::UInt>(address.port());
    json["remote"] = remote;
    return true;
}

bool AddressAndPort::deserialize(const Json::Value& json)
{
    // The const operator[] yields null for an absent member, so missing and explicit null are
    // refused alike.
    if (json["address"].isNull() || json["port"].isNull() || json["remote"].isNull())
        return false;
    const std::string host = json["address"].asString();
    const int port = json["port"].asInt();
    try
    {
        // This throws when the host cannot be turned into an address; remote is assigned only
        // afterwards, so both fields then keep their old values.
        address = Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port));
    }
    catch (const Poco::Exception&)
    {
        TAVR_ERROR("couldn't parse address: %s:%d", host.c_str(), port);
        return false;
    }
    remote = json["remote"].asBool();
    return true;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
