// No text makes the style-sheet parser read where it must not: every prefix of the table's
// texts and random byte strings, run under the sanitizers. No log capture here: it would keep
// every debug line of a hundred thousand parses.
#include "StyleSheetCases.h"
#include "Server/Subtitles/StyleSheet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::StyleSheet;

namespace {

StyleSheet parsed(const std::string& text)
{
    StyleSheet sheet;
    sheet.parse(String(text));
    return sheet;
}

} // namespace

// Run under the sanitizers, these show that no text makes the parser read past its end.
TEST(StyleSheet, EveryPrefixOfTheTableParses)
{
    for (const StyleSheetTest::ParseCase& c : StyleSheetTest::parseCases())
        for (std::size_t length = 0; length <= c.text.size(); ++length)
            parsed(c.text.substr(0, length));
}

TEST(StyleSheet, RandomBytesParse)
{
    std::mt19937 random(53);
    // Bytes of the grammar are drawn more often than others, so the deeper contexts are reached.
    const std::string grammar = " \t\n\r\\/*{}[]();:,.#!-%\"'abcf019_@<>\xC3";
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> pick(0, grammar.size() - 1);
    for (int i = 0; i < 100000; ++i)
    {
        std::string text(static_cast<std::size_t>(length(random)), '\0');
        for (char& c : text)
            c = byte(random) < 64 ? static_cast<char>(byte(random)) : grammar[pick(random)];
        const StyleSheet sheet = parsed(text);
        // What a sheet prints must parse too.
        parsed(sheet.toString().str());
    }
}
