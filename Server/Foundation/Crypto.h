// Password digests: PBKDF2 (PKCS #5 v2) with HMAC-SHA-256, so that clear passwords are never
// stored or compared. Stateless; any thread may call it.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Foundation {

class Crypto
{
public:
    // Writes outputLength bytes of the key derived from password and salt. An iteration count
    // of 0 counts as 1. Raises Poco::RuntimeException when the key cannot be derived.
    static void PKCS5_PBKDF2_HMAC(const unsigned char* password, Poco::UInt64 passwordLength,
                                  const unsigned char* salt, Poco::UInt64 saltLength,
                                  unsigned char* output, Poco::UInt64 outputLength,
                                  Poco::UInt64 iterations);

    // The 32-byte digest of password under the fixed salt (10000 iterations), as 64
    // upper-case hexadecimal digits.
    static String encryptPassword(const String& password);

    // The 32-byte digest of password under salt (10 iterations), as 64 upper-case
    // hexadecimal digits: what clients send in place of the server password.
    static String applyServerSalt(const String& password, const String& salt);

    // The fixed salt of encryptPassword.
    static const char* const PASSWORD_SALT;
};

} // namespace Foundation
} // namespace Vantrell
