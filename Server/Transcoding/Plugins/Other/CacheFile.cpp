#include "CacheFile.h"

#include "Server/Foundation/FileUtil.h"

#include <Poco/Bugcheck.h>

#include <algorithm>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

namespace Vantrell {
namespace FileReadCache {

using Foundation::Buffer;
using Foundation::FileUtil;
using Foundation::String;

CacheFile::CacheFile(const String& path, int flags, int mode)
    : _path(path)
    , _flags(flags)
    , _mode(mode)
    , _descriptor(FileUtil::open(path, flags, mode))
    , _descriptorPosition(0)
    , _runCount(0)
{
}

CacheFile::~CacheFile()
{
    if (_descriptor != -1)
        FileUtil::close(_descriptor);
}

bool CacheFile::matches(const String& path, int flags, int mode) const
{
    return _flags == flags && _mode == mode && _path.compare(path) == 0;
}

namespace {

// An empty buffer, with errno as the failed call left it.
Buffer failed()
{
    const int failure = errno;
    Buffer empty;
    errno = failure;
    return empty;
}

} // namespace

Buffer CacheFile::getBlock(int index, int preload, int& error, bool refresh)
{
    poco_assert_msg(preload >= 0, "preload >= 0");
    Poco::FastMutex::ScopedLock lock(_mutex);

    error = 0;
    // Bytes of a short block that a refresh keeps and reads on from.
    Buffer known;
    if (const Block* block = getBlock(index))
    {
        if (!refresh || block->data.size() >= static_cast<size_t>(BLOCK_SIZE))
            return block->data;
        known = block->data;
    }

    const Poco::Int64 offset = static_cast<Poco::Int64>(index) * BLOCK_SIZE + static_cast<Poco::Int64>(known.size());
    if (offset == _descriptorPosition)
    {
        ++_runCount;
    }
    else
    {
        const Poco::Int64 result = FileUtil::seek(_descriptor, offset, SEEK_SET);
        if (result < 0)
        {
            error = static_cast<int>(result);
            return failed();
        }
        _descriptorPosition = offset;
        _runCount = 0;
    }

    const int further = preload > MAX_PRELOAD ? MAX_PRELOAD : std::max(preload, std::min(_runCount, MAX_RUN_PRELOAD));
    const int blockCount = further + 1;

    // One system call reads straight into the blocks' own bytes, so a byte is copied once on
    // its way into the cache; evicted blocks nobody holds any more lend their storage.
    std::vector<Buffer> blocks;
    blocks.reserve(static_cast<size_t>(blockCount));
    std::vector<struct iovec> pieces(static_cast<size_t>(blockCount));
    for (int i = 0; i < blockCount; ++i)
    {
        blocks.push_back(takeSpareBlock());
        std::vector<unsigned char>& bytes = blocks.back().mutableData().get();
        size_t skip = 0;
        if (i == 0 && !known.empty())
        {
            std::copy(known.data().begin(), known.data().end(), bytes.begin());
            skip = known.size();
        }
        pieces[static_cast<size_t>(i)].iov_base = bytes.data() + skip;
        pieces[static_cast<size_t>(i)].iov_len = bytes.size() - skip;
    }

    const ssize_t bytesRead = FileUtil::readVector(_descriptor, pieces.data(), blockCount);
    if (bytesRead < 0)
    {
        const int failure = errno;
        for (Buffer& block : blocks)
            keepSpareBlock(block);
        errno = failure;
        error = static_cast<int>(bytesRead);
        return failed();
    }
    _descriptorPosition += bytesRead;
    const size_t total = known.size() + static_cast<size_t>(bytesRead);
    if (bytesRead == 0)
    {
        for (Buffer& block : blocks)
            keepSpareBlock(block);
        return known;
    }

    // A short read ends the last block early; that block is read on from there when a reader
    // needs more (see refresh), so the end of a read is never mistaken for the end of the file.
    Buffer first;
    for (int i = 0; i < blockCount; ++i)
    {
        const size_t start = static_cast<size_t>(i) * BLOCK_SIZE;
        Buffer& data = blocks[static_cast<size_t>(i)];
        if (start >= total)
        {
            keepSpareBlock(data);
            continue;
        }
        if (total - start < static_cast<size_t>(BLOCK_SIZE))
            data.mutableData()->resize(total - start);
        if (i == 0)
            first = data;
        insertBlock(Block{index + i, data});
    }
    return first;
}

Buffer CacheFile::takeSpareBlock()
{
    if (_spareBlocks.empty())
        return Buffer(BLOCK_SIZE);
    Buffer block = _spareBlocks.back();
    _spareBlocks.pop_back();
    if (block.size() != static_cast<size_t>(BLOCK_SIZE))
        block.mutableData()->resize(BLOCK_SIZE);
    return block;
}

void CacheFile::keepSpareBlock(const Buffer& block)
{
    // Storage a reader still holds would only be copied before the next read into it.
    if (_spareBlocks.size() < static_cast<size_t>(MAX_SPARE_BLOCKS) && block.isUnshared())
        _spareBlocks.push_back(block);
}

const CacheFile::Block* CacheFile::getBlock(int index)
{
    auto found = _index->find(index);
    if (found == _index.end())
        return nullptr;
    _blocks->splice(_blocks.end(), _blocks.get(), found->second);
    return &*found->second;
}

void CacheFile::insertBlock(const Block& block)
{
    removeBlock(block.index);
    _index[block.index] = _blocks->insert(_blocks.end(), block);
    while (_blocks.size() > static_cast<size_t>(MAX_BLOCKS))
    {
        _index->erase(_blocks->front().index);
        Buffer evicted = _blocks->front().data;
        _blocks->pop_front();
        keepSpareBlock(evicted);
    }
}

void CacheFile::removeBlock(int index)
{
    auto found = _index->find(index);
    if (found == _index.end())
        return;
    _blocks->erase(found->second);
    _index->erase(found);
}

} // namespace FileReadCache
} // namespace Vantrell
