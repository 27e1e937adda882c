/*
 * Runs two measures over the same bytes: uchardet's own analysis and a running sum of per-byte
 * weights. HandleData feeds both, DataEnd asks uchardet for its verdict, and Report uses the sum
 * to confirm or overrule a windows-1250 verdict before storing the name. The sum has no effect on
 * other verdicts.
 */
#include "Server/Subtitles/CharsetDetectorImpl.h"

#include <uchardet/uchardet.h>

#include <new>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

// Indexed by the unsigned byte value. Digits, spaces and ASCII punctuation below 0x40 weigh
// nothing. The word "the" adds -505 - 1138 - 4533 = -6176, while a single byte 0xE3 adds 10702.
const Poco::Int16 CharsetDetectorImpl::frequencies[256] = {
    /* 0x00 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0x10 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0x20 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0x30 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0x40 */ 513, 1000, -196, -338, 497, -1420, -1356, -850, 452, -1961, -1513, 726, -2247, -367, 1490, -1300,
    /* 0x50 */ -158, -2306, -1420, 16, 352, 226, -330, -1495, 0, 959, 1308, 0, 0, 0, 0, 0,
    /* 0x60 */ 0, 1845, 1743, 2658, 234, -4533, -1098, -1782, -1138, 2185, 3159, 4390, -1125, 2217, -2643, 647,
    /* 0x70 */ 297, -4997, -3176, -4854, -505, -1176, 744, -1243, -2163, 3706, 763, 0, 0, 0, 0, 0,
    /* 0x80 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 628, 0, 0, 0, 363, 0,
    /* 0x90 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3989, 0, -1279, 513, 4714, 0,
    /* 0xA0 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2405, 0, 0, 0, 0, 0,
    /* 0xB0 */ 0, 0, 0, 0, 0, 0, 1777, 0, 0, 0, 6035, 0, 0, 0, 0, 0,
    /* 0xC0 */ -1107, 0, 0, 811, -639, 0, 0, -1107, 725, -745, 0, 0, 0, 0, 1986, 0,
    /* 0xD0 */ 0, 0, 0, 0, 0, 0, 0, 0, 888, 0, 0, 0, 0, 0, 725, -1567,
    /* 0xE0 */ -3675, 6477, 2190, 10702, -1107, 0, 0, -2306, -824, -2951, -3262, 0, 5665, 6755, 2178, 1622,
    /* 0xF0 */ 0, 0, 811, 1088, -1430, 0, -1567, 0, 4352, 1048, 725, -904, -1107, 3343, 4616, 0,
};

CharsetDetectorImpl::CharsetDetectorImpl()
    : _detector(uchardet_new()), _score(0)
{
    // A constructor that throws gets no destructor call, but here there is nothing to release yet.
    if (!_detector)
        throw std::bad_alloc();
}

CharsetDetectorImpl::~CharsetDetectorImpl()
{
    uchardet_delete(_detector);
}

void CharsetDetectorImpl::HandleData(const char* data, Poco::UInt32 length)
{
    // Plain char may be signed, and bytes from 0x80 up would then index before the table.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    for (Poco::UInt32 i = 0; i < length; ++i)
        _score += frequencies[bytes[i]];
    uchardet_handle_data(_detector, data, length);
}

void CharsetDetectorImpl::DataEnd()
{
    uchardet_data_end(_detector);
    const char* charset = uchardet_get_charset(_detector);
    // uchardet gives an empty name when it has no verdict; _detectedCharset is then left as it
    // was.
    if (charset && *charset)
        Report(charset);
}

void CharsetDetectorImpl::Report(const char* charset)
{
    // uchardet's spelling of a name varies between its versions (upper case here, "UHC" for
    // Korean), so the names are compared ignoring ASCII case.
    Foundation::String name(charset);
    const Foundation::String lower = name.toLowerCaseASCII();
    // A sum of exactly 0 counts as Western. Names that match no case here keep uchardet's
    // spelling.
    if (lower == "windows-1250" && _score <= 0)
        name = "WINDOWS-1252";
    else if (lower == "big5")
        name = "CP950";
    else if (lower == "euc-kr" || lower == "uhc")
        name = "CP949";
    _detectedCharset = name;
}

void CharsetDetectorImpl::Reset()
{
    uchardet_reset(_detector);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
