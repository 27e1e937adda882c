// Ends one reader of a shared segment from outside its own thread (for a reader left far
// behind, or one still alive after its segment went away). Owned by the reader's segment
// adapter; destroy may be called from any thread, more than once.
#pragma once

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentAdapterDestroyer
{
public:
    virtual ~SegmentAdapterDestroyer() {}

    // Makes the reader's next or current write fail; a second call does nothing.
    virtual void destroy() = 0;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
