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

std::vector<SharedBytes> Segment::getPiecesFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout)
{
    std::vector<SharedBytes> pieces;
    const Foundation::Buffer bytes = getDataFromOffset(offset, result, timeout);
    if (bytes.empty())
        return pieces;
    // The buffer's bytes stay where they are while the buffer lives.
    const std::shared_ptr<const Foundation::Buffer> kept = std::make_shared<const Foundation::Buffer>(bytes);
    pieces.push_back(SharedBytes{std::shared_ptr<const unsigned char>(kept, kept->data()->data()), kept->size()});
    return pieces;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
