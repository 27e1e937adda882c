#include "Server/Core/ServerCertificate.h"

#include "Server/Foundation/Buffer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

struct PKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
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
typedef std::unique_ptr<X509, X509Free> X509Ptr;
typedef std::unique_ptr<FILE, FileClose> FilePtr;

// Ends the DER bytes before they are hashed; clients that pin the hash add the same byte.
const unsigned char HASH_FRAMING_BYTE = 0x2A;
const size_t MAX_DER_SIZE = 4096;

// The file truncated and opened for writing, readable by its owner only, also when it
// existed with a wider mode.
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
    return file && std::fclose(file.release()) == 0;
}

bool addName(X509_NAME* name, const char* field, const char* value)
{
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
}

X509Ptr makeCertificate(EVP_PKEY* key)
{
    X509Ptr certificate(X509_new());
    if (!certificate)
        return X509Ptr();
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const bool ok = X509_set_version(certificate.get(), 2) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) &&
                    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), ServerCertificate::VALIDITY_SECONDS) &&
                    X509_set_pubkey(certificate.get(), key) == 1 && addName(name, "C", "CA") &&
                    addName(name, "O", "Vantrell") && addName(name, "CN", "localhost") &&
                    X509_set_issuer_name(certificate.get(), name) == 1 &&
                    X509_sign(certificate.get(), key, EVP_sha256()) > 0;
    return ok ? std::move(certificate) : X509Ptr();
}

} // namespace

bool ServerCertificate::generate(const String& certificatePath, const String& keyPath, const String& keyPassword)
{
    // Both files first: a place we cannot write to fails before seconds go into a key.
    FilePtr keyFile = openPrivate(keyPath);
    if (!keyFile)
    {
        TAVR_STATIC_ERROR("Error writing pem file %s", keyPath.c_str());
        return false;
    }
    FilePtr certificateFile = openPrivate(certificatePath);
    if (!certificateFile)
    {
        TAVR_STATIC_ERROR("Error writing cert file %s", certificatePath.c_str());
        return false;
    }

    PKeyPtr key(EVP_RSA_gen(KEY_BITS));
    if (!key)
    {
        TAVR_STATIC_ERROR("RSA_generate_key() failed");
        return false;
    }
    X509Ptr certificate = makeCertificate(key.get());
    if (!certificate)
    {
        TAVR_STATIC_ERROR("Allocation of x509 object failed");
        return false;
    }

    bool written = PEM_write_PKCS8PrivateKey(keyFile.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                             const_cast<char*>(keyPassword.c_str())) == 1;
    if (!closeFile(keyFile) || !written)
    {
        TAVR_STATIC_ERROR("Error writing pem file %s", keyPath.c_str());
        return false;
    }
    written = PEM_write_X509(certificateFile.get(), certificate.get()) == 1;
    if (!closeFile(certificateFile) || !written)
    {
        TAVR_STATIC_ERROR("Error writing cert file %s", certificatePath.c_str());
        return false;
    }
    return true;
}

bool ServerCertificate::hash(const String& certificatePath, String& hash)
{
    hash.clear();
    FilePtr file(std::fopen(certificatePath.c_str(), "rb"));
    if (!file)
        return false;
    X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return false;
    const int size = i2d_X509(certificate.get(), nullptr);
    if (size <= 0 || static_cast<size_t>(size) > MAX_DER_SIZE)
        return false;
    Foundation::Buffer bytes(size + 1);
    unsigned char* out = bytes.mutableData().get().data();
    unsigned char* cursor = out;
    if (i2d_X509(certificate.get(), &cursor) != size)
        return false;
    out[size] = HASH_FRAMING_BYTE;
    hash = bytes.SHA1();
    return true;
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
