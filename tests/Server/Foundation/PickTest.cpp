/*
 * Checks that Pick hands content over by swapping instead of copying. Constructing a Pick empties
 * the source into it, and apply, or building a container from the Pick, passes the content on a
 * single time. The tests cover the library's containers and a plain struct with its own swap, and
 * also the two refusals: a second apply and a null target.
 */
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Vantrell::Foundation;

namespace {

Pick<Vector<String>> buildNames()
{
    Vector<String> names;
    names.pushBack("a");
    names.pushBack("b");
    // The return converts names to a Pick, which takes the strings over from the local instead of
    // copying them.
    return names;
}

struct Composite
{
    String name;
    Vector<int> values;
};

void swap(Composite& a, Composite& b)
{
    using std::swap;
    // The calls are unqualified so that a swap found in the member type's own namespace is
    // preferred, with std::swap as the fallback.
    swap(a.name, b.name);
    swap(a.values, b.values);
}

} // namespace

TEST(Pick, ConstructingTakesTheContentAndLeavesTheSourceEmpty)
{
    Vector<int> source{1, 2, 3};
    const int* storage = source->data();
    Pick<Vector<int>> pick(source);
    EXPECT_TRUE(source.empty());

    Vector<int> target(pick);
    EXPECT_EQ(*target, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(target->data(), storage); // moved by swapping, not copied
    EXPECT_TRUE(pick.applied());
}

TEST(Pick, SecondApplyRaisesAndLeavesTargetAlone)
{
    Pick<Vector<String>> pick = buildNames();
    Vector<String> first(pick);
    EXPECT_EQ(first.size(), 2u);

    Vector<String> second{"keep"};
    try
    {
        pick.apply(second);
        ADD_FAILURE() << "second apply did not raise";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Pick has already been applied! You can only apply pick once");
    }
    // The refusal has to come before any swap, otherwise second would have lost "keep" to the
    // already emptied Pick.
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], "keep");
}

TEST(Pick, ApplyToNullRaises)
{
    Pick<Vector<String>> pick = buildNames();
    try
    {
        pick.apply(static_cast<Vector<String>*>(nullptr));
        ADD_FAILURE() << "apply to null did not raise";
    }
    catch (const Poco::NullPointerException& e)
    {
        EXPECT_EQ(e.message(), "Can not apply Pick to null object.");
    }
    // The failed attempt does not use the Pick up.
    Vector<String> target;
    pick.apply(&target);
    EXPECT_EQ(target.size(), 2u);
}

TEST(Pick, ApplyingExchangesContentWithAnExistingContainer)
{
    Set<int> old{7, 8};
    Set<int> fresh{1};
    Pick<Set<int>> pick(fresh);
    pick.apply(old);
    // The result is {1} and not {1, 7, 8}: apply replaces what the target held and does not merge.
    EXPECT_EQ(*old, (std::set<int>{1}));

    List<String> list{"x"};
    Pick<List<String>> listPick(list);
    List<String> received(listPick);
    EXPECT_TRUE(received.contains("x"));
    EXPECT_TRUE(list.empty());

    Map<String, int> map{{"k", 1}};
    Pick<Map<String, int>> mapPick(map);
    Map<String, int> receivedMap(mapPick);
    EXPECT_EQ(receivedMap.at("k"), 1);
    EXPECT_TRUE(map.empty());
}

TEST(Pick, CarriesCompositeValuesMemberByMember)
{
    Composite value{"name", Vector<int>{1, 2}};
    Pick<Composite> pick(value);
    // Both members being empty shows that the source was exchanged with an empty Composite.
    EXPECT_TRUE(value.name.empty());
    EXPECT_TRUE(value.values.empty());

    Composite target;
    pick.apply(target);
    EXPECT_EQ(target.name, "name");
    EXPECT_EQ(target.values.size(), 2u);
}
