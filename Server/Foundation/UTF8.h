// Free functions for UTF-8 byte text, in two layers: a validating layer that decodes and
// encodes one code point at a time and raises typed exceptions on malformed input, and a raw
// layer of C-style routines on zero-terminated buffers that trusts its input.
// Stateless: any thread may call anything here.
#pragma once

#include <cstdint>
#include <exception>
#include <iterator>
#include <stdexcept>

namespace Vantrell {
namespace Foundation {
namespace UTF8 {

// Number of bytes that follow a lead byte (indexed by the lead byte).
extern const char trailingBytesForUTF8[256];

// Subtracted from a sequence accumulated as value * 64 + byte, per sequence length 1 to 6.
extern const uint32_t offsetsFromUTF8[6];

// ---------------------------------------------------------------------------------------
// Exceptions of the validating layer

class Exception : public std::exception
{
public:
    const char* what() const noexcept override { return "UTF-8 error"; }
};

class NotEnoughRoomException : public Exception
{
public:
    const char* what() const noexcept override { return "Not enough space"; }
};

class InvalidUTF8Exception : public Exception
{
public:
    explicit InvalidUTF8Exception(uint8_t octet) : _octet(octet) {}
    const char* what() const noexcept override { return "Invalid UTF-8"; }
    uint8_t octet() const { return _octet; }

private:
    uint8_t _octet;
};

class InvalidCodePointException : public Exception
{
public:
    explicit InvalidCodePointException(uint32_t codePoint) : _codePoint(codePoint) {}
    const char* what() const noexcept override { return "Invalid code point"; }
    uint32_t codePoint() const { return _codePoint; }

private:
    uint32_t _codePoint;
};

// ---------------------------------------------------------------------------------------
// Validating layer

namespace Internal {

enum Error
{
    UTF8_OK = 0,
    NOT_ENOUGH_ROOM = 1,
    INVALID_LEAD = 2,
    INCOMPLETE_SEQUENCE = 3,
    OVERLONG_SEQUENCE = 4,
    INVALID_CODE_POINT = 5
};

const uint32_t MAX_CODE_POINT = 0x10FFFF;

inline uint8_t mask8(char c) { return static_cast<uint8_t>(c); }
inline uint8_t mask8(unsigned char c) { return c; }
inline uint8_t mask8(signed char c) { return static_cast<uint8_t>(c); }

inline bool isTrail(uint8_t b) { return (b & 0xC0) == 0x80; }

inline bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

inline bool isValidCodePoint(uint32_t cp) { return cp <= MAX_CODE_POINT && !isSurrogate(cp); }

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead.
inline int sequenceLength(uint8_t lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xE)
        return 3;
    if ((lead >> 3) == 0x1E)
        return 4;
    return 0;
}

inline bool isOverlong(uint32_t cp, int length)
{
    if (cp < 0x80)
        return length != 1;
    if (cp < 0x800)
        return length != 2;
    if (cp < 0x10000)
        return length != 3;
    return length != 4;
}

// Reads the trailing bytes of a sequence whose lead is at it; leaves it on the last byte read.
template <typename It>
Error readTrail(It& it, It end, uint32_t& cp, int trailCount)
{
    for (int i = 0; i < trailCount; ++i)
    {
        if (++it == end)
            return NOT_ENOUGH_ROOM;
        uint8_t b = mask8(*it);
        if (!isTrail(b))
            return INCOMPLETE_SEQUENCE;
        cp = (cp << 6) | (b & 0x3F);
    }
    return UTF8_OK;
}

template <typename It>
Error getSequence2(It& it, It end, uint32_t& cp)
{
    cp = mask8(*it) & 0x1F;
    return readTrail(it, end, cp, 1);
}

template <typename It>
Error getSequence3(It& it, It end, uint32_t& cp)
{
    cp = mask8(*it) & 0x0F;
    return readTrail(it, end, cp, 2);
}

template <typename It>
Error getSequence4(It& it, It end, uint32_t& cp)
{
    cp = mask8(*it) & 0x07;
    return readTrail(it, end, cp, 3);
}

// Decodes the sequence at it. On success stores the code point (when asked) and moves it
// past the sequence; on any error it stays where it was.
template <typename It>
Error validateNext(It& it, It end, uint32_t* codePoint = nullptr)
{
    if (it == end)
        return NOT_ENOUGH_ROOM;

    const It start = it;
    const int length = sequenceLength(mask8(*it));
    uint32_t cp = 0;
    Error err = UTF8_OK;
    switch (length)
    {
    case 1:
        cp = mask8(*it);
        break;
    case 2:
        err = getSequence2(it, end, cp);
        break;
    case 3:
        err = getSequence3(it, end, cp);
        break;
    case 4:
        err = getSequence4(it, end, cp);
        break;
    default:
        return INVALID_LEAD;
    }

    if (err == UTF8_OK)
    {
        if (!isValidCodePoint(cp))
            err = INVALID_CODE_POINT;
        else if (isOverlong(cp, length))
            err = OVERLONG_SEQUENCE;
    }
    if (err != UTF8_OK)
    {
        it = start;
        return err;
    }
    if (codePoint)
        *codePoint = cp;
    ++it;
    return UTF8_OK;
}

} // namespace Internal

// Returns the code point at it and moves past it; raises on malformed input without moving.
template <typename It>
uint32_t next(It& it, It end)
{
    uint32_t cp = 0;
    switch (Internal::validateNext(it, end, &cp))
    {
    case Internal::UTF8_OK:
        return cp;
    case Internal::NOT_ENOUGH_ROOM:
        throw NotEnoughRoomException();
    case Internal::INVALID_LEAD:
    case Internal::INCOMPLETE_SEQUENCE:
    case Internal::OVERLONG_SEQUENCE:
        throw InvalidUTF8Exception(Internal::mask8(*it));
    case Internal::INVALID_CODE_POINT:
    default:
        // Validation hands out the code point only on success.
        throw InvalidCodePointException(cp);
    }
}

// Writes the UTF-8 form of cp (one to four bytes) and returns the position behind it.
template <typename OutIt>
OutIt append(uint32_t cp, OutIt result)
{
    if (!Internal::isValidCodePoint(cp))
        throw InvalidCodePointException(cp);

    if (cp < 0x80)
    {
        *result++ = static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        *result++ = static_cast<char>((cp >> 6) | 0xC0);
        *result++ = static_cast<char>((cp & 0x3F) | 0x80);
    }
    else if (cp < 0x10000)
    {
        *result++ = static_cast<char>((cp >> 12) | 0xE0);
        *result++ = static_cast<char>(((cp >> 6) & 0x3F) | 0x80);
        *result++ = static_cast<char>((cp & 0x3F) | 0x80);
    }
    else
    {
        *result++ = static_cast<char>((cp >> 18) | 0xF0);
        *result++ = static_cast<char>(((cp >> 12) & 0x3F) | 0x80);
        *result++ = static_cast<char>(((cp >> 6) & 0x3F) | 0x80);
        *result++ = static_cast<char>((cp & 0x3F) | 0x80);
    }
    return result;
}

// Walks the code points of a byte range. Dereferencing decodes without moving; incrementing
// moves past one code point. Both raise the exceptions of next() on malformed input.
template <typename It>
class Iterator
{
public:
    typedef std::input_iterator_tag iterator_category;
    typedef uint32_t value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const uint32_t* pointer;
    typedef uint32_t reference;

    Iterator() : _it(), _rangeStart(), _rangeEnd() {}

    Iterator(It position, It rangeStart, It rangeEnd)
        : _it(position)
        , _rangeStart(rangeStart)
        , _rangeEnd(rangeEnd)
    {
        if (position < rangeStart || position > rangeEnd)
            throw std::out_of_range("Invalid utf-8 iterator position");
    }

    It base() const { return _it; }

    uint32_t operator*() const
    {
        It tmp = _it;
        return UTF8::next(tmp, _rangeEnd);
    }

    Iterator& operator++()
    {
        UTF8::next(_it, _rangeEnd);
        return *this;
    }

    Iterator operator++(int)
    {
        Iterator before = *this;
        UTF8::next(_it, _rangeEnd);
        return before;
    }

    bool operator==(const Iterator& other) const
    {
        if (_rangeStart != other._rangeStart || _rangeEnd != other._rangeEnd)
            throw std::logic_error("Comparing utf-8 iterators defined with different ranges");
        return _it == other._it;
    }

    bool operator!=(const Iterator& other) const { return !(*this == other); }

private:
    It _it;
    It _rangeStart;
    It _rangeEnd;
};

// ---------------------------------------------------------------------------------------
// Raw layer: zero-terminated buffers, int positions, no validation.

// 1 + the number of bytes that follow the lead byte at s.
int u8_seqlen(const char* s);

// Decodes srcsz bytes (-1: up to the zero byte) into at most sz - 1 code points followed by a
// 0 value; returns the number of code points written.
int toucs(uint32_t* dest, int sz, const char* src, int srcsz);

// Encodes srcsz code points (negative: up to a 0 value) into at most sz bytes; returns the
// number of code points consumed. Values above 10FFFF are skipped.
int toutf8(char* dest, int sz, const uint32_t* src, int srcsz);

// Writes the UTF-8 form of ch and returns its length, 0 for values above 10FFFF.
int wc_toutf8(char* dest, uint32_t ch);

// Byte offset of character number charnum.
int u8_offset(const char* str, int charnum);

// Number of characters that start before byte offset.
int u8_charnum(const char* s, int offset);

// The code point at byte position i; i moves past it.
uint32_t u8_nextchar(const char* s, int& i);

// Number of characters up to the zero byte.
int u8_strlen(const char* s);

// Moves i to the next / previous character.
void u8_inc(const char* s, int& i);
void u8_dec(const char* s, int& i);

bool octal_digit(char c);
bool hex_digit(char c);

// Decodes the escape sequence that starts just after a backslash; returns the bytes consumed.
int u8_read_escape_sequence(const char* src, uint32_t* dest);

// Decodes the backslash escapes of src into buf (size sz); returns the bytes written.
int unescape(char* buf, int sz, const char* src);

// Formats one code point as an escape; returns the length snprintf reports.
int escape_wchar(char* buf, int sz, uint32_t ch);

// Escapes every character of src into buf (size sz); returns the sum of the formatted lengths.
int escape(char* buf, int sz, const char* src, bool escape_quotes);

} // namespace UTF8
} // namespace Foundation
} // namespace Vantrell
