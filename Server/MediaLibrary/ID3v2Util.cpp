/*
 * Turns the frames of an ID3v2 tag into MediaInfo properties. import() drives the work: a table of
 * frame ids goes through setSimpleField(), the two number/count frames go through setFraction(),
 * and year and genre come from TagLib's own accessors. Pictures follow last and only on request.
 * Frame text is read through firstFrameText(), so only the first frame of an id counts and an
 * empty one sets nothing.
 */
#include "Server/MediaLibrary/ID3v2Util.h"

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Vector.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

// Both checks are needed before front(): the map may lack the id, and the list kept under an id
// may be empty.
String firstFrameText(const TagLib::ID3v2::FrameListMap& frames, const char* frameId)
{
    auto it = frames.find(TagLib::ByteVector(frameId));
    if (it == frames.end() || it->second.isEmpty())
        return String();
    return ID3v2Util::getFrameText(it->second.front());
}

} // namespace

void ID3v2Util::import(MediaInfo& info, const TagLib::ID3v2::Tag& tag, bool importArtwork)
{
    static const struct
    {
        const char* frameId;
        // A reference, so the MediaInfo string it names must outlive this table, which is built on
        // the first call and then kept.
        const String& property;
    } simpleFields[] = {
        {"TALB", MediaInfo::PROP_ALBUM},         {"TCOM", MediaInfo::PROP_COMPOSER},
        {"TIT2", MediaInfo::PROP_NAME},          {"TIT3", MediaInfo::PROP_DESCRIPTION},
        {"TPE1", MediaInfo::PROP_ARTIST},        {"TPE2", MediaInfo::PROP_ALBUM_ARTIST},
        {"TSO2", MediaInfo::PROP_ALBUM_ARTIST_SORT}, {"TSOA", MediaInfo::PROP_ALBUM_SORT},
        {"TSOC", MediaInfo::PROP_COMPOSER_SORT}, {"TSOP", MediaInfo::PROP_ARTIST_SORT},
        {"TSOT", MediaInfo::PROP_NAME_SORT},     {"COMM", MediaInfo::PROP_COMMENT},
        {"USLT", MediaInfo::PROP_LYRICS},
    };

    const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
    for (const auto& field : simpleFields)
        setSimpleField(frames, field.frameId, info, field.property);
    setFraction(frames, "TRCK", info, MediaInfo::PROP_TRACK_NUMBER, MediaInfo::PROP_TRACK_COUNT);
    setFraction(frames, "TPOS", info, MediaInfo::PROP_ALBUM_VOLUME_NUMBER, MediaInfo::PROP_ALBUM_VOLUME_COUNT);
    if (tag.year() != 0)
        info.setProperty(MediaInfo::PROP_YEAR, Value(static_cast<double>(tag.year())));
    // Asked of the tag rather than read as a plain text frame, because TagLib turns ID3v1 genre
    // numbers into names here: "17" becomes "Rock".
    const TagLib::String genre = tag.genre();
    if (!genre.isEmpty())
        info.setProperty(MediaInfo::PROP_GENRE, String(genre.to8Bit(true)));
    if (importArtwork)
        setArtwork(frames, info);
}

void ID3v2Util::setSimpleField(const TagLib::ID3v2::FrameListMap& frames, const char* frameId, MediaInfo& info,
                               const String& property)
{
    const String text = firstFrameText(frames, frameId);
    if (!text.empty())
        info.setProperty(property, text);
}

// "3/12" sets first to 3 and second to 12; "7" sets first to 7 and leaves second alone. An empty
// text sets neither.
void ID3v2Util::setFraction(const TagLib::ID3v2::FrameListMap& frames, const char* frameId, MediaInfo& info,
                            const String& first, const String& second)
{
    const String text = firstFrameText(frames, frameId);
    if (text.empty())
        return;
    Foundation::Vector<String> parts;
    text.split('/').apply(parts);
    if (parts.empty())
        return;
    info.setProperty(first, Value(parts[0].toInt(0)));
    if (parts.size() >= 2)
        info.setProperty(second, Value(parts[1].toInt(0)));
}

void ID3v2Util::setArtwork(const TagLib::ID3v2::FrameListMap& frames, MediaInfo& info)
{
    auto it = frames.find(TagLib::ByteVector("APIC"));
    if (it == frames.end())
        return;
    // Tried in this order; the closing -1 accepts any type, so a tag with only a back cover still
    // yields artwork.
    static const int preferredTypes[] = {TagLib::ID3v2::AttachedPictureFrame::Media,
                                         TagLib::ID3v2::AttachedPictureFrame::FrontCover,
                                         TagLib::ID3v2::AttachedPictureFrame::Illustration, -1};
    for (int type : preferredTypes)
    {
        const Value artwork = getArtwork(it->second, type);
        if (!artwork.isEmpty())
        {
            info.setProperty(MediaInfo::PROP_ARTWORK, artwork);
            // Hashes the same buffer that was just stored, so hash and picture belong together;
            // the return keeps a less preferred type from replacing them.
            info.setProperty(MediaInfo::PROP_ARTWORK_HASH, artwork.buffer().SHA1());
            return;
        }
    }
}

// A null frame fails every cast and so gives an empty text. For comments and lyrics, text() is the
// body alone, without the language or the description.
String ID3v2Util::getFrameText(const TagLib::ID3v2::Frame* frame)
{
    if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame))
        return String(text->toString().to8Bit(true));
    if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame))
        return String(comment->text().to8Bit(true));
    if (const auto* lyrics = dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(frame))
        return String(lyrics->text().to8Bit(true));
    return String();
}

Value ID3v2Util::getArtwork(const TagLib::ID3v2::FrameList& frames, int pictureType)
{
    for (const TagLib::ID3v2::Frame* frame : frames)
    {
        const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        // The null check skips frames under this id that TagLib did not parse as pictures.
        if (!picture || (pictureType != -1 && static_cast<int>(picture->type()) != pictureType))
            continue;
        // Kept in a local because picture() returns by value, and begin() and end() must come from
        // the same vector.
        const TagLib::ByteVector bytes = picture->picture();
        return Value(Foundation::Buffer(bytes.begin(), bytes.end()), String(picture->mimeType().to8Bit(true)));
    }
    return Value();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
