// The analyser's reading of caps and tags: which stream a pad describes, which caps fields and
// tags become which properties, which bit rates are trusted, and language normalisation.
#include "Server/Transcoding/GstMediaAnalyzer.h"

#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleTypes.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/VideoOrientation.h"

#include <Poco/DateTime.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;

namespace {

// Guards mediaInfo and the properties of its streams. The setTag helpers and fixLanguage take it
// themselves, so processTagList holds it only in short scopes that end before it calls them.
typedef Poco::ScopedLock<TranscodingMutex> Lock;
// Guards the bit-rate bookkeeping alone: trustedBitrateStreams, audioBufferCounts and
// requiredAudioBuffers.
typedef Foundation::SpinLock::ScopedLock CountLock;

// Copies a field only when it holds one plain integer. Caps that are not fixed yet may carry a
// range or a list, such as width=[1,4096]; that fails the type check and the property keeps
// whatever value it had.
void copyInt(const GstStructure* s, const char* field, MediaInfo::Stream& stream, const String& property)
{
    int value = 0;
    if (gst_structure_has_field_typed(s, field, G_TYPE_INT) && gst_structure_get_int(s, field, &value))
        stream.setProperty(property, Model::Value(value));
}

// Same rule as copyInt for strings: a list such as profile={main,high} is not a string, so it is
// skipped rather than stored in part.
void copyString(const GstStructure* s, const char* field, MediaInfo::Stream& stream, const String& property)
{
    if (gst_structure_has_field_typed(s, field, G_TYPE_STRING))
        stream.setProperty(property, Model::Value(String(gst_structure_get_string(s, field))));
}

// Stores numerator and denominator as they are, so a rate such as 30000/1001 stays exact instead
// of being rounded to 29.97.
void copyFraction(const GstStructure* s, const char* field, MediaInfo::Stream& stream, const String& property)
{
    int n = 0, d = 0;
    if (gst_structure_has_field_typed(s, field, GST_TYPE_FRACTION) && gst_structure_get_fraction(s, field, &n, &d))
        stream.setProperty(property, Model::Value(Model::Fraction(n, d)));
}

// Tag demuxers (ID3, APE) describe the whole file, but GStreamer sends their tags with stream
// scope.
bool fromTagDemuxer(GstPad* pad)
{
    // Returns a new reference, which is released below on the path where a parent was found. A pad
    // without a parent element counts as not coming from a tag demuxer.
    GstElement* parent = gst_pad_get_parent_element(pad);
    if (!parent)
        return false;
    // The factory and the class string are borrowed, so neither is freed here. The string is
    // searched before the parent is released.
    GstElementFactory* factory = gst_element_get_factory(parent);
    const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    // Both conditions are needed: ordinary demuxers lack "Metadata" in their class, while other
    // metadata elements are not demuxers. An ID3 demuxer has the class "Codec/Demuxer/Metadata"
    // and passes.
    const bool tagDemuxer = klass && GstUtils::isDemuxer(parent) && std::string(klass).find("Metadata") != std::string::npos;
    gst_object_unref(parent);
    return tagDemuxer;
}

} // namespace

// Finds the stream by name or creates it from the caps. The type and MIME type come from the first
// caps that create it; later caps under the same name return the existing stream unchanged. A null
// result means that the caps are of no handled kind, and nothing has been added to mediaInfo. It
// takes no lock, so the caller must hold `mutex`.
AutoPtr<MediaInfo::Stream> GstMediaAnalyzer::getStream(const String& name, GstCaps* caps)
{
    if (AutoPtr<MediaInfo::Stream> existing = mediaInfo->streamWithName(name))
        return existing;
    const String capsName = GstUtils::getCapsName(caps);
    const String capsText = GstUtils::capsToStringDebug(caps);
    AutoPtr<MediaInfo::Stream> stream;
    if (GstUtils::isAudio(capsName))
    {
        stream = AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(MediaInfo::Stream::Audio, name));
        TAVR_DEBUG("Creating Audio Stream %s with caps %s", name.c_str(), capsText.c_str());
    }
    else if (GstUtils::isVideo(capsName))
    {
        if (capsName == "image/jpeg" && caps && gst_caps_get_size(caps) > 0)
        {
            // Still pictures (cover art) come as JPEG at frame rates below one.
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            int n = 0, d = 0;
            // A rate of 1/2 gives 0.5 and 0/1 gives 0, so both are taken as stills and yield no
            // stream; 25/1 goes on as video. JPEG caps without a frame rate also become a video
            // stream, because the fraction cannot be read. The check on d keeps the division from
            // running with a zero denominator.
            if (gst_structure_get_fraction(s, "framerate", &n, &d) && d != 0 && float(n) / float(d) < 1.0f)
                return AutoPtr<MediaInfo::Stream>();
        }
        stream = AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(MediaInfo::Stream::Video, name));
        TAVR_DEBUG("Creating Video Stream %s with caps %s", name.c_str(), capsText.c_str());
    }
    else if (Subtitles::isSupportedType(capsName))
    {
        stream = AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(MediaInfo::Stream::Subtitle, name));
        TAVR_DEBUG("Creating Subtitle Stream %s with caps %s", name.c_str(), capsText.c_str());
    }
    else
        return AutoPtr<MediaInfo::Stream>();
    // Set before the stream joins mediaInfo, so a stream found there by name already has its MIME
    // type, which processTagList reads to decide whether to trust a bit rate.
    stream->setProperty(MediaInfo::PROP_MIME_TYPE, Model::Value(mimeTypeFromCapsName(capsName)));
    mediaInfo->addStream(stream);
    return stream;
}

// Turns the caps of a pad into stream properties and returns whether the pad belongs to a known
// stream. It can run several times for one stream, for instance with compressed caps and later
// with decoded ones, and fields present in the newer caps replace the older values. Apart from
// `countLock` it takes no lock, so `mutex` must be held by the caller.
bool GstMediaAnalyzer::processStream(GstPad* pad, GstCaps* caps)
{
    const String name = GstUtils::getStreamName(pad);
    // Done before the early returns, so even a pad with no name, no caps or an unhandled type gets
    // its duration checked.
    if (decoder)
        decoder->checkDuration(pad, false);
    // Empty caps and ANY caps both have size 0. They have no structure at index 0, which the code
    // below reads without a further check.
    if (name.empty() || !caps || gst_caps_get_size(caps) == 0)
        return false;
    AutoPtr<MediaInfo::Stream> stream = getStream(name, caps);
    if (!stream)
        return false;
    if (stream->type == MediaInfo::Stream::Video)
        processVideoStream(stream, caps);
    else if (stream->type == MediaInfo::Stream::Audio)
        processAudioStream(stream, caps);

    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int bitrate = 0;
    // A rate given in the caps needs no measuring, so the stream's buffer count is set at once to
    // the full required number instead of being built up buffer by buffer.
    if (gst_structure_has_field_typed(s, "bitrate", G_TYPE_INT) && gst_structure_get_int(s, "bitrate", &bitrate))
    {
        stream->setProperty(MediaInfo::PROP_BITRATE, Model::Value(bitrate));
        CountLock count(countLock);
        (*audioBufferCounts)[name] = requiredAudioBuffers;
    }
    const String structureName(gst_structure_get_name(s));
    // Raw caps describe the decoder's output, not the codec. For an H.264 stream that later shows
    // video/x-raw, the size and frame rate above are refreshed, but the H.264 description and caps
    // text are kept. A stream that is raw from the start has no description yet, so it goes on and
    // gets one.
    if ((structureName == "video/x-raw" || structureName == "audio/x-raw") &&
        stream->hasProperty(MediaInfo::PROP_CODEC_DESCRIPTION))
        return true;
    const String description = GstUtils::getLongCodecDescription(caps);
    // An empty description leaves an earlier one in place, while the caps text below is replaced
    // either way.
    if (!description.empty())
    {
        stream->setProperty(MediaInfo::PROP_CODEC_DESCRIPTION, Model::Value(description));
        stream->setProperty(MediaInfo::PROP_CODEC_DESCRIPTION_SHORT,
                            Model::Value(GstUtils::getShortCodecDescription(description)));
    }
    stream->setProperty(MediaInfo::PROP_CAPS, Model::Value(GstUtils::capsToString(caps)));
    return true;
}

void GstMediaAnalyzer::processVideoStream(AutoPtr<MediaInfo::Stream> stream, GstCaps* caps)
{
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (String(gst_structure_get_name(s)) == "video/x-h264")
    {
        // The H.264 fields are read from the corrected caps, the general ones further down from
        // the original caps. The corrected caps belong to this method and may be null.
        GstCaps* fixed = GstUtils::fixH264Caps(caps);
        if (fixed && gst_caps_get_size(fixed) > 0)
        {
            const GstStructure* f = gst_caps_get_structure(fixed, 0);
            copyString(f, "profile", *stream, MediaInfo::PROP_H264_PROFILE);
            copyString(f, "level", *stream, MediaInfo::PROP_H264_LEVEL);
            copyInt(f, "num-ref-frames", *stream, MediaInfo::PROP_H264_NUM_REF_FRAMES);
        }
        // Released only after the copies, since `f` points into these caps.
        if (fixed)
            gst_caps_unref(fixed);
    }
    copyInt(s, "width", *stream, MediaInfo::PROP_WIDTH);
    copyInt(s, "height", *stream, MediaInfo::PROP_HEIGHT);
    copyFraction(s, "framerate", *stream, MediaInfo::PROP_FRAMERATE);
    copyFraction(s, "pixel-aspect-ratio", *stream, MediaInfo::PROP_PIXEL_ASPECT_RATIO);
    copyString(s, "interlace-mode", *stream, MediaInfo::PROP_INTERLACE);
    copyInt(s, "mpegversion", *stream, MediaInfo::PROP_MPEG_VERSION);
    copyInt(s, "divxversion", *stream, MediaInfo::PROP_DIVX_VERSION);
    // Upright until the stream's tags say otherwise.
    if (!stream->hasProperty(MediaInfo::PROP_ROTATION))
        VideoOrientation().storeIn(*stream);
}

// Only fields present with a plain integer value are written, so later caps that lack one of them
// do not erase what is known.
void GstMediaAnalyzer::processAudioStream(AutoPtr<MediaInfo::Stream> stream, GstCaps* caps)
{
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    copyInt(s, "rate", *stream, MediaInfo::PROP_SAMPLE_RATE);
    copyInt(s, "channels", *stream, MediaInfo::PROP_CHANNELS);
    copyInt(s, "mpegversion", *stream, MediaInfo::PROP_MPEG_VERSION);
    // "layer" has meaning only for MPEG audio: mpegversion 1 with layer 3 is MP3, whereas AAC
    // comes as mpegversion 2 or 4 without a layer.
    if (String(gst_structure_get_name(s)) == "audio/mpeg")
        copyInt(s, "layer", *stream, MediaInfo::PROP_MPEG_1_LAYER);
}

// --- Tags

void GstMediaAnalyzer::setTagString(GstTagList* list, const String& tag, Model::PropertyContainer& container,
                                    const String& property, bool overwrite)
{
    // GStreamer returns a newly allocated string, joining several values of the tag into one. It
    // is freed below on every path; g_free accepts null, so an absent tag needs no special case.
    gchar* value = nullptr;
    if (gst_tag_list_get_string(list, tag.c_str(), &value) && value)
    {
        Lock lock(mutex);
        if (overwrite || !container.hasProperty(property))
            container.setProperty(property, Model::Value(String(value)));
    }
    g_free(value);
    // Removed even when the value was not stored, because a later read of the same tag for another
    // container must not find it again. The list has to be writable for this.
    gst_tag_list_remove_tag(list, tag.c_str());
}

void GstMediaAnalyzer::setTagUInt(GstTagList* list, const String& tag, Model::PropertyContainer& container,
                                  const String& property, bool overwrite)
{
    guint value = 0;
    // The list belongs to the caller, so it is read without the lock; `mutex` covers only the
    // check and the write, which must happen together for `overwrite` to hold.
    if (gst_tag_list_get_uint(list, tag.c_str(), &value))
    {
        Lock lock(mutex);
        if (overwrite || !container.hasProperty(property))
            container.setProperty(property, Model::Value(int(value)));
    }
    gst_tag_list_remove_tag(list, tag.c_str());
}

void GstMediaAnalyzer::setTagDate(GstTagList* list, const String& tag, Model::PropertyContainer& container,
                                  const String& property, bool overwrite)
{
    GDate* date = nullptr;
    if (gst_tag_list_get_date(list, tag.c_str(), &date) && date)
    {
        // The year, month and day getters need a valid date. An invalid one is freed and its tag
        // removed without touching the property.
        if (g_date_valid(date))
        {
            // No time of day is given, so the stored timestamp is midnight at the start of that
            // day.
            const Poco::DateTime day(g_date_get_year(date), g_date_get_month(date), g_date_get_day(date));
            Lock lock(mutex);
            if (overwrite || !container.hasProperty(property))
                container.setProperty(property, Model::Value(day.timestamp()));
        }
        g_date_free(date);
    }
    gst_tag_list_remove_tag(list, tag.c_str());
}

void GstMediaAnalyzer::setTagDateTime(GstTagList* list, const String& tag, Model::PropertyContainer& container,
                                      const String& property, bool overwrite)
{
    GstDateTime* dateTime = nullptr;
    if (gst_tag_list_get_date_time(list, tag.c_str(), &dateTime) && dateTime)
    {
        // A GstDateTime may be partial, down to a year alone. Anything without a full date plus
        // hour and minute is skipped, since filling the gaps would invent a point in time; only
        // missing seconds are taken as 0.
        if (gst_date_time_has_year(dateTime) && gst_date_time_has_month(dateTime) && gst_date_time_has_day(dateTime) &&
            gst_date_time_has_time(dateTime))
        {
            const int seconds = gst_date_time_has_second(dateTime) ? gst_date_time_get_second(dateTime) : 0;
            const Poco::DateTime local(gst_date_time_get_year(dateTime), gst_date_time_get_month(dateTime),
                                       gst_date_time_get_day(dateTime), gst_date_time_get_hour(dateTime),
                                       gst_date_time_get_minute(dateTime), seconds);
            const double offsetHours = gst_date_time_get_time_zone_offset(dateTime);
            Poco::Timestamp utc = local.timestamp();
            // The offset is in hours east of UTC and may be fractional, while Poco counts
            // microseconds. For 14:30 at +2.0 this subtracts 7,200,000,000 and gives 12:30 UTC;
            // +5.5 subtracts 19,800,000,000.
            utc -= Poco::Timestamp::TimeDiff(std::llround(offsetHours * 3600.0 * 1e6));
            Lock lock(mutex);
            if (overwrite || !container.hasProperty(property))
                container.setProperty(property, Model::Value(utc));
        }
        gst_date_time_unref(dateTime);
    }
    gst_tag_list_remove_tag(list, tag.c_str());
}

void GstMediaAnalyzer::setTagSample(GstTagList* list, const String& tag, Model::PropertyContainer& container,
                                    const String& property, const String& hashProperty, bool overwrite)
{
    GstSample* sample = nullptr;
    // Only the first sample of the tag is used; further pictures under the same tag are dropped
    // when the tag is removed below.
    if (gst_tag_list_get_sample_index(list, tag.c_str(), 0, &sample) && sample)
    {
        // Buffer and caps are borrowed from the sample, so only the sample is released, after both
        // have been read.
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (buffer)
        {
            // Extracted before the lock is taken, so a large picture does not keep `mutex` held
            // while its bytes are fetched.
            const Foundation::Buffer bytes = GstUtils::extractBuffer(buffer);
            const String mimeType = GstUtils::getCapsName(gst_sample_get_caps(sample));
            Lock lock(mutex);
            if (overwrite || !container.hasProperty(property))
            {
                container.setProperty(property, Model::Value(bytes, mimeType));
                // Written only together with the picture, so the hash always matches the stored
                // bytes. An empty hashProperty means that the caller wants no hash.
                if (!hashProperty.empty())
                    container.setProperty(hashProperty, Model::Value(bytes.SHA1()));
            }
        }
        gst_sample_unref(sample);
    }
    gst_tag_list_remove_tag(list, tag.c_str());
}

void GstMediaAnalyzer::fixLanguage(AutoPtr<MediaInfo::Stream> stream)
{
    // Replaces the tagged language code with the first code listed for that language, so different
    // codes for one language end up the same, and fills in a missing name. Without a string code
    // nothing changes, not even the name.
    Lock lock(mutex);
    const Model::Value& code = stream->property(MediaInfo::PROP_LANGUAGE_CODE, Model::Value::emptyValue());
    if (code.type() != Model::Value::eTypeString)
        return;
    const Subtitles::Language& language = Subtitles::Language::forCode(code.string());
    // For an unknown language the code from the tag stays as it is, though the name may still be
    // filled in below.
    if (!language.isUnknown() && !language.codes.empty())
        stream->setProperty(MediaInfo::PROP_LANGUAGE_CODE, Model::Value(language.codes->front()));
    const Model::Value& name = stream->property(MediaInfo::PROP_LANGUAGE_NAME, Model::Value::emptyValue());
    // A name supplied by the file wins over the one from the language table.
    if (name.type() != Model::Value::eTypeString || name.string().empty())
        stream->setProperty(MediaInfo::PROP_LANGUAGE_NAME, Model::Value(language.name));
}

void GstMediaAnalyzer::processTagList(GstTagList* list, GstPad* pad)
{
    // Works in three passes: bit rates, then tags about the whole file, then tags about this
    // stream. Each setTag call removes its tag, so an earlier pass decides what a later one can
    // still see. `mutex` must not be needed from the caller, as it is taken here step by step.
    const String streamName = GstUtils::getStreamName(pad);
    guint bitrate = 0;
    // The maximum and minimum rates are looked at only when the list also has a plain bit rate.
    if (gst_tag_list_get_uint(list, GST_TAG_BITRATE, &bitrate))
    {
        AutoPtr<MediaInfo::Stream> stream;
        bool trusted = false;
        bool alreadyTrusted = false;
        {
            Lock lock(mutex);
            stream = mediaInfo->streamWithName(streamName);
            if (stream && stream->type == MediaInfo::Stream::Audio)
            {
                // Demuxers read the rate from the container, and the three listed formats are
                // trusted whatever element reports them. The test applies to audio only, so a
                // video stream never becomes trusted.
                GstElement* parent = gst_pad_get_parent_element(pad);
                const bool fromDemuxer = parent && GstUtils::isDemuxer(parent);
                if (parent)
                    gst_object_unref(parent);
                const String mime = stream->property(MediaInfo::PROP_MIME_TYPE, Model::Value::emptyValue()).string();
                if (fromDemuxer || mime == "audio/x-ac3" || mime == "audio/x-eac3" || mime == "audio/x-dts")
                    trusted = true;
            }
            CountLock count(countLock);
            // Read before the insert below, so it tells whether an earlier tag list was trusted,
            // not this one.
            alreadyTrusted = trustedBitrateStreams->count(streamName) > 0;
            if (trusted)
                trustedBitrateStreams->insert(streamName);
        }
        // Once a trusted rate is known, only another trusted one may replace it. If a demuxer
        // reports 128000 and a parser later reports 131072 for an MP3 stream, the 128000 stays.
        // Until then each new rate overwrites the last, which for video is always the case.
        if (stream && (trusted || !alreadyTrusted))
        {
            setTagUInt(list, GST_TAG_BITRATE, *stream, MediaInfo::PROP_BITRATE, true);
            setTagUInt(list, GST_TAG_MAXIMUM_BITRATE, *stream, MediaInfo::PROP_MAXIMUM_BITRATE, true);
            setTagUInt(list, GST_TAG_MINIMUM_BITRATE, *stream, MediaInfo::PROP_MINIMUM_BITRATE, true);
        }
    }
    // The bit rates may have been the only tags, and they were removed as they were stored.
    if (gst_tag_list_n_tags(list) <= 0)
        return;

    // For a tag demuxer the list has stream scope, so the stream pass below runs as well. The
    // title has been removed here by then, which keeps the file's title from also becoming the
    // name of the stream.
    if (gst_tag_list_get_scope(list) == GST_TAG_SCOPE_GLOBAL || fromTagDemuxer(pad))
    {
        MediaInfo& info = *mediaInfo;
        setTagString(list, GST_TAG_TITLE, info, MediaInfo::PROP_NAME, true);
        setTagString(list, GST_TAG_TITLE_SORTNAME, info, MediaInfo::PROP_NAME_SORT, true);
        setTagString(list, GST_TAG_ARTIST, info, MediaInfo::PROP_ARTIST, true);
        setTagString(list, GST_TAG_ARTIST_SORTNAME, info, MediaInfo::PROP_ARTIST_SORT, true);
        setTagString(list, GST_TAG_ALBUM_ARTIST, info, MediaInfo::PROP_ALBUM_ARTIST, true);
        setTagString(list, GST_TAG_ALBUM_ARTIST_SORTNAME, info, MediaInfo::PROP_ALBUM_ARTIST_SORT, true);
        setTagString(list, GST_TAG_ALBUM, info, MediaInfo::PROP_ALBUM, true);
        setTagString(list, GST_TAG_ALBUM_SORTNAME, info, MediaInfo::PROP_ALBUM_SORT, true);
        setTagUInt(list, GST_TAG_TRACK_NUMBER, info, MediaInfo::PROP_TRACK_NUMBER, true);
        setTagUInt(list, GST_TAG_TRACK_COUNT, info, MediaInfo::PROP_TRACK_COUNT, true);
        setTagUInt(list, GST_TAG_ALBUM_VOLUME_NUMBER, info, MediaInfo::PROP_ALBUM_VOLUME_NUMBER, true);
        setTagUInt(list, GST_TAG_ALBUM_VOLUME_COUNT, info, MediaInfo::PROP_ALBUM_VOLUME_COUNT, true);
        setTagString(list, GST_TAG_GENRE, info, MediaInfo::PROP_GENRE, true);
        setTagString(list, GST_TAG_SHOW_NAME, info, MediaInfo::PROP_SHOW_NAME, true);
        setTagString(list, GST_TAG_SHOW_SORTNAME, info, MediaInfo::PROP_SHOW_NAME_SORT, true);
        setTagUInt(list, GST_TAG_SHOW_SEASON_NUMBER, info, MediaInfo::PROP_SHOW_SEASON_NUMBER, true);
        setTagUInt(list, GST_TAG_SHOW_EPISODE_NUMBER, info, MediaInfo::PROP_SHOW_EPISODE_NUMBER, true);
        setTagDate(list, GST_TAG_DATE, info, MediaInfo::PROP_DATE, true);
        setTagDateTime(list, GST_TAG_DATE_TIME, info, MediaInfo::PROP_TIMESTAMP, true);
        setTagString(list, GST_TAG_COPYRIGHT, info, MediaInfo::PROP_COPYRIGHT, true);
        setTagString(list, GST_TAG_COMMENT, info, MediaInfo::PROP_COMMENT, true);
        setTagString(list, GST_TAG_DESCRIPTION, info, MediaInfo::PROP_DESCRIPTION, true);
        // Front covers come as "image"; icons and the like as "preview-image".
        const char* pictureTag = gst_tag_list_get_tag_size(list, GST_TAG_PREVIEW_IMAGE) > 0 ? GST_TAG_PREVIEW_IMAGE
                                                                                           : GST_TAG_IMAGE;
        // Unlike the text tags, artwork does not overwrite: the first picture stored stays, and
        // pictures in later tag lists are ignored.
        setTagSample(list, pictureTag, info, MediaInfo::PROP_ARTWORK, MediaInfo::PROP_ARTWORK_HASH, false);
    }

    AutoPtr<MediaInfo::Stream> stream;
    {
        // The lock covers only the lookup; the AutoPtr keeps the stream alive for the calls below,
        // which lock `mutex` themselves.
        Lock lock(mutex);
        stream = mediaInfo->streamWithName(streamName);
    }
    if (gst_tag_list_get_scope(list) == GST_TAG_SCOPE_STREAM && stream)
    {
        setTagString(list, GST_TAG_LANGUAGE_CODE, *stream, MediaInfo::PROP_LANGUAGE_CODE, true);
        setTagString(list, GST_TAG_LANGUAGE_NAME, *stream, MediaInfo::PROP_LANGUAGE_NAME, true);
        setTagString(list, GST_TAG_TITLE, *stream, MediaInfo::PROP_NAME, true);
        setTagUInt(list, GST_TAG_NOMINAL_BITRATE, *stream, MediaInfo::PROP_NOMINAL_BITRATE, true);
        setTagString(list, GST_TAG_ENCODER, *stream, MediaInfo::PROP_ENCODER, true);
        // Must follow the two language tags above, since it normalises the code and fills the name
        // only if the file gave none.
        fixLanguage(stream);
        gboolean flag = FALSE;
        // Without the tag the property stays unset, so "not reported" can be told apart from a
        // reported false. The same holds for the PAFF flag below.
        if (gst_tag_list_get_boolean(list, "H264IDRFramePresent", &flag))
        {
            Lock lock(mutex);
            stream->setProperty(MediaInfo::PROP_H264_IDR_FRAME_PRESENT, Model::Value(bool(flag)));
        }
        if (gst_tag_list_get_boolean(list, "H264PAFF", &flag))
        {
            Lock lock(mutex);
            stream->setProperty(MediaInfo::PROP_H264_PAFF, Model::Value(bool(flag)));
        }
        gchar* orientationTag = nullptr;
        VideoOrientation orientation;
        // Only a value that fromTag recognises replaces the upright default from
        // processVideoStream. For other streams the string is never fetched and the g_free below
        // gets null.
        if (stream->type == MediaInfo::Stream::Video &&
            gst_tag_list_get_string(list, GST_TAG_IMAGE_ORIENTATION, &orientationTag) && orientationTag &&
            VideoOrientation::fromTag(orientationTag, orientation))
        {
            Lock lock(mutex);
            orientation.storeIn(*stream);
        }
        g_free(orientationTag);
    }
    // Clears the tags nobody read, including an untrusted bit rate. Index 0 is taken each time
    // because the remaining tags move up after a removal; counting an index upwards would skip
    // some.
    while (gst_tag_list_n_tags(list) > 0)
        gst_tag_list_remove_tag(list, gst_tag_list_nth_tag_name(list, 0));
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
