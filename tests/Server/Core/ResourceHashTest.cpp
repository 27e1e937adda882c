/*
 * Compares ResourceHash::forFile with two fixed digests and with a separate Python computation,
 * then checks which bytes affect the result and which paths yield an empty string. The files are
 * made in a temporary directory from seeded random numbers, so their contents repeat from run to
 * run.
 */
#include "Server/Core/ResourceHash.h"

#include "support/Command.h"
#include "support/ResourceHashRecipe.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Halvern::Model::ResourceHash;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

std::string pythonHash(const std::string& path)
{
    return PelloroTest::pythonResourceHash(path);
}

// Draws one random number per byte, so files of the same seed share their beginning: 400,001 bytes
// start with the same 400,000 as the shorter file.
void writeRandomFile(const std::string& path, size_t size, unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::string content(size, '\0');
    for (char& c : content)
        c = static_cast<char>(random() & 0xff);
    std::ofstream(path, std::ios::binary) << content;
}

// The offset must lie inside the file. XOR with a non-zero constant guarantees a different byte,
// whatever was there.
void changeByte(const std::string& path, long offset)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    const char old = static_cast<char>(file.get());
    // Reading moved the position on by one, so it is set back before writing.
    file.seekp(offset);
    file.put(static_cast<char>(old ^ 0x5a));
}

} // namespace

TEST(ResourceHash, KnownDigestsOfTinyFiles)
{
    TempDir temp;
    std::ofstream(temp.file("empty"), std::ios::binary);
    std::ofstream(temp.file("abc"), std::ios::binary) << "abc";
    EXPECT_EQ("05fe405753166f125559e7c9ac558654f107c7e9", ResourceHash::forFile(temp.file("empty")));
    EXPECT_EQ("5ef511ce7f60fe75173361a87bb91d36e30e9193", ResourceHash::forFile(temp.file("abc")));
}

TEST(ResourceHash, MatchesTheRecipeAroundEveryBoundary)
{
    TempDir temp;
    // The sizes sit just below, at and just above 327,680 (5 x 65,536), and just below and at
    // 655,360 (10 x 65,536).
    for (size_t size : {size_t(1), size_t(65536), size_t(327679), size_t(327680), size_t(327684), size_t(400000),
                        size_t(655359), size_t(655360), size_t(10000000)})
    {
        const std::string path = temp.file("f" + std::to_string(size));
        writeRandomFile(path, size, static_cast<unsigned>(size));
        const std::string expected = pythonHash(path);
        // Without this check, a Python run that printed nothing would agree with an empty result
        // from forFile.
        ASSERT_EQ(40u, expected.size()) << size;
        EXPECT_EQ(expected, ResourceHash::forFile(path)) << size;
    }
}

TEST(ResourceHash, OnlySampledBytesAndTheLengthCount)
{
    // At this size the five samples start 400,000 / 5 = 80,000 bytes apart and cover 65,536 each,
    // leaving gaps of 14,464 bytes between them.
    TempDir temp;
    const std::string path = temp.file("film");
    writeRandomFile(path, 400000);
    const std::string original = ResourceHash::forFile(path);

    // Between the first sample (0..65535) and the second (from 80,000): not hashed.
    changeByte(path, 70000);
    EXPECT_EQ(original, ResourceHash::forFile(path));
    // Between the fifth sample (320,000..385,535) and the tail (from 385,536): the tail
    // starts right after it, so a change there counts.
    changeByte(path, 385536);
    EXPECT_NE(original, ResourceHash::forFile(path));

    // Writing with the same seed undoes both changes, so byte 80,000, the first of the second
    // sample, is the sole difference.
    writeRandomFile(path, 400000);
    changeByte(path, 80000);
    EXPECT_NE(original, ResourceHash::forFile(path));

    // The same sampled bytes, one byte longer.
    writeRandomFile(temp.file("longer"), 400001);
    EXPECT_NE(original, ResourceHash::forFile(temp.file("longer")));
}

TEST(ResourceHash, ThingsWithoutAReadableLengthGiveNothing)
{
    TempDir temp;
    ASSERT_EQ(0, ::mkfifo(temp.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir(temp.file("folder").c_str(), 0700));
    // The empty regular file above does have a digest, so a length of zero alone does not explain
    // the empty result for /dev/null.
    for (const std::string& path : {temp.file("missing"), temp.file("folder"), temp.file("fifo"), std::string("/dev/zero"),
                                    std::string("/dev/null"), std::string()})
    {
        // A FIFO without a writer would block an open for reading: bounded wait.
        auto hash = std::async(std::launch::async, [path] { return ResourceHash::forFile(path); });
        ASSERT_EQ(std::future_status::ready, hash.wait_for(std::chrono::seconds(20))) << path;
        EXPECT_EQ("", hash.get().str()) << path;
    }
}

TEST(ResourceHash, UnreadableFileGivesNothing)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the super-user";
    TempDir temp;
    const std::string path = temp.file("secret");
    std::ofstream(path, std::ios::binary) << "abc";
    // Mode 0 still lets stat report the length of 3; it is opening the file for reading that
    // fails.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0));
    EXPECT_EQ("", ResourceHash::forFile(path).str());
}
