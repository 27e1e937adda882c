// A segment that keeps every byte until it is destroyed, so any number of readers can read it
// from any offset and read again. Filled, finished, paused and cancelled by a transcoding state
// under the pipeline's TranscodingMutex; read from HTTP threads holding no other lock. Its own
// mutex is the innermost lock but for the block pool's. The bytes live in blocks mapped from the
// system and shared through a small pool, so a dropped segment's memory goes back to the system
// or to the next segment, never to the allocator's arenas. Reads may lend the bytes as pieces of
// the blocks instead of copying them: bytes once added never change, and a block a reader still
// holds goes back to the pool only when the reader lets go, after a cancel or reset too.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/Segment.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SimpleSegment : public Segment
{
    TAVR_DECLARE_LOGGING("transcoding.segment")

public:
    SimpleSegment(int index, const Foundation::String& playlist);

    // Appends the bytes (unless cancelled) and, with finish, marks the segment complete.
    // Appending to a finished segment is reported, not refused.
    void addData(const Foundation::Vector<unsigned char>& bytes, bool finish);
    void addData(const unsigned char* bytes, std::size_t size, bool finish);
    void finish();
    // Finished and not paused: what readers are told.
    bool finished() const;
    // Drops the bytes; every read, also one already waiting, answers Cancelled.
    void cancel();
    // Readers see no bytes until unpause; data goes on being added meanwhile.
    void pause();
    void unpause();
    // A paused segment goes back to the state of a new one; any other is left alone.
    void resetIfPaused();

    Foundation::Buffer getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout) override;
    std::vector<SharedBytes> getPiecesFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout) override;

    // What the regular state looks at when it cuts and prunes.
    bool hasBeenFinished() const; // finished, paused or not
    bool dataEmpty() const;
    Poco::UInt64 dataSize() const;
    bool paused() const;
    bool unpausedOnce() const;
    bool flaggedForRemoval() const;
    void setFlaggedForRemoval(bool flagged);

protected:
    ~SimpleSegment() override;

private:
    // Waits as a read does; true when the read answers with the bytes from offset. Mutex held.
    bool readableLocked(Poco::UInt64 offset, GetDataResult& result, int timeout);
    // The first piece that holds bytes at or after offset; _pieces.size() when none does.
    std::size_t pieceAt(Poco::UInt64 offset) const;
    Foundation::Buffer bytesFrom(Poco::UInt64 offset) const;
    std::vector<SharedBytes> piecesFrom(Poco::UInt64 offset) const;
    // Both with the mutex held; appending warns about a finished segment.
    bool startAppendLocked();
    void appendLocked(const unsigned char* bytes, std::size_t size);
    void releaseLocked();

    mutable Poco::FastMutex _mutex; // guards everything below
    Poco::Condition _condition;     // broadcast on every change readers wait for (see addData)
    std::vector<SharedBytes> _pieces;  // the bytes in order, none empty
    std::vector<Poco::UInt64> _ends;   // the offset just after each piece
    std::shared_ptr<unsigned char> _block; // where copies go, BLOCK_SIZE bytes, mapped; or null
    std::size_t _blockUsed;                // bytes of _block written
    bool _lastPieceInBlock;                // the last piece ends where _block's written bytes end
    Poco::UInt64 _size;                    // bytes held
    Poco::UInt64 _announced;               // _size when waiting readers were last woken for new bytes
    bool _finished;
    bool _cancelled;
    bool _paused;
    bool _unpausedOnce;
    bool _flaggedForRemoval;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
