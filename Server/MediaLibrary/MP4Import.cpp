/*
 * Reads an opened MPEG-4 audio file into a MediaInfo. The constructor takes typed pointers to the
 * tag and the properties; process() goes on only if both exist, then copies the items and after
 * them the audio properties. A table pairs each item key with a property and a value kind, and
 * processTag() converts by that kind. The choice between AAC and Apple Lossless is made in
 * getType() alone and shapes both the format descriptions and the stream's MIME type.
 */
#include "Server/MediaLibrary/MP4Import.h"

#include "Server/Foundation/Buffer.h"

#include <taglib/mp4coverart.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

// The casts give null for a file of another format. Both pointers belong to the TagLib file, which
// the base's FileRef copy keeps alive, so they are not deleted here.
MP4Import::MP4Import(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork)
    : Import(mediaInfo, fileRef, importArtwork)
    , _properties(dynamic_cast<TagLib::MP4::Properties*>(fileRef.audioProperties()))
    , _tag(dynamic_cast<TagLib::MP4::Tag*>(fileRef.tag()))
{
}

bool MP4Import::isValid()
{
    return _properties && _tag;
}

void MP4Import::process()
{
    if (!isValid())
        return;
    processTags();
    processProperties();
}

// Needs a non-null _tag, which process() has checked; a direct caller must ask isValid() first.
void MP4Import::processTags()
{
    // TagLib names the atoms by their Latin-1 bytes: "\251" is the copyright sign.
    static const struct
    {
        // The keys use octal escapes because these end after three digits; in a hex escape such as
        // "\xA9alb" the letters a and b would be read as further digits.
        const char* key;
        const String& property;
        ValueKind kind;
    } items[] = {
        {"\251nam", MediaInfo::PROP_NAME, TEXT},
        {"\251alb", MediaInfo::PROP_ALBUM, TEXT},
        {"\251ART", MediaInfo::PROP_ARTIST, TEXT},
        {"aART", MediaInfo::PROP_ALBUM_ARTIST, TEXT},
        {"sonm", MediaInfo::PROP_NAME_SORT, TEXT},
        {"soal", MediaInfo::PROP_ALBUM_SORT, TEXT},
        {"soar", MediaInfo::PROP_ARTIST_SORT, TEXT},
        {"soaa", MediaInfo::PROP_ALBUM_ARTIST_SORT, TEXT},
        {"\251wrt", MediaInfo::PROP_COMPOSER, TEXT},
        {"soco", MediaInfo::PROP_COMPOSER_SORT, TEXT},
        {"disk", MediaInfo::PROP_ALBUM_VOLUME_NUMBER, NUMBER},
        {"trkn", MediaInfo::PROP_TRACK_NUMBER, NUMBER},
        {"tvsh", MediaInfo::PROP_SHOW_NAME, TEXT},
        {"sosn", MediaInfo::PROP_SHOW_NAME_SORT, TEXT},
        {"tvsn", MediaInfo::PROP_SHOW_SEASON_NUMBER, NUMBER_TEXT},
        {"tves", MediaInfo::PROP_SHOW_EPISODE_NUMBER, NUMBER_TEXT},
        {"covr", MediaInfo::PROP_ARTWORK, PICTURE},
        {"pgap", MediaInfo::PROP_GAPLESS, BOOLEAN},
        {"desc", MediaInfo::PROP_DESCRIPTION, TEXT},
        {"\251lyr", MediaInfo::PROP_LYRICS, TEXT},
        {"cprt", MediaInfo::PROP_COPYRIGHT, TEXT},
        {"\251gen", MediaInfo::PROP_GENRE, TEXT},
        {"\251day", MediaInfo::PROP_YEAR, TEXT},
    };

    MediaInfo& info = *_mediaInfo;
    info.setProperty(MediaInfo::PROP_FORMAT_DESCRIPTION, formatDescription());
    info.setProperty(MediaInfo::PROP_FORMAT_DESCRIPTION_SHORT, String("M4A"));

    const TagLib::MP4::ItemMap& itemMap = _tag->itemMap();
    for (const auto& item : items)
    {
        // Skipped before processTag(), so the artwork property is not touched at all, not even set
        // to an empty value.
        if (item.kind == PICTURE && !_importArtwork)
            continue;
        processTag(itemMap, item.key, item.property, item.kind);
    }

    // "©day" holds a date ("2014-05-01T07:00:00Z"): its year is the first four characters.
    if (info.hasProperty(MediaInfo::PROP_YEAR, Value::eTypeString))
    {
        // Copied out before the property is removed, then put back as a number: "2014-05-01" is
        // cut to "2014" and stored as 2014. A text of four characters or fewer is converted whole.
        String year = info.property(MediaInfo::PROP_YEAR, Value::emptyValue()).string();
        info.removeProperty(MediaInfo::PROP_YEAR);
        if (year.size() > 4)
            year = year.substr(0, 4);
        info.setProperty(MediaInfo::PROP_YEAR, Value(year.toInt(0)));
    }
}

// An item the file lacks sets nothing, whereas a text or picture item that is present but has an
// empty list sets an empty Value.
void MP4Import::processTag(const TagLib::MP4::ItemMap& items, const char* key, const String& property,
                           ValueKind kind)
{
    auto it = items.find(TagLib::String(key, TagLib::String::Latin1));
    if (it == items.end())
        return;
    const TagLib::MP4::Item& item = it->second;
    MediaInfo& info = *_mediaInfo;
    switch (kind)
    {
    case TEXT:
    {
        const TagLib::StringList strings = item.toStringList();
        if (!strings.isEmpty())
            info.setProperty(property, String(strings.front().to8Bit(true)));
        else
            info.setProperty(property, Value());
        break;
    }
    case NUMBER_TEXT:
    {
        // TagLib reads these items as integers only; the index wants their text.
        const TagLib::StringList strings = item.toStringList();
        // A season stored as the integer 3 has no string list and becomes the text "3" through the
        // other branch.
        if (!strings.isEmpty())
            info.setProperty(property, String(strings.front().to8Bit(true)));
        else
            info.setProperty(property, String::number(item.toUInt()));
        break;
    }
    // For track 3 of 12 the property becomes 3; the count is not stored, unlike in the ID3v2
    // import.
    case NUMBER:
        // "trkn" and "disk" hold a pair (number, count): the number is the first of it.
        info.setProperty(property, Value(item.toIntPair().first));
        break;
    case BOOLEAN:
        info.setProperty(property, Value(item.toBool()));
        break;
    case PICTURE:
    {
        const TagLib::MP4::CoverArtList pictures = item.toCoverArtList();
        if (pictures.isEmpty())
        {
            info.setProperty(property, Value());
            break;
        }
        const TagLib::MP4::CoverArt& picture = pictures.front();
        // Stays empty for a format outside the switch; the picture's bytes are stored all the
        // same.
        String mimeType;
        switch (picture.format())
        {
        case TagLib::MP4::CoverArt::GIF: mimeType = "image/gif"; break;
        case TagLib::MP4::CoverArt::JPEG: mimeType = "image/jpeg"; break;
        case TagLib::MP4::CoverArt::PNG: mimeType = "image/png"; break;
        case TagLib::MP4::CoverArt::BMP: mimeType = "image/bmp"; break;
        default: break;
        }
        const TagLib::ByteVector bytes = picture.data();
        info.setProperty(property, Value(Foundation::Buffer(bytes.begin(), bytes.end()), mimeType));
        break;
    }
    }
}

// Needs a non-null _properties, as checked by process(). Unlike setKnownAudioProperties(), this
// writes length, rate, channels and bit rate even when TagLib reports 0.
void MP4Import::processProperties()
{
    MediaInfo& info = *_mediaInfo;
    // Written only when true, so readers must take a missing property as not reported encrypted.
    if (_properties->isEncrypted())
        info.setProperty(MediaInfo::PROP_ENCRYPTED, Value(true));
    info.setProperty(MediaInfo::PROP_DURATION, Value(_properties->lengthInSeconds()));

    MediaInfo::Stream::Ptr stream(new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio_0"));
    stream->setProperty(MediaInfo::PROP_SAMPLE_RATE, Value(_properties->sampleRate()));
    stream->setProperty(MediaInfo::PROP_CHANNELS, Value(_properties->channels()));
    stream->setProperty(MediaInfo::PROP_NOMINAL_BITRATE, Value(_properties->bitrate()));
    stream->setProperty(MediaInfo::PROP_CODEC_DESCRIPTION, formatDescription());
    stream->setProperty(MediaInfo::PROP_MIME_TYPE,
                        String(getType() == AppleLossless ? "audio/x-alac" : "audio/mpeg"));
    info.addStream(stream);
}

// The null check lets this be called before isValid(); without properties, or with any codec other
// than ALAC, the answer is AAC.
MP4Import::AudioType MP4Import::getType() const
{
    // TagLib reads the codec from the first track's sample entry ("alac" for Apple Lossless).
    return _properties && _properties->codec() == TagLib::MP4::Properties::ALAC ? AppleLossless : AAC;
}

String MP4Import::formatDescription() const
{
    return getType() == AppleLossless ? "MPEG-4 Apple Lossless" : "MPEG-4 AAC";
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
