// Finds the key frames of a file's video stream (the boundaries of passed-through segments) and
// keeps them with the file's media information. A process-wide singleton; any thread may call it.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

class KeyFrameIndexer
{
public:
    static KeyFrameIndexer& instance();

    // Starts indexing the file in the background unless its information already holds the index.
    void indexInBackground(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo);

    // The file's key-frame times (MediaInfo::keyFrameTimes): at once when the information holds
    // them, else after waiting up to timeoutMs for an indexing run; empty when none came in time
    // or the file could not be indexed.
    std::vector<Poco::Int64> keyFrameTimes(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo,
                                           long timeoutMs);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
