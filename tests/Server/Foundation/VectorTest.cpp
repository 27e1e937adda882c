/*
 * Exercises the Vector, List and Set wrappers with small literal contents: erasing, searching,
 * copying, moving and range insertion. Dereferencing a wrapper with * gives a value comparable
 * with the matching standard container, so a whole result is checked at once, order included. The
 * cases share no state and can run in any order.
 */
#include "Server/Foundation/List.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <gtest/gtest.h>

using namespace Vantrell::Foundation;

TEST(Vector, EraseByValueRemovesOnlyTheFirstEqualElement)
{
    Vector<String> v{"a", "b", "a", "c"};
    v.erase(String("a"));
    EXPECT_EQ(*v, (std::vector<String>{"b", "a", "c"}));
    // An absent value is no error: the three remaining elements stay.
    v.erase(String("zz"));
    EXPECT_EQ(v.size(), 3u);
}

TEST(Vector, EraseByPositionReturnsTheNextElement)
{
    Vector<int> v{1, 2, 3};
    Vector<int>::iterator next = v.erase(v.begin());
    ASSERT_NE(next, v.end());
    EXPECT_EQ(*next, 2);
    // The vector is now {2, 3}, so begin() + 1 is the final element and erasing it must return
    // end().
    next = v.erase(v.begin() + 1);
    EXPECT_EQ(next, v.end());
    EXPECT_EQ(*v, (std::vector<int>{2}));
}

TEST(Vector, FindsAndContains)
{
    Vector<int> v{4, 5, 6, 5};
    EXPECT_TRUE(v.contains(5));
    EXPECT_FALSE(v.contains(9));
    EXPECT_EQ(v.find(5) - v.begin(), 1);
    EXPECT_EQ(v.find(9), v.end());
    v.clear();
    EXPECT_TRUE(v.empty());
}

TEST(Vector, CopiesAreDeep)
{
    Vector<String> a{"x"};
    Vector<String> b(a);
    b.pushBack("y");
    // Both an append and an overwrite are tried, since storage shared with a would reveal either
    // one.
    b[0] = "changed";
    EXPECT_EQ(*a, (std::vector<String>{"x"}));

    Vector<String> c;
    c = b;
    c.clear();
    EXPECT_EQ(b.size(), 2u);

    Vector<String> moved(std::move(b));
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_TRUE(b.empty()); // still a usable, empty vector
    b.pushBack("again");
    EXPECT_EQ(b.size(), 1u);
}

TEST(List, ContainsComparesByValue)
{
    List<String> list{"one", "two"};
    EXPECT_TRUE(list.contains("two"));
    EXPECT_FALSE(list.contains("three"));
    List<String> copy(list);
    copy->push_back("three");
    EXPECT_FALSE(list.contains("three"));
}

TEST(Set, InsertRangeAddsOnlyMissingElements)
{
    Set<String> set{"b"};
    const std::vector<String> items{"a", "b", "c", "a"};
    set.insert(items.begin(), items.end());
    EXPECT_EQ(*set, (std::set<String>{"a", "b", "c"}));
}
