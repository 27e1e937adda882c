// One numbered piece of one playlist's output, as HTTP readers ask for it: they pull bytes
// from an offset and wait, with a time-out, for bytes not produced yet. Created and filled by
// the transcoding states, held by AutoPtr by the state and by every reader; read from HTTP
// threads, filled from streaming threads.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/SharedBytes.h"

#include <Poco/Types.h>

#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class Segment : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    // What a read found.
    enum GetDataResult
    {
        MoreDataToCome = 0, // the bytes returned are all there is for now
        Complete = 1,       // the bytes returned run to the segment's end
        Cancelled = 2       // the segment is cancelled or the read refused; no bytes
    };

    Segment(int index, const Foundation::String& playlist);

    // The bytes from offset on that are there now, waiting at most timeout milliseconds when
    // there are none yet.
    virtual Foundation::Buffer getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout) = 0;
    // The same read, with the bytes lent in order as pieces rather than copied into one
    // buffer; none empty. By default one piece holding getDataFromOffset's copy.
    virtual std::vector<SharedBytes> getPiecesFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout);

    // The number within the playlist.
    const int index;
    // The name of the playlist the segment belongs to.
    const Foundation::String playlist;

protected:
    ~Segment() override;

private:
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
