// The user's playback choices: global ones at the root of "Playback.prefs", per-file ones under
// "itemSettings." plus the file's content hash, and the track choices held for the current
// item only. Operations taking an item make it current first where the choice is per item.
// Every accepted change is saved at once and told to the delegates. Owned by the process
// (instance()); used on the main thread only. Off that thread, read the acceleration state with
// readAcceleration from the transcoding preferences alone.
#pragma once

#include "Common/Device.h"
#include "Common/PlayQueueItem.h"
#include "Common/PlaybackOptions.h"
#include "Server/Core/Fraction.h"
#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/Preferences.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/BasicStringList.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <memory>

namespace Vantrell {
namespace Pelloro {

// What the caller of selectSubtitleOption must do next.
enum SubtitleAction
{
    SubtitleActionNone = 0,
    SubtitleActionLoadExternal = 1,
    SubtitleActionSearchOnline = 2
};

// The menu text of a subtitle read from a file: "English (srt)", or "External (srt)" when its
// language is unknown.
Foundation::String externalSubtitleName(const Halvern::Subtitles::SubtitleReference& reference);

class PlaybackSettings
{
    TAVR_DECLARE_LOGGING("pelloro")

public:
    typedef Foundation::BasicStringList<Foundation::String> BasicStringList;
    typedef Halvern::Model::MediaInfo MediaInfo;
    typedef Halvern::Model::Fraction Fraction;
    typedef Halvern::Subtitles::SubtitleReference SubtitleReference;
    typedef Halvern::Transcoding::TranscodingPreferences TranscodingPreferences;

    class Delegate
    {
    public:
        // item is the current item (possibly empty); shouldRestartPlayback says whether a
        // running playback of it must start again for the change to show.
        virtual void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool shouldRestartPlayback) = 0;
    };

    // In the preferred subtitle languages: the user chose no subtitles.
    static const Foundation::String NO_LANGUAGE;

    // "Playback.prefs" in the Application Support folder, with the process's transcoding
    // preferences.
    static PlaybackSettings& instance();

    // Loads the file at path; acceleration is read and written through transcodingPreferences,
    // which must outlive the settings and their copies.
    PlaybackSettings(const Foundation::String& path, TranscodingPreferences& transcodingPreferences);
    // Shares the preference tree and file; copies the current item, the choices and the
    // delegate list.
    PlaybackSettings(const PlaybackSettings& other);
    PlaybackSettings& operator=(const PlaybackSettings&) = delete;

    // first: ahead of every other delegate; else at the end. Not owned.
    void addDelegate(Delegate* delegate, bool first);
    // Removes every entry of delegate.
    void removeDelegate(Delegate* delegate);

    // --- Languages, most recent first

    BasicStringList preferredAudioLanguages() const;
    BasicStringList preferredSubtitleLanguages() const;
    // Moves code to the front and saves; tells nobody.
    void addPreferredAudioLanguage(const Foundation::String& code);
    void addPreferredSubtitleLanguage(const Foundation::String& code);

    // --- Audio

    // The first stream of type whose "LanguageCode" is code (case-sensitive), or empty.
    static MediaInfo::Stream::Ptr streamWithLanguage(const MediaInfo::Ptr& mediaInfo, const Foundation::String& code,
                                                     MediaInfo::Stream::Type type);
    static Foundation::String displayNameForStream(const MediaInfo::Stream::Ptr& stream);

    MediaInfo::Stream::Ptr selectedAudioStream(const PlayQueueItem::Ptr& item);
    BasicStringList audioOptions(const PlayQueueItem::Ptr& item, bool& enabled);
    int selectedAudioOption(const PlayQueueItem::Ptr& item);
    // An index outside the audio streams changes nothing.
    void selectAudioOption(const PlayQueueItem::Ptr& item, int index);

    // Of the current item, whatever item is passed.
    double audioDelay(const PlayQueueItem::Ptr& item) const;
    void setAudioDelay(const PlayQueueItem::Ptr& item, double seconds);

    BasicStringList surroundModeOptions(const PlayQueueItem::Ptr& item);
    int surroundModeOption(const PlayQueueItem::Ptr& item);
    void setSurroundModeOption(const PlayQueueItem::Ptr& item, int index);
    int surroundMode(const PlayQueueItem::Ptr& item);

    // --- Subtitle track

    Foundation::Vector<int> subtitleOptions(const PlayQueueItem::Ptr& item, bool& enabled);
    // "" for an id that names nothing.
    Foundation::String textForSubtitleOption(const PlayQueueItem::Ptr& item, int id);
    int selectedSubtitleOption(const PlayQueueItem::Ptr& item);
    void selectSubtitleOption(const PlayQueueItem::Ptr& item, int id, SubtitleAction& action);
    static bool subtitleSettingsEnabledForOption(int id);
    // For the current item.
    void setCustomSubtitleReferences(const Foundation::List<SubtitleReference>& references);
    // Those set last for the current item, unless one matched a stored subtitle stream.
    const Foundation::Vector<SubtitleReference>& customSubtitleReferences() const { return _customSubtitleReferences; }
    // Type -1 for no subtitles.
    SubtitleReference selectedSubtitleReference(const PlayQueueItem::Ptr& item);

    // --- Subtitle presentation

    double subtitleDelay(const PlayQueueItem::Ptr& item) const;
    void setSubtitleDelay(const PlayQueueItem::Ptr& item, double seconds);
    BasicStringList subtitleRenderingOptions(const PlayQueueItem::Ptr& item) const;
    int subtitleRenderingOption(const PlayQueueItem::Ptr& item) const;
    void setSubtitleRenderingOption(const PlayQueueItem::Ptr& item, int index);
    // 1: burned into the video.
    int subtitleRendering(const PlayQueueItem::Ptr& item) const;
    BasicStringList subtitleColorOptions(const PlayQueueItem::Ptr& item) const;
    int subtitleColorOption(const PlayQueueItem::Ptr& item) const;
    void setSubtitleColorOption(const PlayQueueItem::Ptr& item, int index);
    int subtitleColor(const PlayQueueItem::Ptr& item) const;
    BasicStringList subtitleSizeOptions(const PlayQueueItem::Ptr& item) const;
    int subtitleSizeOption(const PlayQueueItem::Ptr& item) const;
    void setSubtitleSizeOption(const PlayQueueItem::Ptr& item, int index);
    double subtitleScaleAdjustment(const PlayQueueItem::Ptr& item) const;
    BasicStringList subtitleEncodingOptions(const PlayQueueItem::Ptr& item) const;
    int subtitleEncodingOption(const PlayQueueItem::Ptr& item) const;
    // useAsDefault: the global value, which the current item then follows too; else the
    // current item's own. Saves and tells even when nothing changed.
    void setSubtitleEncodingOption(const PlayQueueItem::Ptr& item, int index, bool useAsDefault);
    bool subtitleEncodingEnabled(const PlayQueueItem::Ptr& item);
    Foundation::String subtitleEncoding(const PlayQueueItem::Ptr& item) const;

    // --- Video

    BasicStringList deinterlaceModeOptions(const PlayQueueItem::Ptr& item) const;
    int deinterlaceModeOption(const PlayQueueItem::Ptr& item);
    void setDeinterlaceModeOption(const PlayQueueItem::Ptr& item, int index);
    int deinterlaceMode(const PlayQueueItem::Ptr& item);
    BasicStringList aspectRatioOptions(const PlayQueueItem::Ptr& item) const;
    int aspectRatioOption(const PlayQueueItem::Ptr& item);
    void setAspectRatioOption(const PlayQueueItem::Ptr& item, int index);
    // 0/0: no override.
    Fraction pixelAspectRatioOverrideForItem(const PlayQueueItem::Ptr& item);
    bool videoPassthroughPossible(const PlayQueueItem::Ptr& item);
    bool forceConversionEnabled(const PlayQueueItem::Ptr& item);
    bool forceConversion(const PlayQueueItem::Ptr& item);
    void setForceConversion(const PlayQueueItem::Ptr& item, bool force);
    bool videoBeingConverted(const PlayQueueItem::Ptr& item);
    BasicStringList qualityOptions(const PlayQueueItem::Ptr& item);
    int qualityOption(const PlayQueueItem::Ptr& item);
    void setQualityOption(const PlayQueueItem::Ptr& item, int index);
    bool accelerationAvailable(const PlayQueueItem::Ptr& item) const;
    bool accelerateDecoding(const PlayQueueItem::Ptr& item) const;
    void setAccelerateDecoding(const PlayQueueItem::Ptr& item, bool accelerate);
    bool accelerateEncoding(const PlayQueueItem::Ptr& item) const;
    void setAccelerateEncoding(const PlayQueueItem::Ptr& item, bool accelerate);

    // What the three acceleration getters answer, as plain values.
    struct Acceleration
    {
        bool available = false;
        bool decoding = false;
        bool encoding = false;
    };
    // Reads only preferences, so any thread may call it while they live; the first read may run
    // the slow hardware check. The getters above answer the same for any item.
    static Acceleration readAcceleration(TranscodingPreferences& preferences);
    TranscodingPreferences& transcodingPreferences() const { return *_transcodingPreferences; }

    // --- Profiles of the transcoding request

    Foundation::String videoProfile(const PlayQueueItem::Ptr& item, const Device::Ptr& device);
    Foundation::String audioProfile(const PlayQueueItem::Ptr& item, const Device::Ptr& device);

private:
    typedef Halvern::Core::Preferences Preferences;
    typedef Preferences::DictionaryItem DictionaryItem;

    // Makes item current unless it is the same file as the current one.
    void checkItem(const PlayQueueItem::Ptr& item);
    // Replaces the item's subtitle references by those found now.
    void loadSubtitles(const PlayQueueItem::Ptr& item);
    // "itemSettings.<hash>" or "itemSettings.no-item"; empty when absent, or when it or its
    // parent is not a dictionary (then create only logs).
    Foundation::AutoPtr<DictionaryItem> dictionaryItemForCurrentItem(bool create) const;
    void currentItemSettingsChanged(bool shouldRestartPlayback);

    MediaInfo::Ptr currentMediaInfo() const;
    // The receiver the item's queue has selected, or empty.
    Device::Ptr selectedDevice(const PlayQueueItem::Ptr& item) const;

    Halvern::Model::Value globalValue(const Foundation::String& key) const;
    Halvern::Model::Value itemValue(const Foundation::String& key) const;
    int globalInt(const Foundation::String& key, int fallback) const;
    int itemInt(const Foundation::String& key, int fallback) const;
    double itemDouble(const Foundation::String& key) const;
    BasicStringList languageList(const Foundation::String& key) const;
    void addPreferredLanguage(const Foundation::String& key, const Foundation::String& code);

    // Write, save and tell.
    void setGlobal(const Foundation::String& key, const Halvern::Model::Value& value, bool shouldRestartPlayback);
    void setForItem(const Foundation::String& key, const Halvern::Model::Value& value, bool shouldRestartPlayback);
    void save();

    void setAcceleration(const PlayQueueItem::Ptr& item, const Foundation::String& key, bool accelerate);
    bool accelerationSwitch(const Foundation::String& key) const;

    std::shared_ptr<Preferences> _preferences; // shared by copies
    TranscodingPreferences* _transcodingPreferences;
    PlayQueueItem::Ptr _currentItem;
    MediaInfo::Stream::Ptr _chosenAudioStream;
    int _selectedSubtitle;
    Foundation::Vector<SubtitleReference> _customSubtitleReferences;
    Foundation::List<Delegate*> _delegates;
};

} // namespace Pelloro
} // namespace Vantrell
