/*
 * Holds what is known about a media file as a property map on the record plus one map for each of
 * its streams, and derives further values from them: average bitrates, key frame times, messages
 * about missing codecs and keys for sorting. Streams reach their record through a weak owner link
 * that addStream sets, and the bitrate estimates depend on it, since they combine a stream's own
 * rate with the file's and with those of its neighbours. Most derived values are computed on each
 * call; calculateBitrates is the step that stores its results back as properties. Property reads
 * mostly check the type first, so a value of the wrong type is treated like a missing one.
 */
#include "Server/Core/MediaInfo.h"

#include "Server/Core/Compare.h"
#include "Server/Core/FileUtil.h"
#include "Server/Core/InfoUtil.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::Set;
using Foundation::String;
using Foundation::Vector;

const String MediaInfo::PROP_MIME_TYPE = "MimeType";
const String MediaInfo::PROP_CODEC_DESCRIPTION = "CodecDescription";
const String MediaInfo::PROP_CODEC_DESCRIPTION_SHORT = "CodecDescriptionShort";
const String MediaInfo::PROP_CAPS = "Caps";
const String MediaInfo::PROP_LANGUAGE_CODE = "LanguageCode";
const String MediaInfo::PROP_LANGUAGE_NAME = "LanguageName";
const String MediaInfo::PROP_MAXIMUM_BITRATE = "MaxBitrate";
const String MediaInfo::PROP_MINIMUM_BITRATE = "MinBitrate";
const String MediaInfo::PROP_BITRATE = "Bitrate";
const String MediaInfo::PROP_NOMINAL_BITRATE = "NominalBitrate";
// Written by calculateBitrates; the estimates themselves do not read it.
const String MediaInfo::PROP_AVERAGE_BITRATE = "AverageBitrate";
const String MediaInfo::PROP_ENCODER = "Encoder";
const String MediaInfo::PROP_DATA_DELAY = "DataDelay";
const String MediaInfo::PROP_MISSING_PLUGIN = "MissingPlugin";
const String MediaInfo::PROP_MISSING_TIMESTAMPS = "MissingTimestamps";
const String MediaInfo::PROP_SEEKABLE = "Seekable";
const String MediaInfo::PROP_WIDTH = "Width";
const String MediaInfo::PROP_HEIGHT = "Height";
const String MediaInfo::PROP_PIXEL_ASPECT_RATIO = "PixelAspectRatio";
const String MediaInfo::PROP_ROTATION = "Rotation";
const String MediaInfo::PROP_MIRRORED = "Mirrored";
const String MediaInfo::PROP_FRAMERATE = "Framerate";
const String MediaInfo::PROP_INTERLACE = "Interlace";
// The stored text lacks the H264 part of the constant's name, so properties printed by toString
// show up as "Level" or "Profile".
const String MediaInfo::PROP_H264_LEVEL = "Level";
const String MediaInfo::PROP_H264_PROFILE = "Profile";
const String MediaInfo::PROP_H264_NUM_REF_FRAMES = "NumRefFrames";
const String MediaInfo::PROP_H264_IDR_FRAME_PRESENT = "IDRFramePresent";
const String MediaInfo::PROP_H264_PAFF = "PAFF";
const String MediaInfo::PROP_MPEG_VERSION = "MpegVersion";
const String MediaInfo::PROP_DIVX_VERSION = "DivXVersion";
const String MediaInfo::PROP_CHANNELS = "Channels";
const String MediaInfo::PROP_SAMPLE_RATE = "SampleRate";
const String MediaInfo::PROP_MPEG_1_LAYER = "Mpeg1Layer";
const String MediaInfo::PROP_SUBTITLE_REFERENCE = "SubtitleReference";
const String MediaInfo::PROP_EXTERNAL = "External";

const String MediaInfo::PROP_ENCRYPTED = "Encrypted";
const String MediaInfo::PROP_FORMAT_DESCRIPTION = "FormatDescription";
const String MediaInfo::PROP_FORMAT_DESCRIPTION_SHORT = "FormatDescriptionShort";
const String MediaInfo::PROP_DURATION = "Duration";
const String MediaInfo::PROP_NAME = "Name";
const String MediaInfo::PROP_NAME_SORT = "NameSort";
const String MediaInfo::PROP_ARTIST = "Artist";
const String MediaInfo::PROP_ARTIST_SORT = "ArtistSort";
const String MediaInfo::PROP_ALBUM_ARTIST = "AlbumArtist";
const String MediaInfo::PROP_ALBUM_ARTIST_SORT = "AlbumArtistSort";
const String MediaInfo::PROP_ALBUM = "Album";
const String MediaInfo::PROP_ALBUM_SORT = "AlbumSort";
const String MediaInfo::PROP_COMPOSER = "Composer";
const String MediaInfo::PROP_COMPOSER_SORT = "ComposerSort";
const String MediaInfo::PROP_TRACK_NUMBER = "TrackNumber";
const String MediaInfo::PROP_TRACK_COUNT = "TrackCount";
const String MediaInfo::PROP_ALBUM_VOLUME_NUMBER = "AlbumVolumeNumber";
const String MediaInfo::PROP_ALBUM_VOLUME_COUNT = "AlbumVolumeCount";
const String MediaInfo::PROP_GENRE = "Genre";
const String MediaInfo::PROP_SHOW_NAME = "ShowName";
const String MediaInfo::PROP_SHOW_NAME_SORT = "ShowNameSort";
const String MediaInfo::PROP_SHOW_EPISODE_NUMBER = "ShowEpisodeNumber";
const String MediaInfo::PROP_SHOW_SEASON_NUMBER = "ShowSeasonNumber";
const String MediaInfo::PROP_YEAR = "Year";
const String MediaInfo::PROP_DATE = "Date";
const String MediaInfo::PROP_TIMESTAMP = "Timestamp";
const String MediaInfo::PROP_COPYRIGHT = "Copyright";
const String MediaInfo::PROP_COMMENT = "Comment";
const String MediaInfo::PROP_DESCRIPTION = "Description";
const String MediaInfo::PROP_LYRICS = "Lyrics";
const String MediaInfo::PROP_ARTWORK = "Artwork";
const String MediaInfo::PROP_ARTWORK_HASH = "ArtworkHash";
const String MediaInfo::PROP_GAPLESS = "Gapless";
const String MediaInfo::PROP_GUESSED_NAME = "GuessedName";
const String MediaInfo::PROP_GUESSED_SHOW_NAME = "GuessedShowName";
const String MediaInfo::PROP_GUESSED_YEAR = "GuessedYear";
const String MediaInfo::PROP_SNAPSHOT = "Snapshot";
// Kept on the first video stream, not on the record, as a binary buffer; setKeyFrameTimes defines
// its layout.
const String MediaInfo::PROP_KEY_FRAMES = "KeyFrames";
const String MediaInfo::PROP_SNAPSHOT_HASH = "SnapshotHash";

// These names are not looked up as stored properties: indexedProperty works out a value for each
// of them from other properties.
const String MediaInfo::PROP_IDX_NAME = "IDX_Name";
const String MediaInfo::PROP_IDX_SHOW_NAME = "IDX_ShowName";
const String MediaInfo::PROP_IDX_SHOW_SEASON = "IDX_ShowSeason";
const String MediaInfo::PROP_IDX_ARTIST = "IDX_Artist";
const String MediaInfo::PROP_IDX_ALBUM = "IDX_Album";
const String MediaInfo::PROP_IDX_ALBUM_ARTIST = "IDX_AlbumArtist";
const String MediaInfo::PROP_IDX_GENRE = "IDX_Genre";
const String MediaInfo::PROP_IDX_YEAR = "IDX_Year";

namespace {

// Atomic, so that it can be set while another thread is building an error message. Null means
// nothing is reported.
std::atomic<MediaInfo::MissingCodecReporter> missingCodecReporter{nullptr};

// A neighbouring audio estimate below this distance counts as the same rate as the nominal one.
const int NOMINAL_TOLERANCE = 20000;
// A video stream's own rate is trusted when the file's estimate exceeds it by less than this.
const int FILE_ESTIMATE_TOLERANCE = 102400;

// No type check here: the bitrate code treats any result that is not above 0 as an unknown rate.
int intProperty(const PropertyContainer& container, const String& name)
{
    return container.property(name, Value::emptyValue()).intValue();
}

bool boolProperty(const PropertyContainer& container, const String& name)
{
    // A property of another type counts as false, so the text "true" does not set a flag.
    return container.hasProperty(name, Value::eTypeBool) && container.property(name, Value::emptyValue()).boolean();
}

String stringProperty(const PropertyContainer& container, const String& name)
{
    // A number stored under the name gives an empty string, not its digits; indexedProperty
    // handles numeric seasons and years separately for that reason.
    if (!container.hasProperty(name, Value::eTypeString))
        return String();
    return container.property(name, Value::emptyValue()).string();
}

// The text naming what is missing; the analyser may not know the description, and an empty
// name would leave the user's message without a subject.
String describeMissing(const PropertyContainer& container, const String& descriptionName)
{
    String text = stringProperty(container, descriptionName);
    if (text.empty())
        text = stringProperty(container, MediaInfo::PROP_MIME_TYPE);
    if (text.empty())
        text = "unknown";
    return text;
}

String sortKey(const PropertyContainer& container, const String& name)
{
    return Core::FileUtil::sortify(stringProperty(container, name), true);
}

} // namespace

// --- Stream

MediaInfo::Stream::Stream(Type type_, const String& name_)
    : type(type_)
    , name(name_)
{
}

MediaInfo::Stream::Stream(const String& name_)
    : type(Unknown)
    , name(name_)
{
}

MediaInfo::Stream::~Stream()
{
}

// Estimates the rate from the properties on each call. Subtitle and unknown streams give 0, and
// the video estimate does not subtract them from the file's rate.
int MediaInfo::Stream::averageBitrate() const
{
    switch (type)
    {
    case Video:
        return videoAverageBitrate();
    case Audio:
        return audioAverageBitrate();
    default:
        return 0;
    }
}

// Weighs the file's rate, less the audio, against the stream's own rate. With a file rate of
// 5000000, one video stream and audio at 192000 and 128000, the file estimate is 4680000. An own
// rate of 4600000 is only 80000 below that and is returned; an own rate of 4000000 is 680000
// below, so the estimate is returned instead.
int MediaInfo::Stream::videoAverageBitrate() const
{
    // What the container leaves for this stream; 64 bits so that many audio streams cannot
    // overflow the subtraction.
    long long fileEstimate = 0;
    // The owner link is weak, so the record may be gone or never have been set. Ptr holds it for
    // the length of the calculation.
    MediaInfo::Ptr record = owner.get();
    if (record)
    {
        fileEstimate = intProperty(*record, PROP_BITRATE);
        if (fileEstimate > 0)
        {
            Vector<Stream::Ptr> videos = record->streamsOfType(Video);
            // The remainder belongs to this stream only if it is the single video stream; with
            // several, the audio rates are not subtracted.
            if (videos.size() == 1 && videos[0].get() == this)
            {
                // An audio stream without any rate subtracts 0 here: its fallback to the file's
                // rate is closed when the record has a video stream. Otherwise it would use up the
                // whole estimate.
                for (const Stream::Ptr& audio : record->streamsOfType(Audio))
                    fileEstimate -= audio->averageBitrate();
            }
        }
    }
    // Audio rates above the file's total (a wrong container rate) would make the estimate
    // negative; it then says nothing, like an absent file rate.
    if (fileEstimate < 0)
        fileEstimate = 0;

    const int nominal = intProperty(*this, PROP_NOMINAL_BITRATE);
    const long long own = std::max(intProperty(*this, PROP_BITRATE), 0);
    // The nominal rate is the last resort, used only when neither the file nor the stream gives a
    // number.
    if (nominal > 0 && fileEstimate == 0 && own == 0)
        return nominal;
    if (own == 0 || fileEstimate <= own)
        return static_cast<int>(fileEstimate);
    if (fileEstimate - own < FILE_ESTIMATE_TOLERANCE)
        return static_cast<int>(own);
    return static_cast<int>(fileEstimate);
}

// Prefers the stream's own numbers and turns to the file's rate only when both are missing. With a
// nominal rate of 128000, an own rate of 127000 is close enough to return 128000, while an own
// rate of 96000 is 32000 away and is returned itself. A distance of exactly 20000 already selects
// the own rate.
int MediaInfo::Stream::audioAverageBitrate() const
{
    const int nominal = intProperty(*this, PROP_NOMINAL_BITRATE);
    const int own = intProperty(*this, PROP_BITRATE);
    if (nominal > 0 && own > 0)
        return std::abs(nominal - own) < NOMINAL_TOLERANCE ? nominal : own;
    if (nominal > 0)
        return nominal;
    if (own > 0)
        return own;

    // A file with one audio stream and nothing else: the file's rate is this stream's.
    MediaInfo::Ptr record = owner.get();
    // Only video and further audio streams rule out the file's rate; subtitle streams do not
    // matter.
    if (!record || record->videoStream())
        return 0;
    Vector<Stream::Ptr> audios = record->streamsOfType(Audio);
    if (audios.size() != 1 || audios[0].get() != this)
        return 0;
    return std::max(intProperty(*record, PROP_BITRATE), 0);
}

String MediaInfo::Stream::typeText(Type type)
{
    switch (type)
    {
    case Unknown:
        return "Unkown";
    case Video:
        return "Video";
    case Audio:
        return "Audio";
    case Subtitle:
        return "Subtitle";
    case SubtitleReference:
        return "SubtitleReference";
    }
    // Reached for a value that has no case above. Without a default label, compilers can warn when
    // a new type is not handled.
    return String();
}

String MediaInfo::Stream::toString() const
{
    String text = "Name: " + name + ", Type: " + typeText(type);
    const String propertyText = propertyMapToString(_properties);
    if (!propertyText.empty())
        text += ", " + propertyText;
    return text;
}

// --- MediaInfo

void MediaInfo::setMissingCodecReporter(MissingCodecReporter reporter)
{
    // Null turns reporting off. errorMessage reads the pointer on each call, so a change applies
    // from the next message on.
    missingCodecReporter.store(reporter);
}

MediaInfo::MediaInfo()
    : mediaInfoType(0)
    , transient(false)
{
}

MediaInfo::~MediaInfo()
{
}

// Attaches the stream to this record, which its bitrate estimates need. The link back is weak
// because the record already owns the stream; a strong one would form a cycle and neither would be
// freed. The stream must not be null.
void MediaInfo::addStream(const Stream::Ptr& stream)
{
    Stream::Ptr held = stream;
    held->owner = this;
    streams.pushBack(held);
}

void MediaInfo::removeStream(const Stream::Ptr& stream)
{
    // This copy keeps the stream alive even if the argument refers to the element of streams that
    // is about to be erased.
    Stream::Ptr held = stream;
    held->owner = Foundation::WeakPtr<MediaInfo>();
    streams.erase(held);
}

Vector<MediaInfo::Stream::Ptr> MediaInfo::streamsOfType(Stream::Type type) const
{
    Vector<Stream::Ptr> result;
    for (const Stream::Ptr& stream : streams)
    {
        if (stream && stream->type == type)
            result.pushBack(stream);
    }
    return result;
}

// The first video stream in list order, or null. Key frame times and the initial time are read
// from this one, so further video streams do not affect them.
MediaInfo::Stream::Ptr MediaInfo::videoStream() const
{
    for (const Stream::Ptr& stream : streams)
    {
        if (stream && stream->type == Stream::Video)
            return stream;
    }
    return Stream::Ptr();
}

MediaInfo::Stream::Ptr MediaInfo::streamWithName(const String& name) const
{
    for (const Stream::Ptr& stream : streams)
    {
        if (stream && stream->name == name)
            return stream;
    }
    return Stream::Ptr();
}

// Copies the record together with its streams, so that changing a stream's properties on the copy
// leaves the original stream's map alone. Null entries are dropped.
MediaInfo::Ptr MediaInfo::deepCopy() const
{
    Ptr copy = new MediaInfo;
    copy->errors = errors;
    copy->_properties = _properties;
    copy->mediaInfoType = mediaInfoType;
    copy->resourceHash = resourceHash;
    copy->transient = transient;
    for (const Stream::Ptr& stream : streams)
    {
        if (!stream)
            continue;
        Stream::Ptr streamCopy = new Stream(stream->type, stream->name);
        streamCopy->properties() = stream->properties();
        // Going through addStream makes the copy the owner; otherwise the new streams would have
        // no record to take the file's rate from.
        copy->addStream(streamCopy);
    }
    return copy;
}

// A missing duration and one that is not a number both give 0, so 0 has to be read as unknown.
double MediaInfo::duration() const
{
    if (!hasProperty(PROP_DURATION, Value::eTypeNumber))
        return 0;
    return property(PROP_DURATION, Value::emptyValue()).number();
}

// Reads signed 64-bit values of 8 bytes each, lowest byte first, in stored order. The bytes E8 03
// followed by six zeros give 1000. An empty result can mean that nothing was stored or that the
// file has no usable key frames; hasKeyFrameTimes tells the two apart.
std::vector<Poco::Int64> MediaInfo::keyFrameTimes() const
{
    std::vector<Poco::Int64> times;
    Stream::Ptr video = videoStream();
    if (!video || !video->hasProperty(PROP_KEY_FRAMES, Value::eTypeBuffer))
        return times;
    const Vector<unsigned char>& bytes = video->property(PROP_KEY_FRAMES, Value::emptyValue()).buffer().data();
    times.reserve(bytes->size() / 8);
    // Fewer than 8 bytes left at the end are ignored.
    for (std::size_t at = 0; at + 8 <= bytes->size(); at += 8)
    {
        Poco::UInt64 value = 0;
        // Assembling the value by shifts, from the highest byte down, gives the same result on
        // machines of either byte order.
        for (int byte = 7; byte >= 0; --byte)
            value = (value << 8) | (*bytes)[at + byte];
        // Negative values are no times: -1 alone marks a file without usable key frames.
        if (Poco::Int64(value) >= 0)
            times.push_back(Poco::Int64(value));
    }
    return times;
}

// Stores the times on the first video stream in the layout keyFrameTimes reads; without a video
// stream the call does nothing. An empty list is stored as the single value -1, eight FF bytes,
// which reads back as an empty list.
void MediaInfo::setKeyFrameTimes(const std::vector<Poco::Int64>& times)
{
    Stream::Ptr video = videoStream();
    if (!video)
        return;
    // An empty buffer would be stored as no value at all.
    static const std::vector<Poco::Int64> NO_KEY_FRAMES(1, -1);
    const std::vector<Poco::Int64>& stored = times.empty() ? NO_KEY_FRAMES : times;
    Foundation::Buffer buffer(int(stored.size() * 8));
    Vector<unsigned char>& bytes = buffer.mutableData();
    for (std::size_t i = 0; i < stored.size(); ++i)
    {
        // Unsigned, so that the right shift brings in zeros and -1 is written as all ones.
        Poco::UInt64 value = Poco::UInt64(stored[i]);
        for (int byte = 0; byte < 8; ++byte, value >>= 8)
            (*bytes)[i * 8 + byte] = (unsigned char)(value & 0xff);
    }
    video->setProperty(PROP_KEY_FRAMES, Value(buffer, "application/octet-stream"));
}

// Also true for the -1 marker: it says that a result was stored, not that there are key frames.
bool MediaInfo::hasKeyFrameTimes() const
{
    Stream::Ptr video = videoStream();
    return video && video->hasProperty(PROP_KEY_FRAMES, Value::eTypeBuffer);
}

// Taken from the first video stream's data delay; 0 when there is no such stream or no such
// property.
double MediaInfo::initialTime() const
{
    Stream::Ptr video = videoStream();
    if (!video || !video->hasProperty(PROP_DATA_DELAY))
        return 0;
    return video->property(PROP_DATA_DELAY, Value::emptyValue()).number();
}

bool MediaInfo::encrypted() const
{
    return boolProperty(*this, PROP_ENCRYPTED);
}

// The flag can sit on the record, for the container format, or on a single stream; either is
// enough.
bool MediaInfo::hasMissingPlugins() const
{
    if (boolProperty(*this, PROP_MISSING_PLUGIN))
        return true;
    for (const Stream::Ptr& stream : streams)
    {
        if (stream && boolProperty(*stream, PROP_MISSING_PLUGIN))
            return true;
    }
    return false;
}

// An empty set of names selects all streams. The record's own flag is reported whatever names are
// given. Two streams that lack the same codec yield one entry, since the result is a set.
Set<String> MediaInfo::missingCodecs(const Set<String>& streamNames) const
{
    Set<String> codecs;
    if (boolProperty(*this, PROP_MISSING_PLUGIN))
        codecs.insert(describeMissing(*this, PROP_CODEC_DESCRIPTION_SHORT));
    for (const Stream::Ptr& stream : streams)
    {
        if (!stream)
            continue;
        if (!streamNames.empty() && streamNames->count(stream->name) == 0)
            continue;
        if (boolProperty(*stream, PROP_MISSING_PLUGIN))
            codecs.insert(describeMissing(*stream, PROP_CODEC_DESCRIPTION_SHORT));
    }
    return codecs;
}

// Builds the text for the user: first the missing plugin or codecs, then the recorded errors, one
// to a line. It is empty when there is nothing to tell. A missing demuxer replaces the codec list,
// and in that case the reporter is not called.
String MediaInfo::errorMessage(const Set<String>& streamNames) const
{
    String text;
    if (boolProperty(*this, PROP_MISSING_PLUGIN))
    {
        text = "Missing demuxer plugin: " + describeMissing(*this, PROP_FORMAT_DESCRIPTION_SHORT);
    }
    else
    {
        const Set<String> codecs = missingCodecs(streamNames);
        if (!codecs.empty())
        {
            String list;
            for (const String& codec : codecs)
            {
                if (!list.empty())
                    list += ", ";
                list += codec;
            }
            const String application = Core::InfoUtil::instance().applicationName();
            text = application + " is missing codec" + (codecs.size() > 1 ? "s" : "") + ": " + list +
                   ". Please see " + application + " properties, this can most likely be resolved.";
            // A side effect of asking for the text: each call that finds missing codecs reports
            // them again, as the same comma-separated list.
            if (MissingCodecReporter reporter = missingCodecReporter.load())
                reporter(list);
        }
    }
    for (const String& error : errors)
    {
        if (!text.empty())
            text += "\n";
        text += error;
    }
    return text;
}

// Stores a snapshot: after a change to streams or rates it has to run again. The order of the
// streams does not matter, because averageBitrate does not read the property written here.
void MediaInfo::calculateBitrates()
{
    for (Stream::Ptr& stream : streams)
    {
        if (stream)
            stream->setProperty(PROP_AVERAGE_BITRATE, Value(stream->averageBitrate()));
    }
}

Foundation::Pick<Set<String>> MediaInfo::indexedPropertyNames() const
{
    // Each name needs a matching branch in indexedProperty; without one its value would be empty.
    Set<String> names{PROP_IDX_NAME,   PROP_IDX_SHOW_NAME,    PROP_IDX_SHOW_SEASON, PROP_IDX_ARTIST,
                      PROP_IDX_ALBUM,  PROP_IDX_ALBUM_ARTIST, PROP_IDX_GENRE,       PROP_IDX_YEAR};
    return Foundation::Pick<Set<String>>(names);
}

// Prefers an explicit sort name, then a key made from the display name, then one from the guessed
// name where there is one. A sort name is used as it stands apart from lower-casing, so "Matrix,
// The" becomes "matrix, the". An unknown name has no candidates and gives an empty string.
String MediaInfo::indexedProperty(const String& name) const
{
    // Each list is tried in order; the first non-empty key wins.
    std::vector<String> candidates;
    if (name == PROP_IDX_NAME)
        candidates = {stringProperty(*this, PROP_NAME_SORT), sortKey(*this, PROP_NAME),
                      sortKey(*this, PROP_GUESSED_NAME)};
    else if (name == PROP_IDX_SHOW_NAME)
        candidates = {stringProperty(*this, PROP_SHOW_NAME_SORT), sortKey(*this, PROP_SHOW_NAME),
                      sortKey(*this, PROP_GUESSED_SHOW_NAME)};
    else if (name == PROP_IDX_SHOW_SEASON)
    {
        // The season may be stored as text or as a number; any other type leaves the key empty.
        if (hasProperty(PROP_SHOW_SEASON_NUMBER, Value::eTypeString))
            candidates = {sortKey(*this, PROP_SHOW_SEASON_NUMBER)};
        else if (hasProperty(PROP_SHOW_SEASON_NUMBER, Value::eTypeNumber))
            candidates = {String::number(intProperty(*this, PROP_SHOW_SEASON_NUMBER), 3)};
    }
    else if (name == PROP_IDX_ARTIST)
        candidates = {stringProperty(*this, PROP_ARTIST_SORT), sortKey(*this, PROP_ARTIST)};
    else if (name == PROP_IDX_ALBUM)
        candidates = {stringProperty(*this, PROP_ALBUM_SORT), sortKey(*this, PROP_ALBUM)};
    else if (name == PROP_IDX_ALBUM_ARTIST)
        candidates = {stringProperty(*this, PROP_ALBUM_ARTIST_SORT), sortKey(*this, PROP_ALBUM_ARTIST)};
    else if (name == PROP_IDX_GENRE)
        candidates = {sortKey(*this, PROP_GENRE)};
    else if (name == PROP_IDX_YEAR)
    {
        // Only a numeric year gives a key; a year stored as text leaves it empty.
        if (hasProperty(PROP_YEAR, Value::eTypeNumber))
            candidates = {String::number(intProperty(*this, PROP_YEAR))};
    }

    for (const String& candidate : candidates)
    {
        if (!candidate.empty())
            return candidate.toLowerCase();
    }
    return String();
}

String MediaInfo::propertyMapToString(const PropertyMap& properties)
{
    // Copied into a map sorted by Compare, so that the printed order does not depend on how
    // PropertyMap orders its entries.
    std::map<String, Value, Compare> ordered(properties.begin(), properties.end());
    String text;
    for (const auto& entry : ordered)
    {
        if (!text.empty())
            text += ", ";
        text += entry.first + ": " + entry.second.toString();
    }
    return text;
}

String MediaInfo::toString() const
{
    String text;
    if (streams.empty())
        text = "No Streams";
    else
    {
        text = "Streams:\n";
        for (const Stream::Ptr& stream : streams)
            text += "    " + (stream ? stream->toString() : String("(null)")) + "\n";
    }

    const String propertyText = propertyMapToString(_properties);
    if (!propertyText.empty())
    {
        // The stream list ends with a line break, so the properties start on a new line; only "No
        // Streams" needs the comma, giving "No Streams, Properties: ...".
        if (text.str().back() != '\n')
            text += ", ";
        text += "Properties: ";
        if (encrypted())
            text += "encrypted, ";
        text += propertyText;
    }
    // Removes the line break left after the last stream when there are no properties.
    return text.trim();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
