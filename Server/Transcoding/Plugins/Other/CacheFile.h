// One open media file of the block cache: its shared descriptor and its cached 32 KiB blocks,
// kept in least-recently-used order. Owned (reference-counted) by the sessions reading it;
// block requests may come from any streaming thread and are serialised by the file's mutex.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <vector>

namespace Vantrell {
namespace FileReadCache {

class CacheFile : public Foundation::RefCountedObject
{
public:
    static constexpr int BLOCK_SIZE = 32768;
    static constexpr int MAX_BLOCKS = 256;
    // The most blocks one read fetches beyond the requested one, for a caller that needs them.
    static constexpr int MAX_PRELOAD = 128;
    // The most blocks one read fetches beyond the requested one on a sequential run alone.
    static constexpr int MAX_RUN_PRELOAD = 7;
    // Evicted blocks whose storage is kept for the next read: one sequential run's worth.
    static constexpr int MAX_SPARE_BLOCKS = MAX_RUN_PRELOAD + 1;

    struct Block
    {
        int index;               // file offset of the first byte / BLOCK_SIZE
        Foundation::Buffer data; // BLOCK_SIZE bytes, fewer where a read ended inside the block
    };

    // Opens the file; descriptor() is negative (errno set by the open) when that failed.
    CacheFile(const Foundation::String& path, int flags, int mode);

    // True when path, flags and mode are those this file was opened with.
    bool matches(const Foundation::String& path, int flags, int mode) const;

    int descriptor() const { return _descriptor; }

    // The bytes of block index, read from the file when not cached; preload (0 or more) is
    // the number of further blocks the caller needs next. Sets error to 0, or to the failed
    // call's result (-1, errno left by lseek or read) with an empty buffer. An empty buffer
    // without error means the file ends before the block. A cached block shorter than
    // BLOCK_SIZE ends where a read ended, not necessarily where the file ends: with refresh
    // set, the file is read on from the end of such a block.
    Foundation::Buffer getBlock(int index, int preload, int& error, bool refresh = false);

protected:
    ~CacheFile() override;

private:
    typedef Foundation::List<Block> BlockList;

    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    // The cached block with that index or null; a hit becomes the most recently used.
    // Called with _mutex held.
    const Block* getBlock(int index);

    // Stores a block, replacing one of the same index, and evicts the least recently used
    // blocks beyond MAX_BLOCKS. Called with _mutex held.
    void insertBlock(const Block& block);

    void removeBlock(int index);

    // Storage for one block of BLOCK_SIZE bytes: a spare one or a new one. Called with _mutex held.
    Foundation::Buffer takeSpareBlock();

    // Keeps a block's storage for a later read when no reader holds it and there is room.
    // Called with _mutex held.
    void keepSpareBlock(const Foundation::Buffer& block);

    const Foundation::String _path;
    const int _flags;
    const int _mode;
    const int _descriptor;

    Poco::FastMutex _mutex;                       // guards everything below
    BlockList _blocks;                            // least recently used first
    Foundation::Map<int, BlockList::iterator> _index;
    Poco::Int64 _descriptorPosition;              // where the descriptor stands
    int _runCount;                                // block reads in a row that began at _descriptorPosition
    std::vector<Foundation::Buffer> _spareBlocks; // storage of evicted blocks, read into again
};

} // namespace FileReadCache
} // namespace Vantrell
