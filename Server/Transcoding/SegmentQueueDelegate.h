// What a SegmentQueue needs of its owner (the I-frame state): moving the pipeline and a tag for
// its log lines. Called with the pipeline's TranscodingMutex released.
#pragma once

#include "Server/Core/LoggingTag.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentQueueDelegate
{
public:
    // Has the pipeline go to this segment; returns at once.
    virtual void seekToSegment(int index) = 0;
    // No output until the next seek has positioned the pipeline.
    virtual void disableOutputUntilSeekIsComplete() = 0;
    virtual Logging::Tag getLoggingTag() const = 0;

protected:
    virtual ~SegmentQueueDelegate() {}
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
