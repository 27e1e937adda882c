/*
 * Copies TagLib's common tag fields into a MediaInfo and leaves a property untouched where the tag
 * has no value, so several tags can be imported in turn without blanking earlier results.
 */
#include "Server/MediaLibrary/GenericUtil.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

void setText(MediaInfo& info, const Foundation::String& name, const TagLib::String& text)
{
    // With true, to8Bit() yields UTF-8; its default would give Latin-1.
    if (!text.isEmpty())
        info.setProperty(name, Foundation::String(text.to8Bit(true)));
}

} // namespace

void GenericUtil::import(MediaInfo& info, const TagLib::Tag& tag)
{
    setText(info, MediaInfo::PROP_NAME, tag.title());
    setText(info, MediaInfo::PROP_ARTIST, tag.artist());
    setText(info, MediaInfo::PROP_ALBUM, tag.album());
    setText(info, MediaInfo::PROP_COMMENT, tag.comment());
    setText(info, MediaInfo::PROP_GENRE, tag.genre());
    // TagLib reports a missing year or track as 0.
    if (tag.year() != 0)
        info.setProperty(MediaInfo::PROP_YEAR, Value(static_cast<double>(tag.year())));
    if (tag.track() != 0)
        info.setProperty(MediaInfo::PROP_TRACK_NUMBER, Value(static_cast<double>(tag.track())));
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
