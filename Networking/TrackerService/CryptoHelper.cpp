/*
 * Turns text or JSON into Base64 ciphertext and back, building a new Poco cipher for each call.
 * The public methods all end up in createCipher(), which checks the key and the configured vector
 * before any work is done. Failures it detects surface as an empty string, so callers must test
 * for that.
 */
#include "Networking/TrackerService/CryptoHelper.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/JsonWriter.h"
#include "Server/Foundation/Buffer.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

using Foundation::String;

namespace {

const char* const CIPHER_NAME = "aes128";
// Also the required vector length, because an AES block is 16 bytes too.
const size_t KEY_SIZE = 16;

} // namespace

// The caller owns the returned cipher; both callers put it straight into a Cipher::Ptr.
Poco::Crypto::Cipher* CryptoHelper::createCipher(const String& key)
{
    if (key.size() < KEY_SIZE)
    {
        TAVR_STATIC_ERROR("key is invalid!");
        return nullptr;
    }
    const Foundation::Buffer vector = Foundation::Buffer::fromHex(Core::InfoUtil::instance().trackerStateIV());
    // The preference is hexadecimal text, so a usable vector takes 32 digits.
    if (vector.data().get().size() != KEY_SIZE)
    {
        TAVR_STATIC_ERROR("initialization vector is invalid!");
        return nullptr;
    }
    // Bytes past the sixteenth are ignored: two 20-byte keys that differ only in their last four
    // give the same cipher.
    const Poco::Crypto::CipherKey::ByteVec keyBytes(key.begin(), key.begin() + KEY_SIZE);
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey(CIPHER_NAME, keyBytes, vector.data().get()));
}

String CryptoHelper::encryptString(const String& text, const String& key)
{
    Poco::Crypto::Cipher::Ptr cipher = createCipher(key);
    if (!cipher)
        return String();
    // Padding makes even an empty text one 16-byte block, or 24 Base64 characters, so an empty
    // result can only mean that no cipher was made.
    return cipher->encryptString(text.str(), Poco::Crypto::Cipher::ENC_BASE64_NO_LF);
}

String CryptoHelper::encryptJson(const Json::Value& value, const String& key)
{
    if (key.empty())
    {
        TAVR_STATIC_ERROR("key is invalid!");
        return String();
    }
    return encryptString(Core::JsonWriter::compact(value), key);
}

String CryptoHelper::decryptString(const String& text, const String& key)
{
    Poco::Crypto::Cipher::Ptr cipher = createCipher(key);
    if (!cipher)
        return String();
    try
    {
        // A wrong key usually shows up as bad padding, which Poco reports by throwing. An empty
        // result is ambiguous here, since an encrypted empty text also decrypts to one.
        return cipher->decryptString(text.str(), Poco::Crypto::Cipher::ENC_BASE64_NO_LF);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_STATIC_ERROR("Error while decrypting string: %s", e.displayText().c_str());
        return String();
    }
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
