#include "Server/Transcoding/Segment.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

Segment::Segment(int index_, const Foundation::String& playlist_)
    : index(index_)
    , playlist(playlist_)
{
}

Segment::~Segment()
{
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
