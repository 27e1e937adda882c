// A style sheet as a SAMI file carries it: parsed, printed, and the print parsed and printed
// again.
#include "FuzzSupport.h"
#include "Server/Subtitles/StyleSheet.h"

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::StyleSheet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    StyleSheet sheet;
    sheet.parse(Fuzz::text(data, size));
    const String printed = sheet.toString();
    StyleSheet again;
    again.parse(printed);
    again.toString();
    return 0;
}
