/*
 * Checks that context handles count up from 1, whether taken directly or by constructing a
 * context, and that a new context starts with no delegates and no item.
 */
#include "Networking/Bonjour/BonjourDiscoveryContext.h"

#include <gtest/gtest.h>

using Vantrell::Halvern::Networking::Bonjour::BonjourDiscovery;
using Vantrell::Halvern::Networking::Bonjour::BonjourDiscoveryContext;

namespace {

// Alone in its program, so it sees the process's first handles.
TEST(BonjourDiscoveryContext, HandlesStartAtOneAndAreUnique)
{
    EXPECT_EQ(BonjourDiscoveryContext::getUniqueHandle(), 1u);
    EXPECT_EQ(BonjourDiscoveryContext::getUniqueHandle(), 2u);
    Vantrell::Foundation::AutoPtr<BonjourDiscoveryContext> context(new BonjourDiscoveryContext());
    // The constructor draws from the same counter, after the two direct calls took 1 and 2.
    EXPECT_EQ(context->handle, 3u);
    EXPECT_EQ(context->browseDelegate, nullptr);
    EXPECT_EQ(context->resolveDelegate, nullptr);
    EXPECT_EQ(context->getAddressDelegate, nullptr);
    EXPECT_FALSE(context->item);
    EXPECT_NE(context->handle, BonjourDiscovery::INVALID_HANDLE);
}

} // namespace
