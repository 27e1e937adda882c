// Checks a Cast receiver's answer to the device-authentication challenge: its device
// certificate must chain (through the intermediates it sends) to one of a set of trusted Cast
// roots, and must have signed the TLS certificate the receiver presented on this connection.
// Built by the connection's loop for each connection; used on that thread only.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <memory>

namespace Vantrell {
namespace GoogleCast {

class DeviceAuthVerifier
{
public:
    // Reads the trusted roots, PEM certificates one after the other. Raises
    // Poco::FileNotFoundException when the file cannot be read and Poco::DataFormatException
    // when it holds no certificate.
    explicit DeviceAuthVerifier(const Foundation::String& trustedRootsPath);
    ~DeviceAuthVerifier();

    DeviceAuthVerifier(const DeviceAuthVerifier&) = delete;
    DeviceAuthVerifier& operator=(const DeviceAuthVerifier&) = delete;

    // Empty when reply (a serialised device-authentication message) proves the receiver
    // whose TLS certificate is peerCertificate (DER); otherwise the reason it does not.
    Foundation::String verify(const Foundation::Buffer& reply, const Foundation::Vector<unsigned char>& peerCertificate) const;

private:
    struct Roots;
    std::unique_ptr<Roots> _roots;
};

} // namespace GoogleCast
} // namespace Vantrell
