/*
 * Fills a MediaInfo from what TagLib exposes for any format: the tag first, then one audio stream,
 * each only if TagLib returns it.
 */
#include "Server/MediaLibrary/GenericImport.h"

#include "Server/MediaLibrary/GenericUtil.h"

#include <taglib/audioproperties.h>
#include <taglib/tag.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

// Passes false because nothing here copies pictures.
GenericImport::GenericImport(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef)
    : Import(mediaInfo, fileRef, false)
{
}

bool GenericImport::isValid()
{
    // Any file is accepted, as process() checks both TagLib pointers itself.
    return true;
}

void GenericImport::process()
{
    MediaInfo& info = *_mediaInfo;
    if (const TagLib::Tag* tag = _fileRef.tag())
        GenericUtil::import(info, *tag);

    const TagLib::AudioProperties* properties = _fileRef.audioProperties();
    if (!properties)
        return;
    MediaInfo::Stream::Ptr stream(new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio"));
    setKnownAudioProperties(*properties, *stream);
    info.addStream(stream);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
