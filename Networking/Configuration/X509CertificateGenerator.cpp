/*
 * Makes a self-signed certificate with its RSA key, and computes the hash of a certificate. The
 * key comes first because the certificate is built from it; each then goes to a PEM file of its
 * own, the key encrypted. The hash is a separate step that reads a certificate file back in DER
 * form.
 */
#include "Networking/Configuration/X509CertificateGenerator.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/SelfSignedCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Network {

using Core::SelfSignedCertificate;
using Foundation::String;

bool X509CertificateGenerator::generateCertificate(const String& certificatePath, const String& privateKeyPath)
{
    SelfSignedCertificate::PKeyPtr key = SelfSignedCertificate::makeKey(KEY_BITS);
    if (!key)
    {
        TAVR_STATIC_ERROR("RSA_generate_key() failed");
        return false;
    }
    SelfSignedCertificate::X509Ptr certificate =
        SelfSignedCertificate::makeCertificate(key.get(), X509_VERSION_1, VALIDITY_SECONDS);
    if (!certificate)
    {
        TAVR_STATIC_ERROR("Allocation of x509 object failed");
        return false;
    }

    // CustomPassphraseHandler supplies this same password when the key is read, so a key file
    // stays readable only while the password is unchanged.
    const String password = Core::InfoUtil::instance().getPrivateKeyPassword();
    SelfSignedCertificate::FilePtr keyFile = SelfSignedCertificate::openPrivate(privateKeyPath);
    // With no callback given, OpenSSL takes the last argument as a zero-terminated passphrase.
    bool written = keyFile && PEM_write_PKCS8PrivateKey(keyFile.get(), key.get(), EVP_des_ede3_cbc(), nullptr, 0,
                                                        nullptr, const_cast<char*>(password.c_str())) == 1;
    // Buffered data may reach the file only on closing, so a failed close counts as a failed
    // write.
    if (keyFile && !SelfSignedCertificate::closeFile(keyFile))
        written = false;
    if (!written)
        TAVR_STATIC_ERROR("Error writing pem file %s", privateKeyPath.c_str());

    SelfSignedCertificate::FilePtr certificateFile = SelfSignedCertificate::openPrivate(certificatePath);
    written = certificateFile && PEM_write_X509(certificateFile.get(), certificate.get()) == 1;
    if (certificateFile && !SelfSignedCertificate::closeFile(certificateFile))
        written = false;
    if (!written)
        TAVR_STATIC_ERROR("Error writing cert file %s", certificatePath.c_str());
    return true;
}

bool X509CertificateGenerator::generateCertificateHash(const String& certificatePath, String& hash)
{
    hash.clear();
    std::vector<unsigned char> der;
    if (!SelfSignedCertificate::readDer(certificatePath, der))
        return false;
    // Only the first MAX_HASHED_DER_SIZE bytes count, so changing that limit can change the hash
    // of a longer certificate.
    hash = SelfSignedCertificate::pinnedHash(der.data(), std::min(der.size(), MAX_HASHED_DER_SIZE));
    return true;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
