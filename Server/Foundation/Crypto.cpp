/*
 * Derives password digests with OpenSSL's PBKDF2 and renders them as hexadecimal text. The two
 * String functions differ only in salt and iteration count: both go through hexDigest, which calls
 * the raw derivation and formats its bytes. An OpenSSL step that fails ends in fail, which turns
 * the library's error queue into a Poco exception.
 */
#include "Server/Foundation/Crypto.h"

#include <Poco/Exception.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace Vantrell {
namespace Foundation {

// Every result of encryptPassword depends on this text: change it and digests computed earlier no
// longer match the same password.
const char* const Crypto::PASSWORD_SALT = "t7ln5twsxm0bop50rqujzi6qf7mff4cgxx2zwu1ytst";

namespace {

const int DIGEST_LENGTH = 32;

// One deleter serves both OpenSSL handle types; the overload is picked by pointer type.
struct KdfDeleter
{
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// Takes the oldest queued OpenSSL error as the reason, then empties this thread's queue so that a
// later failure cannot report a stale entry. With nothing queued the reason stays "unknown error".
[[noreturn]] void fail(const char* what)
{
    char reason[256] = "unknown error";
    unsigned long code = ERR_get_error();
    if (code)
        ERR_error_string_n(code, reason, sizeof(reason));
    ERR_clear_error();
    throw Poco::RuntimeException(what, reason);
}

// Each byte becomes two digits, zero-padded, so 32 bytes always give 64 characters: byte 10 adds
// "0A", not "A".
String hexDigest(const String& password, const String& salt, Poco::UInt64 iterations)
{
    unsigned char digest[DIGEST_LENGTH];
    Crypto::PKCS5_PBKDF2_HMAC(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                              reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), digest,
                              DIGEST_LENGTH, iterations);
    String text;
    text.reserve(2 * DIGEST_LENGTH);
    for (unsigned char byte : digest)
        text += String::numberHex(static_cast<unsigned int>(byte), 2);
    return text;
}

} // namespace

void Crypto::PKCS5_PBKDF2_HMAC(const unsigned char* password, Poco::UInt64 passwordLength,
                               const unsigned char* salt, Poco::UInt64 saltLength, unsigned char* output,
                               Poco::UInt64 outputLength, Poco::UInt64 iterations)
{
    // Nothing to write, so output is not touched and OpenSSL is not called.
    if (outputLength == 0)
        return;
    if (iterations == 0)
        iterations = 1;

    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
    if (!kdf)
        fail("PBKDF2 is not available");
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context)
        fail("Cannot create a PBKDF2 context");

    // The parameters never write through these pointers; an empty password or salt still
    // needs a valid address.
    static const unsigned char none = 0;
    char digestName[] = "SHA256";
    int noLowerBoundChecks = 1; // short salts and 10 iterations are what clients use
    uint64_t iterationCount = iterations;
    // These entries hold addresses, not copies, so digestName, noLowerBoundChecks and
    // iterationCount must stay alive and unmoved until EVP_KDF_derive returns. Length 0 for the
    // digest name makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<unsigned char*>(passwordLength ? password : &none),
                                          static_cast<size_t>(passwordLength)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(saltLength ? salt : &none),
                                          static_cast<size_t>(saltLength)),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterationCount),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noLowerBoundChecks),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(context.get(), output, static_cast<size_t>(outputLength), params) != 1)
        fail("PBKDF2 derivation failed");
}

String Crypto::encryptPassword(const String& password)
{
    return hexDigest(password, PASSWORD_SALT, 10000);
}

String Crypto::applyServerSalt(const String& password, const String& salt)
{
    return hexDigest(password, salt, 10);
}

} // namespace Foundation
} // namespace Vantrell
