/*
 * Checks unescapePath against a table of inputs: a double quote at both ends is taken off once,
 * and other text comes back as it was.
 */
#include "External/Encoder/src/UnescapePath.h"

#include <gtest/gtest.h>

using Vantrell::Halvern::External::unescapePath;

TEST(UnescapePath, RemovesExactlyOneEnclosingPairOfDoubleQuotes)
{
    // A lone quote is first and last character at once yet stays, so a pair needs at least two
    // characters.
    const std::pair<std::string, std::string> cases[] = {
        {"\"/home/a b/strevane.log\"", "/home/a b/strevane.log"},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"/only/begins", "\"/only/begins"},
        {"/only/ends\"", "/only/ends\""},
        {"\"in\"side\"", "in\"side"},
        {"\"\"twice\"\"", "\"twice\""},
        {"/plain/path", "/plain/path"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unescapePath(c.first), c.second) << c.first;
}
