// A style sheet as a SAMI file carries it: parsed, printed, and the print read back. The sheet
// read back must be the sheet printed (but for the losses the printer documents), and a sheet
// read back prints the same text again.
#include "FuzzSupport.h"
#include "Server/Subtitles/StyleSheet.h"
#include "Server/Subtitles/StyleSheetReadBack.h"

#include <cstdio>
#include <cstdlib>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::StyleSheet;

namespace {

void check(const StyleSheet& sheet, const StyleSheet& read, const String& printed)
{
    const std::string difference = StyleSheetTest::ReadBack().difference(sheet, read);
    if (!difference.empty())
    {
        std::fprintf(stderr, "printed:\n%s\nread back otherwise: %s\n", printed.c_str(), difference.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    StyleSheet sheet;
    sheet.parse(Fuzz::text(data, size));
    const String printed = sheet.toString();
    StyleSheet read;
    read.parse(printed);
    check(sheet, read, printed);
    // A punctuation character of a name reads back as "?"; from the second print on the text
    // stays the same.
    const String reprinted = read.toString();
    StyleSheet again;
    again.parse(reprinted);
    check(read, again, reprinted);
    if (again.toString() != reprinted)
    {
        std::fprintf(stderr, "printed:\n%s\nprinted again:\n%s\n", reprinted.c_str(), again.toString().c_str());
        std::abort();
    }
    return 0;
}
