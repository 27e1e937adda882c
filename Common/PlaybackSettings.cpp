/*
 * Keeps the viewer's playback choices and turns them into menu texts, selected indices and
 * conversion profiles. Lasting choices go to the preferences, globally or under the current item's
 * resource hash; the audio stream, subtitle id and loaded subtitle files stay in memory and are
 * dropped when checkItem meets another resource. Setters store, save, then tell the delegates
 * whether playback must restart. Whether the video can pass unconverted decides forceConversion,
 * and through it quality and video profile. The delay and encoding getters look at the current
 * item, not at their argument, so a call that runs checkItem has to come first.
 */
#include "Common/PlaybackSettings.h"

#include "Common/PlayQueue.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Subtitles/Language.h"
#include "Server/Transcoding/MediaInfoService.h"
#include "Server/Transcoding/VideoOrientation.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdlib>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Foundation::String;
using Foundation::Vector;
using Halvern::Model::Value;
using Halvern::Subtitles::Language;
using Halvern::Transcoding::VideoOrientation;

namespace {

const char* const FILE_NAME = "Playback.prefs";
// The resource hash of the current item, or NO_ITEM when there is none, is appended to form the
// dictionary path. Items with equal hashes therefore share one set of settings.
const char* const ITEM_SETTINGS = "itemSettings.";
const char* const NO_ITEM = "no-item";
// Stands in for a missing code when a subtitle is chosen: languageList ignores empty entries, so
// an empty code would vanish on the next read.
const char* const UNKNOWN_LANGUAGE = "unknown";

// These names are the keys in the stored file, so renaming one orphans the choices saved under it.
// The delays, the deinterlace mode and the aspect ratio are kept per item; the subtitle encoding
// can be kept per item with a global default behind it; the others are global.
const char* const KEY_AUDIO_LANGUAGES = "audioLanguages";
const char* const KEY_SUBTITLE_LANGUAGES = "subtitleLanguages";
const char* const KEY_SURROUND_MODE = "surroundMode";
const char* const KEY_SUBTITLE_RENDERING = "subtitleRendering";
const char* const KEY_SUBTITLE_COLOR = "subtitleColor";
const char* const KEY_SUBTITLE_SIZE = "subtitleSize";
const char* const KEY_SUBTITLE_ENCODING = "subtitleEncoding";
const char* const KEY_QUALITY = "quality";
const char* const KEY_FORCE_CONVERSION = "forceConversion";
const char* const KEY_AUDIO_DELAY = "audioDelay";
const char* const KEY_SUBTITLE_DELAY = "subtitleDelay";
const char* const KEY_DEINTERLACE_MODE = "deinterlaceMode";
const char* const KEY_ASPECT_RATIO = "aspectRatio";

const int DEFAULT_SUBTITLE_SIZE = 4; // 100 %
const char* const H264_MIME_TYPE = "video/x-h264";
const char* const PROFILE_PASSTHROUGH = "passthrough";
// Cast receivers cannot decode H.264 with this many reference frames.
const int CAST_MAX_REF_FRAMES = 16;

// A property that is missing or of another type reads as an empty string, so callers need just one
// test for both cases.
String textProperty(const Halvern::Model::MediaInfo::Stream& stream, const String& name)
{
    const Value& value = stream.property(name, Value::emptyValue());
    return value.type() == Value::eTypeString ? value.string() : String();
}

// A missing or non-numeric property reads as 0. Callers build on that: 0 channels counts as a
// track without surround sound, and a width or height of 0 yields no aspect ratio override.
int intProperty(const Halvern::Model::MediaInfo::Stream& stream, const String& name)
{
    const Value& value = stream.property(name, Value::emptyValue());
    return value.type() == Value::eTypeNumber ? value.intValue() : 0;
}

// The upper bound keeps the plain stream ids clear of the custom flag; whether a stream with that
// index exists is for the caller to check.
bool isStreamIndex(int id)
{
    return id >= 0 && id < SUBTITLE_OPTION_CUSTOM;
}

// The upper bound keeps out the menu commands, which start at SUBTITLE_OPTION_UNSET. 0x8001 passes
// and names the second loaded file; 0x7FFF lacks the flag and is a stream index.
bool isCustomId(int id)
{
    return id >= 0 && id < SUBTITLE_OPTION_UNSET && (id & SUBTITLE_OPTION_CUSTOM) != 0;
}

// Euclid's algorithm on absolute values, so the result is never negative and the signs stay with
// the fraction. For 1920 and 1080 the remainders are 840, 240, 120 and 0, giving 120. The result
// is 0 only when both arguments are 0.
Poco::Int64 greatestCommonDivisor(Poco::Int64 a, Poco::Int64 b)
{
    a = std::llabs(a);
    b = std::llabs(b);
    while (b != 0)
    {
        const Poco::Int64 rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

// Brings a ratio to lowest terms: 1920/1080 becomes 16/9.
Halvern::Model::Fraction reduced(const Halvern::Model::Fraction& fraction)
{
    const Poco::Int64 divisor = greatestCommonDivisor(fraction.numerator, fraction.denominator);
    // Only 0/0 has the divisor 0. It is the listed ratio for no override, so it does occur and
    // must not reach the division below.
    if (divisor == 0)
        return Halvern::Model::Fraction();
    return Halvern::Model::Fraction(fraction.numerator / divisor, fraction.denominator / divisor);
}

} // namespace

// Stored in the list of subtitle languages when the viewer picks "None". Its place in the list
// counts: languages behind it are no longer tried when a subtitle is selected automatically.
const String PlaybackSettings::NO_LANGUAGE = "no-language";

// Builds the menu text from language and file extension, such as "English (srt)", or "External
// (srt)" when the language is not known.
String externalSubtitleName(const Halvern::Subtitles::SubtitleReference& reference)
{
    const String language = reference.languageName();
    const String& path = reference.path();
    const String::size_type slash = path.rfind('/');
    const String fileName = slash == String::npos ? path : path.substr(slash + 1);
    // The dot is searched in the file name alone, so one in a folder name is not taken for an
    // extension: "/films.old/track" gives an empty extension.
    const String::size_type dot = fileName.rfind('.');
    const String extension = dot == String::npos ? String() : fileName.substr(dot + 1);
    // The name that belongs to the empty code marks an unknown language; showing it would tell the
    // viewer less than "External" does.
    if (language != Language::forCode(String()).name)
        return language + " (" + extension + ")";
    return "External (" + extension + ")";
}

// Built on the first call, which also fixes the path of the preferences file for the life of the
// process.
PlaybackSettings& PlaybackSettings::instance()
{
    static PlaybackSettings settings(
        Halvern::PathManager::instance().getPath(Halvern::PathManager::ApplicationSupportPath, FILE_NAME, false),
        TranscodingPreferences::instance());
    return settings;
}

// The transcoding preferences are kept as a bare pointer and have to outlive this object and its
// copies. The subtitle starts as unset, which leaves the choice to selectedSubtitleOption.
PlaybackSettings::PlaybackSettings(const String& path, TranscodingPreferences& transcodingPreferences)
    : _preferences(std::make_shared<Preferences>(path))
    , _transcodingPreferences(&transcodingPreferences)
    , _selectedSubtitle(SUBTITLE_OPTION_UNSET)
{
}

// The store is shared, not duplicated: a setting written through the copy is seen by the original
// and the other way round. The selected subtitle id is separate, so later selections in one do not
// move the other.
PlaybackSettings::PlaybackSettings(const PlaybackSettings& other)
    : _preferences(other._preferences)
    , _transcodingPreferences(other._transcodingPreferences)
    , _currentItem(other._currentItem)
    , _chosenAudioStream(other._chosenAudioStream)
    , _selectedSubtitle(other._selectedSubtitle)
    , _customSubtitleReferences(other._customSubtitleReferences)
    , _delegates(other._delegates)
{
}

// The order of the list is the order of notification; a delegate added with first set hears of
// changes before those already registered. Only the pointer is kept, so a delegate must be removed
// before it is destroyed.
void PlaybackSettings::addDelegate(Delegate* delegate, bool first)
{
    if (first)
        _delegates.get().push_front(delegate);
    else
        _delegates.get().push_back(delegate);
}

void PlaybackSettings::removeDelegate(Delegate* delegate)
{
    _delegates.get().remove(delegate);
}

// --- Store

void PlaybackSettings::checkItem(const PlayQueueItem::Ptr& item)
{
    // An item without media info counts as no item, because there would be no hash to file its
    // settings under.
    const MediaInfo::Ptr next = item ? item->mediaInfo() : MediaInfo::Ptr();
    const MediaInfo::Ptr current = currentMediaInfo();
    // The same resource, even in a different queue item, keeps the selections. Without this early
    // return each getter would rescan the subtitles and lose what the viewer has just picked.
    if (next && current && next->resourceHash == current->resourceHash)
        return;

    // The item has to be replaced before the subtitles are loaded, and the selections reset with
    // it: a stream or subtitle index of the old item means nothing in the new one.
    _currentItem = next ? item : PlayQueueItem::Ptr();
    _chosenAudioStream = nullptr;
    _selectedSubtitle = SUBTITLE_OPTION_UNSET;
    _customSubtitleReferences.clear();
    if (_currentItem)
        loadSubtitles(_currentItem);
}

void PlaybackSettings::loadSubtitles(const PlayQueueItem::Ptr& item)
{
    MediaInfo::Ptr mediaInfo = item->mediaInfo();
    if (!mediaInfo)
        return;
    // The loop walks a copy because removeStream changes the list of the media info. The old
    // references go first so that a repeated load does not list them twice.
    const Vector<MediaInfo::Stream::Ptr> streams(mediaInfo->streams);
    for (const MediaInfo::Stream::Ptr& stream : streams)
        if (stream->type == MediaInfo::Stream::SubtitleReference)
            mediaInfo->removeStream(stream);
    // A file that cannot be examined must not stop playback. The failure is logged, and since the
    // old references are already gone the item may be left without subtitles.
    try
    {
        const Foundation::FileInfo file = Foundation::FileInfoProvider::instance().fileInfoForPath(
            item->path(), Foundation::FileInfoProvider::RESOLVE_SYMBOLIC_LINKS | Foundation::FileInfoProvider::RESOLVE_ALIASES);
        Halvern::Model::MediaInfoService::loadSubtitleReferences(mediaInfo, file);
    }
    catch (const Poco::Exception& error)
    {
        TAVR_WARNING("Cannot look for subtitles of %s: %s", item->path().c_str(), error.displayText().c_str());
    }
}

PlaybackSettings::MediaInfo::Ptr PlaybackSettings::currentMediaInfo() const
{
    return _currentItem ? _currentItem->mediaInfo() : MediaInfo::Ptr();
}

// Asks the queue of the item passed in, not of _currentItem: checkItem keeps the earlier item
// object when the hash is equal, and that one may belong to another queue. Null without an item,
// queue or device.
Device::Ptr PlaybackSettings::selectedDevice(const PlayQueueItem::Ptr& item) const
{
    const AutoPtr<PlayQueue> queue = item ? item->playQueue() : AutoPtr<PlayQueue>();
    return queue ? queue->device() : Device::Ptr();
}

// With create unset this is a pure lookup, so reading settings leaves no empty dictionaries
// behind. Null means there is nothing stored or the path cannot be used; callers then fall back to
// defaults or drop the change.
AutoPtr<PlaybackSettings::DictionaryItem> PlaybackSettings::dictionaryItemForCurrentItem(bool create) const
{
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    const String path = String(ITEM_SETTINGS) + (mediaInfo ? mediaInfo->resourceHash : String(NO_ITEM));
    try
    {
        AutoPtr<DictionaryItem> dictionary = _preferences->rootDictionary()->dictionaryForPath(path, create);
        if (!dictionary && create)
            TAVR_WARNING("%s in %s is not a dictionary: the change is not stored", path.c_str(), _preferences->path().c_str());
        return dictionary;
    }
    catch (const Poco::Exception& error)
    {
        TAVR_WARNING("Cannot store settings under %s: %s", path.c_str(), error.displayText().c_str());
        return AutoPtr<DictionaryItem>();
    }
}

// Tells the delegates after a change. The flag says whether the running playback has to be set up
// again or can take the change as it is.
void PlaybackSettings::currentItemSettingsChanged(bool shouldRestartPlayback)
{
    for (Delegate* delegate : _delegates)
        delegate->currentItemSettingsChanged(_currentItem, shouldRestartPlayback);
}

Value PlaybackSettings::globalValue(const String& key) const
{
    return _preferences->rootDictionary()->getValue(key, Value());
}

Value PlaybackSettings::itemValue(const String& key) const
{
    const AutoPtr<DictionaryItem> dictionary = dictionaryItemForCurrentItem(false);
    return dictionary ? dictionary->getValue(key, Value()) : Value();
}

// A value of another type counts as not set, so a damaged entry leads to the fallback. The number
// itself is not checked against a list; callers that index with it do so.
int PlaybackSettings::globalInt(const String& key, int fallback) const
{
    const Value value = globalValue(key);
    return value.type() == Value::eTypeNumber ? value.intValue() : fallback;
}

int PlaybackSettings::itemInt(const String& key, int fallback) const
{
    const Value value = itemValue(key);
    return value.type() == Value::eTypeNumber ? value.intValue() : fallback;
}

double PlaybackSettings::itemDouble(const String& key) const
{
    const Value value = itemValue(key);
    return value.type() == Value::eTypeNumber ? value.number() : 0.0;
}

void PlaybackSettings::save()
{
    _preferences->save();
}

// Saved before the delegates are told, so whatever they do in response already finds the new value
// in the file and in memory.
void PlaybackSettings::setGlobal(const String& key, const Value& value, bool shouldRestartPlayback)
{
    _preferences->rootDictionary()->setValue(key, value);
    save();
    currentItemSettingsChanged(shouldRestartPlayback);
}

void PlaybackSettings::setForItem(const String& key, const Value& value, bool shouldRestartPlayback)
{
    // Creates the item's dictionary on its first setting. When that fails, nothing is saved and no
    // delegate is told, because nothing has changed.
    AutoPtr<DictionaryItem> dictionary = dictionaryItemForCurrentItem(true);
    if (!dictionary)
        return;
    dictionary->setValue(key, value);
    save();
    currentItemSettingsChanged(shouldRestartPlayback);
}

// --- Languages

PlaybackSettings::BasicStringList PlaybackSettings::languageList(const String& key) const
{
    // The list is one string with semicolons, most recent choice first. Anything but a string
    // reads as no preference.
    const Value value = globalValue(key);
    if (value.type() != Value::eTypeString)
        return BasicStringList();
    return BasicStringList(value.string().split(';', -1, String::SPLIT_TRIM | String::SPLIT_IGNORE_EMPTY));
}

// Moves the code to the front, so the list runs from the latest choice to the oldest. With
// "en;de;fr" stored, adding "fr" gives "fr;en;de". Delegates are not told here; the callers do
// that once their selection is complete.
void PlaybackSettings::addPreferredLanguage(const String& key, const String& code)
{
    BasicStringList languages = languageList(key);
    // Taken out before it is put in front, otherwise each repeated choice would lengthen the list.
    languages.erase(code);
    languages.get().insert(languages.begin(), code);
    _preferences->rootDictionary()->setValue(key, Value(languages.join(";")));
    save();
}

PlaybackSettings::BasicStringList PlaybackSettings::preferredAudioLanguages() const
{
    return languageList(KEY_AUDIO_LANGUAGES);
}

PlaybackSettings::BasicStringList PlaybackSettings::preferredSubtitleLanguages() const
{
    return languageList(KEY_SUBTITLE_LANGUAGES);
}

void PlaybackSettings::addPreferredAudioLanguage(const String& code)
{
    addPreferredLanguage(KEY_AUDIO_LANGUAGES, code);
}

void PlaybackSettings::addPreferredSubtitleLanguage(const String& code)
{
    addPreferredLanguage(KEY_SUBTITLE_LANGUAGES, code);
}

// --- Audio

PlaybackSettings::MediaInfo::Stream::Ptr PlaybackSettings::streamWithLanguage(const MediaInfo::Ptr& mediaInfo,
                                                                              const String& code,
                                                                              MediaInfo::Stream::Type type)
{
    if (!mediaInfo)
        return MediaInfo::Stream::Ptr();
    // The first stream in file order wins when several share the language. Codes are compared
    // literally, so "en" does not find "eng".
    for (const MediaInfo::Stream::Ptr& stream : mediaInfo->streamsOfType(type))
        if (textProperty(*stream, MediaInfo::PROP_LANGUAGE_CODE) == code)
            return stream;
    return MediaInfo::Stream::Ptr();
}

// Tries the stream's own language name, then the name belonging to its code, then its position
// among the streams of its type. A null stream is shown as "None".
String PlaybackSettings::displayNameForStream(const MediaInfo::Stream::Ptr& stream)
{
    if (!stream)
        return "None";
    const String name = textProperty(*stream, MediaInfo::PROP_LANGUAGE_NAME);
    if (!name.empty())
        return name;
    const String code = textProperty(*stream, MediaInfo::PROP_LANGUAGE_CODE);
    if (!code.empty())
        return Language::forCode(code).name;
    const MediaInfo::Ptr owner = stream->owner.get();
    if (owner)
    {
        // Counts from 1 within the same type: the second audio stream is "Track 2" even if a video
        // stream precedes both.
        const Vector<MediaInfo::Stream::Ptr> sameType = owner->streamsOfType(stream->type);
        const auto found = std::find(sameType.begin(), sameType.end(), stream);
        const int position = found == sameType.end() ? 0 : static_cast<int>(found - sameType.begin()) + 1;
        return "Track " + String::number(position);
    }
    return "Unknown";
}

// A stream picked for this item comes first, then the preferred languages in order, then the first
// audio stream. The automatic result is not remembered, so it follows later changes of the
// language list.
PlaybackSettings::MediaInfo::Stream::Ptr PlaybackSettings::selectedAudioStream(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    if (_chosenAudioStream)
        return _chosenAudioStream;
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    if (!mediaInfo)
        return MediaInfo::Stream::Ptr();
    // The outer loop runs over languages, not streams: with "de;en" preferred, a German track is
    // taken even when an English one stands before it.
    for (const String& code : preferredAudioLanguages())
    {
        const MediaInfo::Stream::Ptr stream = streamWithLanguage(mediaInfo, code, MediaInfo::Stream::Audio);
        if (stream)
            return stream;
    }
    const Vector<MediaInfo::Stream::Ptr> audio = mediaInfo->streamsOfType(MediaInfo::Stream::Audio);
    return audio.empty() ? MediaInfo::Stream::Ptr() : audio[0];
}

PlaybackSettings::BasicStringList PlaybackSettings::audioOptions(const PlayQueueItem::Ptr& item, bool& enabled)
{
    checkItem(item);
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    const Vector<MediaInfo::Stream::Ptr> audio =
        mediaInfo ? mediaInfo->streamsOfType(MediaInfo::Stream::Audio) : Vector<MediaInfo::Stream::Ptr>();
    BasicStringList options;
    // Without audio the menu still gets one entry, "None", but is disabled. selectedAudioOption
    // returns 0 in that case, which points at this entry.
    enabled = !audio.empty();
    if (audio.empty())
        options.pushBack("None");
    for (const MediaInfo::Stream::Ptr& stream : audio)
        options.pushBack(displayNameForStream(stream));
    return options;
}

int PlaybackSettings::selectedAudioOption(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    const MediaInfo::Stream::Ptr selected = selectedAudioStream(item);
    if (!mediaInfo || !selected)
        return 0;
    const Vector<MediaInfo::Stream::Ptr> audio = mediaInfo->streamsOfType(MediaInfo::Stream::Audio);
    const auto found = std::find(audio.begin(), audio.end(), selected);
    // The position matches the list of audioOptions, since both walk the audio streams in the same
    // order. -1 means that the selected stream is not among them.
    return found == audio.end() ? -1 : static_cast<int>(found - audio.begin());
}

// Remembers the choice twice: the stream for the current item, and its language for items to come.
// An index outside the list is ignored without notice.
void PlaybackSettings::selectAudioOption(const PlayQueueItem::Ptr& item, int index)
{
    checkItem(item);
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    if (index < 0 || !mediaInfo)
        return;
    const Vector<MediaInfo::Stream::Ptr> audio = mediaInfo->streamsOfType(MediaInfo::Stream::Audio);
    if (static_cast<size_t>(index) >= audio.size())
        return;
    const MediaInfo::Stream::Ptr stream = audio[index];
    const String code = textProperty(*stream, MediaInfo::PROP_LANGUAGE_CODE);
    // A stream without a language code can be chosen, but it teaches nothing for other items, so
    // the language list stays as it is.
    if (!code.empty())
        addPreferredAudioLanguage(code);
    // Set explicitly because the language alone may not identify the stream: with two English
    // tracks the automatic choice would return to the first. It must be in place before the
    // delegates ask for the selection.
    _chosenAudioStream = stream;
    currentItemSettingsChanged(true);
}

double PlaybackSettings::audioDelay(const PlayQueueItem::Ptr&) const
{
    return itemDouble(KEY_AUDIO_DELAY);
}

void PlaybackSettings::setAudioDelay(const PlayQueueItem::Ptr& item, double seconds)
{
    // The settings panel hands over single-precision values.
    if (static_cast<float>(audioDelay(item)) == seconds)
        return;
    setForItem(KEY_AUDIO_DELAY, Value(seconds), true);
}

// The position in this list is the surround mode. Entry 0 is the downmix or a single text
// explaining why there is no choice; entry 1, where offered, is named after what the device gets.
PlaybackSettings::BasicStringList PlaybackSettings::surroundModeOptions(const PlayQueueItem::Ptr& item)
{
    const MediaInfo::Stream::Ptr stream = selectedAudioStream(item);
    if (!stream)
        return BasicStringList{"No Audio"};
    // An unknown channel count reads as 0 and ends up here too.
    if (intProperty(*stream, MediaInfo::PROP_CHANNELS) <= 2)
        return BasicStringList{"Stereo Only Track"};
    BasicStringList options{"Stereo Downmix"};
    const Device::Ptr device = selectedDevice(item);
    if (!device)
        options.pushBack("Enabled");
    else if (device->deviceType() == Device::GOOGLE_CAST)
        options.pushBack("Enabled (PCM)");
    else if (device->deviceType() == Device::AIRPLAY)
        options.pushBack("AC3 Passthrough");
    return options;
}

// Tracks with fewer than three channels report 0 whatever is stored, matching the single entry
// that surroundModeOptions returns for them.
int PlaybackSettings::surroundModeOption(const PlayQueueItem::Ptr& item)
{
    const MediaInfo::Stream::Ptr stream = selectedAudioStream(item);
    if (!stream || intProperty(*stream, MediaInfo::PROP_CHANNELS) < 3)
        return 0;
    return globalInt(KEY_SURROUND_MODE, 0);
}

void PlaybackSettings::setSurroundModeOption(const PlayQueueItem::Ptr& item, int index)
{
    // Compared with the mode in effect, not the stored one. Choosing entry 0 on a stereo track
    // thus leaves the mode stored for surround tracks untouched.
    if (index == surroundModeOption(item))
        return;
    setGlobal(KEY_SURROUND_MODE, Value(index), true);
}

int PlaybackSettings::surroundMode(const PlayQueueItem::Ptr& item)
{
    return surroundModeOption(item);
}

// --- Subtitle track

Vector<int> PlaybackSettings::subtitleOptions(const PlayQueueItem::Ptr& item, bool& enabled)
{
    // The order here is the order of the menu: none, the item's streams, the loaded files, then
    // the commands. Ids rather than positions identify the entries, so loading a file does not
    // renumber the others.
    checkItem(item);
    Vector<int> options{SUBTITLE_OPTION_NONE};
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    // Without media info only "None" is offered, and the menu is disabled.
    enabled = static_cast<bool>(mediaInfo);
    if (!mediaInfo)
        return options;
    const size_t streams = mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference).size();
    for (size_t index = 0; index < streams; ++index)
        options.pushBack(static_cast<int>(index));
    // The first loaded file gets 0x8000, the second 0x8001.
    for (size_t index = 0; index < _customSubtitleReferences.size(); ++index)
        options.pushBack(SUBTITLE_OPTION_CUSTOM + static_cast<int>(index));
    options.pushBack(SUBTITLE_OPTION_SEPARATOR);
    options.pushBack(SUBTITLE_OPTION_LOAD_EXTERNAL);
    options.pushBack(SUBTITLE_OPTION_SEARCH_ONLINE);
    return options;
}

String PlaybackSettings::textForSubtitleOption(const PlayQueueItem::Ptr& item, int id)
{
    checkItem(item);
    if (id == SUBTITLE_OPTION_NONE)
        return "None";
    if (isCustomId(id))
    {
        // An id may outlast the list it came from, so the index is checked and an outdated id
        // gives an empty text.
        const size_t index = static_cast<size_t>(id - SUBTITLE_OPTION_CUSTOM);
        return index < _customSubtitleReferences.size() ? externalSubtitleName(_customSubtitleReferences[index]) : String();
    }
    if (id == SUBTITLE_OPTION_SEARCH_ONLINE)
        return "Search Online";
    if (id == SUBTITLE_OPTION_LOAD_EXTERNAL)
        return "Load External";
    if (!isStreamIndex(id))
        return String();
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    if (!mediaInfo)
        return String();
    const Vector<MediaInfo::Stream::Ptr> streams = mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference);
    if (static_cast<size_t>(id) >= streams.size())
        return String();
    const MediaInfo::Stream::Ptr& stream = streams[id];
    SubtitleReference reference;
    // A reference with a path is a file of its own and is named by language and extension; one
    // without a path is named like other streams.
    if (reference.deserialize(textProperty(*stream, MediaInfo::PROP_SUBTITLE_REFERENCE)) && !reference.path().empty())
        return externalSubtitleName(reference);
    return displayNameForStream(stream);
}

// Returns the id in effect and settles it if need be: ids that no longer fit are reset, then an
// unset selection is filled from the preferred languages. The result is kept in _selectedSubtitle,
// so later language changes do not move it.
int PlaybackSettings::selectedSubtitleOption(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    if (!mediaInfo)
    {
        _selectedSubtitle = SUBTITLE_OPTION_UNSET;
        return SUBTITLE_OPTION_NONE;
    }
    const size_t streams = mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference).size();
    // Reloading the subtitles can shorten the list, so a stored index is checked again on each
    // call. Resetting it to unset lets the automatic choice below replace it.
    if (isStreamIndex(_selectedSubtitle) && static_cast<size_t>(_selectedSubtitle) >= streams)
        _selectedSubtitle = SUBTITLE_OPTION_UNSET;
    if (isCustomId(_selectedSubtitle) &&
        static_cast<size_t>(_selectedSubtitle - SUBTITLE_OPTION_CUSTOM) >= _customSubtitleReferences.size())
        _selectedSubtitle = SUBTITLE_OPTION_UNSET;

    // With no streams the selection stays unset instead of becoming "None", so subtitles found by
    // a later reload are still chosen automatically.
    if (_selectedSubtitle == SUBTITLE_OPTION_UNSET && streams > 0)
    {
        for (const String& code : preferredSubtitleLanguages())
        {
            // The viewer turned subtitles off more recently than any language further back was
            // chosen. With "de;no-language;en" and only an English subtitle, the result is none.
            if (code == NO_LANGUAGE)
            {
                _selectedSubtitle = SUBTITLE_OPTION_NONE;
                break;
            }
            const MediaInfo::Stream::Ptr stream =
                streamWithLanguage(mediaInfo, code, MediaInfo::Stream::SubtitleReference);
            if (stream)
            {
                const Vector<MediaInfo::Stream::Ptr> all = mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference);
                // The search cannot miss, because streamWithLanguage took the stream from this
                // same list.
                _selectedSubtitle = static_cast<int>(std::find(all.begin(), all.end(), stream) - all.begin());
                break;
            }
        }
        // No preference matched and none asked for silence, so the first subtitle is shown.
        if (_selectedSubtitle == SUBTITLE_OPTION_UNSET)
            _selectedSubtitle = 0;
    }
    // Unset is an internal state and is not handed out; menus see it as "None".
    return _selectedSubtitle == SUBTITLE_OPTION_UNSET ? SUBTITLE_OPTION_NONE : _selectedSubtitle;
}

// The two commands only report through action what the caller has to start; the selection stays as
// it was. Other ids are stored as the selection, together with their language as the new first
// preference.
void PlaybackSettings::selectSubtitleOption(const PlayQueueItem::Ptr& item, int id, SubtitleAction& action)
{
    action = SubtitleActionNone;
    if (id == SUBTITLE_OPTION_SEARCH_ONLINE)
    {
        action = SubtitleActionSearchOnline;
        return;
    }
    if (id == SUBTITLE_OPTION_LOAD_EXTERNAL)
    {
        action = SubtitleActionLoadExternal;
        return;
    }
    // Done before the id is stored, since a change of item resets _selectedSubtitle and would
    // discard the choice.
    checkItem(item);
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    if (!mediaInfo)
        return;

    // Finds the language to remember for later items. It stays empty for an outdated index or a
    // subtitle without a code, and is then replaced by UNKNOWN_LANGUAGE.
    String code;
    if (id == SUBTITLE_OPTION_NONE)
        code = NO_LANGUAGE;
    else if (isCustomId(id))
    {
        const size_t index = static_cast<size_t>(id - SUBTITLE_OPTION_CUSTOM);
        if (index < _customSubtitleReferences.size())
            code = _customSubtitleReferences[index].languageCode();
    }
    else if (isStreamIndex(id))
    {
        const Vector<MediaInfo::Stream::Ptr> streams = mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference);
        if (static_cast<size_t>(id) < streams.size())
            code = textProperty(*streams[id], MediaInfo::PROP_LANGUAGE_CODE);
    }
    if (code.empty())
        code = UNKNOWN_LANGUAGE;
    addPreferredSubtitleLanguage(code);
    _selectedSubtitle = id;
    currentItemSettingsChanged(true);
}

bool PlaybackSettings::subtitleSettingsEnabledForOption(int id)
{
    return id != SUBTITLE_OPTION_NONE;
}

// Takes the files the viewer loaded, in place of any loaded before, and selects the first. An
// empty list withdraws them and returns to the automatic choice. It works on the current item, so
// checkItem must have run for the item meant; a later switch to another resource would clear the
// list again.
void PlaybackSettings::setCustomSubtitleReferences(const Foundation::List<SubtitleReference>& references)
{
    if (references.empty())
    {
        _customSubtitleReferences.clear();
        _selectedSubtitle = SUBTITLE_OPTION_UNSET;
        currentItemSettingsChanged(true);
        return;
    }
    // A file stored next to the item since the last scan shows up as a stream after this reload,
    // and can then be matched below.
    if (_currentItem)
        loadSubtitles(_currentItem);

    const SubtitleReference& first = references.get().front();
    // If the first file is already among the item's streams, that stream is selected, so the file
    // does not appear in the menu twice. When several streams are equal to it, the last one is
    // taken.
    int matching = -1;
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    if (mediaInfo)
    {
        const Vector<MediaInfo::Stream::Ptr> streams = mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference);
        for (size_t index = 0; index < streams.size(); ++index)
        {
            SubtitleReference stored;
            if (stored.deserialize(textProperty(*streams[index], MediaInfo::PROP_SUBTITLE_REFERENCE)) && stored == first)
                matching = static_cast<int>(index);
        }
    }
    if (matching >= 0)
        _selectedSubtitle = matching;
    else
    {
        _customSubtitleReferences.clear();
        for (const SubtitleReference& reference : references)
            _customSubtitleReferences.pushBack(reference);
        // The custom flag alone stands for index 0, the first of the files just stored.
        _selectedSubtitle = SUBTITLE_OPTION_CUSTOM;
    }
    // The file's language becomes the first preference, as if it had been picked from the menu; a
    // file without a code leaves the list alone.
    if (!first.languageCode().empty())
        addPreferredSubtitleLanguage(first.languageCode());
    currentItemSettingsChanged(true);
}

// Resolves the selected id to the subtitle itself. A default reference stands for no subtitle, for
// an outdated index and for a stream whose stored reference cannot be read; callers test its type
// or path.
PlaybackSettings::SubtitleReference PlaybackSettings::selectedSubtitleReference(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    if (!mediaInfo)
        return SubtitleReference();
    const int id = selectedSubtitleOption(item);
    // The index needs no check here: selectedSubtitleOption has just reset any custom id beyond
    // the end of the list.
    if (isCustomId(id))
        return _customSubtitleReferences[static_cast<size_t>(id - SUBTITLE_OPTION_CUSTOM)];
    if (isStreamIndex(id))
    {
        const Vector<MediaInfo::Stream::Ptr> streams = mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference);
        SubtitleReference reference;
        if (static_cast<size_t>(id) < streams.size() &&
            reference.deserialize(textProperty(*streams[id], MediaInfo::PROP_SUBTITLE_REFERENCE)))
            return reference;
    }
    return SubtitleReference();
}

// --- Subtitle presentation

double PlaybackSettings::subtitleDelay(const PlayQueueItem::Ptr&) const
{
    return itemDouble(KEY_SUBTITLE_DELAY);
}

void PlaybackSettings::setSubtitleDelay(const PlayQueueItem::Ptr& item, double seconds)
{
    if (subtitleDelay(item) == seconds)
        return;
    setForItem(KEY_SUBTITLE_DELAY, Value(seconds), true);
}

PlaybackSettings::BasicStringList PlaybackSettings::subtitleRenderingOptions(const PlayQueueItem::Ptr&) const
{
    return BasicStringList{"Soft Subtitles", "Burn in Video"};
}

int PlaybackSettings::subtitleRenderingOption(const PlayQueueItem::Ptr&) const
{
    return globalInt(KEY_SUBTITLE_RENDERING, 0);
}

// Rendering decides whether subtitles are part of the video, and so whether it can pass
// unconverted; a change restarts playback.
void PlaybackSettings::setSubtitleRenderingOption(const PlayQueueItem::Ptr& item, int index)
{
    if (index == subtitleRenderingOption(item))
        return;
    setGlobal(KEY_SUBTITLE_RENDERING, Value(index), true);
}

int PlaybackSettings::subtitleRendering(const PlayQueueItem::Ptr& item) const
{
    return subtitleRenderingOption(item);
}

PlaybackSettings::BasicStringList PlaybackSettings::subtitleColorOptions(const PlayQueueItem::Ptr&) const
{
    return BasicStringList{"White", "Yellow"};
}

int PlaybackSettings::subtitleColorOption(const PlayQueueItem::Ptr&) const
{
    return globalInt(KEY_SUBTITLE_COLOR, 0);
}

void PlaybackSettings::setSubtitleColorOption(const PlayQueueItem::Ptr& item, int index)
{
    if (index == subtitleColorOption(item))
        return;
    // Soft subtitles are restyled on the receiver; burned-in ones need a new pipeline.
    setGlobal(KEY_SUBTITLE_COLOR, Value(index), subtitleRendering(item) == 1);
}

int PlaybackSettings::subtitleColor(const PlayQueueItem::Ptr& item) const
{
    return subtitleColorOption(item);
}

PlaybackSettings::BasicStringList PlaybackSettings::subtitleSizeOptions(const PlayQueueItem::Ptr&) const
{
    BasicStringList options;
    for (int percent : subtitleScaleAdjustments())
        options.pushBack(String::number(percent) + "%");
    return options;
}

int PlaybackSettings::subtitleSizeOption(const PlayQueueItem::Ptr&) const
{
    const int index = globalInt(KEY_SUBTITLE_SIZE, DEFAULT_SUBTITLE_SIZE);
    // Only a hand-edited file holds another index.
    return index >= 0 && static_cast<size_t>(index) < subtitleScaleAdjustments().size() ? index : DEFAULT_SUBTITLE_SIZE;
}

// Follows the same restart rule as the color: only subtitles burned into the video, rendering
// option 1, require one.
void PlaybackSettings::setSubtitleSizeOption(const PlayQueueItem::Ptr& item, int index)
{
    if (index == subtitleSizeOption(item))
        return;
    setGlobal(KEY_SUBTITLE_SIZE, Value(index), subtitleRendering(item) == 1);
}

// Turns the percentage into a factor: index 4 holds 100 and gives 1.0. Dividing by 100.0 rather
// than 100 keeps the fractions, 0.5 for 50 %. The option getter has already limited the index.
double PlaybackSettings::subtitleScaleAdjustment(const PlayQueueItem::Ptr& item) const
{
    return subtitleScaleAdjustments()[static_cast<size_t>(subtitleSizeOption(item))] / 100.0;
}

PlaybackSettings::BasicStringList PlaybackSettings::subtitleEncodingOptions(const PlayQueueItem::Ptr&) const
{
    BasicStringList options;
    for (const SubtitleEncoding& row : SubtitleEncoding::allEncodings())
        options.pushBack(row.name);
    return options;
}

int PlaybackSettings::subtitleEncodingOption(const PlayQueueItem::Ptr&) const
{
    // The item's own encoding wins over the global default. An own index outside the list leads to
    // entry 0, not to the default.
    const Value own = itemValue(KEY_SUBTITLE_ENCODING);
    const int index = own.type() == Value::eTypeNumber ? own.intValue() : globalInt(KEY_SUBTITLE_ENCODING, 0);
    // Only a hand-edited file holds another index.
    return index >= 0 && static_cast<size_t>(index) < SubtitleEncoding::allEncodings().size() ? index : 0;
}

void PlaybackSettings::setSubtitleEncodingOption(const PlayQueueItem::Ptr&, int index, bool useAsDefault)
{
    if (useAsDefault)
    {
        // The item's own value would hide the new default, so it is removed first. No save is
        // needed here, because setGlobal writes the whole store before telling the delegates.
        AutoPtr<DictionaryItem> own = dictionaryItemForCurrentItem(false);
        if (own)
            own->remove(KEY_SUBTITLE_ENCODING);
        setGlobal(KEY_SUBTITLE_ENCODING, Value(index), true);
    }
    else
        setForItem(KEY_SUBTITLE_ENCODING, Value(index), true);
}

bool PlaybackSettings::subtitleEncodingEnabled(const PlayQueueItem::Ptr& item)
{
    // The encoding matters only for a subtitle that is read from a file of its own, so the option
    // is off without a valid reference and a path.
    const SubtitleReference reference = selectedSubtitleReference(item);
    return reference.type() != SubtitleReference::Invalid && !reference.path().empty();
}

String PlaybackSettings::subtitleEncoding(const PlayQueueItem::Ptr& item) const
{
    return SubtitleEncoding::allEncodings()[static_cast<size_t>(subtitleEncodingOption(item))].encoding;
}

// --- Video

PlaybackSettings::BasicStringList PlaybackSettings::deinterlaceModeOptions(const PlayQueueItem::Ptr&) const
{
    return BasicStringList{"None", "TV Content (Auto)", "TV Content (Forced)", "Movie (Telecine)"};
}

int PlaybackSettings::deinterlaceModeOption(const PlayQueueItem::Ptr& item)
{
    // Makes the item current before its stored value is read; otherwise the mode of the previous
    // item would be returned.
    checkItem(item);
    return itemInt(KEY_DEINTERLACE_MODE, 0);
}

void PlaybackSettings::setDeinterlaceModeOption(const PlayQueueItem::Ptr& item, int index)
{
    if (index == deinterlaceModeOption(item))
        return;
    setForItem(KEY_DEINTERLACE_MODE, Value(index), true);
}

int PlaybackSettings::deinterlaceMode(const PlayQueueItem::Ptr& item)
{
    return deinterlaceModeOption(item);
}

PlaybackSettings::BasicStringList PlaybackSettings::aspectRatioOptions(const PlayQueueItem::Ptr&) const
{
    BasicStringList options;
    for (const AspectRatio& row : AspectRatio::allRatios())
        options.pushBack(row.name);
    return options;
}

// Finds the row whose ratio equals the stored one. Index 0 is the answer when nothing usable is
// stored or the ratio is no longer listed.
int PlaybackSettings::aspectRatioOption(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    const Value stored = itemValue(KEY_ASPECT_RATIO);
    if (stored.type() != Value::eTypeString)
        return 0;
    // The stored text holds the ratio as it was listed, so both sides are reduced before they are
    // compared.
    const Fraction ratio = reduced(Fraction::fromString(stored.string()));
    if (ratio.numerator == 0 || ratio.denominator == 0)
        return 0;
    const Vector<AspectRatio>& rows = AspectRatio::allRatios();
    for (size_t index = 0; index < rows.size(); ++index)
    {
        const Fraction row = reduced(rows[index].ratio);
        // A row of 0/0 has to be skipped: both products below would be 0, and it would match any
        // stored ratio.
        if (row.numerator == 0 || row.denominator == 0)
            continue;
        // Cross multiplication compares the ratios exactly, without the rounding of a division.
        // For 16/9 on both sides it is 16 * 9 against 16 * 9.
        if (row.numerator * ratio.denominator == ratio.numerator * row.denominator)
            return static_cast<int>(index);
    }
    return 0;
}

void PlaybackSettings::setAspectRatioOption(const PlayQueueItem::Ptr& item, int index)
{
    const Vector<AspectRatio>& rows = AspectRatio::allRatios();
    // The range is tested first because the index is used on the rows below. Choosing the row
    // already in effect neither writes nor restarts.
    if (index < 0 || static_cast<size_t>(index) >= rows.size() || index == aspectRatioOption(item))
        return;
    setForItem(KEY_ASPECT_RATIO, Value(rows[index].ratio.toString()), true);
}

// Turns the chosen picture ratio into the shape of one pixel: ratio times height divided by width.
// For 720 x 576 shown at 16/9 that is 9216/6480, reduced to 64/45. The default fraction means no
// override.
PlaybackSettings::Fraction PlaybackSettings::pixelAspectRatioOverrideForItem(const PlayQueueItem::Ptr& item)
{
    // aspectRatioOption runs checkItem, so it has to come before currentMediaInfo is read.
    const Fraction ratio = AspectRatio::allRatios()[static_cast<size_t>(aspectRatioOption(item))].ratio;
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    const MediaInfo::Stream::Ptr video = mediaInfo ? mediaInfo->videoStream() : MediaInfo::Stream::Ptr();
    if (ratio.numerator == 0 || !item || !video)
        return Fraction();
    Poco::Int64 width = intProperty(*video, MediaInfo::PROP_WIDTH);
    Poco::Int64 height = intProperty(*video, MediaInfo::PROP_HEIGHT);
    if (width == 0 || height == 0)
        return Fraction();
    // The ratio chosen is the one of the pictures as shown.
    VideoOrientation::ofStream(video).turnSize(width, height);
    // 64 bits: a damaged file's dimensions times a ratio overflow 32.
    const Fraction override = reduced(Fraction(height * ratio.numerator, width * ratio.denominator));
    return override;
}

// Tells whether the video stream can be sent as it is; one obstacle is enough for a no. The answer
// depends on settings as well as on the file, so changing the subtitle or the deinterlace mode can
// switch an item between passing and converting.
bool PlaybackSettings::videoPassthroughPossible(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    const MediaInfo::Ptr mediaInfo = currentMediaInfo();
    const MediaInfo::Stream::Ptr video = mediaInfo ? mediaInfo->videoStream() : MediaInfo::Stream::Ptr();
    // Without a video stream there is nothing that would have to be converted, so forceConversion
    // is left to the stored switch.
    if (!item || !video)
        return true;
    // Deinterlacing changes the pictures, which is impossible without decoding and encoding them.
    if (deinterlaceMode(item) != 0)
        return false;
    const Device::Ptr device = selectedDevice(item);
    const SubtitleReference subtitle = selectedSubtitleReference(item);
    if (subtitle.type() != SubtitleReference::Invalid)
    {
        // DVD and PGS subtitles are pictures rather than text, so they rule out passing the video
        // whichever rendering is chosen.
        if (subtitle.mimeType() == "subpicture/x-dvd" || subtitle.mimeType() == "subpicture/x-pgs")
            return false;
        if (subtitleRendering(item) == 1)
            return false;
    }
    if (textProperty(*video, MediaInfo::PROP_MIME_TYPE) != H264_MIME_TYPE)
        return false;
    // A receiver shows what passes as stored: turned pictures would lie on their side.
    if (!VideoOrientation::ofStream(video).upright())
        return false;
    // The profile must be one of these by exact name. A stream without a profile reads as empty,
    // matches none and is converted.
    static const char* const passthroughProfiles[] = {"constrained-baseline", "baseline", "main", "extended", "high"};
    const String profile = textProperty(*video, MediaInfo::PROP_H264_PROFILE);
    if (std::none_of(std::begin(passthroughProfiles), std::end(passthroughProfiles),
                     [&profile](const char* known) { return profile == known; }))
        return false;
    // Applies to Cast devices only: 15 reference frames still pass, 16 lead to conversion.
    if (device && device->deviceType() == Device::GOOGLE_CAST &&
        intProperty(*video, MediaInfo::PROP_H264_NUM_REF_FRAMES) >= CAST_MAX_REF_FRAMES)
        return false;
    return video->property(MediaInfo::PROP_H264_IDR_FRAME_PRESENT, Value::emptyValue()).boolean();
}

// The switch can be changed only while there is a choice; when the video cannot pass,
// forceConversion is true anyway.
bool PlaybackSettings::forceConversionEnabled(const PlayQueueItem::Ptr& item)
{
    return videoPassthroughPossible(item);
}

bool PlaybackSettings::forceConversion(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    // The stored switch counts only for a video that could pass. It is not overwritten here, so
    // the viewer's choice returns with the next item that can.
    if (!videoPassthroughPossible(item))
        return true;
    return globalValue(KEY_FORCE_CONVERSION).boolean();
}

void PlaybackSettings::setForceConversion(const PlayQueueItem::Ptr& item, bool force)
{
    // Compared with the effective value: switching on what is already forced by the file stores
    // nothing and does not restart.
    if (force == forceConversion(item))
        return;
    setGlobal(KEY_FORCE_CONVERSION, Value(force), true);
}

bool PlaybackSettings::videoBeingConverted(const PlayQueueItem::Ptr& item)
{
    return forceConversion(item) || !videoPassthroughPossible(item);
}

PlaybackSettings::BasicStringList PlaybackSettings::qualityOptions(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    // The single entry corresponds to index 0, which qualityOption returns in the same case.
    if (!videoBeingConverted(item))
        return BasicStringList{"No Conversion"};
    BasicStringList options;
    for (const QualityOption& row : QualityOption::allOptions())
        options.pushBack(row.name);
    return options;
}

int PlaybackSettings::qualityOption(const PlayQueueItem::Ptr& item)
{
    checkItem(item);
    if (!videoBeingConverted(item))
        return 0;
    // The default depends on hardware acceleration: index 3 with it, 1 without. It is computed on
    // each call and not stored, so it follows a change of availability until the viewer picks a
    // quality.
    const int fallback = accelerationAvailable(item) ? 3 : 1;
    const int index = globalInt(KEY_QUALITY, fallback);
    // Only a hand-edited file holds another index, which would name no profile.
    return index >= 0 && static_cast<size_t>(index) < QualityOption::allOptions().size() ? index : fallback;
}

void PlaybackSettings::setQualityOption(const PlayQueueItem::Ptr& item, int index)
{
    checkItem(item);
    // While the video passes, the menu shows only "No Conversion". Storing its index would replace
    // the quality chosen for converted videos.
    if (!videoBeingConverted(item) || index == qualityOption(item))
        return;
    setGlobal(KEY_QUALITY, Value(index), true);
}

// Reads a switch as stored, without regard to whether acceleration is available; readAcceleration
// is the one that combines the two.
bool PlaybackSettings::accelerationSwitch(const String& key) const
{
    return _transcodingPreferences->getPreferenceValue(key).boolValue;
}

PlaybackSettings::Acceleration PlaybackSettings::readAcceleration(TranscodingPreferences& preferences)
{
    Acceleration acceleration;
    acceleration.available = preferences.getPreferenceValue(TranscodingPreferences::KEY_HARDWARE_ACCELERATION_AVAILABLE).boolValue;
    // Without the hardware the two switches are not even read, so a stored "on" has no effect on a
    // machine that cannot accelerate.
    if (!acceleration.available)
        return acceleration;
    acceleration.decoding =
        preferences.getPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING).boolValue;
    acceleration.encoding =
        preferences.getPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING).boolValue;
    return acceleration;
}

bool PlaybackSettings::accelerationAvailable(const PlayQueueItem::Ptr&) const
{
    return accelerationSwitch(TranscodingPreferences::KEY_HARDWARE_ACCELERATION_AVAILABLE);
}

bool PlaybackSettings::accelerateDecoding(const PlayQueueItem::Ptr&) const
{
    return readAcceleration(*_transcodingPreferences).decoding;
}

bool PlaybackSettings::accelerateEncoding(const PlayQueueItem::Ptr&) const
{
    return readAcceleration(*_transcodingPreferences).encoding;
}

void PlaybackSettings::setAcceleration(const PlayQueueItem::Ptr& item, const String& key, bool accelerate)
{
    // Without available hardware the switches are left as they are, so a choice made earlier
    // survives.
    if (!accelerationAvailable(item) || accelerationSwitch(key) == accelerate)
        return;
    _transcodingPreferences->setPreferenceValue(key, TranscodingPreferences::Value(accelerate));
    // A video that passes unconverted uses neither decoder nor encoder, so the new switch then
    // needs no restart.
    currentItemSettingsChanged(videoBeingConverted(item));
}

void PlaybackSettings::setAccelerateDecoding(const PlayQueueItem::Ptr& item, bool accelerate)
{
    setAcceleration(item, TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING, accelerate);
}

void PlaybackSettings::setAccelerateEncoding(const PlayQueueItem::Ptr& item, bool accelerate)
{
    setAcceleration(item, TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING, accelerate);
}

// --- Profiles

String PlaybackSettings::videoProfile(const PlayQueueItem::Ptr& item, const Device::Ptr&)
{
    checkItem(item);
    if (!videoBeingConverted(item))
        return PROFILE_PASSTHROUGH;
    // qualityOption returns an index within the list, stored or default, so the row exists.
    return QualityOption::allOptions()[static_cast<size_t>(qualityOption(item))].profile;
}

String PlaybackSettings::audioProfile(const PlayQueueItem::Ptr& item, const Device::Ptr& device)
{
    // Devices other than Cast, and playback without a device, get the same profile whatever the
    // surround mode.
    if (!device || device->deviceType() != Device::GOOGLE_CAST)
        return "192";
    const MediaInfo::Stream::Ptr stream = selectedAudioStream(item);
    // Mode 1 is the second entry of surroundModeOptions, which reads "Enabled (PCM)" for Cast.
    if (stream && surroundMode(item) == 1 && intProperty(*stream, MediaInfo::PROP_CHANNELS) > 3)
        return "640";
    return "192";
}

} // namespace Pelloro
} // namespace Vantrell
