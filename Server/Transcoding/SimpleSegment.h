// A segment that keeps every byte until it is destroyed, so any number of readers can read it
// from any offset and read again. Filled, finished, paused and cancelled by a transcoding state
// under the pipeline's TranscodingMutex; read from HTTP threads holding no other lock. Its own
// mutex is the innermost lock but for the block pool's. The bytes live in blocks mapped from the
// system and shared through a small pool, so a dropped segment's memory goes back to the system
// or to the next segment, never to the allocator's arenas.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/Segment.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <cstddef>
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
    Foundation::Buffer bytesFrom(Poco::UInt64 offset) const;
    void appendLocked(const unsigned char* bytes, std::size_t size);
    void releaseLocked();

    mutable Poco::FastMutex _mutex; // guards everything below
    Poco::Condition _condition;     // broadcast on every change readers wait for
    std::vector<unsigned char*> _blocks; // each BLOCK_SIZE bytes, mapped; all but the last full
    Poco::UInt64 _size;                  // bytes held
    bool _finished;
    bool _cancelled;
    bool _paused;
    bool _unpausedOnce;
    bool _flaggedForRemoval;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
