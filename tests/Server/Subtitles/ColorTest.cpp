// Colours: X11 names as Debian's rgb.txt lists them, "#" forms, and the printed form.
#include "Server/Subtitles/Color.h"
#include "SubtitleTestHelpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::Color;

namespace {

// Checks that colours are parsed from names and "#" forms and printed back as "#" forms. A table
// fixes chosen inputs and refusals, and a second pass runs through the system's rgb.txt and tries
// its names in several cases. Parsing writes into an existing colour, so the tests start from this
// odd value: a refused text must leave it as it was, and a success that wrote nothing would show.
const Color UNTOUCHED(1, 2, 3);

// The character goes through unsigned char first, because the C case functions are undefined for
// negative values other than EOF.
std::string withCase(const std::string& name, int (*convert)(int))
{
    std::string result;
    for (char c : name)
        result += static_cast<char>(convert(static_cast<unsigned char>(c)));
    return result;
}

// Upper and lower case in turn, so no letter keeps the case of the file.
std::string alternatingCase(const std::string& name)
{
    std::string result;
    // Starts with the opposite of the first letter's case, so "red" becomes "ReD" and "AliceBlue"
    // becomes "aLiCeBlUe". Blanks and digits use up a turn too.
    bool upper = !std::isupper(static_cast<unsigned char>(name[0]));
    for (char c : name)
    {
        result += static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                          : std::tolower(static_cast<unsigned char>(c)));
        upper = !upper;
    }
    return result;
}

} // namespace

TEST(Color, ParsesNamesAndHexFormsAsTabled)
{
    struct Case
    {
        const char* text;
        bool parses;
        Color expected;
    };
    // Three digits are doubled, so f80 gives FF 88 00, or 255, 136, 0. With nine or twelve digits
    // each channel keeps its top two: 123 gives 12, and fedc gives FE. Purple is the X11 colour,
    // not the darker one of CSS. Blanks inside a listed name are fine, but not before or after it.
    const Case cases[] = {
        {"#abc", true, Color(0xAA, 0xBB, 0xCC)},
        {"#AbCdEf", true, Color(0xAB, 0xCD, 0xEF)},
        {"#123456789", true, Color(0x12, 0x45, 0x78)},
        {"#FFFFFFFFFFFF", true, Color(255, 255, 255)},
        {"#f80", true, Color(255, 136, 0)},
        {"#000100020003", true, Color(0, 0, 0)},
        {"#fedcba987654", true, Color(0xFE, 0xBA, 0x76)},
        {"AliceBlue", true, Color(240, 248, 255)},
        {"alice blue", true, Color(240, 248, 255)},
        {"ALICEBLUE", true, Color(240, 248, 255)},
        {"ALICE BLUE", true, Color(240, 248, 255)},
        {"purple", true, Color(160, 32, 240)},
        {"navy", true, Color(0, 0, 128)},
        {"YellowGreen", true, Color(154, 205, 50)},
        {"VioletRed1", true, Color(255, 62, 150)},
        {"gray50", true, Color(127, 127, 127)},
        {"grey100", true, Color(255, 255, 255)},
        {"#", false, UNTOUCHED},
        {"#1234", false, UNTOUCHED},
        {"#12345g", false, UNTOUCHED},
        {"#12 456", false, UNTOUCHED},
        {"", false, UNTOUCHED},
        {" red", false, UNTOUCHED},
        {"AliceBlue ", false, UNTOUCHED},
        {"red\n", false, UNTOUCHED},
        {"DebianRed", false, UNTOUCHED},
        {"crimson", false, UNTOUCHED},
        {"teal", false, UNTOUCHED},
        {"aaaaa", false, UNTOUCHED},
        {"zzzzz", false, UNTOUCHED},
    };
    for (const Case& c : cases)
    {
        Color color = UNTOUCHED;
        EXPECT_EQ(color.parse(c.text), c.parses) << c.text;
        EXPECT_EQ(color, c.expected) << c.text << " gave " << color.toString();
    }

    Color color = UNTOUCHED;
    // Given a length, because the table's C strings would end at the zero. A parser that stopped
    // there would accept this as "red".
    EXPECT_FALSE(color.parse(String("red\0x", 5)));
    EXPECT_EQ(color, UNTOUCHED);
}

TEST(Color, PrintsTwoUpperCaseDigitsPerChannel)
{
    EXPECT_EQ(Color(10, 11, 255).toString(), "#0A0BFF");
    EXPECT_EQ(Color().toString(), "#000000");
    EXPECT_EQ(Color(0, 0, 255).toString(), "#0000FF");
}

TEST(Color, EveryNameOfTheX11DatabaseParsesInAnyCase)
{
    const std::string path = "/usr/share/X11/rgb.txt";
    std::ifstream rgb(path);
    if (!PelloroTest::toolFound(bool(rgb), path + " (package x11-common)"))
        GTEST_SKIP() << path << " is missing (package x11-common)";
    std::string line;
    int names = 0;
    while (std::getline(rgb, line))
    {
        if (line.empty() || line[0] == '!')
            continue;
        std::istringstream fields(line);
        // Read as int, since a stream would take a uint8_t as a single character and not as a
        // number.
        int red, green, blue;
        fields >> red >> green >> blue;
        std::string name;
        // Takes the rest of the line, as names such as "alice blue" contain blanks that >> would
        // stop at.
        std::getline(fields >> std::ws, name);
        // Trailing blanks have to go, because parse refuses a name that ends in one.
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        // Listed in the file but refused by parse, as the table above demands, so it is neither
        // tried nor counted.
        if (name == "DebianRed")
            continue;
        ++names;
        const Color expected(static_cast<uint8_t>(red), static_cast<uint8_t>(green), static_cast<uint8_t>(blue));
        for (const std::string& form : {name, withCase(name, ::toupper), withCase(name, ::tolower), alternatingCase(name)})
        {
            Color color = UNTOUCHED;
            EXPECT_TRUE(color.parse(form)) << form;
            EXPECT_EQ(color, expected) << form;
        }
    }
    // Counts lines, so two spellings of one colour count twice. It also fails if the loop read
    // nothing, which would otherwise pass unnoticed.
    EXPECT_EQ(names, 752);
}
