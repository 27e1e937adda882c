/*
 * Implements the shared byte block behind Buffer and its digest, hexadecimal and Base64 forms.
 * Reading goes through data() and never copies the block; writing goes through mutableData(),
 * which separates this buffer from its copies first. The decoders fill a fresh Buffer, whose block
 * nobody else shares.
 */
#include "Server/Foundation/Buffer.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>

#include <openssl/evp.h>

#include <cstring>
#include <sstream>

namespace Vantrell {
namespace Foundation {

Buffer::Buffer()
    : _holder(new BufferHolder)
{
}

Buffer::Buffer(int size)
    : _holder(new BufferHolder)
{
    // A negative size becomes a huge one, which the vector refuses with std::length_error.
    _holder->bytes().get().resize(static_cast<std::vector<unsigned char>::size_type>(static_cast<long long>(size)));
}

Vector<unsigned char>& Buffer::mutableData()
{
    // With other owners, this buffer moves to a new holder with copied bytes and the others keep
    // the old one. Get the reference anew after copying the Buffer: writing through an earlier one
    // would change the copy too.
    if (_holder->referenceCount() > 1)
        _holder = new BufferHolder(_holder->bytes());
    return _holder->bytes();
}

bool Buffer::operator==(const Buffer& other) const
{
    return data().get() == other.data().get();
}

String Buffer::SHA1() const
{
    const std::vector<unsigned char>& bytes = data().get();
    // Large enough for any digest OpenSSL offers; length receives the size actually written, 20
    // bytes for SHA-1.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr))
        throw Poco::SystemException("cannot compute SHA-1 digest");

    static const char digits[] = "0123456789abcdef";
    String text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i)
    {
        // The high four bits come first, so the byte 0x3A becomes "3a".
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0F]);
    }
    return text;
}

String Buffer::hex() const
{
    const std::vector<unsigned char>& bytes = data().get();
    String text;
    text.reserve(2 * bytes.size());
    for (unsigned char byte : bytes)
        text += String::numberHex(static_cast<unsigned int>(byte), 2);
    return text;
}

namespace {

// Knows only lower-case letters, which suffices because fromHex lowers the text first; -1 marks
// anything else.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

Buffer Buffer::fromHex(const String& text)
{
    const String lower = text.toLowerCase();
    if (lower.size() % 2 != 0)
        return Buffer();

    Buffer result;
    std::vector<unsigned char>& bytes = result.mutableData().get();
    bytes.reserve(lower.size() / 2);
    // A zero character at the start of a pair ends the text, and the bytes read so far are
    // returned; as the second of a pair it is a bad digit.
    for (String::size_type i = 0; i + 1 < lower.size() && lower[i] != '\0'; i += 2)
    {
        const int high = hexDigitValue(lower[i]);
        const int low = hexDigitValue(lower[i + 1]);
        // One bad digit discards the bytes already decoded.
        if (high < 0 || low < 0)
            return Buffer();
        // For "fa" this is 15 << 4 | 10, or 0xFA.
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return result;
}

String Buffer::base64() const
{
    const std::vector<unsigned char>& bytes = data().get();
    std::ostringstream stream;
    Poco::Base64Encoder encoder(stream);
    encoder.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Writes out the last incomplete group with its padding; the text must be taken from the
    // stream only after this.
    encoder.close();
    return String(stream.str());
}

Buffer Buffer::fromBase64(const String& text)
{
    std::istringstream stream(text.str());
    Poco::Base64Decoder decoder(stream);
    // The stream would swallow the decoder's DataFormatException as a bad state; let it through.
    decoder.exceptions(std::ios::badbit);
    Buffer result;
    std::vector<unsigned char>& bytes = result.mutableData().get();
    // c stays an int so that the byte 0xFF is distinct from the end-of-file value.
    for (int c = decoder.get(); c != std::char_traits<char>::eof(); c = decoder.get())
        bytes.push_back(static_cast<unsigned char>(c));
    return result;
}

} // namespace Foundation
} // namespace Vantrell
