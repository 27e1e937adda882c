/*
 * Exercises a two-way table between enumerator values and names, using enums whose
 * registerEnumerators specialisations differ. Colour leaves one value unregistered and gives
 * another two names, Duplicate registers the same name twice, and Empty registers nothing. The
 * specialisations stand before the tests because they must be declared ahead of the first use that
 * would instantiate them.
 */
#include "Server/Foundation/EnumString.h"
#include "support/ProgramEnd.h"

#include <gtest/gtest.h>

namespace {

enum Colour
{
    Red = 0,
    Green = 1,
    Blue = 2,
    Cyan = 3,
    Unnamed = 4
};

enum Duplicate
{
    One = 1
};

enum Empty
{
    Nothing = 0
};

} // namespace

namespace Vantrell {
namespace Foundation {

template <>
void EnumString<Colour>::registerEnumerators()
{
    registerEnumerator(Red, "eRed");
    registerEnumerator(Green, "eGreen");
    registerEnumerator(Blue, "eBlue");
    registerEnumerator(Cyan, "eCyan");
    registerEnumerator(Cyan, "eAqua"); // two names for one value
}

template <>
void EnumString<Duplicate>::registerEnumerators()
{
    registerEnumerator(One, "eOne");
    registerEnumerator(One, "eOne");
}

template <>
void EnumString<Empty>::registerEnumerators()
{
}

} // namespace Foundation
} // namespace Vantrell

using Vantrell::Foundation::EnumString;

TEST(EnumString, MapsBothWays)
{
    EXPECT_EQ(EnumString<Colour>::from(Green), "eGreen");
    Colour c = Red;
    EXPECT_TRUE(EnumString<Colour>::to(c, "eBlue"));
    EXPECT_EQ(c, Blue);
    // The map holds one entry per name, not per value: Cyan adds two and Unnamed none, which makes
    // five.
    EXPECT_EQ(EnumString<Colour>::getMap().size(), 5u);
}

TEST(EnumString, UnknownOrAmbiguousGiveEmptyOrFalse)
{
    EXPECT_EQ(EnumString<Colour>::from(Unnamed), "");
    EXPECT_EQ(EnumString<Colour>::from(Cyan), ""); // more than one name
    Colour c = Green;
    EXPECT_FALSE(EnumString<Colour>::to(c, "egreen")); // names match exactly
    EXPECT_FALSE(EnumString<Colour>::to(c, ""));
    EXPECT_EQ(c, Green);
}

TEST(EnumStringDeathTest, DuplicateNameStopsTheProgram)
{
    // An intended crash leaves no core for CI to find.
    EXPECT_DEATH(
        {
            PelloroTest::disableCoreDumps();
            EnumString<Duplicate>::from(One);
        },
        "bRegistered");
}

TEST(EnumStringDeathTest, EmptyTableStopsTheProgram)
{
    // The second argument is a regular expression matched against the child's stderr, hence the
    // escaped parentheses.
    EXPECT_DEATH(
        {
            PelloroTest::disableCoreDumps();
            EnumString<Empty>::from(Nothing);
        },
        "!assocMap.empty\\(\\)");
}
