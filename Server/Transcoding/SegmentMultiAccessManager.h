// The process-wide way HTTP readers get a segment: a blocking (progressive) segment is shared
// through a working buffer so that many readers can read it, every other segment is handed
// out as it is. Any thread; look-ups of all sessions are serialised.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/SegmentAdapterDestroyer.h"

#include <Poco/Types.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentMultiAccessManager
{
public:
    virtual ~SegmentMultiAccessManager() {}

    // A reader's segment: an adapter of a shared reading, a segment that needs no sharing, or
    // empty. offset is kept only when the reader joins a shared reading; it is set to 0
    // otherwise. destroyer is taken over only by an adapter made for the reader.
    virtual Foundation::AutoPtr<Segment> getSegment(const Foundation::String& sessionId,
                                                    const Foundation::String& playlistName, int index,
                                                    Poco::UInt64& offset, const Foundation::String& userAgent,
                                                    std::unique_ptr<SegmentAdapterDestroyer>& destroyer) = 0;

    // The process-wide manager; NotFoundException once released at exit.
    static SegmentMultiAccessManager* instance();
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
