/*
 * Checks Map on small maps with String keys: lookups that must not insert, the exception for a
 * missing key, key order, and copies that share nothing with their source. Each test builds its
 * own map, so no state passes between them.
 */
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <gtest/gtest.h>

using namespace Vantrell::Foundation;

TEST(Map, GetReturnsTheDefaultWithoutInserting)
{
    Map<String, int> map{{"one", 1}};
    const int fallback = -1;
    EXPECT_EQ(map.get("one", fallback), 1);
    // Comparing addresses shows that get returns the caller's own fallback by reference, so the
    // fallback must outlive the result.
    EXPECT_EQ(&map.get("two", fallback), &fallback);
    EXPECT_EQ(map.size(), 1u);
}

TEST(Map, AtRaisesForAMissingKey)
{
    Map<String, int> map{{"b", 2}};
    map.at("b") = 20;
    EXPECT_EQ(map.at("b"), 20);
    // Missing keys below, between and above the stored ones.
    for (const char* key : {"a", "bb", "c"})
    {
        try
        {
            map.at(key);
            ADD_FAILURE() << key;
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_STREQ(e.what(), "Map index is out of range");
        }
    }
    const Map<String, int>& constant = map;
    EXPECT_THROW(constant.at("z"), std::out_of_range);
    // The failed lookups left the single entry alone, whereas operator[] would have added the
    // missing keys.
    EXPECT_EQ(map.size(), 1u);
}

TEST(Map, LowerBoundAndOrder)
{
    Map<String, int> map{{"b", 2}, {"d", 4}};
    EXPECT_EQ(map.lowerBound("c")->first, "d");
    EXPECT_EQ(map.lowerBound("e"), map.end());
    map["a"] = 1;
    EXPECT_EQ(map.begin()->first, "a");
}

TEST(Map, CopiesAreIndependent)
{
    Map<String, Map<String, int>> outer;
    outer["x"]["y"] = 1;
    Map<String, Map<String, int>> copy(outer);
    copy["x"]["y"] = 2;
    // Naming the key is enough to insert an empty inner map, so the copy now has two keys while
    // outer must keep one.
    copy["z"];
    EXPECT_EQ(outer.at("x").at("y"), 1);
    EXPECT_EQ(outer.size(), 1u);
}
