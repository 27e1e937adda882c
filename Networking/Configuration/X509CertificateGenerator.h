// Makes the engine's self-signed TLS server certificate with its encrypted private key, and
// the certificate hash that clients pin. Stateless; both operations may run on any thread,
// the caller serialises generations for the same paths.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/SelfSignedCertificate.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

class X509CertificateGenerator
{
    TAVR_DECLARE_LOGGING("core.x509")

public:
    // A 4096-bit RSA key (exponent 65537) and an X.509 version 1 certificate for
    // "C=CA, O=Vantrell, CN=localhost", serial 1, valid for 3650 days from now. The key is
    // written as encrypted PKCS#8 (DES-EDE3-CBC) under InfoUtil::getPrivateKeyPassword();
    // both files are made with mode 0600. False only when no key or certificate could be
    // made; a file that could not be written is logged and the caller checks the files.
    static bool generateCertificate(const Foundation::String& certificatePath,
                                    const Foundation::String& privateKeyPath);

    // The SHA-1 (40 lower-case hexadecimal digits) of the first 4096 bytes of the
    // certificate's DER encoding followed by HASH_SUFFIX. False, with hash empty, when the
    // file cannot be read or holds no PEM certificate.
    static bool generateCertificateHash(const Foundation::String& certificatePath, Foundation::String& hash);

    static constexpr int KEY_BITS = 4096;
    static constexpr long VALIDITY_SECONDS = 315360000L;
    static constexpr size_t MAX_HASHED_DER_SIZE = 4096;
    // Shared with every client that checks the hash.
    static constexpr unsigned char HASH_SUFFIX = Core::SelfSignedCertificate::HASH_SUFFIX;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
