// Encrypts what the server sends the tracker in the clear: AES-128-CBC with PKCS #7 padding,
// keyed by the first 16 bytes of a key text (the server's remote id), under the fixed
// initialisation vector the tracker uses ("TrackerStateIV" of the application preferences),
// carried as one line of Base64. Stateless; any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Crypto/Cipher.h>

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class CryptoHelper
{
    TAVR_DECLARE_LOGGING("core.trackerService")

public:
    // Empty when the key has fewer than 16 bytes or no vector is set.
    static Foundation::String encryptString(const Foundation::String& text, const Foundation::String& key);
    // The value's compact JSON text, final line feed included; empty for an empty key.
    static Foundation::String encryptJson(const Json::Value& value, const Foundation::String& key);
    // Empty when the key is refused or the text does not decrypt under it.
    static Foundation::String decryptString(const Foundation::String& text, const Foundation::String& key);

private:
    // Null, after logging why, when the key or the vector is unusable.
    static Poco::Crypto::Cipher* createCipher(const Foundation::String& key);
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
