/*
 * Checks the sort keys that FileUtil::sortify makes from titles: lower case, whitespace runs
 * collapsed, numbers padded to six digits and, on request, leading articles dropped. One table
 * pins single keys, a second test sorts titles by their keys, and a third feeds in broken UTF-8.
 */
#include "Server/Core/FileUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::FileUtil;

namespace {

struct SortCase
{
    std::string text;
    bool dropArticles;
    std::string key;
};

} // namespace

TEST(SortKey, Table)
{
    // "The A Team" loses two articles in a row, and in "A.I." the dot ends the article just as a
    // space would. "the " stays "the", as nothing follows it. "1234567" is already longer than six
    // digits and is left alone.
    const std::vector<SortCase> cases = {
        {"The  Matrix", true, "matrix"},
        {"The Matrix", false, "the matrix"},
        {"Episode 9", true, "episode 000009"},
        {"Episode 10", true, "episode 000010"},
        {"1234567", true, "1234567"},
        {"123456", true, "123456"},
        {"2001 A Space Odyssey", true, "002001 a space odyssey"},
        {"The A Team", true, "team"},
        {"An apple", true, "apple"},
        {"A.I.", true, "i."},
        {"The.Office", true, "office"},
        {"the ", true, "the"},
        {"a b", true, "b"},
        {"a ", true, "a"},
        {"an x", true, "x"},
        {"Theatre", true, "theatre"},
        {"Anastasia", true, "anastasia"},
        {" leading", true, " leading"},
        {" \t\n ", true, " "},
        {"", true, ""},
        {"Tab\tand\r\nnew\x0bline\x0c", true, "tab and new line"},
        {"S01E02 part3", true, "s000001e000002 part000003"},
        {"007", true, "000007"},
        {"\xc3\x89pisode 2", true, "\xc3\xa9pisode 000002"},
        {"caf\xc3\xa9\xc2\xa0" "3", true, "caf\xc3\xa9\xc2\xa0" "000003"},
        {"Trailing   ", true, "trailing"},
    };
    for (const SortCase& c : cases)
        EXPECT_EQ(FileUtil::sortify(c.text, c.dropArticles).str(), c.key) << '"' << c.text << '"';
}

TEST(SortKey, KeysSortNumbersByValueAndIgnoreCaseAndArticles)
{
    // The keys run from "episode 000001" to "episode 000100"; without the padding, 10 and 100
    // would sort before 9.
    std::vector<std::string> titles = {"Episode 10", "episode 9", "The Episode 11", "EPISODE 1", "An Episode 100"};
    std::sort(titles.begin(), titles.end(), [](const std::string& a, const std::string& b) {
        return FileUtil::sortify(a, true).str() < FileUtil::sortify(b, true).str();
    });
    const std::vector<std::string> expected = {"EPISODE 1", "episode 9", "Episode 10", "The Episode 11",
                                               "An Episode 100"};
    EXPECT_EQ(titles, expected);
}

TEST(SortKey, InvalidUTF8GivesAKeyInsteadOfFailing)
{
    // 0xff never occurs in UTF-8, and the final 0xc3 opens a two-byte sequence that is cut off.
    EXPECT_NO_THROW(FileUtil::sortify("Film\xff 12\xc3", true));
    EXPECT_NE(FileUtil::sortify("Film\xff 12", true).str().find("000012"), std::string::npos);
}
