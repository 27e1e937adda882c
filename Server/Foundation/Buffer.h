// A byte array with value semantics: copies share one reference-counted block of bytes until
// one of them writes (copy on write). Copies may be made and dropped on any thread; one Buffer
// object must not be written on one thread while another reads it.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <iterator>
#include <type_traits>

namespace Vantrell {
namespace Foundation {

class Buffer
{
public:
    // The shared bytes; never without its vector.
    class BufferHolder : public RefCountedObject
    {
    public:
        BufferHolder() {}
        explicit BufferHolder(const Vector<unsigned char>& bytes) : _bytes(bytes) {}

        Vector<unsigned char>& bytes() { return _bytes; }
        const Vector<unsigned char>& bytes() const { return _bytes; }

    private:
        ~BufferHolder() override {}

        Vector<unsigned char> _bytes;
    };

    // An empty buffer.
    Buffer();

    // size zero bytes; a negative size raises std::length_error.
    explicit Buffer(int size);

    // The bytes of [first, last); for pointer and iterator pairs over byte-sized values.
    template <class InputIt, class = typename std::iterator_traits<InputIt>::value_type>
    Buffer(InputIt first, InputIt last)
        : _holder(new BufferHolder)
    {
        std::vector<unsigned char>& bytes = _holder->bytes().get();
        bytes.insert(bytes.end(), first, last);
    }

    Buffer(const Buffer& other) = default;
    Buffer& operator=(const Buffer& other) = default;
    ~Buffer() = default;

    // The bytes, read-only and without a copy.
    const Vector<unsigned char>& data() const { return _holder->bytes(); }

    // The bytes for writing; first gives this buffer a private copy when they are shared.
    Vector<unsigned char>& mutableData();

    size_t size() const { return _holder->bytes().size(); }
    bool empty() const { return _holder->bytes().empty(); }

    // True when no other Buffer shares these bytes, so writing them copies nothing.
    bool isUnshared() const { return _holder->referenceCount() == 1; }

    // Equal lengths and equal bytes, whether shared or not.
    bool operator==(const Buffer& other) const;
    bool operator!=(const Buffer& other) const { return !(*this == other); }

    // The SHA-1 digest as 40 lower-case hexadecimal digits.
    String SHA1() const;

    // Two upper-case hexadecimal digits per byte, no separators.
    String hex() const;

    // The bytes of a hexadecimal text (either case); empty for an odd length or a bad digit.
    static Buffer fromHex(const String& text);

    // Base64 with '=' padding and a CRLF after every 72nd output character.
    String base64() const;

    // The bytes of a Base64 text; line breaks and blanks are skipped. Raises
    // Poco::DataFormatException for characters outside the alphabet.
    static Buffer fromBase64(const String& text);

private:
    AutoPtr<BufferHolder> _holder;
};

} // namespace Foundation
} // namespace Vantrell
