#include "CacheFile.h"

#include "Server/Foundation/FileUtil.h"

#include <Poco/Bugcheck.h>

#include <algorithm>
#include <cerrno>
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
    const size_t count = static_cast<size_t>(further + 1) * BLOCK_SIZE - known.size();
    if (_readBuffer.size() < known.size() + count)
        _readBuffer.resize(known.size() + count);
    std::copy(known.data().begin(), known.data().end(), _readBuffer.begin());

    const ssize_t bytesRead = FileUtil::read(_descriptor, _readBuffer.data() + known.size(), count);
    if (bytesRead < 0)
    {
        error = static_cast<int>(bytesRead);
        return failed();
    }
    _descriptorPosition += bytesRead;
    const size_t total = known.size() + static_cast<size_t>(bytesRead);
    Buffer first = bytesRead == 0 ? known : splitIntoBlocks(index, total);

    // Keep the buffer of a sequential run, not that of a rare huge request.
    if (_readBuffer.size() > static_cast<size_t>(MAX_RUN_PRELOAD + 1) * BLOCK_SIZE)
        std::vector<unsigned char>().swap(_readBuffer);
    return first;
}

Buffer CacheFile::splitIntoBlocks(int index, size_t total)
{
    // A short read ends the last block early; that block is read on from there when a reader
    // needs more (see refresh), so the end of a read is never mistaken for the end of the file.
    Buffer first;
    const unsigned char* bytes = _readBuffer.data();
    for (size_t start = 0; start < total; start += BLOCK_SIZE)
    {
        const size_t end = std::min<size_t>(start + BLOCK_SIZE, total);
        Block block{index + static_cast<int>(start / BLOCK_SIZE), Buffer(bytes + start, bytes + end)};
        if (start == 0)
            first = block.data;
        insertBlock(block);
    }
    return first;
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
        _blocks->pop_front();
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
