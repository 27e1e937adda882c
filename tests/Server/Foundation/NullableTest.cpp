/*
 * Checks that Nullable raises when read while absent and otherwise owns its value, so that later
 * changes to the source or to a copy do not show through.
 */
#include "Server/Foundation/Nullable.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Vantrell::Foundation;

TEST(Nullable, AbsentValueRaisesNullValue)
{
    Nullable<String> empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_THROW(empty.value(), Poco::NullValueException);
    const Nullable<String>& constant = empty;
    EXPECT_THROW(constant.value(), Poco::NullValueException);
}

TEST(Nullable, HoldsAndReplacesACopy)
{
    String text("first");
    Nullable<String> n(text);
    text = "changed";
    EXPECT_EQ(n.value(), "first");
    n.assign("second");
    EXPECT_EQ(n.value(), "second");

    Nullable<String> copy(n);
    copy.value() = "copy";
    EXPECT_EQ(n.value(), "second");

    Nullable<Vector<unsigned char>> bytes;
    // Goes from absent to present and back by assignment, so assigning an absent Nullable must
    // drop the two bytes held before.
    bytes = Nullable<Vector<unsigned char>>(Vector<unsigned char>{1, 2});
    EXPECT_EQ(bytes.value().size(), 2u);
    bytes = Nullable<Vector<unsigned char>>();
    EXPECT_TRUE(bytes.isNull());
}
