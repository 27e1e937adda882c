// Copies TagLib's format-independent tag (ID3v1, APE and the tags of every other format) into
// a MediaInfo. Static functions without state; any thread.
#pragma once

#include "Server/Core/MediaInfo.h"

#include <taglib/tag.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class GenericUtil
{
public:
    // Sets only what the tag holds: non-empty texts, a year and track other than 0.
    static void import(MediaInfo& info, const TagLib::Tag& tag);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
