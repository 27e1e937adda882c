// The base of the tag importers of the audio analyser: one open TagLib file, the MediaInfo it
// fills and whether pictures are copied. Used as a value on the analyser's stack, on the
// analyser's thread only.
#pragma once

#include "Server/Core/MediaInfo.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class Import
{
public:
    Import(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork);

    virtual bool isValid() = 0;
    virtual void process() = 0;

protected:
    // Importers are never deleted through the base.
    ~Import() = default;

    // The file's "Duration" and the stream's rate, channels and bit rate, each only when TagLib
    // knows it (above 0).
    void setKnownAudioProperties(const TagLib::AudioProperties& properties, MediaInfo::Stream& stream);

    TagLib::FileRef _fileRef;
    MediaInfo::Ptr _mediaInfo;
    bool _importArtwork;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
