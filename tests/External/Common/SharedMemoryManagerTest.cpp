/*
 * Checks how shared memory slots are made, shared, released and refused, looking at the real
 * objects under /dev/shm as well as at return values. A manager hands out handles of offset,
 * region name and region size; its own handles give writable data, and those of a peer are read
 * through a read-only mapping. Later tests feed it handles that a peer could have made up and
 * expect exceptions instead of pointers. The region class is also tested directly for exclusive
 * creation.
 */
#include "External/Common/SharedMemoryManager.h"
#include "External/Common/SharedMemoryRegion.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Vantrell::Halvern::External;

namespace {

constexpr std::size_t HD_FRAME = 3110400; // 1920x1080 I420

// Linux shows POSIX shared memory objects as files in /dev/shm, so stat tells whether one exists
// and gives its size and mode. Pass st to get these; without it the result goes to a local that is
// thrown away.
bool regionExists(const std::string& name, struct stat* st = nullptr)
{
    struct stat local;
    return ::stat(("/dev/shm/" + name).c_str(), st ? st : &local) == 0;
}

} // namespace

TEST(SharedMemoryManager, FirstRequestMakesOneOwnerOnly8MiBRegionWithA28DigitName)
{
    SharedMemoryManager manager;
    const SharedMemoryHandle handle = manager.allocateBuffer(100);
    EXPECT_TRUE(std::regex_match(handle.name, std::regex("[0-9a-f]{28}"))) << handle.name;
    EXPECT_EQ(handle.size, 8388608u);
    struct stat st;
    ASSERT_TRUE(regionExists(handle.name, &st));
    EXPECT_EQ(st.st_size, 8388608);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(manager.canWrite(handle));
    EXPECT_NE(manager.getData(handle), nullptr);
}

// Two frames take 6220800 of 8388608 bytes. The 2167808 left are too few for a third frame of
// 3110400.
TEST(SharedMemoryManager, TwoHdFramesFitARegionAndTheThirdOpensAnother)
{
    SharedMemoryManager manager;
    const SharedMemoryHandle a = manager.allocateBuffer(HD_FRAME);
    const SharedMemoryHandle b = manager.allocateBuffer(HD_FRAME);
    const SharedMemoryHandle c = manager.allocateBuffer(HD_FRAME);
    EXPECT_EQ(a.name, b.name);
    EXPECT_NE(a.offset, b.offset);
    EXPECT_NE(c.name, a.name);
    EXPECT_EQ(c.size, 8388608u);
    // The slots really are distinct memory.
    std::memset(manager.getData(a), 0x11, HD_FRAME);
    // Written after slot a, so if b began inside a, the last byte of a would no longer be 0x11.
    std::memset(manager.getData(b), 0x22, HD_FRAME);
    EXPECT_EQ(static_cast<unsigned char>(manager.getData(a)[HD_FRAME - 1]), 0x11);
}

TEST(SharedMemoryManager, LargeRequestGetsARegionThatHoldsIt)
{
    SharedMemoryManager manager;
    manager.allocateBuffer(HD_FRAME); // the 8 MiB region cannot take what follows
    manager.allocateBuffer(HD_FRAME);
    const SharedMemoryHandle big = manager.allocateBuffer(9000000);
    // 9000000 + 1024: above 8 MiB the region grows with the request.
    EXPECT_EQ(big.size, 9001024u);
    struct stat st;
    ASSERT_TRUE(regionExists(big.name, &st));
    EXPECT_EQ(st.st_size, 9001024);
    // Widened to 64 bits first, so that the sum cannot wrap and look small enough.
    EXPECT_LE(std::uint64_t(big.offset) + 9000000, big.size);
    std::memset(manager.getData(big), 0x5a, 9000000);
}

TEST(SharedMemoryManager, RequestWhoseRegionSizeOverflowsIsRefusedWithoutAHandle)
{
    SharedMemoryManager manager;
    // The first size plus 1024 is exactly 4294967296, one more than 32 bits can hold. The last one
    // has 32 zero low bits and would pass for a request of 0 bytes if it were cut to 32 bits.
    for (std::size_t n : {std::size_t(0xFFFFFFFFu) - 1023, std::size_t(0xFFFFFFFFu), std::size_t(1) << 33})
    {
        SCOPED_TRACE(n);
        EXPECT_THROW(manager.allocateBuffer(n), Poco::RangeException);
    }
}

TEST(SharedMemoryManager, ReleaseEmptiesTheHandleAndASecondReleaseWarnsWithEmptyParentheses)
{
    SharedMemoryManager manager;
    SharedMemoryHandle handle = manager.allocateBuffer(1000);
    // Releasing clears the handle, so a copy is needed to recognise the slot when it is handed out
    // again at the end.
    const SharedMemoryHandle copy = handle;
    testing::internal::CaptureStderr();
    manager.releaseBuffer(handle);
    EXPECT_TRUE(handle.isEmpty());
    manager.releaseBuffer(handle);
    // The name is well formed but belongs to no region of this manager. Such a release only warns
    // and, unlike a successful one, leaves the handle as it was.
    SharedMemoryHandle foreign(64, "0123456789abcdef0123456789ab", 8388608);
    manager.releaseBuffer(foreign);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "WARNING! Trying to free buffer that don't belong to this SharedMemoryManager ()\n"
              "WARNING! Trying to free buffer that don't belong to this SharedMemoryManager "
              "(0123456789abcdef0123456789ab)\n");
    EXPECT_EQ(foreign.name, "0123456789abcdef0123456789ab");
    // The freed slot is handed out again.
    EXPECT_EQ(manager.allocateBuffer(1000), copy);
}

// The third field, the region size, takes no part in the comparison, and a size of 77 does not
// keep a handle from being empty.
TEST(SharedMemoryManager, HandlesCompareByOffsetAndNameOnly)
{
    EXPECT_EQ(SharedMemoryHandle(8, "a", 1), SharedMemoryHandle(8, "a", 2));
    EXPECT_NE(SharedMemoryHandle(8, "a", 1), SharedMemoryHandle(16, "a", 1));
    EXPECT_NE(SharedMemoryHandle(8, "a", 1), SharedMemoryHandle(8, "b", 1));
    EXPECT_TRUE(SharedMemoryHandle(0, "", 77).isEmpty());
}

TEST(SharedMemoryManager, OwnRegionsAreRemovedWithTheManager)
{
    std::string name;
    {
        // The inner scope ends the manager's life before the second check. Only the name is kept,
        // as the handle is of no use after that.
        SharedMemoryManager manager;
        name = manager.allocateBuffer(10).name;
        ASSERT_TRUE(regionExists(name));
    }
    EXPECT_FALSE(regionExists(name));
}

TEST(SharedMemoryRegion, CreationIsExclusiveAndLeavesAnExistingObjectAlone)
{
    const std::string name = SharedMemoryManager::createMemoryName();
    SharedMemoryRegion first(name, 4096, SharedMemoryRegion::Mode::CreateExclusive);
    first.begin()[0] = 42;
    try
    {
        SharedMemoryRegion second(name, 4096, SharedMemoryRegion::Mode::CreateExclusive);
        // Reached only if the second constructor did not throw. FAIL returns from the test at
        // once.
        FAIL() << "a second creation under the same name succeeded";
    }
    catch (const Poco::SystemException& e)
    {
        // rfind with position 0 matches only at the start, so this tests the beginning of the
        // message and leaves the rest free.
        EXPECT_EQ(e.message().rfind("Cannot create shared memory object", 0), 0u) << e.message();
    }
    // The failed creation must not unlink the object it ran into, or the first owner's region
    // would vanish from under its name.
    ASSERT_TRUE(regionExists(name));
    // Opened with size 0, the region takes its size from the existing object, here 4096.
    SharedMemoryRegion reader(name, 0, SharedMemoryRegion::Mode::OpenReadOnly);
    EXPECT_EQ(reader.size(), 4096u);
    EXPECT_EQ(reader.begin()[0], 42);
}

// The child reports by exit code, as gtest failures recorded there would not reach the parent: 2
// means wrong bytes, 3 that the peer was given write access, 4 an exception, and 10 + n a wrong
// number of mappings.
TEST(SharedMemoryManager, PeerSlotsAreReadThroughOneReadOnlyMapping)
{
    SharedMemoryManager owner;
    SharedMemoryHandle a = owner.allocateBuffer(4000);
    SharedMemoryHandle b = owner.allocateBuffer(4000);
    std::memset(owner.getData(a), 'a', 4000);
    std::memset(owner.getData(b), 'b', 4000);

    // The reader is another process: it starts from nothing and must map the owner's region.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0)
    {
        int code = 0;
        try
        {
            SharedMemoryManager peer;
            // Both slots lie in one region, so 50 alternating reads should need a single mapping.
            // The first and last byte of the slot show that the offset and the full length are
            // right.
            for (int i = 0; i < 50; ++i)
            {
                const SharedMemoryHandle& h = i % 2 ? a : b;
                const char* p = peer.getReadOnlyData(h, 4000);
                if (p[0] != (i % 2 ? 'a' : 'b') || p[3999] != p[0])
                    code = 2;
            }
            if (peer.canWrite(a) || peer.getData(a) != nullptr)
                code = 3;
            std::ifstream maps("/proc/self/maps");
            std::string line;
            int readOnlyMappings = 0;
            while (std::getline(maps, line))
            {
                // The child inherits the owner's writable mapping through fork, and it appears in
                // this list too. Asking for r--s leaves only read-only shared mappings.
                if (line.find(a.name) != std::string::npos && line.find(" r--s ") != std::string::npos)
                    ++readOnlyMappings;
            }
            if (readOnlyMappings != 1)
                code = 10 + readOnlyMappings;
        }
        catch (...)
        {
            code = 4;
        }
        // _exit runs no destructors. A normal return would destroy the child's copy of owner,
        // which would remove the region while the parent still uses it.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tells a normal exit from death by a signal, such as an invalid memory access in the child.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + n: n read-only mappings of the region";
}

// Handles come from the peer: whatever they claim, a read stays inside the mapping.
TEST(SharedMemoryManager, PeerHandlesOutsideTheirRegionOrWithBadNamesAreRefused)
{
    // A peer object much smaller than its handles will claim.
    const std::string name = SharedMemoryManager::createMemoryName();
    SharedMemoryRegion small(name, 4096, SharedMemoryRegion::Mode::CreateExclusive);
    SharedMemoryManager reader;

    struct Case
    {
        SharedMemoryHandle handle;
        std::size_t length;
        bool accepted;
    };
    // The limit is the object's real 4096 bytes, not the 8388608 in the handle: 4000 + 96 just
    // fits and 4000 + 97 does not. 0xFFFFFFF0 + 32 would come out as 16 in 32 bits. Among the
    // names, one is a digit short and one a digit long; the path and the upper-case name have the
    // right 28 characters, so only a check of the characters rejects them.
    const Case cases[] = {
        {{0, name, 8388608}, 4096, true},
        {{4000, name, 8388608}, 96, true},
        {{4000, name, 8388608}, 97, false},       // claims more than the object has
        {{8000, name, 8388608}, 100, false},      // slot past the real end
        {{0xFFFFFFF0u, name, 8388608}, 32, false}, // offset + length wraps 32 bits
        {{0, "", 0}, 1, false},
        {{0, name.substr(0, 27), 4096}, 1, false},
        {{0, name + "0", 4096}, 1, false},
        {{0, "../../etc/passwd/0123456789a", 4096}, 1, false},
        {{0, "0123456789ABCDEF0123456789AB", 4096}, 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.handle.name + " @" + std::to_string(c.handle.offset) + " +" + std::to_string(c.length));
        if (c.accepted)
            EXPECT_NE(reader.getReadOnlyData(c.handle, c.length), nullptr);
        else
            EXPECT_THROW(reader.getReadOnlyData(c.handle, c.length), Poco::DataFormatException);
    }
}

TEST(SharedMemoryManager, OwnHandlePastTheRegionEndIsRefused)
{
    SharedMemoryManager manager;
    SharedMemoryHandle handle = manager.allocateBuffer(100);
    // The name still belongs to the manager, but 100 bytes from here would end 90 past the region.
    // Bounds are thus checked for its own regions too.
    handle.offset = handle.size - 10;
    EXPECT_THROW(manager.getReadOnlyData(handle, 100), Poco::DataFormatException);
}

TEST(SharedMemoryManager, MissingPeerRegionFailsWithPocosText)
{
    SharedMemoryManager reader;
    try
    {
        // A newly made name passes the name check, so the failure comes from opening an object
        // that nobody created. Hence a SystemException here and not a DataFormatException.
        reader.getReadOnlyData({0, SharedMemoryManager::createMemoryName(), 8388608}, 10);
        FAIL();
    }
    catch (const Poco::SystemException& e)
    {
        EXPECT_EQ(e.message().rfind("Cannot create shared memory object", 0), 0u) << e.message();
    }
}
