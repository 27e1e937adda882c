/*
 * Reads the tags and audio properties of an MPEG audio file into a MediaInfo. process() imports
 * the ID3v1, ID3v2 and APE tags in that order, then adds one audio stream. Each tag import sets
 * only what its tag holds, so a field missing from a later tag keeps what an earlier one gave.
 */
#include "Server/MediaLibrary/MPEGImport.h"

#include "Server/MediaLibrary/GenericUtil.h"
#include "Server/MediaLibrary/ID3v2Util.h"

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegproperties.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

// Null unless TagLib opened the file as MPEG; the FileRef keeps ownership of it.
MPEGImport::MPEGImport(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork)
    : Import(mediaInfo, fileRef, importArtwork)
    , _file(dynamic_cast<TagLib::MPEG::File*>(fileRef.file()))
{
}

bool MPEGImport::isValid()
{
    return _file != nullptr;
}

void MPEGImport::process()
{
    if (!isValid())
        return;
    MediaInfo& info = *_mediaInfo;
    // The order sets the precedence: a title present in all three tags is set last from APE.
    if (_file->hasID3v1Tag())
        GenericUtil::import(info, *_file->ID3v1Tag());
    if (_file->hasID3v2Tag())
        ID3v2Util::import(info, *_file->ID3v2Tag(), _importArtwork);
    if (_file->hasAPETag())
        GenericUtil::import(info, *_file->APETag());
    processProperties();
    info.setProperty(MediaInfo::PROP_MIME_TYPE, String("audio/mpeg"));
}

void MPEGImport::processProperties()
{
    MediaInfo& info = *_mediaInfo;
    MediaInfo::Stream::Ptr stream(new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio"));
    if (const TagLib::MPEG::Properties* properties = _file->audioProperties())
    {
        setKnownAudioProperties(*properties, *stream);
        stream->setProperty(MediaInfo::PROP_MIME_TYPE, String("audio/mpeg"));
        // Layer 3 gives "MPEG-1 Layer 3" as the codec and "MP3" as the format.
        const String layer = String::number(properties->layer());
        stream->setProperty(MediaInfo::PROP_CODEC_DESCRIPTION, String("MPEG-1 Layer " + layer));
        const String format("MP" + layer);
        stream->setProperty(MediaInfo::PROP_FORMAT_DESCRIPTION, format);
        stream->setProperty(MediaInfo::PROP_FORMAT_DESCRIPTION_SHORT, format);
        info.setProperty(MediaInfo::PROP_FORMAT_DESCRIPTION, format);
    }
    // Added even without TagLib properties, in which case the stream carries none of the values
    // above.
    info.addStream(stream);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
