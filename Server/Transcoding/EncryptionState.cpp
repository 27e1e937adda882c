#include "Server/Transcoding/EncryptionState.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/UUIDGenerator.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::Buffer;

namespace {

// The key path is all that names the key to a client; a time-based UUID would give away the
// machine's address and clock, so it is a random one.
Foundation::String newKeyPath()
{
    return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

} // namespace

// "AES128" is AES-128 in CBC mode; the key and IV are random.
EncryptionState::EncryptionState()
    : _cipherKey("AES128")
    , _cipher(Poco::Crypto::CipherFactory::defaultFactory().createCipher(_cipherKey))
    , _keyPath(newKeyPath())
{
}

EncryptionState::~EncryptionState() = default;

Buffer EncryptionState::key() const
{
    const Poco::Crypto::CipherKey::ByteVec& bytes = _cipherKey.getKey();
    return Buffer(bytes.begin(), bytes.end());
}

Buffer EncryptionState::inititalizationVector() const
{
    const Poco::Crypto::CipherKey::ByteVec& bytes = _cipherKey.getIV();
    return Buffer(bytes.begin(), bytes.end());
}

Poco::Crypto::CryptoTransform::Ptr EncryptionState::createCryptoTransform()
{
    return _cipher->createEncryptor();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
