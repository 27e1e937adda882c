// A segment that hands each byte out once, to one sequential reader, so a stream of any length
// is carried in bounded memory: the writer waits while more than maxBuffered bytes are waiting
// to be read. Written from a streaming thread holding no other lock, read from one HTTP thread;
// its own mutex is always the innermost lock.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/WaitingWriters.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class BlockingSegment : public Segment
{
    TAVR_DECLARE_LOGGING("transcoding.segment")

public:
    // All ones: no limit.
    static constexpr Poco::UInt64 UNLIMITED = ~Poco::UInt64(0);

    BlockingSegment(int index, const Foundation::String& playlist, Poco::UInt64 maxBuffered);

    // Waits first while more than maxBuffered bytes are unread (until a read, finish or
    // cancel), then appends, unless cancelled.
    void addData(const Foundation::Vector<unsigned char>& bytes);
    void finish();
    // Drops the unread bytes; every read, also one already waiting, answers Cancelled.
    void cancel();
    // Nothing has been added yet.
    bool empty() const;

    // Offsets must follow on from what was read: an earlier one is refused (Cancelled), a later
    // one skips and loses the bytes in between.
    Foundation::Buffer getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout) override;

    // Writers now held in addData (diagnostics).
    int waitingWriters() const;

protected:
    ~BlockingSegment() override;

private:
    // Wakes the held writers and returns once all of them have left their wait; mutex held.
    void broadcastTooMuchDataCondition();
    // Takes the unread bytes after skip of them; mutex held.
    Foundation::Buffer take(Poco::UInt64 skip);

    mutable Poco::FastMutex _mutex; // guards everything below
    Poco::Condition _dataCondition; // readers wait here for bytes
    Poco::Condition _roomCondition; // writers wait here for room
    WaitingWriters _waitingWriters;
    Foundation::Vector<unsigned char> _data; // added and not yet taken
    Poco::UInt64 _consumed;                  // bytes already taken: the offset of _data's first byte
    bool _finished;
    bool _cancelled;
    const Poco::UInt64 _maxBuffered;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
