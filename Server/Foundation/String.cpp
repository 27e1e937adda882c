/*
 * Converts the byte string: numbers to text and back, trimming and splitting, case mapping,
 * decoding of other encodings to UTF-8, and Unicode normalisation. The work is done on the wrapped
 * std::string, much of it by file-local helpers that the member overloads call with fixed
 * arguments. Parsing and decoding report trouble through their result: a default, a NaN, an empty
 * string or as much as could be read. fromFile reads bytes and leaves them to withEncoding, which
 * tries iconv first and ICU when iconv does not know the name.
 */
#include "Server/Foundation/String.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/NumericString.h>
#include <Poco/UTF8String.h>

#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <type_traits>
#include <vector>

#include <iconv.h>

namespace Vantrell {
namespace Foundation {

// withEncoding compares an upper-cased name with these, so their letters must stay upper case.
const String String::ENCODING_UTF8("UTF-8");
const String String::ENCODING_UTF16("UTF-16");
const String String::ENCODING_UTF16_NE("UTF-16NE");
const String String::ENCODING_UTF32("UTF-32");
const String String::ENCODING_UTF32_NE("UTF-32NE");

namespace {

// The working buffer of the integer formatters holds 64 characters and the terminator.
const int MAX_WIDTH = POCO_MAX_INT_STRING_LEN - 1;

// Space and the bytes 9 to 13 (tab to carriage return). It ignores the locale, and no byte of a
// multi-byte UTF-8 sequence matches.
inline bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A negative width passes; the overloads without a width use -1 for none. 64 still fits, 65
// throws.
void checkWidth(int width)
{
    if (width > MAX_WIDTH)
        throw Poco::RangeException("Number width exceeds the formatting buffer");
}

// Decodes with ICU's converter of that name, dropping what does not decode, in the same
// 64 KiB passes as iconv. False when ICU does not know the name either.
bool decodeWithICU(const char* bytes, std::size_t length, const std::string& name, std::string& result)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> from(ucnv_open(name.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status) || !from)
        return false;
    // ICU calls do nothing once status holds a failure, so the test below covers this open and the
    // callback setting as well.
    std::unique_ptr<UConverter, void (*)(UConverter*)> to(ucnv_open("UTF-8", &status), &ucnv_close);
    ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status) || !to)
        return false;

    // Holds UTF-16 between the two converters. The two pointers keep their place from pass to
    // pass, so units still waiting here when the output fills up are not lost.
    UChar pivot[4096];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    const char* in = bytes;
    const char* const end = bytes + length;
    char output[65536];
    bool first = true;
    for (;;)
    {
        char* out = output;
        // An overflow left in status would make ucnv_convertEx return at once, and the loop would
        // never end.
        status = U_ZERO_ERROR;
        ucnv_convertEx(to.get(), from.get(), &out, output + sizeof(output), &in, end, pivot, &pivotSource,
                       &pivotTarget, pivot + sizeof(pivot) / sizeof(pivot[0]), first, true, &status);
        // Only the first call resets the converters; a later reset would drop a partly converted
        // character.
        first = false;
        result.append(output, static_cast<std::size_t>(out - output));
        // Another error also ends the loop; what was decoded up to then is kept and the result is
        // still true.
        if (status != U_BUFFER_OVERFLOW_ERROR)
            break;
    }
    return true;
}

// Writes value in base 10, padded on the left to width. Width is a minimum and counts the sign: 42
// in 5 with ' ' gives three spaces and 42, -7 in 4 with '0' gives -007, and 12345 in 3 stays
// whole.
template <typename T>
String formatDecimal(T value, int width, char fill)
{
    checkWidth(width);
    char buffer[POCO_MAX_INT_STRING_LEN];
    std::size_t size = sizeof(buffer);
    if (std::is_signed<T>::value)
        Poco::intToStr(value, 10, buffer, size, false, width, fill);
    else
        Poco::uIntToStr(value, 10, buffer, size, false, width, fill);
    return String(buffer, size);
}

// A negative value is shown as its two's complement in the size of its own type: int -1 gives
// FFFFFFFF, a 64-bit -1 sixteen Fs. No 0x is written; 255 in width 4 gives 00FF.
template <typename T>
String formatHex(T value, int width)
{
    checkWidth(width);
    typedef typename std::make_unsigned<T>::type U;
    char buffer[POCO_MAX_INT_STRING_LEN];
    std::size_t size = sizeof(buffer);
    Poco::uIntToStr(static_cast<U>(value), 16, buffer, size, false, width, '0');
    return String(buffer, size);
}

// Poco takes precision before width, the reverse of this helper's order.
String formatDouble(double value, int width, int precision)
{
    std::string text;
    Poco::doubleToStr(text, value, precision, width);
    return String(std::move(text));
}

enum IntegerKind
{
    SIGNED_DECIMAL,
    UNSIGNED_DECIMAL,
    UNSIGNED_HEX
};

int digitValue(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16)
    {
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
    }
    return -1;
}

// Reads an integer as far as it goes. Accumulation is done unsigned so that a last digit
// past the type's range wraps instead of overflowing; the sign applies to whatever digits
// were read, also when an unexpected byte ended the number.
template <typename T>
T parseInteger(const std::string& text, T defaultValue, IntegerKind kind)
{
    typedef typename std::make_unsigned<T>::type U;

    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && isSpace(*p))
        ++p;
    // The default stands for blank text; text that merely starts badly gives 0, so abc is 0 in
    // decimal.
    if (p == end)
        return defaultValue;

    bool negative = false;
    if (*p == '-')
    {
        // An unsigned decimal with a minus gives the default. In hex the minus stays unread and
        // ends the loop at once, so the result is 0.
        if (kind == UNSIGNED_DECIMAL)
            return defaultValue;
        if (kind == SIGNED_DECIMAL)
        {
            negative = true;
            ++p;
        }
    }
    else if (*p == '+')
    {
        ++p;
    }

    const unsigned base = kind == UNSIGNED_HEX ? 16 : 10;
    // The largest value that may still take a digit. For int it is 214748364: 2147483647 fits,
    // while of ten nines only nine are taken, giving 999999999.
    const U limit = static_cast<U>(std::numeric_limits<T>::max()) / base;
    U value = 0;
    bool seenNonZero = false;
    for (; p != end; ++p)
    {
        const char c = *p;
        // White space or a C suffix letter ends the number: 42UL gives 42.
        if (isSpace(c) || c == 'L' || c == 'l' || c == 'U' || c == 'u')
            break;
        const int digit = digitValue(c, base);
        if (digit < 0)
        {
            // Thousands separators are skipped: 1,234,567 gives 1234567.
            if (kind != UNSIGNED_HEX && c == ',')
                continue;
            // Lets a 0x prefix through, as only zeros came before: 0x1F gives 31, but 1x2 stops at
            // 1.
            if (kind == UNSIGNED_HEX && (c == 'x' || c == 'X') && !seenNonZero)
                continue;
            break;
        }
        if (value > limit)
            break;
        value = static_cast<U>(value * base + static_cast<U>(digit));
        if (digit != 0)
            seenNonZero = true;
    }
    // Negated unsigned, which also handles the lowest int: 2147483648 is its own negative in 32
    // bits and casts to -2147483648.
    if (negative)
        value = static_cast<U>(U(0) - value);
    return static_cast<T>(value);
}

// An optional sign, digits with an optional fraction (or a fraction alone), an optional
// exponent, and nothing else.
bool isDecimalNumber(const std::string& text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    // Counts both sides of the point, so 5. and .5 pass and a lone point fails.
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9')
    {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.')
    {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9')
        {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t expDigits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9')
        {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
    }
    return i == n;
}

std::string trimmedBothEnds(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isSpace(text[first]))
        ++first;
    while (last > first && isSpace(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

void removeAll(std::string& text, char c)
{
    std::string::size_type out = 0;
    for (std::string::size_type i = 0; i < text.size(); ++i)
    {
        // Shifts kept bytes down in place; out never overtakes i, so no unread byte is
        // overwritten.
        if (text[i] != c)
            text[out++] = text[i];
    }
    text.resize(out);
}

// The instances belong to ICU and must not be deleted. A form outside the four cases gives null,
// and normalizeUnicode then returns its text unchanged.
const icu::Normalizer2* normalizerFor(String::NormalizationForm form, UErrorCode& status)
{
    switch (form)
    {
    case String::NFD:
        return icu::Normalizer2::getNFDInstance(status);
    case String::NFKD:
        return icu::Normalizer2::getNFKDInstance(status);
    case String::NFC:
        return icu::Normalizer2::getNFCInstance(status);
    case String::NFKC:
        return icu::Normalizer2::getNFKCInstance(status);
    }
    return nullptr;
}

bool isValidUTF8(const std::string& text)
{
    std::string::const_iterator it = text.begin();
    while (it != text.end())
    {
        if (UTF8::Internal::validateNext(it, text.end()) != UTF8::Internal::UTF8_OK)
            return false;
    }
    return true;
}

} // namespace

// --- Integer formatting

String String::number(int value) { return formatDecimal(value, -1, ' '); }
String String::number(unsigned int value) { return formatDecimal(value, -1, ' '); }
String String::number(long value) { return formatDecimal(value, -1, ' '); }
String String::number(unsigned long value) { return formatDecimal(value, -1, ' '); }
String String::number(long long value) { return formatDecimal(value, -1, ' '); }
String String::number(unsigned long long value) { return formatDecimal(value, -1, ' '); }

String String::number(int value, int width) { return formatDecimal(value, width, ' '); }
String String::number(unsigned int value, int width) { return formatDecimal(value, width, ' '); }
String String::number(long value, int width) { return formatDecimal(value, width, ' '); }
String String::number(unsigned long value, int width) { return formatDecimal(value, width, ' '); }
String String::number(long long value, int width) { return formatDecimal(value, width, ' '); }
String String::number(unsigned long long value, int width) { return formatDecimal(value, width, ' '); }

String String::number0(int value, int width) { return formatDecimal(value, width, '0'); }
String String::number0(unsigned int value, int width) { return formatDecimal(value, width, '0'); }
String String::number0(long value, int width) { return formatDecimal(value, width, '0'); }
String String::number0(unsigned long value, int width) { return formatDecimal(value, width, '0'); }
String String::number0(long long value, int width) { return formatDecimal(value, width, '0'); }
String String::number0(unsigned long long value, int width) { return formatDecimal(value, width, '0'); }

String String::numberHex(int value) { return formatHex(value, -1); }
String String::numberHex(unsigned int value) { return formatHex(value, -1); }
String String::numberHex(long value) { return formatHex(value, -1); }
String String::numberHex(unsigned long value) { return formatHex(value, -1); }
String String::numberHex(long long value) { return formatHex(value, -1); }
String String::numberHex(unsigned long long value) { return formatHex(value, -1); }

String String::numberHex(int value, int width) { return formatHex(value, width); }
String String::numberHex(unsigned int value, int width) { return formatHex(value, width); }
String String::numberHex(long value, int width) { return formatHex(value, width); }
String String::numberHex(unsigned long value, int width) { return formatHex(value, width); }
String String::numberHex(long long value, int width) { return formatHex(value, width); }
String String::numberHex(unsigned long long value, int width) { return formatHex(value, width); }

// --- Floating formatting

String String::number(float value)
{
    std::string text;
    // Stays a float: widened to double, 0.1f would come out as 0.10000000149011612.
    Poco::floatToStr(text, value, -1);
    return String(std::move(text));
}

String String::number(double value) { return formatDouble(value, 0, -1); }
// A second argument means precision here but width for the integer overloads: number(5, 2) pads to
// two characters, number(5.0, 2) sets the decimals.
String String::number(float value, int precision) { return formatDouble(value, 0, precision); }
String String::number(double value, int precision) { return formatDouble(value, 0, precision); }
String String::number(float value, int width, int precision) { return formatDouble(value, width, precision); }
String String::number(double value, int width, int precision) { return formatDouble(value, width, precision); }

String String::pointer(const void* address)
{
    char buffer[32];
    // Zero-padded upper-case hex of 16 digits, so 0x1A2B gives 0000000000001A2B and the buffer has
    // room to spare.
    std::snprintf(buffer, sizeof(buffer), "%016lX",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    return String(buffer);
}

// --- Parsing

int String::toInt(int defaultValue) const
{
    return parseInteger<int>(_string, defaultValue, SIGNED_DECIMAL);
}

Poco::Int64 String::toInt64(Poco::Int64 defaultValue) const
{
    return parseInteger<Poco::Int64>(_string, defaultValue, SIGNED_DECIMAL);
}

unsigned int String::toUnsignedInt(unsigned int defaultValue) const
{
    return parseInteger<unsigned int>(_string, defaultValue, UNSIGNED_DECIMAL);
}

// Takes at most eight digits after leading zeros: 123456789 gives 0x12345678.
unsigned int String::toUnsignedIntHex(unsigned int defaultValue) const
{
    return parseInteger<unsigned int>(_string, defaultValue, UNSIGNED_HEX);
}

Poco::UInt64 String::toUnsignedInt64Hex(Poco::UInt64 defaultValue) const
{
    return parseInteger<Poco::UInt64>(_string, defaultValue, UNSIGNED_HEX);
}

// Empty text gives defaultValue, blank text 0, a number its value (1,234.5f is 1234.5), and inf
// with an optional sign an infinity. Anything else is NaN, so a caller must test for that rather
// than for the default.
double String::toFloat(double defaultValue) const
{
    if (_string.empty())
        return defaultValue;

    std::string text = trimmedBothEnds(_string);
    removeAll(text, ',');
    // Kept before each f goes, since the test for inf further down needs the letter.
    const std::string withF = text;
    removeAll(text, 'f');
    if (text.empty())
        return 0.0;
    if (isDecimalNumber(text))
        return Poco::strToDouble(text.c_str());

    std::string word = withF;
    bool negative = false;
    if (!word.empty() && (word[0] == '+' || word[0] == '-'))
    {
        negative = word[0] == '-';
        word.erase(0, 1);
    }
    if (word == "inf")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
}

bool String::toBool() const
{
    if (_string.empty() || _string == "0")
        return false;
    // Only the empty text, 0, no and false (in upper or lower case) are false; off or 00 is true.
    const std::string lower = Poco::UTF8::toLower(_string);
    return lower != "no" && lower != "false";
}

// --- Trimming and splitting

String String::ltrim() const
{
    std::size_t first = 0;
    while (first < _string.size() && isSpace(_string[first]))
        ++first;
    return String(_string.substr(first));
}

String String::rtrim() const
{
    // Callers rely on the first byte staying, even when it is white space.
    std::size_t last = _string.size();
    while (last > 1 && isSpace(_string[last - 1]))
        --last;
    return String(_string.substr(0, last));
}

String String::trim() const
{
    // After ltrim the text is empty or starts with a non-space byte, so the first byte that rtrim
    // spares is never white space.
    return ltrim().rtrim();
}

// Cuts at each separator until maximum - 1 parts are kept; the uncut remainder becomes the last
// part. With maximum 3, a,b,c,d gives a, b and c,d. Trimming comes before the empty test, so with
// both flags a blank part is dropped, and dropped parts do not count towards the maximum.
Pick<Vector<String>> String::split(char separator, int maximum, int flags) const
{
    const bool trimParts = (flags & SPLIT_TRIM) != 0;
    const bool ignoreEmpty = (flags & SPLIT_IGNORE_EMPTY) != 0;
    // Any maximum below 1 means no limit: the bound is the unsigned value of maximum - 1.
    const std::size_t bound = static_cast<unsigned int>(maximum) - 1u;

    Vector<String> parts;
    String rest(*this);
    if (!rest.empty())
    {
        while (maximum == -1 || parts.size() < bound)
        {
            const size_type pos = rest.find(separator);
            if (pos == npos)
                break;
            String part = rest.substr(0, pos);
            if (trimParts)
                part = part.trim();
            if (!ignoreEmpty || !part.empty())
                parts.pushBack(part);
            rest = rest.substr(pos + 1);
            if (rest.empty())
                break;
        }
    }
    if (trimParts)
        rest = rest.trim();
    // Empty input gives no parts, but a trailing separator gives an empty last one: "a," becomes a
    // and an empty string, unless empty parts are ignored.
    if ((!parts.empty() || !rest.empty()) && (!ignoreEmpty || !rest.empty()))
        parts.pushBack(rest);
    return Pick<Vector<String>>(std::move(parts));
}

// --- Case mapping and comparison

String String::toLowerCase() const
{
    return String(Poco::UTF8::toLower(_string));
}

String String::toUpperCase() const
{
    return String(Poco::UTF8::toUpper(_string));
}

// Changes only A to Z. Bytes of multi-byte UTF-8 sequences lie outside that range and stay as they
// are.
String String::toLowerCaseASCII() const
{
    String result(*this);
    for (char& c : result._string)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

String String::toUpperCaseASCII() const
{
    String result(*this);
    for (char& c : result._string)
    {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

// Compares without regard to case: negative, 0 or positive, as this text sorts before, with or
// after the other.
int String::icompare(const std::string& other) const
{
    return Poco::UTF8::icompare(_string, other);
}

int String::icompare(const String& other) const
{
    return Poco::UTF8::icompare(_string, other._string);
}

int String::icompare(const char* other) const
{
    return Poco::UTF8::icompare(_string, other);
}

int String::icompare(size_type pos, size_type length, const std::string& other) const
{
    return Poco::UTF8::icompare(_string, pos, length, other);
}

int String::icompare(size_type pos, size_type length, const String& other) const
{
    return Poco::UTF8::icompare(_string, pos, length, other._string);
}

int String::icompare(size_type pos, size_type length, const char* other) const
{
    return Poco::UTF8::icompare(_string, pos, length, other);
}

int String::icompare(size_type pos, size_type length, const std::string& other, size_type otherPos,
                     size_type otherLength) const
{
    return Poco::UTF8::icompare(_string, pos, length, other, otherPos, otherLength);
}

int String::icompare(size_type pos, size_type length, const String& other, size_type otherPos,
                     size_type otherLength) const
{
    return Poco::UTF8::icompare(_string, pos, length, other._string, otherPos, otherLength);
}

int String::icompare(size_type pos, size_type length, const char* other, size_type otherPos) const
{
    // The copy lets otherPos count as an offset into other, which must be non-null and end with a
    // null byte.
    const std::string copy(other);
    return Poco::UTF8::icompare(_string, pos, length, copy, otherPos);
}

// --- Encodings

String String::withEncoding(const void* data, size_type length, const String& encoding)
{
    // Comes before data is touched, so fromFile may pass the null pointer of an empty vector.
    if (length == 0)
        return String();

    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    String name = encoding.toUpperCase();

    // A byte order mark decides between the two byte orders; without one, UTF-16 and UTF-32 are
    // read as big-endian and their NE forms as little-endian. The bytes FF FE 41 00 select
    // UTF-16LE.
    if (name == ENCODING_UTF16)
        name = (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) ? "UTF-16LE" : "UTF-16BE";
    else if (name == ENCODING_UTF16_NE)
        name = (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) ? "UTF-16BE" : "UTF-16LE";
    else if (name == ENCODING_UTF32)
        name = (length >= 4 && bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0)
                   ? "UTF-32LE"
                   : "UTF-32BE";
    else if (name == ENCODING_UTF32_NE)
        name = (length >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF)
                   ? "UTF-32BE"
                   : "UTF-32LE";

    // UTF-8 input is copied without conversion, less a leading mark: EF BB BF 41 gives A.
    if (name == ENCODING_UTF8)
    {
        if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
            return String(reinterpret_cast<const char*>(bytes + 3), length - 3);
        return String(reinterpret_cast<const char*>(bytes), length);
    }

    // This C library has no switches on an open converter: transliteration and dropping of
    // invalid input are asked for in the target name.
    iconv_t converter = iconv_open("UTF-8//TRANSLIT//IGNORE", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
    {
        // This C library's converter lacks a few encodings that other platforms' have, among
        // them HZ-GB-2312, which the text-encoding detection of subtitle files reports.
        std::string decoded;
        if (!decodeWithICU(reinterpret_cast<const char*>(bytes), length, name.str(), decoded))
            return String();
        return String(std::move(decoded));
    }

    String result;
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    size_t inLeft = length;
    char output[65536];
    for (;;)
    {
        char* out = output;
        size_t outLeft = sizeof(output);
        // Lets the EILSEQ case tell progress from standstill; continuing without progress would
        // loop forever.
        char* const inBefore = in;
        const size_t rc = iconv(converter, &in, &inLeft, &out, &outLeft);
        // Saved at once, as append may change errno.
        const int error = errno;
        result.append(output, static_cast<size_type>(out - output));
        if (rc != static_cast<size_t>(-1) || inLeft == 0)
            break;
        if (error == E2BIG)
            continue;
        // Dropped sequences are reported as EILSEQ once a pass ends; go on while input was
        // still being consumed, and keep what was produced otherwise.
        if (error == EILSEQ && in != inBefore)
            continue;
        // Reached for example when the input ends inside a character (EINVAL); the text so far is
        // the result.
        break;
    }
    // A stateful converter (windows-1258 holds a letter back for the accent that may follow it)
    // gives up what it holds only when told that the input has ended.
    char* out = output;
    size_t outLeft = sizeof(output);
    iconv(converter, nullptr, nullptr, &out, &outLeft);
    result.append(output, static_cast<size_type>(out - output));
    iconv_close(converter);
    return result;
}

// Reads at most maximum bytes and decodes them. A missing or unreadable file gives an empty
// string, the same as an empty file, and a cut at maximum may fall inside a character.
String String::fromFile(const String& path, const String& encoding, size_type maximum)
{
    try
    {
        Poco::File file(path.str());
        if (!file.exists() || !file.canRead())
            return String();
        const Poco::File::FileSize size = file.getSize();
        const size_type wanted = static_cast<size_type>(std::min<Poco::File::FileSize>(size, maximum));

        std::unique_ptr<FILE, int (*)(FILE*)> stream(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!stream)
            return String();
        std::vector<char> bytes(wanted);
        const size_t got = wanted ? std::fread(bytes.data(), 1, wanted, stream.get()) : 0;
        // Uses the count read, which may be below wanted if the file has shrunk since getSize.
        return withEncoding(bytes.data(), got, encoding);
    }
    catch (const Poco::Exception&)
    {
        return String();
    }
}

String String::deescape() const
{
    std::vector<char> buffer(_string.size() + 1);
    const int written = UTF8::unescape(buffer.data(), static_cast<int>(buffer.size()), _string.c_str());
    size_type length = 0;
    while (length < static_cast<size_type>(written) && buffer[length] != 0)
        ++length;
    return String(buffer.data(), length);
}

void String::appendUTF32(uint32_t codePoint)
{
    // UTF-8 needs at most four bytes for a code point; U+20AC takes three, E2 82 AC.
    char bytes[4];
    char* end = UTF8::append(codePoint, bytes);
    _string.append(bytes, static_cast<size_type>(end - bytes));
}

String String::normalizeUnicode(NormalizationForm form) const
{
    // Text that is not valid UTF-8 comes back unchanged; fromUTF8 would put U+FFFD in place of the
    // bad bytes.
    if (!isValidUTF8(_string))
        return *this;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = normalizerFor(form, status);
    if (!normalizer || U_FAILURE(status))
        return *this;
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(_string.data(), static_cast<int32_t>(_string.size())));
    const icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status))
        return *this;
    std::string result;
    normalized.toUTF8String(result);
    return String(std::move(result));
}

// The iterator gets its position and both ends of the string. It refers to _string, so changing
// the string invalidates it.
String::UTF8Iterator String::utf8Begin() const
{
    return UTF8Iterator(_string.begin(), _string.begin(), _string.end());
}

String::UTF8Iterator String::utf8End() const
{
    return UTF8Iterator(_string.end(), _string.begin(), _string.end());
}

// offset may equal the size, which gives an empty string and which split relies on after a
// trailing separator; beyond it std::out_of_range is thrown.
String String::substr(size_type offset, size_type length) const
{
    return String(_string.substr(offset, length));
}

// --- Free operators

String operator+(const String& a, const String& b) { return String(a.str() + b.str()); }
String operator+(const String& a, const std::string& b) { return String(a.str() + b); }
String operator+(const std::string& a, const String& b) { return String(a + b.str()); }
String operator+(const String& a, const char* b) { return String(a.str() + b); }
String operator+(const char* a, const String& b) { return String(a + b.str()); }
// Adds the char as one byte; a character beyond ASCII needs appendUTF32.
String operator+(const String& a, char b) { return String(a.str() + b); }
String operator+(char a, const String& b) { return String(a + b.str()); }

std::ostream& operator<<(std::ostream& out, const String& text)
{
    return out << text.str();
}

} // namespace Foundation
} // namespace Vantrell
