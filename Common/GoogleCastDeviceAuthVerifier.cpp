/*
 * Decides whether a receiver's answer proves its identity for one particular TLS connection. The
 * constructor loads the roots into an OpenSSL store, against which verify() checks the certificate
 * chain. verify() parses the reply, checks the chain from the device certificate up to a root, and
 * last the signature over the peer certificate. The first step that fails returns its reason; only
 * the end of the function returns the empty string that means success. The deleters release the
 * OpenSSL objects on whichever return is taken.
 */
#include "Common/GoogleCastDeviceAuthVerifier.h"

#include "Common/CastChannel.pb.h"

#include <Poco/Exception.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace Vantrell {
namespace GoogleCast {

namespace {

namespace Wire = extensions::core_api::cast_channel;

struct X509Deleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};

struct StackDeleter
{
    // Frees the certificates along with the stack, since verify() hands each one over to it.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

struct StoreContextDeleter
{
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

typedef std::unique_ptr<X509, X509Deleter> X509Ptr;

X509Ptr readDer(const std::string& bytes)
{
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    // d2i_X509 moves cursor past what it parsed: if a 900-byte field holds an 880-byte
    // certificate, cursor stops 20 bytes short of the end and the field is refused.
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    // Trailing bytes would mean the field holds something else than one certificate.
    if (certificate && cursor != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size())
        certificate.reset();
    return certificate;
}

} // namespace

struct DeviceAuthVerifier::Roots
{
    // The store is still null when the file could not be opened; X509_STORE_free accepts that.
    ~Roots() { X509_STORE_free(store); }

    X509_STORE* store = nullptr;
};

DeviceAuthVerifier::DeviceAuthVerifier(const Foundation::String& trustedRootsPath)
    : _roots(new Roots)
{
    BIO* file = BIO_new_file(trustedRootsPath.c_str(), "r");
    if (!file)
    {
        ERR_clear_error();
        throw Poco::FileNotFoundException("Cannot read the trusted Cast roots", trustedRootsPath.str());
    }
    _roots->store = X509_STORE_new();
    int count = 0;
    while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr))
    {
        X509_STORE_add_cert(_roots->store, certificate);
        // The store holds its own reference, so this one is given up.
        X509_free(certificate);
        ++count;
    }
    // The loop ends on the "no start line" error of the end of the file.
    ERR_clear_error();
    // Closed before the count is checked, so the throw below leaves no file open; _roots frees the
    // store.
    BIO_free(file);
    if (count == 0)
        throw Poco::DataFormatException("No certificate in the trusted Cast roots", trustedRootsPath.str());
}

DeviceAuthVerifier::~DeviceAuthVerifier()
{
}

Foundation::String DeviceAuthVerifier::verify(const Foundation::Buffer& reply,
                                              const Foundation::Vector<unsigned char>& peerCertificate) const
{
    Wire::DeviceAuthMessage message;
    if (!message.ParseFromArray(reply.data().get().data(), static_cast<int>(reply.size())))
        return "the reply is not a device-authentication message";
    if (message.has_error())
        return Foundation::String("the receiver answered with error ") +
               Foundation::String::number(static_cast<int>(message.error().error_type()));
    if (!message.has_response())
        return "the reply holds no response";
    const Wire::AuthResponse& response = message.response();
    if (response.signature_algorithm() != Wire::RSASSA_PKCS1v15)
        return "the receiver signed with an algorithm that was not asked for";

    X509Ptr device = readDer(response.client_auth_certificate());
    if (!device)
        return "the device certificate cannot be read";
    std::unique_ptr<STACK_OF(X509), StackDeleter> intermediates(sk_X509_new_null());
    for (const std::string& bytes : response.intermediate_certificate())
    {
        X509Ptr intermediate = readDer(bytes);
        if (!intermediate)
            return "an intermediate certificate cannot be read";
        sk_X509_push(intermediates.get(), intermediate.release());
    }

    // Declared after device and intermediates, so it is destroyed before them: the context only
    // borrows both.
    std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> chain(X509_STORE_CTX_new());
    if (!chain || X509_STORE_CTX_init(chain.get(), _roots->store, device.get(), intermediates.get()) != 1)
    {
        ERR_clear_error();
        return "the certificate chain cannot be checked";
    }
    // The result can also be negative, so anything but 1 is a refusal. This precedes the signature
    // check because the key proves nothing until its certificate is trusted.
    if (X509_verify_cert(chain.get()) != 1)
    {
        const int error = X509_STORE_CTX_get_error(chain.get());
        ERR_clear_error();
        return Foundation::String("the device certificate is not trusted: ") + X509_verify_cert_error_string(error);
    }

    EVP_PKEY* key = X509_get0_pubkey(device.get());
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA)
        return "the device certificate holds no RSA key";
    // An unset hash in the challenge means SHA-1 with PKCS #1 v1.5 padding.
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest(EVP_MD_CTX_new());
    const std::string& signature = response.signature();
    // The signed data is the DER form of the peer certificate, so a signature made for another
    // certificate does not match.
    const bool signatureMatches =
        digest && EVP_DigestVerifyInit(digest.get(), nullptr, EVP_sha1(), nullptr, key) == 1 &&
        EVP_DigestVerify(digest.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         peerCertificate.get().data(), peerCertificate.size()) == 1;
    // OpenSSL queues errors per thread; a leftover could be taken for the failure of a later TLS
    // call on this thread.
    ERR_clear_error();
    if (!signatureMatches)
        return "the device did not sign this connection's certificate";
    return Foundation::String();
}

} // namespace GoogleCast
} // namespace Vantrell
