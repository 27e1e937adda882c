// The AES-128 key of one encrypted live session: a random key and initialization vector and a
// random key path, fixed for the state's life and never written anywhere. Made and held by its
// session; the playlist writers and the request handler read it from any thread.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Crypto/CryptoTransform.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class EncryptionState : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    // A fresh random key, initialization vector and key path.
    EncryptionState();

    // The 16 key bytes.
    Foundation::Buffer key() const;
    // The 16 initialization-vector bytes.
    Foundation::Buffer inititalizationVector() const;
    // A new AES-128-CBC encryptor starting from the initialization vector, padding with
    // PKCS#7 when its stream is closed; the CryptoOutputStream that receives it owns it.
    Poco::Crypto::CryptoTransform::Ptr createCryptoTransform();
    // A random (version 4) UUID in its 36-character lower-case form.
    const Foundation::String& keyPath() const { return _keyPath; }

protected:
    ~EncryptionState() override;

private:
    EncryptionState(const EncryptionState&) = delete;
    EncryptionState& operator=(const EncryptionState&) = delete;

    const Poco::Crypto::CipherKey _cipherKey;
    Poco::Crypto::Cipher::Ptr _cipher; // set once; its encryptors are made on any thread
    const Foundation::String _keyPath;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
