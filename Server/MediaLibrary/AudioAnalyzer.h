// Turns one audio file into a MediaInfo from its tags and TagLib's audio properties, without a
// media pipeline. A process-wide object without state (instance()); any thread may analyse.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class AudioAnalyzer
{
public:
    // Throws NotFoundException once the instance has been released at exit.
    static AudioAnalyzer* instance();

    // A new MediaInfo of type 3 with one audio stream, a duration and the resource hash; empty
    // when TagLib cannot open the file or finds no audio stream or duration in it. Pictures
    // are copied only with importArtwork.
    MediaInfo::Ptr analyze(const Foundation::String& path, bool importArtwork);

    // The media type of audio files.
    static const MediaInfo::Type MEDIA_TYPE_AUDIO = 3;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
