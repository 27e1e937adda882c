#include "Networking/TrackerService/CryptoHelper.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/JsonWriter.h"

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
const size_t KEY_SIZE = 16;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The vector from its 32 hexadecimal digits; false when the text is anything else.
bool readVector(const std::string& text, Poco::Crypto::CipherKey::ByteVec& vector)
{
    if (text.size() != 2 * KEY_SIZE)
        return false;
    vector.clear();
    for (size_t i = 0; i < text.size(); i += 2)
    {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        vector.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// Null when the key or the vector is unusable; the flags say which.
Poco::Crypto::Cipher* createCipher(const String& key, bool& keyValid, bool& vectorValid)
{
    keyValid = key.size() >= KEY_SIZE;
    Poco::Crypto::CipherKey::ByteVec vector;
    vectorValid = readVector(Core::InfoUtil::instance().trackerStateIV().str(), vector);
    if (!keyValid || !vectorValid)
        return nullptr;
    const Poco::Crypto::CipherKey::ByteVec keyBytes(key.begin(), key.begin() + KEY_SIZE);
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey(CIPHER_NAME, keyBytes, vector));
}

} // namespace

String CryptoHelper::encryptString(const String& text, const String& key)
{
    bool keyValid = false;
    bool vectorValid = false;
    Poco::Crypto::Cipher::Ptr cipher = createCipher(key, keyValid, vectorValid);
    if (!keyValid)
    {
        TAVR_STATIC_ERROR("key is invalid!");
        return String();
    }
    if (!vectorValid)
    {
        TAVR_STATIC_ERROR("initialization vector is invalid!");
        return String();
    }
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
    bool keyValid = false;
    bool vectorValid = false;
    Poco::Crypto::Cipher::Ptr cipher = createCipher(key, keyValid, vectorValid);
    if (!keyValid)
    {
        TAVR_STATIC_ERROR("key is invalid!");
        return String();
    }
    if (!vectorValid)
    {
        TAVR_STATIC_ERROR("initialization vector is invalid!");
        return String();
    }
    try
    {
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
