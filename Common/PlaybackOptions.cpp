/*
 * Holds the fixed choices for playback: subtitle encodings, aspect ratios, quality profiles and
 * subtitle sizes. Each function builds its table on the first call and returns a reference to that
 * same table from then on, so the choices are shared and cannot be changed through it. Apart from
 * the sizes, which are plain numbers, an entry pairs a display name with the value it stands for.
 */
#include "Common/PlaybackOptions.h"

namespace Vantrell {
namespace Pelloro {

using Foundation::String;
using Foundation::Vector;
using Halvern::Model::Fraction;

// The table below builds its entries from brace pairs, so this constructor must stay usable
// implicitly; made explicit, it would stop the table from compiling.
SubtitleEncoding::SubtitleEncoding(const String& name, const String& encoding)
    : name(name)
    , encoding(encoding)
{
}

const Vector<SubtitleEncoding>& SubtitleEncoding::allEncodings()
{
    // Grouped by script or region, with Autodetect first and Unicode last. The encoding cannot be
    // derived from the display name: the entry ending in "PRC" is GB18030, and the KS C 5601 one
    // is EUC-KR.
    static const Vector<SubtitleEncoding> table{
        {"Autodetect", ""},
        {"Arabic, ISO-8859-6", "ISO-8859-6"},
        {"Arabic, CP1256", "CP1256"},
        {"Baltic, ISO-8859-13", "ISO-8859-13"},
        {"Baltic, CP1257", "CP1257"},
        {"Central European, ISO-8859-2", "ISO-8859-2"},
        {"Central European, CP1250", "CP1250"},
        {"Chinese Simplified, GB2312", "GB2312"},
        {"Chinese Simplified, GBK", "GBK"},
        {"Chinese Simplified, PRC", "GB18030"},
        {"Chinese Simplified, CP936", "CP936"},
        {"Chinese Traditional, Big5", "BIG-5"},
        {"Chinese Traditional, Big5 HK", "BIG5-HKSCS"},
        {"Chinese Traditional, EUC-TW", "EUC-TW"},
        {"Chinese Traditional, CP950", "CP950"},
        {"Cyrillic, ISO-8859-5", "ISO-8859-5"},
        {"Cyrillic, KOI8-R", "KOI8-R"},
        {"Cyrillic, CP1251", "CP1251"},
        {"Greek, ISO-8859-7", "ISO-8859-7"},
        {"Greek, CP1253", "CP1253"},
        {"Hebrew, ISO-8859-8", "ISO-8859-8"},
        {"Hebrew, CP1255", "CP1255"},
        {"Japanese, EUC-JP", "EUC-JP"},
        {"Japanese, ISO-2022-JP", "ISO-2022-JP"},
        {"Japanese, Shift-JIS", "SHIFT-JIS"},
        {"Japanese, CP932", "CP932"},
        {"Korean, ISO-2022-KR", "ISO-2022-KR"},
        {"Korean, KS C 5601 (EUC-KR)", "EUC-KR"},
        {"Korean, CP949", "CP949"},
        {"North European, ISO-8859-4", "ISO-8859-4"},
        {"Thai, TIS-620", "TIS-620"},
        {"Thai, CP874", "CP874"},
        // glibc's iconv lacks it; the subtitle loader reads it as TIS-620.
        {"Thai, Macintosh", "MACTHAI"},
        {"Thai, ISO-8859-11", "ISO-8859-11"},
        {"Turkish, CP1254", "CP1254"},
        {"Turkish, ISO-8859-9", "ISO-8859-9"},
        {"Vietnamese, CP1258", "CP1258"},
        {"Western, CP1252", "CP1252"},
        {"Western, ISO-8859-1", "ISO-8859-1"},
        {"Western, ISO-8859-15", "ISO-8859-15"},
        {"Unicode, UTF-8", "UTF-8"},
        {"Unicode, UTF-16 Auto", "UTF-16"},
        {"Unicode, UTF-16 Big Endian", "UTF-16BE"},
        {"Unicode, UTF-16 Little Endian", "UTF-16LE"},
    };
    return table;
}

AspectRatio::AspectRatio(const String& name, const Fraction& ratio)
    : name(name)
    , ratio(ratio)
{
}

const Vector<AspectRatio>& AspectRatio::allRatios()
{
    // Default is 0/0, which is no ratio, so it has to be told apart before any division. Decimal
    // ratios are written in hundredths to stay in whole numbers: 2.35:1 is 235/100, which makes a
    // picture 1080 high 1080 * 235 / 100 = 2538 wide.
    static const Vector<AspectRatio> table{
        {"Default", Fraction(0, 0)},    {"1:1", Fraction(1, 1)},        {"4:3", Fraction(4, 3)},
        {"16:9", Fraction(16, 9)},      {"16:10", Fraction(16, 10)},    {"1.85:1", Fraction(185, 100)},
        {"2.21:1", Fraction(221, 100)}, {"2.25:1", Fraction(225, 100)}, {"2.35:1", Fraction(235, 100)},
        {"2.39:1", Fraction(239, 100)}, {"5:4", Fraction(5, 4)},
    };
    return table;
}

QualityOption::QualityOption(const String& name, const String& profile)
    : name(name)
    , profile(profile)
{
}

const Vector<QualityOption>& QualityOption::allOptions()
{
    // Listed by rising picture size, with the HQ variant after plain 1080p. Both 1080p entries
    // differ only in their profile, so the profile must be passed on whole.
    static const Vector<QualityOption> table{
        {"576p", "variable-576p"},
        {"720p", "variable-720p"},
        {"1080p", "variable-1080p"},
        {"1080p HQ", "variable-1080p-hq"},
    };
    return table;
}

const Vector<int>& subtitleScaleAdjustments()
{
    // Ascending, with 100 in the middle. Read as percent, the unit setTextStyle() takes, 50 halves
    // the text and 200 doubles it.
    static const Vector<int> table{50, 60, 75, 90, 100, 125, 150, 175, 200};
    return table;
}

} // namespace Pelloro
} // namespace Vantrell
