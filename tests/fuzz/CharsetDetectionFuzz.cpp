// A subtitle file's text encoding as the loaders find it when the user chose none: detected
// from the whole file (every loader's reading) and from its first 64 KiB (the MicroDVD
// examination), then the file read as text under that name. Whatever the detector names, the
// text converter must know it, or the subtitle reads as empty text.
#include "FuzzSupport.h"
#include "Server/Subtitles/CharsetDetector.h"
#include "Server/Subtitles/SubtitleLoader.h"

#include <cstdio>
#include <cstdlib>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::CharsetDetector;
using Vantrell::Halvern::Subtitles::SubtitleLoader;

namespace {

// The loaders' own reading of a file's text.
struct TextReader : SubtitleLoader
{
    using SubtitleLoader::readText;
};

const Poco::Int32 EXAMINED = 65536;

void checkKnown(const String& name, const std::string& path)
{
    if (name.empty())
        return;
    // One character the encoding surely has, in the encoding: an ASCII letter in every
    // encoding the detector names, but for the wide ones.
    const String upper = name.toUpperCaseASCII();
    std::string letter = "A";
    if (upper.str().compare(0, 6, "UTF-16") == 0)
        letter = std::string("\0A", 2);
    else if (upper.str().compare(0, 6, "UTF-32") == 0)
        letter = std::string("\0\0\0A", 4);
    if (String::withEncoding(letter.data(), letter.size(), name) != "A")
    {
        std::fprintf(stderr, "%s: detected as \"%s\", which the text converter does not know\n", path.c_str(),
                     name.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    static Fuzz::InputFile file("input.srt");
    const std::string& path = file.write(data, size);

    checkKnown(CharsetDetector::detectFileCharset(path.c_str(), -1), path);
    checkKnown(CharsetDetector::detectFileCharset(path.c_str(), EXAMINED), path);
    TextReader::readText(path, "", -1, -1);
    TextReader::readText(path, "", EXAMINED, EXAMINED);
    return 0;
}
