#include "Server/Transcoding/KeyFrameIndexer.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

KeyFrameIndexer& KeyFrameIndexer::instance()
{
    static KeyFrameIndexer indexer;
    return indexer;
}

void KeyFrameIndexer::indexInBackground(const Foundation::String&, const MediaInfo::Ptr&)
{
}

std::vector<Poco::Int64> KeyFrameIndexer::keyFrameTimes(const Foundation::String&, const MediaInfo::Ptr& mediaInfo,
                                                        long)
{
    return mediaInfo ? mediaInfo->keyFrameTimes() : std::vector<Poco::Int64>();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
