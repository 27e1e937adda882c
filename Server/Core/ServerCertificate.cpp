/*
 * Runs the SelfSignedCertificate steps in order to make a key and certificate pair, and reads a
 * certificate file back to compute its pinned hash. Both files are truncated before the key is
 * made, so a failure at a later step leaves them empty or partial, whatever they held before. The
 * certificate is written only once the key file has been closed successfully.
 */
#include "Server/Core/ServerCertificate.h"

#include "Server/Core/SelfSignedCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

// Upper bound in bytes for the certificates hash() accepts: 4096 still passes, 4097 makes it
// return false.
const size_t MAX_DER_SIZE = 4096;

} // namespace

bool ServerCertificate::generate(const String& certificatePath, const String& keyPath, const String& keyPassword)
{
    // Both files first: a place we cannot write to fails before seconds go into a key.
    SelfSignedCertificate::FilePtr keyFile = SelfSignedCertificate::openPrivate(keyPath);
    if (!keyFile)
    {
        TAVR_STATIC_ERROR("Error writing pem file %s", keyPath.c_str());
        return false;
    }
    SelfSignedCertificate::FilePtr certificateFile = SelfSignedCertificate::openPrivate(certificatePath);
    if (!certificateFile)
    {
        TAVR_STATIC_ERROR("Error writing cert file %s", certificatePath.c_str());
        return false;
    }

    SelfSignedCertificate::PKeyPtr key = SelfSignedCertificate::makeKey(KEY_BITS);
    if (!key)
    {
        TAVR_STATIC_ERROR("RSA_generate_key() failed");
        return false;
    }
    SelfSignedCertificate::X509Ptr certificate =
        SelfSignedCertificate::makeCertificate(key.get(), X509_VERSION_3, VALIDITY_SECONDS);
    if (!certificate)
    {
        TAVR_STATIC_ERROR("Allocation of x509 object failed");
        return false;
    }

    // With neither a passphrase buffer nor a callback, OpenSSL reads the last argument as a
    // NUL-terminated passphrase.
    bool written = PEM_write_PKCS8PrivateKey(keyFile.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                             const_cast<char*>(keyPassword.c_str())) == 1;
    // closeFile comes first so that it runs even after a failed write. Its result counts because
    // buffered bytes may fail to reach the file only at the flush.
    if (!SelfSignedCertificate::closeFile(keyFile) || !written)
    {
        TAVR_STATIC_ERROR("Error writing pem file %s", keyPath.c_str());
        return false;
    }
    written = PEM_write_X509(certificateFile.get(), certificate.get()) == 1;
    if (!SelfSignedCertificate::closeFile(certificateFile) || !written)
    {
        TAVR_STATIC_ERROR("Error writing cert file %s", certificatePath.c_str());
        return false;
    }
    return true;
}

bool ServerCertificate::hash(const String& certificatePath, String& hash)
{
    hash.clear();
    std::vector<unsigned char> der;
    if (!SelfSignedCertificate::readDer(certificatePath, der) || der.size() > MAX_DER_SIZE)
        return false;
    hash = SelfSignedCertificate::pinnedHash(der.data(), der.size());
    return true;
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
