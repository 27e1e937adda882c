// The analysed description of one media file: properties of the whole file, its streams with
// their own properties, error texts, a type code, the content hash and the never-cache flag;
// plus the facts derived from them (duration, bit rates, missing codecs, the user's error
// text, index values, the log text). Shared through MediaInfo::Ptr. No lock: one producer
// fills a record, and readers that share one with a writer arrange their own exclusion.
#pragma once

#include "Server/Core/SimplePropertyContainer.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"

#include <Poco/Types.h>

#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

class MediaInfo : public Foundation::RefCountedObjectWithDeleteEvent, public SimplePropertyContainer
{
public:
    typedef Foundation::AutoPtr<MediaInfo> Ptr;

    // Stored in the cache; the numbers are fixed. The analyser makes 0, the audio-track
    // importer 3.
    typedef int Type;

    class Stream : public Foundation::RefCountedObject, public SimplePropertyContainer
    {
    public:
        typedef Foundation::AutoPtr<Stream> Ptr;

        // Stored in the cache and the JSON form; the numbers are fixed. Stored records may
        // carry other numbers, which stay as read.
        enum Type : int
        {
            Unknown = 0,
            Video = 1,
            Audio = 2,
            Subtitle = 3,
            SubtitleReference = 4
        };

        Stream(Type type, const Foundation::String& name);
        // Type Unknown; the cache sets the type afterwards.
        explicit Stream(const Foundation::String& name);
        ~Stream() override;

        using SimplePropertyContainer::properties;
        const PropertyMap& properties() const override { return _properties; }
        PropertyMap& properties() override { return _properties; }

        // Bits per second, estimated from the stream's own rates and the file's; never
        // negative (0 when nothing sound is known).
        int averageBitrate() const;

        // "Name: ", name, ", Type: ", the type's text, then the properties in display order.
        Foundation::String toString() const;

        // The text the log form prints for a type ("Unkown" for 0, spelled so).
        static Foundation::String typeText(Type type);

        Type type;
        Foundation::String name;
        // The record holding the stream; empty while it belongs to none.
        Foundation::WeakPtr<MediaInfo> owner;

    private:
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        int videoAverageBitrate() const;
        int audioAverageBitrate() const;

        PropertyMap _properties;
    };

    // Receives the list of missing codecs whenever errorMessage reports some; the transcoding
    // layer installs its codec utilities here (this library cannot link them).
    typedef void (*MissingCodecReporter)(const Foundation::String& codecList);
    static void setMissingCodecReporter(MissingCodecReporter reporter);

    MediaInfo();
    ~MediaInfo() override;

    using SimplePropertyContainer::properties;
    const PropertyMap& properties() const override { return _properties; }
    PropertyMap& properties() override { return _properties; }

    // --- Streams

    // Points the stream's owner here and appends it; no duplicate check.
    void addStream(const Stream::Ptr& stream);
    // Clears the stream's owner, then removes its first entry (if any).
    void removeStream(const Stream::Ptr& stream);
    Foundation::Vector<Stream::Ptr> streamsOfType(Stream::Type type) const;
    // The first video stream, or empty.
    Stream::Ptr videoStream() const;
    // The first stream of that name (byte for byte), or empty.
    Stream::Ptr streamWithName(const Foundation::String& name) const;

    // An independent record with copies of every field, property and stream.
    Ptr deepCopy() const;

    // --- Derived facts

    // "Duration" in seconds; 0 when absent or not a number.
    double duration() const;
    // The first video stream's key frames: presentation times in nanoseconds on the timeline
    // initialTime() is on (the running time of each key unit's PTS when the file plays from its
    // start), ascending. Empty in two cases that hasKeyFrameTimes() tells apart: the file has not
    // been indexed (false), or it was and no key frame could be found (true: an unknown
    // container, a video codec whose key frames cannot be told, a broken file); such a file is
    // not indexed again while it is unchanged.
    std::vector<Poco::Int64> keyFrameTimes() const;
    // Stores them on the first video stream as "KeyFrames"; nothing without a video stream. An
    // empty list is stored as the marker of a file without usable key frames.
    void setKeyFrameTimes(const std::vector<Poco::Int64>& times);
    // Whether the file has been indexed, with or without key frames found.
    bool hasKeyFrameTimes() const;
    // The video stream's "DataDelay" in seconds, else 0.
    double initialTime() const;
    bool encrypted() const;
    // "MissingPlugin" true on the file or on any stream.
    bool hasMissingPlugins() const;
    // Short descriptions of what is missing: the file's and, of the named streams (all when
    // streamNames is empty), theirs.
    Foundation::Set<Foundation::String> missingCodecs(const Foundation::Set<Foundation::String>& streamNames) const;
    // Why the file or the named streams cannot be played, then the error texts; empty when
    // nothing stands in the way. Missing codecs go to the installed reporter.
    Foundation::String errorMessage(const Foundation::Set<Foundation::String>& streamNames) const;
    // Sets "AverageBitrate" of every stream from averageBitrate().
    void calculateBitrates();

    // The eight index names.
    Foundation::Pick<Foundation::Set<Foundation::String>> indexedPropertyNames() const;
    // The lower-case sort key of one index name; empty for other names.
    Foundation::String indexedProperty(const Foundation::String& name) const;

    // "No Streams" or the streams one a line, then the file's properties in display order.
    Foundation::String toString() const;

    // A property map's text: "name: value" in display order, joined with ", ".
    static Foundation::String propertyMapToString(const PropertyMap& properties);

    // --- Fields

    // Analysis errors, sorted, without duplicates.
    Foundation::Set<Foundation::String> errors;
    // In the order added; this order is the stream order everywhere.
    Foundation::Vector<Stream::Ptr> streams;
    Type mediaInfoType;
    // The file's content hash; empty until the producer's caller sets it.
    Foundation::String resourceHash;
    // A placeholder that must never be cached.
    bool transient;

    // --- Property names

    // Technical properties.
    static const Foundation::String PROP_MIME_TYPE;
    static const Foundation::String PROP_CODEC_DESCRIPTION;
    static const Foundation::String PROP_CODEC_DESCRIPTION_SHORT;
    static const Foundation::String PROP_CAPS;
    static const Foundation::String PROP_LANGUAGE_CODE;
    static const Foundation::String PROP_LANGUAGE_NAME;
    static const Foundation::String PROP_MAXIMUM_BITRATE;
    static const Foundation::String PROP_MINIMUM_BITRATE;
    static const Foundation::String PROP_BITRATE;
    static const Foundation::String PROP_NOMINAL_BITRATE;
    static const Foundation::String PROP_AVERAGE_BITRATE;
    static const Foundation::String PROP_ENCODER;
    static const Foundation::String PROP_DATA_DELAY;
    static const Foundation::String PROP_MISSING_PLUGIN;
    static const Foundation::String PROP_MISSING_TIMESTAMPS;
    static const Foundation::String PROP_SEEKABLE;
    static const Foundation::String PROP_WIDTH;
    static const Foundation::String PROP_HEIGHT;
    static const Foundation::String PROP_PIXEL_ASPECT_RATIO;
    // How the stored pictures are turned for display: clockwise degrees (0, 90, 180, 270),
    // after a horizontal mirror when "Mirrored" is true. Transcoding::VideoOrientation reads them.
    static const Foundation::String PROP_ROTATION;
    static const Foundation::String PROP_MIRRORED;
    static const Foundation::String PROP_FRAMERATE;
    static const Foundation::String PROP_INTERLACE;
    static const Foundation::String PROP_H264_LEVEL;
    static const Foundation::String PROP_H264_PROFILE;
    static const Foundation::String PROP_H264_NUM_REF_FRAMES;
    static const Foundation::String PROP_H264_IDR_FRAME_PRESENT;
    static const Foundation::String PROP_H264_PAFF;
    static const Foundation::String PROP_MPEG_VERSION;
    static const Foundation::String PROP_DIVX_VERSION;
    static const Foundation::String PROP_CHANNELS;
    static const Foundation::String PROP_SAMPLE_RATE;
    static const Foundation::String PROP_MPEG_1_LAYER;
    static const Foundation::String PROP_SUBTITLE_REFERENCE;
    static const Foundation::String PROP_EXTERNAL;

    // Properties of the whole file.
    static const Foundation::String PROP_ENCRYPTED;
    static const Foundation::String PROP_FORMAT_DESCRIPTION;
    static const Foundation::String PROP_FORMAT_DESCRIPTION_SHORT;
    static const Foundation::String PROP_DURATION;
    static const Foundation::String PROP_NAME;
    static const Foundation::String PROP_NAME_SORT;
    static const Foundation::String PROP_ARTIST;
    static const Foundation::String PROP_ARTIST_SORT;
    static const Foundation::String PROP_ALBUM_ARTIST;
    static const Foundation::String PROP_ALBUM_ARTIST_SORT;
    static const Foundation::String PROP_ALBUM;
    static const Foundation::String PROP_ALBUM_SORT;
    static const Foundation::String PROP_COMPOSER;
    static const Foundation::String PROP_COMPOSER_SORT;
    static const Foundation::String PROP_TRACK_NUMBER;
    static const Foundation::String PROP_TRACK_COUNT;
    static const Foundation::String PROP_ALBUM_VOLUME_NUMBER;
    static const Foundation::String PROP_ALBUM_VOLUME_COUNT;
    static const Foundation::String PROP_GENRE;
    static const Foundation::String PROP_SHOW_NAME;
    static const Foundation::String PROP_SHOW_NAME_SORT;
    static const Foundation::String PROP_SHOW_EPISODE_NUMBER;
    static const Foundation::String PROP_SHOW_SEASON_NUMBER;
    static const Foundation::String PROP_YEAR;
    static const Foundation::String PROP_DATE;
    static const Foundation::String PROP_TIMESTAMP;
    static const Foundation::String PROP_COPYRIGHT;
    static const Foundation::String PROP_COMMENT;
    static const Foundation::String PROP_DESCRIPTION;
    static const Foundation::String PROP_LYRICS;
    static const Foundation::String PROP_ARTWORK;
    static const Foundation::String PROP_ARTWORK_HASH;
    static const Foundation::String PROP_GAPLESS;
    static const Foundation::String PROP_GUESSED_NAME;
    static const Foundation::String PROP_GUESSED_SHOW_NAME;
    static const Foundation::String PROP_GUESSED_YEAR;
    static const Foundation::String PROP_SNAPSHOT;
    static const Foundation::String PROP_SNAPSHOT_HASH;
    // The video stream's key-frame times: little-endian 64-bit nanoseconds, one after another;
    // the single value -1 for an indexed file without usable key frames.
    static const Foundation::String PROP_KEY_FRAMES;

    // Index names: computed by indexedProperty, never stored in a record.
    static const Foundation::String PROP_IDX_NAME;
    static const Foundation::String PROP_IDX_SHOW_NAME;
    static const Foundation::String PROP_IDX_SHOW_SEASON;
    static const Foundation::String PROP_IDX_ARTIST;
    static const Foundation::String PROP_IDX_ALBUM;
    static const Foundation::String PROP_IDX_ALBUM_ARTIST;
    static const Foundation::String PROP_IDX_GENRE;
    static const Foundation::String PROP_IDX_YEAR;

private:
    MediaInfo(const MediaInfo&) = delete;
    MediaInfo& operator=(const MediaInfo&) = delete;

    PropertyMap _properties;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
