/*
 * Exercises cached_open, cached_read, cached_seek, cached_fstat and cached_close, through which
 * sessions on one file share a descriptor and a cache of 32 KiB blocks. The sharing and eviction
 * checks rewrite a file in place with a second byte pattern between reads: old bytes then prove a
 * cache hit, new bytes a fresh fetch. Such a check is itself a read and can load or evict blocks,
 * so the order of the checks matters. Read-ahead cannot be seen in the bytes, so those tests run
 * FileReadCacheTraced.Child under strace and compare the sizes it requested. Further tests cover a
 * growing file, a pipe and concurrent readers.
 */
#include "Server/Transcoding/Plugins/Other/FileReadCache.h"
#include "support/Command.h"
#include "support/SystemCallTrace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The block size the tests assume of the cache. Block indexes, the 257-block eviction case and the
// expected trace sizes are all worked out from it, so they hold only while the cache uses the same
// size.
constexpr long long BLOCK = 32768;
constexpr long long KIB = 1024;

// Byte `offset` of version `version` of a test file; two versions differ in every byte.
unsigned char patternByte(long long offset, int version)
{
    // The offset / 7919 term keeps blocks apart. 32768 is a multiple of 256, so offset * 131 alone
    // would give the same bytes in each block; with the term, block 1 starts 4 higher than block 0
    // (32768 / 7919 = 4). Versions 1 and 2 differ by 97 at the same offset, which is never 0
    // modulo 256.
    return static_cast<unsigned char>(offset * 131 + offset / 7919 + version * 97);
}

std::vector<unsigned char> pattern(long long offset, long long count, int version)
{
    std::vector<unsigned char> bytes(count);
    for (long long i = 0; i < count; ++i)
        bytes[i] = patternByte(offset + i, version);
    return bytes;
}

// Writes bytes [offset, offset + count) of `version` into the file, in place.
void writePattern(const std::string& path, long long offset, long long count, int version)
{
    // Without O_TRUNC the file keeps its inode and its other bytes, so a descriptor already open
    // on it sees the new content. The tests that swap version 1 for version 2 under an open
    // session depend on this.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> bytes = pattern(offset, count, version);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(count));
    close(fd);
}

// How many descriptors of this process are open on `path`.
int openDescriptors(const std::string& path)
{
    // Counts by the link text under /proc/self/fd, so `path` must be spelled as the kernel reports
    // it: absolute and with no symbolic links in it.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
    {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminating zero, so the string below is built from the returned
        // length. The entries "." and ".." are not links; they give -1 and are passed over.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, n) == path)
            ++count;
    }
    closedir(dir);
    return count;
}

// A file of `size` bytes of version 1 in `dir`.
std::string makeFile(const PelloroTest::TempDir& dir, const std::string& name, long long size)
{
    std::string path = dir.file(name);
    writePattern(path, 0, size, 1);
    return path;
}

// Reads count bytes at offset through session id; fails the test on an error.
std::vector<unsigned char> readAt(int id, long long offset, long long count)
{
    // Moves the session's position and leaves it after the bytes read. The result is shorter than
    // `count` where the file ends first, and empty at or past the end, so callers can compare it
    // with exactly the bytes they expect.
    EXPECT_EQ(cached_seek(id, offset, SEEK_SET), offset);
    std::vector<unsigned char> bytes(count);
    ssize_t n = cached_read(id, bytes.data(), bytes.size());
    EXPECT_GE(n, 0) << strerror(errno);
    bytes.resize(n < 0 ? 0 : n);
    return bytes;
}

// Which version block `index` shows through session id after the file was rewritten with
// version 2: 1 when it came from the cache, 2 when it was read anew.
int versionOfBlock(int id, long long index)
{
    // Sixteen bytes are enough to tell the versions apart. On a miss this read brings the block
    // into the cache, so a second call for the same block tells of this fetch and not of the
    // earlier state. The result is 0 if the bytes match neither version.
    std::vector<unsigned char> bytes = readAt(id, index * BLOCK, 16);
    if (bytes == pattern(index * BLOCK, 16, 1))
        return 1;
    if (bytes == pattern(index * BLOCK, 16, 2))
        return 2;
    return 0;
}

// GoogleTest builds a new fixture object for each test, so each one works with its own TempDir
// object.
class FileReadCacheTest : public testing::Test
{
protected:
    PelloroTest::TempDir dir;
};

// The sharing, eviction and error cases, each a short script over the five functions.
struct CacheCase
{
    // Also serves as the test's name suffix, so it must be unique in the list and made of
    // characters GoogleTest accepts in a name, such as letters and digits.
    const char* name;
    // The directory comes in as an argument because the lambdas are not members of the fixture and
    // cannot reach its `dir`. They return void, which the ASSERT macros need.
    std::function<void(const PelloroTest::TempDir& dir)> body;
};

// GoogleTest finds this overload through the namespace of CacheCase, so it has to stay beside the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class FileReadCacheCases : public FileReadCacheTest, public testing::WithParamInterface<CacheCase>
{
};

TEST_P(FileReadCacheCases, Behaves)
{
    GetParam().body(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReadCacheCases,
    testing::Values(
        CacheCase{"TwoSessionsShareOneDescriptorAndItsBlocks",
                  [](const PelloroTest::TempDir& dir) {
                      std::string path = makeFile(dir, "shared", 64 * BLOCK);
                      int a = cached_open(path.c_str(), O_RDONLY, 0);
                      int b = cached_open(path.c_str(), O_RDONLY, 0);
                      ASSERT_GT(a, 0);
                      // Ids count sessions, not descriptors: the second open gets the next id
                      // although both share one descriptor.
                      ASSERT_EQ(b, a + 1);
                      EXPECT_EQ(openDescriptors(path), 1);

                      readAt(a, 10 * BLOCK, 100); // fetched through a
                      writePattern(path, 0, 64 * BLOCK, 2);
                      EXPECT_EQ(versionOfBlock(b, 10), 1); // a hit for b
                      EXPECT_EQ(versionOfBlock(b, 40), 2); // never fetched

                      cached_close(a);
                      EXPECT_EQ(versionOfBlock(b, 10), 1); // b keeps the cache
                      cached_close(b);
                      EXPECT_EQ(openDescriptors(path), 0);

                      // The last close dropped the blocks along with the descriptor, so this open
                      // starts with an empty cache and block 10 shows version 2.
                      int again = cached_open(path.c_str(), O_RDONLY, 0);
                      EXPECT_EQ(versionOfBlock(again, 10), 2); // read anew
                      cached_close(again);
                  }},
        CacheCase{"OtherFlagsOrModeGetTheirOwnDescriptorAndBlocks",
                  [](const PelloroTest::TempDir& dir) {
                      std::string path = makeFile(dir, "own", 8 * BLOCK);
                      int plain = cached_open(path.c_str(), O_RDONLY, 0);
                      int cloexec = cached_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
                      // Without O_CREAT the mode has no effect on the open itself, yet a different
                      // value is enough to keep this session apart from `plain`.
                      int mode = cached_open(path.c_str(), O_RDONLY, 0644);
                      EXPECT_EQ(openDescriptors(path), 3);
                      readAt(plain, 0, 100);
                      writePattern(path, 0, 8 * BLOCK, 2);
                      EXPECT_EQ(versionOfBlock(plain, 0), 1);
                      EXPECT_EQ(versionOfBlock(cloexec, 0), 2);
                      EXPECT_EQ(versionOfBlock(mode, 0), 2);
                      for (int id : {plain, cloexec, mode})
                          cached_close(id);
                  }},
        CacheCase{"LeastRecentlyUsedBlockIsEvictedAt257Blocks",
                  [](const PelloroTest::TempDir& dir) {
                      // 520 blocks leave room for block 513 and more behind it, so none of the
                      // reads here comes near the end of the file.
                      std::string path = makeFile(dir, "evict", 520 * BLOCK);
                      int id = cached_open(path.c_str(), O_RDONLY, 0);
                      // Odd blocks only, so that no read continues a run: one block per read.
                      for (long long block = 1; block <= 511; block += 2)
                          readAt(id, block * BLOCK, 16);
                      readAt(id, 1 * BLOCK, 16); // block 1 used again: 3 is now the oldest
                      writePattern(path, 0, 520 * BLOCK, 2);
                      // The loop loaded the odd blocks 1 to 511, which is 256 blocks, and the
                      // repeat of block 1 was a hit. This read therefore needs one block more than
                      // the cache holds, and block 3 has to go.
                      readAt(id, 513 * BLOCK, 16); // the 257th block
                      EXPECT_EQ(versionOfBlock(id, 1), 1);
                      EXPECT_EQ(versionOfBlock(id, 5), 1);
                      EXPECT_EQ(versionOfBlock(id, 511), 1);
                      // Must come last: fetching block 3 anew evicts another block, which could be
                      // one of those checked above.
                      EXPECT_EQ(versionOfBlock(id, 3), 2); // evicted, read anew
                      cached_close(id);
                  }},
        CacheCase{"EvictedStorageReadIntoAgainNeverChangesBytesAReaderHolds",
                  [](const PelloroTest::TempDir& dir) {
                      std::string path = makeFile(dir, "reuse", 600 * BLOCK);
                      int a = cached_open(path.c_str(), O_RDONLY, 0);
                      int b = cached_open(path.c_str(), O_RDONLY, 0);
                      // Leaves session a at position 100, inside block 0, while b fills the cache
                      // with other blocks.
                      EXPECT_EQ(readAt(a, 0, 100), pattern(0, 100, 1));
                      // b runs through more than the cache holds, block 0 among the evicted.
                      cached_seek(b, BLOCK, SEEK_SET);
                      std::vector<unsigned char> bytes(4096);
                      // Covers blocks 1 to 399, well over the 256 that fit, so storage must be
                      // given up and filled again during the loop. The comparison on each step
                      // shows that b itself never gets stale bytes.
                      for (long long offset = BLOCK; offset < 400 * BLOCK; offset += 4096)
                      {
                          ASSERT_EQ(cached_read(b, bytes.data(), bytes.size()), 4096);
                          ASSERT_EQ(bytes, pattern(offset, 4096, 1)) << "at " << offset;
                      }
                      writePattern(path, 0, 600 * BLOCK, 2);
                      // The rest of block 0 for a: as it was, or as it is now, never another block's.
                      const std::vector<unsigned char> rest = readAt(a, 100, BLOCK - 100);
                      // Both versions are right: a may still hold the old block 0 or may fetch it
                      // again after the rewrite. Bytes of some other block would match neither
                      // pattern.
                      EXPECT_TRUE(rest == pattern(100, BLOCK - 100, 1) || rest == pattern(100, BLOCK - 100, 2));
                      cached_close(a);
                      cached_close(b);
                  }},
        CacheCase{"ReadsAtAndAcrossTheEnd",
                  [](const PelloroTest::TempDir& dir) {
                      const long long size = 3 * BLOCK + 1000;
                      std::string path = makeFile(dir, "end", size);
                      int id = cached_open(path.c_str(), O_RDONLY, 0);
                      EXPECT_EQ(readAt(id, size - 10, 100), pattern(size - 10, 10, 1));
                      // Only the 10 bytes delivered move the position, not the 100 asked for, so
                      // it stands exactly at the end.
                      EXPECT_EQ(cached_seek(id, 0, SEEK_CUR), size);
                      EXPECT_TRUE(readAt(id, size, 100).empty());
                      // Seeking past the end is allowed; the read there gives 0 bytes and no
                      // error.
                      EXPECT_TRUE(readAt(id, size + 5 * BLOCK, 100).empty());
                      EXPECT_EQ(readAt(id, 0, size + 100), pattern(0, size, 1));
                      cached_close(id);
                  }},
        CacheCase{"SeekFromEndAndUnknownWhence",
                  [](const PelloroTest::TempDir& dir) {
                      std::string path = makeFile(dir, "seek", 12345);
                      int id = cached_open(path.c_str(), O_RDONLY, 0);
                      EXPECT_EQ(cached_seek(id, 0, SEEK_END), 12345);
                      EXPECT_EQ(cached_seek(id, -45, SEEK_END), 12300);
                      EXPECT_EQ(cached_seek(id, 5, SEEK_CUR), 12305);
                      // 5 is no whence value the cache knows. The call changes nothing and returns
                      // the current position, 12305, instead of failing.
                      EXPECT_EQ(cached_seek(id, 100, 5), 12305);
                      struct stat st;
                      EXPECT_EQ(cached_fstat(id, &st), 0);
                      EXPECT_EQ(st.st_size, 12345);
                      cached_close(id);
                  }},
        CacheCase{"UnknownIdGivesEbadfAndCloseIgnoresIt",
                  [](const PelloroTest::TempDir&) {
                      const int unknown = 999999;
                      char byte;
                      struct stat st;
                      // errno is cleared before each call, since an EBADF left by the previous one
                      // would otherwise satisfy the next check.
                      errno = 0;
                      EXPECT_EQ(cached_read(unknown, &byte, 1), -1);
                      EXPECT_EQ(errno, EBADF);
                      errno = 0;
                      EXPECT_EQ(cached_seek(unknown, 0, SEEK_SET), -1);
                      EXPECT_EQ(errno, EBADF);
                      errno = 0;
                      EXPECT_EQ(cached_fstat(unknown, &st), -1);
                      EXPECT_EQ(errno, EBADF);
                      EXPECT_EQ(cached_close(unknown), 0);
                  }},
        CacheCase{"ClosedIdIsUnknown",
                  [](const PelloroTest::TempDir& dir) {
                      std::string path = makeFile(dir, "closed", 100);
                      int id = cached_open(path.c_str(), O_RDONLY, 0);
                      cached_close(id);
                      char byte;
                      errno = 0;
                      EXPECT_EQ(cached_read(id, &byte, 1), -1);
                      EXPECT_EQ(errno, EBADF);
                  }},
        CacheCase{"FailedOpenUsesUpNoId",
                  [](const PelloroTest::TempDir& dir) {
                      std::string path = makeFile(dir, "exists", 100);
                      int first = cached_open(path.c_str(), O_RDONLY, 0);
                      errno = 0;
                      EXPECT_EQ(cached_open(dir.file("missing").c_str(), O_RDONLY, 0), -1);
                      EXPECT_EQ(errno, ENOENT);
                      // The flags differ from the first open, so this one needs a descriptor of
                      // its own; the id must still follow `first` directly, with no gap for the
                      // failed open.
                      int next = cached_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
                      EXPECT_EQ(next, first + 1);
                      cached_close(first);
                      cached_close(next);
                  }},
        CacheCase{"FailedReadGivesMinusOneWithErrno",
                  [](const PelloroTest::TempDir& dir) {
                      int id = cached_open(dir.path().c_str(), O_RDONLY, 0); // a directory opens, but cannot be read
                      ASSERT_GT(id, 0);
                      char bytes[10];
                      errno = 0;
                      EXPECT_EQ(cached_read(id, bytes, sizeof(bytes)), -1);
                      EXPECT_EQ(errno, EISDIR);
                      cached_close(id);
                  }},
        CacheCase{"NegativePositionIsRefused",
                  [](const PelloroTest::TempDir& dir) {
                      std::string path = makeFile(dir, "negative", 100);
                      int id = cached_open(path.c_str(), O_RDONLY, 0);
                      // The seek accepts the negative position and returns it; it is the read that
                      // refuses, with EINVAL.
                      EXPECT_EQ(cached_seek(id, -10, SEEK_SET), -10);
                      char byte;
                      errno = 0;
                      EXPECT_EQ(cached_read(id, &byte, 1), -1);
                      EXPECT_EQ(errno, EINVAL);
                      cached_close(id);
                  }}),
    [](const testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST_F(FileReadCacheTest, GrowingFileIsReadPastItsFormerEnd)
{
    std::string path = makeFile(dir, "growing", 40000);
    int id = cached_open(path.c_str(), O_RDONLY, 0);
    // 40000 bytes fill block 0 and 7232 bytes of block 1, so the cache has now met a block that
    // ends early.
    EXPECT_EQ(readAt(id, 0, 50000), pattern(0, 40000, 1));
    EXPECT_TRUE(readAt(id, 40000, 100).empty());

    writePattern(path, 40000, 60000, 1); // the file grows to 100000 bytes
    // Starts in block 1 before the former end and runs to 49000. A cache that took the short block
    // as final would stop at 40000.
    EXPECT_EQ(readAt(id, 39000, 10000), pattern(39000, 10000, 1));
    EXPECT_EQ(readAt(id, 0, 200000), pattern(0, 100000, 1));
    cached_close(id);
}

TEST_F(FileReadCacheTest, ShortReadsFromAPipeAreNotTheEnd)
{
    // A pipe hands out what has been written so far, as a network share may return less than
    // asked: the data must arrive whole, and the end only when the writer is done.
    std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const long long size = 100000;
    const std::vector<unsigned char> data = pattern(0, size, 1);
    // The writer is a thread, not a child process, whose start a busy machine may hold up for
    // seconds. It waits for the reader (ENXIO until then), so a failed open leaves it no hang.
    std::thread writer([&] {
        // A reader that stopped early leaves the pipe broken: EPIPE here, not a signal.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // The kernel sends SIGPIPE to the thread whose write failed, so blocking it in this thread
        // is enough, and the mask of the test's main thread stays as it was.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        int fd = -1;
        // Up to 3000 tries with 10 ms between them give the reader about 30 seconds to open its
        // end.
        for (int tries = 0; tries < 3000 && fd < 0; ++tries)
        {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
            return;
        // O_NONBLOCK was wanted only for the open. With it cleared, a write waits while the pipe
        // is full instead of failing or writing just a part.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Fifteen writes: fourteen of 7000 bytes and a last one of 2000. The pause after each lets
        // the reader drain the pipe, so its reads come back short long before the end.
        for (long long i = 0; i < size; i += 7000)
        {
            const size_t count = static_cast<size_t>(std::min<long long>(7000, size - i));
            if (::write(fd, data.data() + i, count) != static_cast<ssize_t>(count))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    });

    // Opening a FIFO for reading waits until a writer opens it, so the thread has to be running
    // before this line.
    int id = cached_open(path.c_str(), O_RDONLY, 0);
    // EXPECT and not ASSERT, here and in the loop: returning early would destroy a thread that has
    // not been joined, which ends the whole process.
    EXPECT_GT(id, 0);
    std::vector<unsigned char> received;
    unsigned char chunk[4096];
    for (int calls = 0; id > 0 && calls < 10000; ++calls)
    {
        ssize_t n = cached_read(id, chunk, sizeof(chunk));
        EXPECT_GE(n, 0) << strerror(errno);
        if (n <= 0)
            break;
        received.insert(received.end(), chunk, chunk + n);
    }
    if (id > 0)
        cached_close(id); // a writer still writing sees the pipe broken and ends
    // The thread uses `path` and `data` by reference, so it must finish before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(received, data);
}

TEST_F(FileReadCacheTest, ConcurrentReadersOfOneFileSeeCorrectBytes)
{
    // More than 300 blocks, so the threads together can touch more than the cache holds and blocks
    // are evicted while others read.
    const long long size = 300 * BLOCK + 123;
    std::string path = makeFile(dir, "concurrent", size);
    std::vector<std::thread> threads;
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t)
    {
        // `t` is captured by value because the loop goes on changing it while the thread runs. It
        // picks the thread's own element of `failures`, so no lock is needed.
        threads.emplace_back([&, t] {
            int id = cached_open(path.c_str(), O_RDONLY, 0);
            // A fixed seed per thread makes its offsets and counts the same on each run; rand_r
            // keeps its state in this variable and shares nothing between threads.
            unsigned seed = t;
            std::vector<unsigned char> bytes(70000);
            for (int i = 0; i < 200; ++i)
            {
                long long offset = rand_r(&seed) % size;
                long long count = 1 + rand_r(&seed) % bytes.size();
                cached_seek(id, offset, SEEK_SET);
                ssize_t n = cached_read(id, bytes.data(), count);
                // A request that runs over the end must give just what is left: at offset size -
                // 50, a count of 70000 has to return 50.
                long long expected = std::min(count, size - offset);
                // The length is compared first, so an n of -1 never reaches the iterator
                // arithmetic.
                if (n != expected || !std::equal(bytes.begin(), bytes.begin() + n, pattern(offset, n, 1).begin()))
                    ++failures[t];
            }
            cached_close(id);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(6, 0));
    EXPECT_EQ(openDescriptors(path), 0);
}

// Run in a child under strace by the tests below; parameters come from the environment.
TEST(FileReadCacheTraced, Child)
{
    // Has to come before the getenv calls below, which give null in an ordinary run, and a
    // std::string must not be built from null.
    if (!PelloroTest::isTracedChild())
        GTEST_SKIP() << "runs only under strace";
    std::string path = std::getenv("CACHE_TRACE_PATH");
    std::string scenario = std::getenv("CACHE_TRACE_SCENARIO");
    int id = cached_open(path.c_str(), O_RDONLY, 0);
    ASSERT_GT(id, 0);
    std::vector<unsigned char> bytes(10 * 1024 * 1024);
    if (scenario == "sequential")
    {
        while (cached_read(id, bytes.data(), 4096) > 0)
        {
        }
    }
    else if (scenario == "jump")
    {
        cached_read(id, bytes.data(), 4096);
        cached_seek(id, 1024 * 1024, SEEK_SET);
        for (int i = 0; i < 40; ++i)
            cached_read(id, bytes.data(), 4096);
    }
    else if (scenario == "large")
    {
        ASSERT_EQ(cached_read(id, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    cached_close(id);
}

class FileReadCacheReadAhead : public FileReadCacheTest
{
protected:
    std::vector<long long> requestedSizes(const std::string& scenario, long long fileSize)
    {
        if (!PelloroTest::haveTool("strace"))
            return {};
        std::string path = makeFile(dir, "traced.bin", fileSize);
        // The test name is passed as text, so renaming FileReadCacheTraced.Child means changing it
        // here too.
        PelloroTest::TraceResult trace = PelloroTest::traceReads(
            "FileReadCacheTraced.Child", path, {{"CACHE_TRACE_PATH", path}, {"CACHE_TRACE_SCENARIO", scenario}});
        EXPECT_EQ(trace.exitCode, 0);
        std::vector<long long> sizes;
        long long total = 0;
        for (const PelloroTest::TracedRead& read : trace.reads)
        {
            sizes.push_back(read.requested / KIB);
            total += read.returned;
        }
        if (scenario == "sequential")
        {
            // The returned sizes add up to the file size only if read-ahead neither skips a block
            // nor fetches one twice.
            EXPECT_EQ(total, fileSize);
        }
        return sizes;
    }

    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running. The check for a traced child keeps
        // these tests from starting strace again inside a traced run.
        if (PelloroTest::isTracedChild() || !PelloroTest::haveTool("strace"))
            GTEST_SKIP() << "needs strace";
    }
};

TEST_F(FileReadCacheReadAhead, SequentialSmallReadsFetchGrowingRunsUpTo256KiB)
{
    // 96 blocks: runs of 2, 3, … 8 blocks make 35, then 8 blocks a read; the eighth of those
    // comes back short and one more finds the end.
    std::vector<long long> expected{64, 96, 128, 160, 192, 224, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256};
    EXPECT_EQ(requestedSizes("sequential", 96 * BLOCK), expected);
}

TEST_F(FileReadCacheReadAhead, MissAwayFromTheDescriptorReadsOneBlockAndRestartsTheRun)
{
    // 4 KiB, then a jump to 1 MiB and 40 × 4 KiB = 160 KiB from there.
    std::vector<long long> expected{64, 32, 64, 96};
    EXPECT_EQ(requestedSizes("jump", 64 * BLOCK), expected);
}

TEST_F(FileReadCacheReadAhead, LargeRequestReadsAtMost4128KiBPerCall)
{
    // 10 MiB = 320 blocks: 129 + 129 + 62.
    std::vector<long long> expected{4128, 4128, 1984};
    EXPECT_EQ(requestedSizes("large", 384 * BLOCK), expected);
}

} // namespace
