/*
 * Converts between UTF-8 bytes, arrays of 32-bit code points and backslash-escaped text without
 * checking that the input is well formed. Decoding adds up the bytes of a sequence with their
 * marker bits still in place, six bits apart, then subtracts one constant chosen by sequence
 * length. The encoding routines share wc_toutf8: unescape feeds it from u8_read_escape_sequence or
 * u8_nextchar, while escape goes the other way, from u8_nextchar to escape_wchar. Positions are
 * byte offsets held by the caller, and output buffers end in a zero only under the conditions
 * noted at each routine.
 */
#include "Server/Foundation/UTF8.h"

#include <cstdio>
#include <cstring>

namespace Vantrell {
namespace Foundation {
namespace UTF8 {

const char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // A0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // C0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5  // E0
};

// Each constant is the sum of the marker bits, so one subtraction removes them: for two bytes,
// (0xC0 << 6) + 0x80 = 0x3080.
const uint32_t offsetsFromUTF8[6] = {
    0x00000000UL, 0x00003080UL, 0x000E2080UL, 0x03C82080UL, 0xFA082080UL, 0x82082080UL
};

namespace {

inline bool isContinuation(char c)
{
    // The zero byte does not match, so loops that skip continuation bytes stop at the terminator.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

int u8_seqlen(const char* s)
{
    return trailingBytesForUTF8[static_cast<unsigned char>(*s)] + 1;
}

int toucs(uint32_t* dest, int sz, const char* src, int srcsz)
{
    // A counted end also for zero-terminated input, so a sequence cut by the terminator
    // never reads beyond it.
    const char* srcEnd = src + (srcsz == -1 ? static_cast<int>(std::strlen(src)) : srcsz);
    int i = 0;
    while (i < sz - 1)
    {
        if (src >= srcEnd)
            break;
        const int nb = trailingBytesForUTF8[static_cast<unsigned char>(*src)];
        // The last byte of the sequence sits at src + nb; a sequence cut off by the end is dropped
        // and not counted.
        if (src + nb >= srcEnd)
            break;
        uint32_t ch = 0;
        for (int k = nb; k >= 0; --k)
        {
            ch += static_cast<unsigned char>(*src++);
            if (k > 0)
                ch <<= 6;
        }
        // C3 A9 accumulates to 0x30C0 + 0xA9 = 0x3169, and minus 0x3080 gives 0xE9.
        ch -= offsetsFromUTF8[nb];
        dest[i++] = ch;
    }
    // The loop kept one element free for this 0; with sz 0 there is no element to write.
    if (sz > 0)
        dest[i] = 0;
    return i;
}

// Writes no terminator; dest needs room for up to four bytes. Surrogates are encoded like other
// three-byte values, where append() raises.
int wc_toutf8(char* dest, uint32_t ch)
{
    if (ch < 0x80)
    {
        dest[0] = static_cast<char>(ch);
        return 1;
    }
    if (ch < 0x800)
    {
        dest[0] = static_cast<char>((ch >> 6) | 0xC0);
        dest[1] = static_cast<char>((ch & 0x3F) | 0x80);
        return 2;
    }
    if (ch < 0x10000)
    {
        // 20AC splits into 2, 02 and 2C and becomes E2 82 AC.
        dest[0] = static_cast<char>((ch >> 12) | 0xE0);
        dest[1] = static_cast<char>(((ch >> 6) & 0x3F) | 0x80);
        dest[2] = static_cast<char>((ch & 0x3F) | 0x80);
        return 3;
    }
    if (ch < 0x110000)
    {
        dest[0] = static_cast<char>((ch >> 18) | 0xF0);
        dest[1] = static_cast<char>(((ch >> 12) & 0x3F) | 0x80);
        dest[2] = static_cast<char>(((ch >> 6) & 0x3F) | 0x80);
        dest[3] = static_cast<char>((ch & 0x3F) | 0x80);
        return 4;
    }
    return 0;
}

int toutf8(char* dest, int sz, const uint32_t* src, int srcsz)
{
    int used = 0; // bytes written
    int i = 0;    // code points consumed
    while (srcsz < 0 ? src[i] != 0 : i < srcsz)
    {
        const uint32_t ch = src[i];
        int need;
        if (ch < 0x80)
            need = 1;
        else if (ch < 0x800)
            need = 2;
        else if (ch < 0x10000)
            need = 3;
        else if (ch < 0x110000)
            need = 4;
        else
            need = 0;
        // Characters are written whole or not at all. A skipped value needs 0 bytes, so it passes
        // this test and still counts as consumed.
        if (used + need > sz)
            break;
        if (need > 0)
            used += wc_toutf8(dest + used, ch);
        ++i;
    }
    const bool allConsumed = srcsz < 0 ? src[i] == 0 : i >= srcsz;
    // Text that fills dest exactly gets no zero byte, and neither does text that stopped early.
    if (allConsumed && used < sz)
        dest[used] = 0;
    return i;
}

// A charnum beyond the text yields the offset of the zero byte. In 61 C3 A9 62, character 2 starts
// at offset 3.
int u8_offset(const char* str, int charnum)
{
    int offs = 0;
    while (charnum > 0 && str[offs])
    {
        ++offs;
        for (int k = 0; k < 3 && isContinuation(str[offs]); ++k)
            ++offs;
        --charnum;
    }
    return offs;
}

// An offset inside a character counts that character too: in 61 C3 A9 62, offsets 2 and 3 both
// give 2.
int u8_charnum(const char* s, int offset)
{
    int charnum = 0;
    int offs = 0;
    while (offs < offset && s[offs])
    {
        ++offs;
        for (int k = 0; k < 3 && isContinuation(s[offs]); ++k)
            ++offs;
        ++charnum;
    }
    return charnum;
}

uint32_t u8_nextchar(const char* s, int& i)
{
    uint32_t ch = static_cast<unsigned char>(s[i++]);
    // The terminator is a character of its own; nothing behind it is read.
    if (ch == 0)
        return 0;
    int sz = 1;
    // The length comes from counting continuation bytes, not from the lead byte; the cap of 6
    // keeps the index below within the offset table.
    while (sz < 6 && isContinuation(s[i]))
    {
        ch = (ch << 6) + static_cast<unsigned char>(s[i++]);
        ++sz;
    }
    return ch - offsetsFromUTF8[sz - 1];
}

int u8_strlen(const char* s)
{
    int count = 0;
    int i = 0;
    while (u8_nextchar(s, i) != 0)
        ++count;
    return count;
}

// i must be before the zero byte, since the first step is unconditional and would pass the
// terminator.
void u8_inc(const char* s, int& i)
{
    ++i;
    for (int k = 0; k < 3 && isContinuation(s[i]); ++k)
        ++i;
}

void u8_dec(const char* s, int& i)
{
    if (i <= 0)
        return;
    --i;
    // Backs over at most three continuation bytes to reach the lead byte, and never below position
    // 0.
    for (int k = 0; k < 3 && i > 0 && isContinuation(s[i]); ++k)
        --i;
}

bool octal_digit(char c)
{
    return c >= '0' && c <= '7';
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

namespace {

// Expects a character that hex_digit accepts; whatever fails both tests is taken as a to f.
uint32_t hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint32_t>(c - 'A' + 10);
    return static_cast<uint32_t>(c - 'a' + 10);
}

} // namespace

// str points behind the backslash, and the returned count leaves the backslash out.
int u8_read_escape_sequence(const char* str, uint32_t* dest)
{
    // Any byte not named below stands for itself, read as a signed number.
    uint32_t ch = static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(str[0])));
    int consumed = 1;

    switch (str[0])
    {
    case 'n': ch = '\n'; break;
    case 't': ch = '\t'; break;
    case 'r': ch = '\r'; break;
    case 'b': ch = '\b'; break;
    case 'f': ch = '\f'; break;
    case 'v': ch = '\v'; break;
    case 'a': ch = '\a'; break;
    default:
        if (octal_digit(str[0]))
        {
            ch = 0;
            // The loop counts the first digit itself, so the count restarts at 0: 101 gives 65
            // with 3 bytes consumed.
            consumed = 0;
            while (consumed < 3 && octal_digit(str[consumed]))
                ch = ch * 8 + static_cast<uint32_t>(str[consumed++] - '0');
        }
        else if (str[0] == 'x' || str[0] == 'u' || str[0] == 'U')
        {
            const int maxDigits = str[0] == 'x' ? 2 : (str[0] == 'u' ? 4 : 8);
            int digits = 0;
            uint32_t value = 0;
            while (digits < maxDigits && hex_digit(str[1 + digits]))
                value = value * 16 + hexValue(str[1 + digits++]);
            // Without a hex digit the letter stands for itself and only it is consumed; x41 gives
            // 0x41 and consumes 3.
            if (digits > 0)
            {
                ch = value;
                consumed = 1 + digits;
            }
        }
        break;
    }
    *dest = ch;
    return consumed;
}

int unescape(char* buf, int sz, const char* src)
{
    int c = 0;
    int i = 0;
    char temp[4];
    while (src[i] != 0)
    {
        uint32_t ch;
        if (src[i] == '\\')
        {
            ++i;
            i += u8_read_escape_sequence(src + i, &ch);
        }
        else
        {
            ch = u8_nextchar(src, i);
        }
        // Values above 10FFFF encode to 0 bytes and so vanish from the output.
        const int amt = wc_toutf8(temp, ch);
        if (c + amt > sz)
            break;
        std::memcpy(buf + c, temp, static_cast<size_t>(amt));
        c += amt;
        // A backslash at the very end decodes as 0 and ends the text; its escape consumed
        // the terminator, so stop before reading past it.
        if (ch == 0 && src[i - 1] == 0)
            break;
    }
    // Text that fills buf exactly gets no zero byte.
    if (c < sz)
        buf[c] = 0;
    return c;
}

int escape_wchar(char* buf, int sz, uint32_t ch)
{
    const size_t n = static_cast<size_t>(sz);
    switch (ch)
    {
    case 7: return std::snprintf(buf, n, "\\a");
    case 8: return std::snprintf(buf, n, "\\b");
    case 9: return std::snprintf(buf, n, "\\t");
    case 10: return std::snprintf(buf, n, "\\n");
    case 11: return std::snprintf(buf, n, "\\v");
    case 12: return std::snprintf(buf, n, "\\f");
    case 13: return std::snprintf(buf, n, "\\r");
    case 0x5C: return std::snprintf(buf, n, "\\\\");
    default: break;
    }
    if (ch < 0x20 || ch == 0x7F)
        return std::snprintf(buf, n, "\\x%hhX", static_cast<unsigned char>(ch));
    // Must precede the four-digit form, whose 16-bit cast would drop the upper bits: 1F600 becomes
    // \U0001F600.
    if (ch >= 0x10000)
        return std::snprintf(buf, n, "\\U%.8X", static_cast<unsigned int>(ch));
    if (ch >= 0x80)
        return std::snprintf(buf, n, "\\u%.4hX", static_cast<unsigned short>(ch));
    return std::snprintf(buf, n, "%c", static_cast<char>(ch));
}

int escape(char* buf, int sz, const char* src, bool escape_quotes)
{
    int c = 0;
    int i = 0;
    // snprintf reports the full length even when it cuts, so c can reach or pass sz, which ends
    // the loop. For a positive sz, a result of sz or more means the text was cut, and snprintf has
    // already terminated it.
    while (src[i] != 0 && c < sz)
    {
        int amt;
        // Handled here because escape_wchar passes a quote through unchanged.
        if (escape_quotes && src[i] == '"')
        {
            amt = std::snprintf(buf + c, static_cast<size_t>(sz - c), "\\\"");
            ++i;
        }
        else
        {
            amt = escape_wchar(buf + c, sz - c, u8_nextchar(src, i));
        }
        c += amt;
    }
    if (c < sz)
        buf[c] = 0;
    return c;
}

} // namespace UTF8
} // namespace Foundation
} // namespace Vantrell
