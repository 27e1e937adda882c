// The server's self-signed TLS certificate and its private key: made as a pair of PEM files
// and summed up as a hash that clients pin. Stateless; callable from any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Core {

class ServerCertificate
{
    TAVR_DECLARE_LOGGING("core.certificate")

public:
    // A 4096-bit RSA key (exponent 65537) and a certificate for "localhost" signed with
    // SHA-256, serial 1, valid for ten years from now. The key is written encrypted with
    // keyPassword (AES-256-CBC), both files with mode 0600. False, after logging, when any
    // step fails; a file may then be incomplete.
    static bool generate(const Foundation::String& certificatePath, const Foundation::String& keyPath,
                         const Foundation::String& keyPassword);

    // Sets hash to the SHA-1 (40 lower-case hexadecimal digits) of the certificate's DER
    // bytes followed by one framing byte. False, with hash empty, when the file cannot be read
    // or holds no PEM certificate.
    static bool hash(const Foundation::String& certificatePath, Foundation::String& hash);

    static const int KEY_BITS = 4096;
    static const long VALIDITY_SECONDS = 315360000L;
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
