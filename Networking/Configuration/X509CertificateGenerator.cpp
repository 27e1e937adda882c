#include "Networking/Configuration/X509CertificateGenerator.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/Buffer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

using Foundation::String;

namespace {

struct PKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyContextFree
{
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose
{
    void operator()(FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<EVP_PKEY, PKeyFree> PKeyPtr;
typedef std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree> PKeyContextPtr;
typedef std::unique_ptr<X509, X509Free> X509Ptr;
typedef std::unique_ptr<FILE, FileClose> FilePtr;

// A checked RSA key pair, or none.
PKeyPtr generateKey()
{
    PKeyContextPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), X509CertificateGenerator::KEY_BITS) <= 0)
        return PKeyPtr();
    // 65537 is OpenSSL's default exponent; set it anyway so the key never depends on that.
    BIGNUM* exponent = BN_new();
    if (!exponent || BN_set_word(exponent, RSA_F4) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent) <= 0)
    {
        BN_free(exponent);
        return PKeyPtr();
    }
    BN_free(exponent);
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(context.get(), &raw) <= 0)
        return PKeyPtr();
    PKeyPtr key(raw);
    PKeyContextPtr checker(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!checker || EVP_PKEY_check(checker.get()) != 1)
        return PKeyPtr();
    return key;
}

bool addName(X509_NAME* name, const char* field, const char* value)
{
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
}

bool fillAndSign(X509* certificate, EVP_PKEY* key)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    return X509_set_version(certificate, X509_VERSION_1) == 1 &&
           ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(certificate), 0) &&
           X509_gmtime_adj(X509_getm_notAfter(certificate), X509CertificateGenerator::VALIDITY_SECONDS) &&
           X509_set_pubkey(certificate, key) == 1 && addName(name, "C", "CA") && addName(name, "O", "Vantrell") &&
           addName(name, "CN", "localhost") && X509_set_issuer_name(certificate, name) == 1 &&
           X509_sign(certificate, key, EVP_sha256()) > 0;
}

// The file truncated and opened for writing, readable by its owner only, also when it
// existed before with a wider mode.
FilePtr openPrivate(const String& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return FilePtr();
    if (::fchmod(descriptor, 0600) != 0)
    {
        ::close(descriptor);
        return FilePtr();
    }
    FILE* file = ::fdopen(descriptor, "wb");
    if (!file)
        ::close(descriptor);
    return FilePtr(file);
}

// Closes the file, flushing what is buffered; false when the flush failed.
bool closeFile(FilePtr& file)
{
    return std::fclose(file.release()) == 0;
}

} // namespace

bool X509CertificateGenerator::generateCertificate(const String& certificatePath, const String& privateKeyPath)
{
    PKeyPtr key = generateKey();
    if (!key)
    {
        TAVR_STATIC_ERROR("RSA_generate_key() failed");
        return false;
    }
    X509Ptr certificate(X509_new());
    if (!certificate)
    {
        TAVR_STATIC_ERROR("Allocation of x509 object failed");
        return false;
    }
    if (!fillAndSign(certificate.get(), key.get()))
    {
        TAVR_STATIC_ERROR("Signing of x509 object failed");
        return false;
    }

    const String password = Core::InfoUtil::instance().getPrivateKeyPassword();
    FilePtr keyFile = openPrivate(privateKeyPath);
    bool written = keyFile && PEM_write_PKCS8PrivateKey(keyFile.get(), key.get(), EVP_des_ede3_cbc(), nullptr, 0,
                                                        nullptr, const_cast<char*>(password.c_str())) == 1;
    if (keyFile && !closeFile(keyFile))
        written = false;
    if (!written)
        TAVR_STATIC_ERROR("Error writing pem file %s", privateKeyPath.c_str());

    FilePtr certificateFile = openPrivate(certificatePath);
    written = certificateFile && PEM_write_X509(certificateFile.get(), certificate.get()) == 1;
    if (certificateFile && !closeFile(certificateFile))
        written = false;
    if (!written)
        TAVR_STATIC_ERROR("Error writing cert file %s", certificatePath.c_str());
    return true;
}

bool X509CertificateGenerator::generateCertificateHash(const String& certificatePath, String& hash)
{
    hash.clear();
    FilePtr file(std::fopen(certificatePath.c_str(), "rb"));
    if (!file)
        return false;
    X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    file.reset();
    if (!certificate)
        return false;
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate.get(), &der);
    if (size <= 0)
        return false;
    const size_t hashed = std::min(static_cast<size_t>(size), MAX_HASHED_DER_SIZE);
    Foundation::Buffer bytes(der, der + hashed);
    OPENSSL_free(der);
    bytes.mutableData()->push_back(HASH_SUFFIX);
    hash = bytes.SHA1();
    return true;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
