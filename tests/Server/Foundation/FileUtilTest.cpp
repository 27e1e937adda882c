/*
 * Runs the file wrappers on real files, by descriptor and by stream, to check large offsets and
 * the way failures are reported.
 */
#include "Server/Foundation/FileUtil.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using Vantrell::Foundation::FileUtil;

TEST(FileUtil, OffsetsBeyond4GiBSurviveEveryWrapper)
{
    // A sparse file takes no disk space; the offsets must not be cut to 32 bits.
    PelloroTest::TempDir dir;
    const std::string path = dir.file("sparse");
    // This is 5368709127; cut to 32 bits it would become 1073741831, so a narrowed offset fails
    // the comparisons below.
    const Poco::Int64 size = 5LL * 1024 * 1024 * 1024 + 7;
    int fd = FileUtil::open(path, O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);

    struct stat status;
    ASSERT_EQ(FileUtil::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, size);
    EXPECT_EQ(FileUtil::seek(fd, size - 1, SEEK_SET), size - 1);
    char byte = 'x';
    // Only one byte is left after the seek. It lies in the hole and reads as zero, and the next
    // read returns 0 for end of file.
    EXPECT_EQ(FileUtil::read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, '\0');
    EXPECT_EQ(FileUtil::read(fd, &byte, 1), 0);
    EXPECT_EQ(FileUtil::close(fd), 0);

    FILE* stream = FileUtil::fopen(path, "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(FileUtil::fseek(stream, -3, SEEK_END), 0);
    EXPECT_EQ(FileUtil::ftell(stream), size - 3);
    fclose(stream);
}

TEST(FileUtil, FailuresReturnMinusOneWithErrno)
{
    PelloroTest::TempDir dir;
    // A successful call need not reset errno, so it is cleared before each check to keep an
    // earlier value from passing.
    errno = 0;
    EXPECT_EQ(FileUtil::open(dir.file("missing"), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(FileUtil::fopen(dir.file("missing"), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(FileUtil::seek(-1, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, EBADF);
    struct stat status;
    errno = 0;
    EXPECT_EQ(FileUtil::fstat(-1, &status), -1);
    EXPECT_EQ(errno, EBADF);
}
