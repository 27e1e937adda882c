/*
 * Generates an RSA key, makes a certificate for localhost signed with that same key, and has
 * helpers to write private files, read a certificate back as DER and hash it. OpenSSL objects and
 * files travel in owning pointers, and an empty pointer reports failure.
 */
#include "Server/Core/SelfSignedCertificate.h"

#include "Server/Foundation/Buffer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

struct PKeyContextFree
{
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree> PKeyContextPtr;

bool addName(X509_NAME* name, const char* field, const char* value)
{
    // The first -1 has the length taken from the terminator, the second appends the entry after
    // those already there, so the order of calls is the order in the name.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
}

} // namespace

void SelfSignedCertificate::PKeyFree::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

void SelfSignedCertificate::X509Free::operator()(X509* certificate) const
{
    X509_free(certificate);
}

// The result of the close is lost here, so a writer that must know whether its data went out uses
// closeFile().
void SelfSignedCertificate::FileClose::operator()(FILE* file) const
{
    std::fclose(file);
}

SelfSignedCertificate::PKeyPtr SelfSignedCertificate::makeKey(int bits)
{
    PKeyContextPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0)
        return PKeyPtr();
    // 65537 is OpenSSL's default exponent; set it anyway so the key never depends on that.
    BIGNUM* exponent = BN_new();
    // The context takes a copy of the exponent, so it is freed on both paths; BN_free accepts
    // null.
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
    // The new key is checked for consistency before it is handed out.
    PKeyContextPtr checker(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!checker || EVP_PKEY_check(checker.get()) != 1)
        return PKeyPtr();
    return key;
}

SelfSignedCertificate::X509Ptr SelfSignedCertificate::makeCertificate(EVP_PKEY* key, long version,
                                                                      long validitySeconds)
{
    X509Ptr certificate(X509_new());
    if (!certificate)
        return X509Ptr();
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The chain stops at the first failure, and its order matters. The issuer is copied from the
    // subject, so the name must be complete by then, and the signature covers the other fields, so
    // it comes last. The version counts from zero: 2 means X.509 v3. The validity runs from now,
    // so 86400 seconds gives one day.
    const bool ok = X509_set_version(certificate.get(), version) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) &&
                    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validitySeconds) &&
                    X509_set_pubkey(certificate.get(), key) == 1 && addName(name, "C", "CA") &&
                    addName(name, "O", "Vantrell") && addName(name, "CN", "localhost") &&
                    X509_set_issuer_name(certificate.get(), name) == 1 &&
                    X509_sign(certificate.get(), key, EVP_sha256()) > 0;
    return ok ? std::move(certificate) : X509Ptr();
}

SelfSignedCertificate::FilePtr SelfSignedCertificate::openPrivate(const String& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return FilePtr();
    // The mode given to open() applies only to a file it creates; this also narrows the rights of
    // one that already existed.
    if (::fchmod(descriptor, 0600) != 0)
    {
        ::close(descriptor);
        return FilePtr();
    }
    // On success the stream owns the descriptor; on failure it is still ours to close.
    FILE* file = ::fdopen(descriptor, "wb");
    if (!file)
        ::close(descriptor);
    return FilePtr(file);
}

bool SelfSignedCertificate::closeFile(FilePtr& file)
{
    // Released first, so the deleter cannot close the file again. Closing flushes the buffer, so a
    // full disk may show only here; an empty pointer gives false.
    return file && std::fclose(file.release()) == 0;
}

bool SelfSignedCertificate::readDer(const String& certificatePath, std::vector<unsigned char>& der)
{
    der.clear();
    FilePtr file(std::fopen(certificatePath.c_str(), "rb"));
    if (!file)
        return false;
    X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    file.reset();
    if (!certificate)
        return false;
    // With no output buffer the call only returns the encoded length.
    const int size = i2d_X509(certificate.get(), nullptr);
    if (size <= 0)
        return false;
    der.resize(static_cast<size_t>(size));
    // The encoder advances the pointer it is given past the bytes it writes.
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate.get(), &cursor) != size)
    {
        der.clear();
        return false;
    }
    return true;
}

String SelfSignedCertificate::pinnedHash(const unsigned char* der, size_t size)
{
    Foundation::Buffer bytes(der, der + size);
    // The suffix is hashed after the DER bytes, so the result differs from the certificate's plain
    // SHA-1 fingerprint.
    bytes.mutableData()->push_back(HASH_SUFFIX);
    return bytes.SHA1();
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
