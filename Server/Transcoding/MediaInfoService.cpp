/*
 * Answers what a media file contains, from the store where possible and by analysis otherwise.
 * getMediaInfo looks under the file's key, then under its content hash, and passes what it finds
 * through validate, which turns a stale entry into null; only then does the creator analyse the
 * file. A result with video goes on to key frame indexing and gets its subtitle tracks added as
 * extra streams. The cancel calls and clearBlacklist act on the same creator that getMediaInfo
 * uses.
 */
#include "Server/Transcoding/MediaInfoService.h"
#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleFinder.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Subtitles/SubtitleTypes.h"
#include <gst/gst.h>

#include <sys/stat.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

Foundation::SingletonHolder<MediaInfoService> singleton;

const String SUBTITLE_REFERENCE_PREFIX = "subref";
const String H264_MIME_TYPE = "video/x-h264";

// An absent property falls back to the empty value, so callers can ask without testing hasProperty
// first.
bool boolProperty(const PropertyContainer& container, const String& name)
{
    return container.property(name, Value::emptyValue()).boolean();
}

String textProperty(const PropertyContainer& container, const String& name)
{
    return container.property(name, Value::emptyValue()).string();
}

// Why the node at path cannot be analysed, or empty: only a regular file (or a link to one) is
// read, as hashing or opening a named pipe or a device could wait for ever.
String nodeRefusal(const String& path)
{
    struct stat info;
    // stat follows links, which is how a link to a regular file passes. When stat itself fails
    // there is no refusal either: the path goes on to the hash and the analysis, and their outcome
    // decides.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return String();
    if (S_ISDIR(info.st_mode))
        return "\"" + path + "\" is a directory.";
    return "\"" + path + "\" is not a regular file.";
}

// Whether some decoder or demuxer of at least marginal rank now takes these caps.
bool someElementAccepts(const String& capsText)
{
    // Text that does not parse as caps counts as not accepted, so checkMissingPlugins keeps the
    // stored entry.
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    if (!caps)
        return false;
    GList* all = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_DEMUXER, GST_RANK_MARGINAL);
    GList* fitting = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
    bool accepted = false;
    for (GList* item = fitting; item && !accepted; item = item->next)
    {
        // A pad template can promise more than an element takes, so the filtered list only gives
        // candidates: each one is created and its actual sink pad asked. A factory that cannot
        // create its element, or an element without a static "sink" pad, is passed over.
        GstElement* element = gst_element_factory_create(GST_ELEMENT_FACTORY(item->data), nullptr);
        if (!element)
            continue;
        // A new element has a floating reference; sinking it makes the reference ours, so that the
        // unref below releases the element.
        gst_object_ref_sink(element);
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        if (pad)
        {
            accepted = gst_pad_query_accept_caps(pad, caps);
            gst_object_unref(pad);
        }
        gst_object_unref(element);
    }
    // Each list holds its own references to the factories, so both have to be freed.
    gst_plugin_feature_list_free(fitting);
    gst_plugin_feature_list_free(all);
    gst_caps_unref(caps);
    return accepted;
}

} // namespace

MediaInfoService& MediaInfoService::instance()
{
    return *singleton.get();
}

void MediaInfoService::releaseInstance()
{
    singleton.freeInstance();
}

// _store and _indexer stay null: getMediaInfo fetches the process-wide ones when it needs them, so
// building the service does not touch them.
MediaInfoService::MediaInfoService()
    : _creator(new MediaInfoCreator()), _store(nullptr), _ownIndexer(true), _indexer(nullptr)
{
}

// Only the creator is owned and deleted with the service. The store and the indexer are borrowed
// and must outlive it.
MediaInfoService::MediaInfoService(MediaInfoCreator* creator, MediaInfoStore& store, KeyFrameIndexer* indexer)
    : _creator(creator), _store(&store), _ownIndexer(false), _indexer(indexer)
{
}

MediaInfoService::~MediaInfoService()
{
    delete _creator;
}

MediaInfo::Ptr MediaInfoService::getMediaInfo(const Foundation::FileInfo& file, bool allowAnalysis, bool retryFailed)
{
    MediaInfoStore& store = _store ? *_store : MediaInfoStore::instance();
    MediaInfoStore::Key key(file);
    // A caller that forbids analysis is served by the key alone; the content hash is not tried for
    // it, here or below.
    if (!allowAnalysis && !store.hasMediaInfo(key))
        return MediaInfo::Ptr();

    if (allowAnalysis)
    {
        // This comes before any hashing or analysis. The refusal is returned but not stored, so a
        // regular file that later takes the same path is examined afresh.
        const String refusal = nodeRefusal(file.path);
        if (!refusal.empty())
        {
            TAVR_WARNING("Not analysing %s: %s", file.path.c_str(), refusal.c_str());
            MediaInfo::Ptr refused(new MediaInfo());
            refused->errors.insert(refusal);
            return refused;
        }
    }

    bool cancelled = false;
    bool timedOut = false;
    // allowAnalysis also serves as pluginsMayHaveArrived: looking for new decoders is useful only
    // if the file may then be analysed again.
    MediaInfo::Ptr info = validate(store.loadMediaInfo(key).mediaInfo, allowAnalysis, retryFailed);
    if (!info && allowAnalysis)
    {
        String hash = ResourceHash::forFile(file.path);
        // An unreadable file has no hash; an empty one would match unrelated entries.
        if (!hash.empty())
            info = validate(store.loadMediaInfo(hash).mediaInfo, true, retryFailed);
        if (info)
        {
            // The same content was stored earlier under another key. Filing it under this one lets
            // the next call succeed at the first lookup, without hashing the file.
            store.storeMediaInfo(key, info);
        }
        else
        {
            info = _creator->createMediaInfo(file.path, cancelled, timedOut);
            if (info)
            {
                TAVR_DEBUG("File bitrate: %i\n",
                           info->property(MediaInfo::PROP_AVERAGE_BITRATE, Value::emptyValue()).intValue());
                for (const MediaInfo::Stream::Ptr& stream : info->streams)
                    TAVR_DEBUG("Stream %s bitrate: %i\n", stream->name.c_str(),
                               stream->property(MediaInfo::PROP_AVERAGE_BITRATE, Value::emptyValue()).intValue());
                // Set before storing, so that the stored entry carries its hash. It is empty when
                // the file could not be hashed.
                info->resourceHash = hash;
                store.storeMediaInfo(key, info);
            }
        }
    }

    // Stored and fresh entries both pass here, so subtitle files beside the media are searched for
    // at each call that yields video.
    if (info && info->videoStream())
    {
        KeyFrameIndexer* indexer = _ownIndexer ? &KeyFrameIndexer::instance() : _indexer;
        if (indexer)
            indexer->indexInBackground(file.path, info);
        loadSubtitleReferences(info, file);
    }

    // A cancelled analysis stays null, which lets the caller tell it from a failure. The error
    // entry made here is not stored, so this failure by itself does not answer the next call.
    if (!info && allowAnalysis && !cancelled)
    {
        info = new MediaInfo();
        info->errors.insert(timedOut ? "File analysis took too long." : "Failed to parse file.");
    }
    return info;
}

// Null means "do not use this entry". Each check passes a null on, so an entry rejected by one
// stays rejected. Without retryFailed, an entry with errors or zero duration is returned as it is.
MediaInfo::Ptr MediaInfoService::validate(const MediaInfo::Ptr& entry, bool pluginsMayHaveArrived, bool retryFailed) const
{
    MediaInfo::Ptr info = checkMissingPlugins(entry, pluginsMayHaveArrived);
    if (info && retryFailed && (!info->errors.empty() || info->duration() == 0))
        info = nullptr;
    return checkH264Profile(info);
}

// Gathers the caps of the container and of each stream marked as lacking a plug-in; the set makes
// repeated caps count once. With such caps and pluginsMayHaveArrived false, the entry is withheld.
// Otherwise it is kept until an installed element accepts at least one of them.
MediaInfo::Ptr MediaInfoService::checkMissingPlugins(const MediaInfo::Ptr& entry, bool pluginsMayHaveArrived)
{
    if (!entry)
        return entry;
    Foundation::Set<String> missing;
    if (boolProperty(*entry, MediaInfo::PROP_MISSING_PLUGIN))
        missing.insert(textProperty(*entry, MediaInfo::PROP_CAPS));
    for (const MediaInfo::Stream::Ptr& stream : entry->streams)
        if (boolProperty(*stream, MediaInfo::PROP_MISSING_PLUGIN))
            missing.insert(textProperty(*stream, MediaInfo::PROP_CAPS));
    if (missing.empty())
        return entry;
    if (!pluginsMayHaveArrived)
        return MediaInfo::Ptr();
    for (const String& caps : missing)
        if (someElementAccepts(caps))
            return MediaInfo::Ptr(); // the plug-in is there now: analyse again
    return entry;
}

// An H.264 video stream with a profile but no level marks the whole entry as stale. A stream with
// both, or with neither, passes.
MediaInfo::Ptr MediaInfoService::checkH264Profile(const MediaInfo::Ptr& entry)
{
    if (!entry)
        return entry;
    for (const MediaInfo::Stream::Ptr& stream : entry->streams)
    {
        if (stream->type == MediaInfo::Stream::Video && textProperty(*stream, MediaInfo::PROP_MIME_TYPE) == H264_MIME_TYPE &&
            stream->hasProperty(MediaInfo::PROP_H264_PROFILE) && !stream->hasProperty(MediaInfo::PROP_H264_LEVEL))
            return MediaInfo::Ptr();
    }
    return entry;
}

// Collects all references before adding a stream, because addStream changes the list that the
// first loop walks. The numbering follows that order: two files beside the media and one embedded
// track become subref0, subref1 and subref2.
void MediaInfoService::loadSubtitleReferences(const MediaInfo::Ptr& mediaInfo, const Foundation::FileInfo& file)
{
    // Files beside the media first, then the embedded streams.
    Foundation::List<Subtitles::SubtitleReference> refs(
        Subtitles::SubtitleFinder::instance().findSubtitlesForFile(file.path));
    for (const MediaInfo::Stream::Ptr& stream : mediaInfo->streams)
    {
        if (stream->type != MediaInfo::Stream::Subtitle)
            continue;
        String mimeType = textProperty(*stream, MediaInfo::PROP_MIME_TYPE);
        if (!Subtitles::isSupportedType(mimeType))
            continue;
        Subtitles::SubtitleReference ref;
        ref.setType(Subtitles::SubtitleReference::EmbeddedStream);
        ref.setStreamName(stream->name);
        ref.setMimeType(mimeType);
        ref.setLanguageCode(textProperty(*stream, MediaInfo::PROP_LANGUAGE_CODE));
        ref.setLanguageName(textProperty(*stream, MediaInfo::PROP_LANGUAGE_NAME));
        ref.setName(textProperty(*stream, MediaInfo::PROP_NAME));
        refs->push_back(ref);
    }

    int index = 0;
    for (const Subtitles::SubtitleReference& ref : refs)
    {
        MediaInfo::Stream::Ptr stream(
            new MediaInfo::Stream(MediaInfo::Stream::SubtitleReference, SUBTITLE_REFERENCE_PREFIX + String::number(index++)));
        if (!ref.languageCode().empty())
            stream->setProperty(MediaInfo::PROP_LANGUAGE_CODE, Value(ref.languageCode()));
        String languageName = ref.languageName();
        // When the language code is not recognised, the track's own name is shown in place of the
        // language.
        if (Subtitles::Language::forCode(ref.languageCode()).isUnknown() && !ref.name().empty())
            languageName = ref.name();
        if (!languageName.empty())
            stream->setProperty(MediaInfo::PROP_LANGUAGE_NAME, Value(languageName));
        if (!ref.name().empty())
            stream->setProperty(MediaInfo::PROP_NAME, Value(ref.name()));
        stream->setProperty(MediaInfo::PROP_EXTERNAL, Value(ref.type() == Subtitles::SubtitleReference::ExternalFile));
        stream->setProperty(MediaInfo::PROP_MIME_TYPE, Value(ref.mimeType()));
        stream->setProperty(MediaInfo::PROP_SUBTITLE_REFERENCE, Value(ref.serialize()));
        // Copies the pointer, not the entry: mediaInfo is const here, and the stream must land in
        // the caller's object.
        MediaInfo::Ptr target(mediaInfo);
        target->addStream(stream);
    }
}

void MediaInfoService::cancelCreate(const String& path)
{
    _creator->cancelCreateMediaInfo(path);
}

void MediaInfoService::cancelAll()
{
    _creator->cancelAll();
}

void MediaInfoService::clearBlacklist()
{
    _creator->blacklist().deleteDatabase();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
