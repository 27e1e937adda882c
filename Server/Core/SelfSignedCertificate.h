// The OpenSSL steps behind the engine's self-signed TLS certificate, shared by ServerCertificate
// and the network configuration's X509CertificateGenerator: the RSA key, the certificate for
// "C=CA, O=Vantrell, CN=localhost", owner-only files and the hash clients pin. Stateless.
#pragma once

#include "Server/Foundation/String.h"

#include <openssl/types.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Core {

class SelfSignedCertificate
{
public:
    struct PKeyFree
    {
        void operator()(EVP_PKEY* key) const;
    };
    struct X509Free
    {
        void operator()(X509* certificate) const;
    };
    struct FileClose
    {
        void operator()(FILE* file) const;
    };
    typedef std::unique_ptr<EVP_PKEY, PKeyFree> PKeyPtr;
    typedef std::unique_ptr<X509, X509Free> X509Ptr;
    typedef std::unique_ptr<FILE, FileClose> FilePtr;

    // An RSA key of `bits` bits with public exponent 65537 that passed OpenSSL's check, or none.
    static PKeyPtr makeKey(int bits);

    // Serial 1, valid for validitySeconds from now, subject and issuer
    // "C=CA, O=Vantrell, CN=localhost", signed by `key` over SHA-256; none when a step fails.
    // `version` is the X.509 version field (0 for version 1, 2 for version 3).
    static X509Ptr makeCertificate(EVP_PKEY* key, long version, long validitySeconds);

    // The file truncated and opened for writing, readable by its owner only, also when it
    // existed before with a wider mode; none when it cannot be opened.
    static FilePtr openPrivate(const Foundation::String& path);

    // Closes the file, flushing what is buffered; false when there was none or the flush failed.
    static bool closeFile(FilePtr& file);

    // The DER encoding of the first PEM certificate of the file; false when the file cannot be
    // read or holds no PEM certificate.
    static bool readDer(const Foundation::String& certificatePath, std::vector<unsigned char>& der);

    // The SHA-1 (40 lower-case hexadecimal digits) of the bytes followed by HASH_SUFFIX.
    static Foundation::String pinnedHash(const unsigned char* der, size_t size);

    // Ends the DER bytes before they are hashed; every client that checks the hash adds it too.
    static constexpr unsigned char HASH_SUFFIX = 0x2A;
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
