// The text type of all own code: a UTF-8 byte string (nothing checks the bytes) with number
// formatting and parsing, trimming, splitting, case mapping, comparison and decoding of named
// encodings. A plain value with no shared state: any thread may use a string it owns.
#pragma once

#include "Server/Foundation/BasicString.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/UTF8.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Types.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace Vantrell {
namespace Foundation {

class String : public BasicString<char>
{
public:
    enum NormalizationForm
    {
        NFD = 0,  // canonical decomposition
        NFKD = 1, // compatibility decomposition
        NFC = 2,  // canonical composition
        NFKC = 3  // compatibility composition
    };

    // Flags of split().
    enum SplitFlags
    {
        SPLIT_TRIM = 1,        // trim each part
        SPLIT_IGNORE_EMPTY = 2 // skip empty parts
    };

    typedef UTF8::Iterator<std::string::const_iterator> UTF8Iterator;

    static const String ENCODING_UTF8;     // "UTF-8"
    static const String ENCODING_UTF16;    // "UTF-16"
    static const String ENCODING_UTF16_NE; // "UTF-16NE"
    static const String ENCODING_UTF32;    // "UTF-32"
    static const String ENCODING_UTF32_NE; // "UTF-32NE"

    String() {}
    String(const char* text) : BasicString<char>(text) {}
    String(const char* text, size_type length) : BasicString<char>(text, length) {}
    String(const std::string& text) : BasicString<char>(text) {}
    String(std::string&& text) : BasicString<char>(std::move(text)) {}
    String(size_type count, char c) : BasicString<char>(count, c) {}
    String(const BasicString<char>& text) : BasicString<char>(text) {}
    template <typename InputIt>
    String(InputIt first, InputIt last) : BasicString<char>(first, last) {}

    String(const String&) = default;
    String(String&&) = default;
    String& operator=(const String&) = default;
    String& operator=(String&&) = default;
    ~String() override {}

    // --- Number formatting. Widths are minimums; a width above 64 raises Poco::RangeException.

    static String number(int value);
    static String number(unsigned int value);
    static String number(long value);
    static String number(unsigned long value);
    static String number(long long value);
    static String number(unsigned long long value);

    // Padded with spaces on the left to width.
    static String number(int value, int width);
    static String number(unsigned int value, int width);
    static String number(long value, int width);
    static String number(unsigned long value, int width);
    static String number(long long value, int width);
    static String number(unsigned long long value, int width);

    // Padded with '0' on the left to width, after any minus sign (-5, 4 gives "-005").
    static String number0(int value, int width);
    static String number0(unsigned int value, int width);
    static String number0(long value, int width);
    static String number0(unsigned long value, int width);
    static String number0(long long value, int width);
    static String number0(unsigned long long value, int width);

    // Upper-case hexadecimal without prefix; a signed value is formatted as the unsigned
    // value of the same width (-1 as int gives "FFFFFFFF").
    static String numberHex(int value);
    static String numberHex(unsigned int value);
    static String numberHex(long value);
    static String numberHex(unsigned long value);
    static String numberHex(long long value);
    static String numberHex(unsigned long long value);

    // Hexadecimal padded with '0' on the left to width.
    static String numberHex(int value, int width);
    static String numberHex(unsigned int value, int width);
    static String numberHex(long value, int width);
    static String numberHex(unsigned long value, int width);
    static String numberHex(long long value, int width);
    static String numberHex(unsigned long long value, int width);

    // Shortest text that reads back as the same value; with a precision, that many digits
    // after the '.'; with a width, padded with spaces on the left.
    static String number(float value);
    static String number(double value);
    static String number(float value, int precision);
    static String number(double value, int precision);
    static String number(float value, int width, int precision);
    static String number(double value, int width, int precision);

    // The address as 16 upper-case hexadecimal digits.
    static String pointer(const void* address);

    // --- Number parsing. Never raises; the default is kept for an empty or blank text.

    int toInt(int defaultValue) const;
    Poco::Int64 toInt64(Poco::Int64 defaultValue) const;
    unsigned int toUnsignedInt(unsigned int defaultValue) const;
    unsigned int toUnsignedIntHex(unsigned int defaultValue) const;
    Poco::UInt64 toUnsignedInt64Hex(Poco::UInt64 defaultValue) const;
    // May return not-a-number or an infinity.
    double toFloat(double defaultValue) const;

    // False for "", "0", and "no" and "false" in any case; true for everything else.
    bool toBool() const;

    // --- Trimming of the ASCII white space bytes 9 to 13 and 32.

    String ltrim() const;
    // Never removes the first byte: "  " gives " ".
    String rtrim() const;
    String trim() const;

    // The parts between separator bytes. maximum: the largest number of parts (-1, 0 or any
    // negative value: no limit; 1: no split). flags: SplitFlags.
    Pick<Vector<String>> split(char separator, int maximum = -1, int flags = 0) const;

    // --- Case mapping and comparison

    // Unicode simple case mapping per code point.
    String toLowerCase() const;
    String toUpperCase() const;
    // Maps bytes below 128 only; multi-byte sequences are never altered.
    String toLowerCaseASCII() const;
    String toUpperCaseASCII() const;

    // Case-insensitive comparison by Unicode lower-case mapping; negative, 0 or positive.
    int icompare(const std::string& other) const;
    int icompare(const String& other) const;
    int icompare(const char* other) const;
    int icompare(size_type pos, size_type length, const std::string& other) const;
    int icompare(size_type pos, size_type length, const String& other) const;
    int icompare(size_type pos, size_type length, const char* other) const;
    int icompare(size_type pos, size_type length, const std::string& other, size_type otherPos,
                 size_type otherLength) const;
    int icompare(size_type pos, size_type length, const String& other, size_type otherPos,
                 size_type otherLength) const;
    // Compares length bytes from pos with other from otherPos; when fewer than length bytes of
    // other remain, the length used for both shrinks to what remains.
    int icompare(size_type pos, size_type length, const char* other, size_type otherPos) const;

    // --- Encodings

    // UTF-8 text decoded from length bytes in the named encoding. The byte order of "UTF-16"
    // and "UTF-32" comes from a byte-order mark (big-endian without one), "UTF-16NE" and
    // "UTF-32NE" default to little-endian; the mark itself stays in the text as U+FEFF.
    // "UTF-8" input loses a leading EF BB BF and is not checked. Undecodable bytes are
    // dropped; a name that neither iconv nor ICU knows gives the empty text. Never raises.
    static String withEncoding(const void* data, size_type length, const String& encoding);

    // The text of the first maximum bytes of a file, decoded with withEncoding(); the empty
    // text for a missing or unreadable file.
    static String fromFile(const String& path, const String& encoding, size_type maximum = npos);

    // Backslash escapes decoded; the result ends at the first zero byte an escape produced.
    String deescape() const;

    // Appends one code point, UTF-8 encoded; raises UTF8::InvalidCodePointException (text
    // unchanged) above 10FFFF and for surrogates.
    void appendUTF32(uint32_t codePoint);

    // Unicode-normalised copy; a text that is not valid UTF-8, or an unknown form, is
    // returned unchanged.
    String normalizeUnicode(NormalizationForm form) const;

    // Code-point iterators over the whole text.
    UTF8Iterator utf8Begin() const;
    UTF8Iterator utf8End() const;

    String substr(size_type offset, size_type length = npos) const;

    String& operator+=(const std::string& text)
    {
        _string += text;
        return *this;
    }
    String& operator+=(const char* text)
    {
        _string += text;
        return *this;
    }
    String& operator+=(char c)
    {
        _string += c;
        return *this;
    }
};

String operator+(const String& a, const String& b);
String operator+(const String& a, const std::string& b);
String operator+(const std::string& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);
String operator+(const String& a, char b);
String operator+(char a, const String& b);

std::ostream& operator<<(std::ostream& out, const String& text);

} // namespace Foundation
} // namespace Vantrell
