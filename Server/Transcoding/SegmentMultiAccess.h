// A shared working buffer in front of one blocking segment, so that any number of HTTP readers
// read it, each at its own pace and offset, while the segment itself is drained once. Held by
// the segment-access manager and by the callback on its segment's delete event; readers hold
// only their adapters. Read from HTTP pool threads; destroyed wherever the manager drops it.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/SegmentAdapterDestroyer.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <list>
#include <memory>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentMultiAccess : public Foundation::RefCountedObjectWithDeleteEvent
{
    TAVR_DECLARE_LOGGING("transcoding.request.multiAccess")

public:
    // One reader's view of the shared buffer; read exactly as a segment.
    class SegmentAdapter : public Segment
    {
    public:
        SegmentAdapter(int index, const Foundation::String& playlist, Poco::UInt64 requestedOffset,
                       const Foundation::WeakPtr<SegmentMultiAccess>& access,
                       std::unique_ptr<SegmentAdapterDestroyer> destroyer);

        // Cancelled once the access is gone.
        Foundation::Buffer getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout) override;

        Poco::UInt64 requestedOffset() const;
        // Ends this reader's connection, if it has a destroyer.
        void destroy();

    protected:
        ~SegmentAdapter() override;

    private:
        mutable Poco::FastMutex _mutex; // guards _requestedOffset
        Poco::UInt64 _requestedOffset;
        Foundation::WeakPtr<SegmentMultiAccess> _access;
        std::unique_ptr<SegmentAdapterDestroyer> _destroyer;
    };

    typedef std::list<Foundation::WeakPtr<SegmentAdapter>> AdapterList;

    // Bytes one read hands out of the buffer at most.
    static constexpr size_t MAX_READ = 1048576;
    // A reader this far behind the one being served is cut off.
    static constexpr Poco::UInt64 DEAD_DISTANCE = 10485760;
    // Trimming starts once the slowest reader is this far past the buffer's start...
    static constexpr Poco::UInt64 TRIM_THRESHOLD = 36700160;
    // ...and keeps this much behind it.
    static constexpr Poco::UInt64 TRIM_KEEP = 31457280;
    // Nothing is trimmed before the access is this old (microseconds).
    static constexpr Poco::Timestamp::TimeDiff TRIM_MIN_AGE = 5000000;
    // Readers still alive this long after the access is gone are ended.
    static constexpr unsigned CLEANUP_DELAY_MS = 1000;

    // created: when the access counts as made (trimming waits on its age).
    explicit SegmentMultiAccess(const Foundation::AutoPtr<Segment>& segment,
                                const Poco::Timestamp& created = Poco::Timestamp());

    // A new reader at offset, or empty when the segment is gone, is another one, or offset has
    // already been trimmed away. Takes destroyer only when it makes an adapter.
    Foundation::AutoPtr<SegmentAdapter> createAdapter(const Foundation::String& playlist, int index,
                                                      Poco::UInt64 offset,
                                                      std::unique_ptr<SegmentAdapterDestroyer>& destroyer);

    // Serves reader at offset, then cuts off readers left too far behind.
    Foundation::Buffer getDataFromOffset(SegmentAdapter* reader, Poco::UInt64 offset,
                                         Segment::GetDataResult& result, int timeout);

    // The adapters still alive.
    Foundation::List<Foundation::AutoPtr<SegmentAdapter>> activeAdapters() const;
    // The smallest requested offset of the live adapters; 0 without any.
    Poco::UInt64 getMinimalRequestedOffset() const;

    // Segment position of the buffer's first byte (diagnostics and tests).
    Poco::UInt64 baseOffset() const;
    // Bytes held in the buffer.
    size_t bufferedSize() const;

    // Ends the connections of the adapters of the list still alive.
    static void _cleanupAdapters(const AdapterList& adapters);

protected:
    ~SegmentMultiAccess() override;

private:
    // Mutex held; released while fetching from the segment or waiting for another fetch.
    Foundation::Buffer getDataFromOffsetInternal(SegmentAdapter* reader, Poco::UInt64 offset,
                                                 Segment::GetDataResult& result, int timeout);
    // Mutex held.
    Foundation::List<Foundation::AutoPtr<SegmentAdapter>> activeAdaptersLocked() const;
    void trimLocked();

    const Poco::Timestamp _created;
    std::vector<unsigned char> _buffer; // the segment's bytes from _baseOffset on, contiguous
    Poco::UInt64 _baseOffset;
    Segment::GetDataResult _lastResult;
    AdapterList _adapters; // every adapter ever made, in order
    Foundation::WeakPtr<Segment> _segment;
    bool _fetching; // a reader reads from the segment with the mutex released
    Poco::Condition _fetched;
    mutable Poco::FastMutex _mutex; // guards everything above but _created and _segment
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
