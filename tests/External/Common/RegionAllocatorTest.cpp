/*
 * Exercises RegionAllocator on plain heap memory, so that placement, refusal and merging can be
 * checked without shared memory objects. AlignedBlock supplies the memory, and the allocator hands
 * out slots inside it. The tests go from single requests at awkward sizes, through bad regions and
 * bad frees, to a long random run compared with a map of live slots. SharedMemoryManager is used
 * just for its region size rule.
 */
#include "External/Common/RegionAllocator.h"
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

using Vantrell::Halvern::External::RegionAllocator;
using Vantrell::Halvern::External::SharedMemoryManager;

namespace {

// Owns the memory under an allocator. Declare it before the allocator, as locals are destroyed in
// reverse order and the memory should go last.
struct AlignedBlock
{
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
    // whole 4096-byte pages: 9001024 becomes 9003008. The tests pass the unrounded size to the
    // allocator, which therefore knows nothing of the extra bytes.
    explicit AlignedBlock(std::size_t size)
        : data(static_cast<unsigned char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)))
    {
    }
    ~AlignedBlock() { std::free(data); }
    unsigned char* data;
};

} // namespace

TEST(RegionAllocator, RegionMadeByTheSizeRuleAlwaysHoldsItsRequest)
{
    // Region sizes exactly as the manager makes them for a request it could not place.
    const std::size_t requests[] = {0, 1, 15, 16, 17, 31, 33, 1000, 3110400, 8387591, 8387592, 8387593,
                                    9000000, 9000001, 9000007, 33554431};
    // The sizes lie around multiples of 16 and just below 8 MiB, where 8387592 is 8388608 - 1016.
    // A request for 0 bytes must also yield a pointer.
    for (std::size_t n : requests)
    {
        SCOPED_TRACE(n);
        const std::size_t regionSize = SharedMemoryManager::regionSizeFor(n);
        AlignedBlock block(regionSize);
        RegionAllocator allocator(block.data, regionSize);
        void* p = allocator.allocate(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_LE(static_cast<unsigned char*>(p) + n, block.data + regionSize);
    }
}

TEST(RegionAllocator, TooSmallOrMisalignedRegionIsRefused)
{
    AlignedBlock block(4096);
    EXPECT_THROW(RegionAllocator(block.data, 64), Poco::InvalidArgumentException);
    // The block starts on a page boundary, so adding 8 breaks 16-byte alignment, while the 1024
    // bytes still lie inside the block.
    EXPECT_THROW(RegionAllocator(block.data + 8, 1024), Poco::InvalidArgumentException);
}

TEST(RegionAllocator, RequestLargerThanFreeSpaceFails)
{
    AlignedBlock block(8192);
    RegionAllocator allocator(block.data, 8192);
    // A request for the full region size cannot succeed, because the allocator keeps some of the
    // region for itself.
    EXPECT_EQ(allocator.allocate(8192), nullptr);
    void* p = allocator.allocate(8000);
    ASSERT_NE(p, nullptr);
    // At most 8192 - 8000 = 192 bytes are left, so 200 cannot fit whatever the bookkeeping takes.
    // After the free the same request succeeds.
    EXPECT_EQ(allocator.allocate(200), nullptr);
    EXPECT_TRUE(allocator.free(p));
    EXPECT_NE(allocator.allocate(200), nullptr);
}

TEST(RegionAllocator, FreeOfAnAddressThatIsNoSlotChangesNothing)
{
    AlignedBlock block(65536);
    RegionAllocator allocator(block.data, 65536);
    auto* p = static_cast<unsigned char*>(allocator.allocate(1000));
    ASSERT_NE(p, nullptr);
    const std::size_t freeBefore = allocator.largestFree();
    // p + 16 is correctly aligned and inside a live slot, so alignment or range checks alone would
    // not reject it. The next two are the region's start and an address 4464 bytes past its end.
    EXPECT_FALSE(allocator.free(p + 16));
    EXPECT_FALSE(allocator.free(block.data));
    EXPECT_FALSE(allocator.free(block.data + 70000));
    EXPECT_EQ(allocator.largestFree(), freeBefore);
    EXPECT_TRUE(allocator.free(p));
    EXPECT_FALSE(allocator.free(p)); // already free
    EXPECT_EQ(allocator.freeBlocks(), 1u);
}

// Random allocations and frees checked against a model of the live slots: slots never overlap,
// stay inside the region, are 16-byte aligned, keep their contents while others come and go,
// and freeing everything merges the region back into one block.
TEST(RegionAllocator, RandomRunNeverOverlapsAndFreesBackToOneBlock)
{
    const std::size_t regionSize = 1 << 20;
    AlignedBlock block(regionSize);
    RegionAllocator allocator(block.data, regionSize);
    const std::size_t initialFree = allocator.largestFree();

    // The fixed seed makes the run repeatable, so a failure comes back at the same step.
    std::mt19937 random(1234);
    std::map<unsigned char*, std::pair<std::size_t, unsigned char>> live; // start -> (size, fill)
    auto checkFill = [](unsigned char* p, std::size_t n, unsigned char fill) {
        for (std::size_t i = 0; i < n; ++i)
        {
            if (p[i] != fill)
                return false;
        }
        return true;
    };

    unsigned failures = 0;
    for (int step = 0; step < 20000; ++step)
    {
        // Allocating in 55 of 100 steps adds about one slot per ten steps. Over 20000 steps that
        // would be some 2000 slots averaging 10000 bytes, far more than 1 MiB holds, so the region
        // is bound to fill up. An empty map forces an allocation, which also keeps the modulo by
        // live.size() below from dividing by zero.
        const bool doAllocate = live.empty() || random() % 100 < 55;
        if (doAllocate)
        {
            const std::size_t n = random() % 3 == 0 ? random() % 40 : random() % 30000;
            auto* p = static_cast<unsigned char*>(allocator.allocate(n));
            if (!p)
            {
                ++failures;
                continue;
            }
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
            ASSERT_GE(p, block.data);
            ASSERT_LE(p + n, block.data + regionSize);
            // Finds the first live slot at or after p. Checking this one and the one before it is
            // enough, since the slots already in the map do not overlap each other.
            auto next = live.lower_bound(p);
            if (next != live.end())
            {
                ASSERT_LE(p + n, next->first) << "overlaps the following slot";
            }
            if (next != live.begin())
            {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.first, p) << "overlaps the preceding slot";
            }
            const auto fill = static_cast<unsigned char>(random());
            std::fill(p, p + n, fill);
            live[p] = {n, fill};
        }
        else
        {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            ASSERT_TRUE(checkFill(it->first, it->second.first, it->second.second)) << "slot contents changed";
            ASSERT_TRUE(allocator.free(it->first));
            live.erase(it);
        }
    }
    EXPECT_GT(failures, 0u) << "the run should also meet a full region";

    for (auto& entry : live)
    {
        ASSERT_TRUE(checkFill(entry.first, entry.second.first, entry.second.second));
        ASSERT_TRUE(allocator.free(entry.first));
    }
    EXPECT_EQ(allocator.freeBlocks(), 1u);
    // Equal to the value before the first allocation, so no bookkeeping space has been lost along
    // the way.
    EXPECT_EQ(allocator.largestFree(), initialFree);
}
