/*
 * Reads an audio file's tags and properties through TagLib and has one of three importers fill a
 * new MediaInfo. MP4Import is tried first, then MPEGImport, and GenericImport takes whatever both
 * decline. The result is returned only if a stream and a duration were found.
 */
#include "Server/MediaLibrary/AudioAnalyzer.h"

#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/MediaLibrary/GenericImport.h"
#include "Server/MediaLibrary/MP4Import.h"
#include "Server/MediaLibrary/MPEGImport.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

Foundation::SingletonHolder<AudioAnalyzer> singleton;

} // namespace

AudioAnalyzer* AudioAnalyzer::instance()
{
    return singleton.get();
}

MediaInfo::Ptr AudioAnalyzer::analyze(const Foundation::String& path, bool importArtwork)
{
    const TagLib::FileRef fileRef(path.c_str(), true, TagLib::AudioProperties::Average);
    // TagLib found no reader for the file, so no importer is tried.
    if (fileRef.isNull())
        return MediaInfo::Ptr();

    MediaInfo::Ptr info(new MediaInfo);
    info->mediaInfoType = MEDIA_TYPE_AUDIO;

    MP4Import mp4(info, fileRef, importArtwork);
    if (mp4.isValid())
        mp4.process();
    else
    {
        MPEGImport mpeg(info, fileRef, importArtwork);
        if (mpeg.isValid())
            mpeg.process();
        else
        {
            GenericImport generic(info, fileRef);
            generic.process();
        }
    }

    info->calculateBitrates();
    if (info->streams.empty() || !info->hasProperty(MediaInfo::PROP_DURATION))
        return MediaInfo::Ptr();
    // The hash comes last, so a file rejected above is not hashed at all.
    info->resourceHash = ResourceHash::forFile(path);
    return info;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
