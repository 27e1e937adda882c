/*
 * Holds what the importers share: the handles set at construction and the copying of audio
 * properties. Duration goes to the file's MediaInfo, the rest to the stream, which the caller must
 * add itself.
 */
#include "Server/MediaLibrary/Import.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

// The FileRef copy shares the open file and keeps it alive for pointers that derived classes take
// from it.
Import::Import(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork)
    : _fileRef(fileRef)
    , _mediaInfo(mediaInfo)
    , _importArtwork(importArtwork)
{
}

void Import::setKnownAudioProperties(const TagLib::AudioProperties& properties, MediaInfo::Stream& stream)
{
    // Whole seconds: a clip of 0.4 seconds gives 0 and sets no duration.
    if (properties.lengthInSeconds() > 0)
        _mediaInfo->setProperty(MediaInfo::PROP_DURATION, Value(properties.lengthInSeconds()));
    if (properties.sampleRate() > 0)
        stream.setProperty(MediaInfo::PROP_SAMPLE_RATE, Value(properties.sampleRate()));
    if (properties.channels() > 0)
        stream.setProperty(MediaInfo::PROP_CHANNELS, Value(properties.channels()));
    if (properties.bitrate() > 0)
        stream.setProperty(MediaInfo::PROP_NOMINAL_BITRATE, Value(properties.bitrate()));
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
