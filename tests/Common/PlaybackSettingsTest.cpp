// The playback settings over files that ffmpeg makes, analysed by play-queue items, and a
// "Playback.prefs" of their own that Python's json module reads behind their back. The items
// live on a main loop of their own; the settings are used from the test thread once the
// analyses have ended.
#include "Common/PlaybackSettings.h"

#include "ItemAnalysisEnvironment.h"
#include "StoredPreference.h"

#include "Common/MainLoop.h"
#include "Common/PlayQueueItem.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Image.h"
#include "Server/Transcoding/TranscodingPreferencesHolder.h"
#include "Server/Transcoding/TranscodingPreferencesImpl.h"
#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/GstTest.h"
#include "support/MainLoopThread.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/ThreadMainLoop.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::Fraction;
using Vantrell::Halvern::Subtitles::SubtitleLoader;
using Vantrell::Halvern::Subtitles::SubtitleReference;
using Vantrell::Halvern::Transcoding::TranscodingPreferences;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesHolder;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesImpl;
using namespace Vantrell::Pelloro;
using MediaInfo = Vantrell::Halvern::Model::MediaInfo;
using MediaInfoStream = MediaInfo::Stream;

namespace PelloroTest {

namespace {

// The tests make small media files with ffmpeg, have them analysed into play-queue items and drive
// PlaybackSettings with those items. makeSettings() opens the settings over a preference file in a
// temporary folder; a test that wants special content writes the file and calls it again. Results
// are checked through the getters, through stored(), which reads the file without the settings,
// and through told, a log the delegates share. Some settings belong to the current item, which
// calls such as deinterlaceModeOption() change, so the order of calls matters even where a
// getter's result is ignored.
ThreadMainLoop*& mainLoop = ItemAnalysisEnvironment::loop;

// Replaces what the file held. The stream closes on return, so a reader started afterwards sees
// the whole content.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path);
    out << content;
}

// One cue that ends at 0.8 s, inside the one-second videos; the blank line closes it.
const char* const SUBRIP = "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n";

// This and X264 end in a space because the command line is put together by joining text.
const std::string VIDEO = "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 ";
const std::string X264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";

// English stereo then French 5.1 audio, an embedded SubRip track in German, and a SubRip file
// beside it in English.
std::string languagesFile()
{
    // Its name does not start with "langs", so it is not taken for a subtitle file beside
    // langs.mkv as well.
    const std::string embedded = fixtureFolder() + "/embedded.srt";
    writeFile(embedded, SUBRIP);
    // The maps keep the input order: video, first tone, second tone, subtitles. That makes a:0 the
    // English stereo stream, a:1 the French one with six channels and s:0 the German track.
    const std::string path =
        makeMedia("langs.mkv", VIDEO + "-f lavfi -i sine=duration=1 -f lavfi -i sine=frequency=660:duration=1 -i " +
                                   shellQuote(embedded) + " -map 0 -map 1 -map 2 -map 3 " + X264 +
                                   "-c:a aac -ac:a:0 2 -ac:a:1 6 -c:s srt -metadata:s:a:0 language=eng "
                                   "-metadata:s:a:1 language=fre -metadata:s:s:0 language=ger");
    // The part between stem and extension names the language. The file must be there before the
    // item is analysed, since the analysis looks for it.
    writeFile(fixtureFolder() + "/langs.eng.srt", SUBRIP);
    return path;
}

// Two audio streams without language data (a transport stream names none unless told) and a
// SubRip file beside it that names no language either.
std::string untaggedFile()
{
    const std::string path = makeMedia("plain.ts", VIDEO + "-f lavfi -i sine=duration=1 -f lavfi -i "
                                                           "sine=frequency=660:duration=1 -map 0 -map 1 -map 2 " +
                                                           X264 + "-c:a aac");
    writeFile(fixtureFolder() + "/plain.srt", SUBRIP);
    return path;
}

// X264 is not used here: its ultrafast preset turns off the coding tools that make a stream High
// profile, and the profile option does not turn them on again. A group of 5 frames at 25 per
// second puts a key frame every 0.2 s.
std::string highProfileFile()
{
    return makeMedia("high.mp4", VIDEO + "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 5 -profile:v high");
}

// The tests use this codec as the one that cannot be passed through and has to be converted.
std::string mpeg4File()
{
    return makeMedia("mpeg4.mkv", VIDEO + "-c:v mpeg4");
}

// With no video stream there is nothing to convert, the third case beside H.264 and MPEG-4.
std::string audioOnlyFile()
{
    return makeMedia("audio.m4a", "-f lavfi -i sine=duration=1 -c:a aac");
}

// The initializer runs before main, which registers the environment in time; GoogleTest owns and
// deletes it. audioOnlyFile is handed over as a function, so no media is made during static
// initialization.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ItemAnalysisEnvironment(audioOnlyFile));

PlayQueueItem::Ptr analysed(const std::string& path)
{
    return analysedItem(path);
}

// The service type alone tells the receivers made here apart. Callers check the result for null
// before using it.
Device::Ptr receiver(const char* serviceType)
{
    return Device::deviceForBrowseItem(
        new Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem("Test Receiver", serviceType, "local.", 0));
}

struct Told
{
    std::string who;
    bool restart;
};

// Recorders append to one log they do not own, so the order of entries is the order in which
// delegates were told. The log must outlive them.
class Recorder : public PlaybackSettings::Delegate
{
public:
    Recorder(const std::string& name, std::vector<Told>& log) : _name(name), _log(log) {}

    void currentItemSettingsChanged(PlayQueueItem::Ptr, bool shouldRestartPlayback) override
    {
        _log.push_back(Told{_name, shouldRestartPlayback});
    }

private:
    std::string _name;
    std::vector<Told>& _log;
};

// Settings over a file of their own, with a chosen hardware decision.
class PlaybackSettingsTest : public ::testing::Test
{
protected:
    // Can be called again within a test to read the file afresh. The recorder is added to the new
    // settings, but told keeps its earlier entries.
    void makeSettings(bool accelerationAvailable)
    {
        // The settings were given a reference to the old transcoding preferences, so they have to
        // go before those are replaced on the next line.
        settings.reset();
        // The function answers whether hardware acceleration is available, which makes the default
        // quality the same on any test machine.
        transcoding.reset(new TranscodingPreferencesImpl(&holder, [accelerationAvailable] { return accelerationAvailable; },
                                                         true));
        settings.reset(new PlaybackSettings(path, *transcoding));
        settings->addDelegate(&recorder, false);
    }

    void SetUp() override { makeSettings(true); }

    // The value under a dotted path of the file as Python's json reads it, or "absent".
    std::string stored(const std::string& keyPath) { return storedPreference(path, keyPath); }

    // The order of the members counts: path and holder are initialized from folder, and recorder
    // takes a reference to told.
    TempDir folder;
    std::string path = folder.file("Playback.prefs");
    TranscodingPreferencesHolder holder{folder.file("Transcoding.prefs")};
    // Declared before settings and so destroyed after it, which keeps the reference inside the
    // settings valid to the end.
    std::unique_ptr<TranscodingPreferencesImpl> transcoding;
    std::unique_ptr<PlaybackSettings> settings;
    std::vector<Told> told;
    Recorder recorder{"back", told};
};

} // namespace

TEST(PlaybackOptionTables, RowsTextsAndValuesAreBuiltOnce)
{
    const auto& encodings = SubtitleEncoding::allEncodings();
    // The settings store the index of a row, for example 17 for CP1251, so adding or moving rows
    // would change what saved files mean. The rows checked are spread over the table to catch a
    // shift.
    ASSERT_EQ(encodings.size(), 44u);
    EXPECT_EQ(encodings[0].name, "Autodetect");
    EXPECT_EQ(encodings[0].encoding, "");
    EXPECT_EQ(encodings[11].encoding, "BIG-5");
    EXPECT_EQ(encodings[27].name, "Korean, KS C 5601 (EUC-KR)");
    EXPECT_EQ(encodings[32].encoding, "MACTHAI");
    EXPECT_EQ(encodings[43].name, "Unicode, UTF-16 Little Endian");
    EXPECT_EQ(&SubtitleEncoding::allEncodings(), &encodings);
    // A second call must hand out the same rows, not append them again.
    EXPECT_EQ(SubtitleEncoding::allEncodings().size(), 44u);

    const auto& ratios = AspectRatio::allRatios();
    ASSERT_EQ(ratios.size(), 11u);
    EXPECT_EQ(ratios[0].name, "Default");
    // A denominator of 0 marks the row that overrides nothing; a user's choice of it reads back as
    // 0/0.
    EXPECT_EQ(ratios[0].ratio.denominator, 0);
    EXPECT_EQ(ratios[4].name, "16:10");
    // The ratio keeps its terms and is not reduced to 8/5, because this text is what goes into the
    // file.
    EXPECT_EQ(ratios[4].ratio.toString(), "16/10");
    EXPECT_EQ(ratios[10].ratio.toString(), "5/4");

    const auto& qualities = QualityOption::allOptions();
    ASSERT_EQ(qualities.size(), 4u);
    EXPECT_EQ(qualities[0].profile, "variable-576p");
    EXPECT_EQ(qualities[3].name, "1080p HQ");
    EXPECT_EQ(qualities[3].profile, "variable-1080p-hq");

    const auto& sizes = subtitleScaleAdjustments();
    // Percentages by row; row 4, 100%, is the default size.
    EXPECT_EQ(std::vector<int>(sizes.begin(), sizes.end()), (std::vector<int>{50, 60, 75, 90, 100, 125, 150, 175, 200}));
    EXPECT_EQ(sizes[4], 100);
    EXPECT_EQ(subtitleScaleAdjustments().size(), 9u);
}

// iconv is the reference: every named encoding but the Macintosh Thai one converts.
TEST(PlaybackOptionTables, EveryEncodingNameIsKnownToIconv)
{
    // Quoted, since the names become words of a shell command. Autodetect has no encoding name and
    // is left out.
    std::string names;
    for (const SubtitleEncoding& row : SubtitleEncoding::allEncodings())
        if (!row.encoding.empty() && row.encoding != "MACTHAI")
            names += " " + shellQuote(row.encoding.str());
    // Prints the names iconv refuses.
    const CommandResult refused =
        runCommand("for name in" + names + "; do printf 'AB' | iconv -f \"$name\" -t UTF-8 >/dev/null 2>&1 || echo \"$name\"; done");
    // The loop ends with status 0 whether iconv accepts a name or echo prints it, so this shows
    // that the shell ran; refused names appear in the output.
    EXPECT_EQ(refused.exitCode, 0);
    EXPECT_EQ(refused.output, "");
}

TEST_F(PlaybackSettingsTest, FreshDefaults)
{
    const PlayQueueItem::Ptr item = analysed(mpeg4File());
    // Row 4 of the sizes is 100%, hence the factor 1.0 on the next line.
    EXPECT_EQ(settings->subtitleSizeOption(item), 4);
    EXPECT_DOUBLE_EQ(settings->subtitleScaleAdjustment(item), 1.0);
    EXPECT_EQ(settings->subtitleRenderingOption(item), 0);
    EXPECT_EQ(settings->subtitleColorOption(item), 0);
    EXPECT_EQ(settings->subtitleEncodingOption(item), 0);
    EXPECT_EQ(settings->subtitleEncoding(item), "");
    EXPECT_EQ(settings->audioDelay(item), 0.0);
    EXPECT_EQ(settings->subtitleDelay(item), 0.0);
    EXPECT_EQ(settings->qualityOption(item), 3);
    EXPECT_EQ(settings->videoProfile(item, Device::Ptr()), "variable-1080p-hq");
    EXPECT_EQ(settings->subtitleSizeOptions(item).join(","), "50%,60%,75%,90%,100%,125%,150%,175%,200%");

    // The default quality depends on the hardware: row 3 with acceleration, row 1 without it.
    makeSettings(false);
    EXPECT_EQ(settings->qualityOption(item), 1);
    EXPECT_EQ(settings->videoProfile(item, Device::Ptr()), "variable-720p");
    // Reading a default must not store it, or the choice would no longer follow the hardware.
    EXPECT_EQ(stored("quality"), "absent");
}

// A hand-edited file: out-of-range indexes read as their defaults.
TEST_F(PlaybackSettingsTest, OutOfRangeIndexesReadAsDefaults)
{
    // The preference file holds the members of a JSON object without the outer braces. The last
    // valid rows are 3, 8 and 43, so 7, 12 and 99 all lie past the end.
    writeFile(path, "\"quality\": 7, \"subtitleSize\": 12, \"subtitleEncoding\": 99");
    makeSettings(true);
    const PlayQueueItem::Ptr item = analysed(mpeg4File());
    EXPECT_EQ(settings->qualityOption(item), 3);
    EXPECT_EQ(settings->videoProfile(item, Device::Ptr()), "variable-1080p-hq");
    EXPECT_EQ(settings->subtitleSizeOption(item), 4);
    EXPECT_DOUBLE_EQ(settings->subtitleScaleAdjustment(item), 1.0);
    EXPECT_EQ(settings->subtitleEncodingOption(item), 0);
    EXPECT_EQ(settings->subtitleEncoding(item), "");
}

TEST_F(PlaybackSettingsTest, UnchangedValueWritesNothingAndTellsNobody)
{
    const PlayQueueItem::Ptr item = analysed(mpeg4File());
    settings->deinterlaceModeOption(item); // makes it current
    settings->setAudioDelay(item, 0.5);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].restart);
    // Settings of one item are stored under its identifier, inside itemSettings.
    EXPECT_EQ(stored("itemSettings/" + item->itemIdentifier().str() + "/audioDelay"), "0.5");

    // Compared down to nanoseconds below, the modification time gives away even a write of
    // identical content.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    settings->setAudioDelay(item, 0.5);
    // This delay was never stored; 0.0 is what reads back by default. The setters compare with the
    // value in effect, not with the presence of a key.
    settings->setSubtitleDelay(item, 0.0);
    settings->setSubtitleSizeOption(item, 4);
    settings->setDeinterlaceModeOption(item, 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(PlaybackSettingsTest, ColourAndSizeRestartOnlyWhenBurnedIn)
{
    const PlayQueueItem::Ptr item = analysed(mpeg4File());
    settings->setSubtitleColorOption(item, 1);
    settings->setSubtitleRenderingOption(item, 1);
    settings->setSubtitleColorOption(item, 0);
    settings->setSubtitleSizeOption(item, 6);
    ASSERT_EQ(told.size(), 4u);
    // At first the subtitles are not part of the picture, so a colour change needs no restart.
    // Option 1 burns them in: that switch restarts playback, and so do the colour and size changes
    // after it.
    EXPECT_FALSE(told[0].restart);
    EXPECT_TRUE(told[1].restart);
    EXPECT_TRUE(told[2].restart);
    EXPECT_TRUE(told[3].restart);
    EXPECT_EQ(stored("subtitleSize"), "6");
    // Row 6 is 150%.
    EXPECT_DOUBLE_EQ(settings->subtitleScaleAdjustment(item), 1.5);
}

TEST_F(PlaybackSettingsTest, EncodingPerItemAndAsDefault)
{
    const PlayQueueItem::Ptr first = analysed(mpeg4File());
    const PlayQueueItem::Ptr second = analysed(highProfileFile());
    const std::string firstKey = "itemSettings/" + first->itemIdentifier().str() + "/subtitleEncoding";

    settings->deinterlaceModeOption(first); // makes it current
    // With false the choice stays with the item and the common default is not touched.
    settings->setSubtitleEncodingOption(first, 17, false);
    EXPECT_EQ(settings->subtitleEncoding(first), "CP1251");
    EXPECT_EQ(stored(firstKey), "17");
    EXPECT_EQ(stored("subtitleEncoding"), "absent");

    settings->deinterlaceModeOption(second);
    // The 17 belongs to the first item, so the second still reads the default, row 0.
    EXPECT_EQ(settings->subtitleEncodingOption(second), 0);
    settings->setSubtitleEncodingOption(second, 5, false);

    // The first file, current again, drops its own value and follows the new default.
    settings->deinterlaceModeOption(first);
    settings->setSubtitleEncodingOption(first, 40, true);
    EXPECT_EQ(stored(firstKey), "absent");
    EXPECT_EQ(stored("subtitleEncoding"), "40");
    EXPECT_EQ(settings->subtitleEncoding(first), "UTF-8");
    settings->deinterlaceModeOption(second);
    // An item's own value wins over the default: 5 stays although the default is now 40.
    EXPECT_EQ(settings->subtitleEncodingOption(second), 5);

    // The same value again still saves and tells.
    const size_t before = told.size();
    settings->setSubtitleEncodingOption(second, 5, false);
    EXPECT_EQ(told.size(), before + 1);
}

TEST_F(PlaybackSettingsTest, TwoItemsOfOneFileShareOneDictionary)
{
    const PlayQueueItem::Ptr first = analysed(mpeg4File());
    const PlayQueueItem::Ptr second = analysed(mpeg4File());
    const PlayQueueItem::Ptr other = analysed(highProfileFile());
    // The identifier comes out the same for both items, and it is the key of their dictionary.
    ASSERT_EQ(first->itemIdentifier(), second->itemIdentifier());

    // This also makes first current. Reading through second keeps the same dictionary current, so
    // the delay set below through other lands there too.
    settings->setDeinterlaceModeOption(first, 2);
    EXPECT_EQ(settings->deinterlaceModeOption(second), 2);

    // A delay follows the current item, whatever item is passed.
    settings->setAudioDelay(other, 1.5);
    EXPECT_EQ(stored("itemSettings/" + first->itemIdentifier().str() + "/audioDelay"), "1.5");
    EXPECT_EQ(stored("itemSettings/" + other->itemIdentifier().str()), "absent");
}

TEST_F(PlaybackSettingsTest, DelegatesAreToldFrontFirst)
{
    Recorder front("front", told);
    // With true the delegate goes before the ones already there, so it is told ahead of "back",
    // which the fixture added.
    settings->addDelegate(&front, true);
    Recorder later("later", told);
    settings->addDelegate(&later, false);
    // Adding a delegate twice is not filtered: it is told twice for one change.
    settings->addDelegate(&later, false);
    const PlayQueueItem::Ptr item = analysed(mpeg4File());
    settings->setDeinterlaceModeOption(item, 1);
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[0].who, "front");
    EXPECT_EQ(told[1].who, "back");
    EXPECT_EQ(told[2].who, "later");
    EXPECT_EQ(told[3].who, "later");

    told.clear();
    // One removal takes out both entries of later. Both local recorders are removed because they
    // are destroyed before the settings.
    settings->removeDelegate(&later);
    settings->removeDelegate(&front);
    settings->setDeinterlaceModeOption(item, 0);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].who, "back");
}

// A damaged file holding a value where the per-item dictionaries belong.
TEST_F(PlaybackSettingsTest, NonDictionaryItemSettingsReadDefaultsAndDropWrites)
{
    writeFile(path, "\"itemSettings\": 5");
    makeSettings(true);
    const PlayQueueItem::Ptr item = analysed(mpeg4File());
    EXPECT_EQ(settings->deinterlaceModeOption(item), 0);
    settings->setDeinterlaceModeOption(item, 2);
    EXPECT_EQ(settings->deinterlaceModeOption(item), 0);
    EXPECT_TRUE(told.empty());
    // The 5 is left as found and not replaced by a dictionary.
    EXPECT_EQ(stored("itemSettings"), "5");
}

TEST_F(PlaybackSettingsTest, AudioFollowsLanguageHistory)
{
    // The analyser names languages by their canonical codes.
    writeFile(path, "\"audioLanguages\": \"FR;EN\"");
    // The history is separated by semicolons with the latest choice first, so French is preferred
    // over English here.
    makeSettings(true);
    const PlayQueueItem::Ptr item = analysed(languagesFile());
    bool enabled = false;
    EXPECT_EQ(settings->audioOptions(item, enabled).join(","), "English,French");
    EXPECT_TRUE(enabled);
    // The history decides, not the order in the file: French is the second stream, index 1.
    EXPECT_EQ(settings->selectedAudioOption(item), 1);
    EXPECT_EQ(settings->surroundModeOptions(item).join(","), "Stereo Downmix,Enabled");

    settings->selectAudioOption(item, 0);
    // The chosen language moves to the front and is not listed twice.
    EXPECT_EQ(stored("audioLanguages"), "\"EN;FR\"");
    EXPECT_EQ(settings->selectedAudioOption(item), 0);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].restart);
    // The choices depend on the selected stream: two for six channels, and this single text for
    // stereo.
    EXPECT_EQ(settings->surroundModeOptions(item).join(","), "Stereo Only Track");

    // Past the last stream: nothing.
    settings->selectAudioOption(item, 2);
    EXPECT_EQ(told.size(), 1u);
    // No custom subtitle was loaded, so this number has no entry and gives an empty text.
    EXPECT_EQ(settings->textForSubtitleOption(item, SUBTITLE_OPTION_CUSTOM + 3), "");
}

TEST_F(PlaybackSettingsTest, UntaggedStreamsAndUnknownCodes)
{
    const PlayQueueItem::Ptr item = analysed(untaggedFile());
    bool enabled = false;
    // Streams without a language are numbered by their place in the item, counted from 1.
    EXPECT_EQ(settings->audioOptions(item, enabled).join(","), "Track 1,Track 2");

    MediaInfoStream::Ptr stream(new MediaInfoStream(MediaInfoStream::Audio, "loose"));
    // A code that belongs to no known language ends in the same text as a stream with no code at
    // all.
    stream->setProperty(MediaInfo::PROP_LANGUAGE_CODE, Vantrell::Halvern::Model::Value("xqz"));
    EXPECT_EQ(PlaybackSettings::displayNameForStream(stream), "Unknown");
    MediaInfoStream::Ptr orphan(new MediaInfoStream(MediaInfoStream::Audio, "orphan"));
    EXPECT_EQ(PlaybackSettings::displayNameForStream(orphan), "Unknown");
    // A null stream stands for no track, hence the text the subtitle list uses for that choice.
    EXPECT_EQ(PlaybackSettings::displayNameForStream(MediaInfoStream::Ptr()), "None");

    const PlayQueueItem::Ptr audio = analysed(audioOnlyFile());
    EXPECT_EQ(settings->audioOptions(audio, enabled).join(","), "Track 1");
}

TEST_F(PlaybackSettingsTest, SubtitleTextsAndNoLanguageFlow)
{
    const PlayQueueItem::Ptr item = analysed(languagesFile());
    bool enabled = false;
    const auto options = settings->subtitleOptions(item, enabled);
    EXPECT_TRUE(enabled);
    std::vector<std::string> texts;
    for (int id : options)
        texts.push_back(settings->textForSubtitleOption(item, id).str());
    // The order is no subtitles, the file beside the media, the embedded track, an entry without
    // text, then the two actions. A separate file shows its format in brackets, an embedded track
    // does not.
    EXPECT_EQ(texts, (std::vector<std::string>{"None", "English (srt)", "German", "", "Load External", "Search Online"}));

    // No history: the first track plays.
    EXPECT_EQ(settings->selectedSubtitleOption(item), 0);
    // The encoding choice is open while a text file is selected and closed once subtitles are off,
    // as checked further down.
    EXPECT_TRUE(settings->subtitleEncodingEnabled(item));

    SubtitleAction action = SubtitleActionNone;
    // Choosing this entry changes no setting; it reports through action what the caller has to do
    // next, so no delegate is told.
    settings->selectSubtitleOption(item, SUBTITLE_OPTION_LOAD_EXTERNAL, action);
    EXPECT_EQ(action, SubtitleActionLoadExternal);
    EXPECT_TRUE(told.empty());
    settings->selectSubtitleOption(item, SUBTITLE_OPTION_NONE, action);
    EXPECT_EQ(action, SubtitleActionNone);
    // Turning subtitles off is recorded like a language, which lets the choice carry over to other
    // files.
    EXPECT_EQ(stored("subtitleLanguages"), "\"no-language\"");
    // The type -1 marks a reference to nothing.
    EXPECT_EQ(settings->selectedSubtitleReference(item).type(), -1);
    EXPECT_FALSE(settings->subtitleEncodingEnabled(item));

    // Another file now plays without subtitles.
    const PlayQueueItem::Ptr other = analysed(untaggedFile());
    EXPECT_EQ(settings->selectedSubtitleOption(other), SUBTITLE_OPTION_NONE);
    // Its subtitle file names no language: "unknown" is recorded.
    EXPECT_EQ(settings->textForSubtitleOption(other, 0), "External (srt)");
    settings->selectSubtitleOption(other, 0, action);
    // The new entry goes in front and the older "no-language" is kept behind it.
    EXPECT_EQ(stored("subtitleLanguages"), "\"unknown;no-language\"");
    EXPECT_TRUE(settings->subtitleEncodingEnabled(other));
}

TEST_F(PlaybackSettingsTest, LoadedFileBesideMediaIsSelectedAsStream)
{
    const PlayQueueItem::Ptr item = analysed(untaggedFile());
    // Called to make the item current: setCustomSubtitleReferences() takes no item.
    settings->selectedSubtitleOption(item);

    // The file beside the media, as the subtitle file dialog's loader reads it.
    const std::string beside = fixtureFolder() + "/plain.srt";
    Vantrell::Foundation::List<SubtitleReference> refs;
    // The loaders are all asked, and together they must give exactly one reference for this file.
    for (SubtitleLoader* loader : SubtitleLoader::getAllLoaders())
    {
        Vantrell::Foundation::List<SubtitleReference> found(loader->analyzeFile(Poco::Path(beside)));
        for (const SubtitleReference& ref : found)
            refs.get().push_back(ref);
    }
    ASSERT_EQ(refs.size(), 1u);
    settings->setCustomSubtitleReferences(refs);
    // The path equals that of a stream the item already has, so that stream is selected and no
    // second entry appears.
    EXPECT_EQ(settings->selectedSubtitleOption(item), 0);
    bool enabled = false;
    EXPECT_EQ(settings->subtitleOptions(item, enabled).size(), 5u); // none, the file, three fixed
    EXPECT_EQ(settings->selectedSubtitleReference(item).path(), beside);

    // A file from elsewhere becomes a custom reference.
    TempDir elsewhere;
    const std::string loose = elsewhere.file("loose.srt");
    writeFile(loose, SUBRIP);
    // Relies on the first loader in the list being one that reads SubRip.
    Vantrell::Foundation::List<SubtitleReference> other(SubtitleLoader::getAllLoaders().get().front()->analyzeFile(Poco::Path(loose)));
    settings->setCustomSubtitleReferences(other);
    // No stream of the item has this path, so the file gets the first number of the custom range.
    EXPECT_EQ(settings->selectedSubtitleOption(item), SUBTITLE_OPTION_CUSTOM);
    EXPECT_EQ(settings->textForSubtitleOption(item, SUBTITLE_OPTION_CUSTOM), "External (srt)");
    EXPECT_EQ(settings->selectedSubtitleReference(item).path(), loose);
}

TEST_F(PlaybackSettingsTest, PassthroughOrConversion)
{
    const PlayQueueItem::Ptr high = analysed(highProfileFile());
    const PlayQueueItem::Ptr mpeg4 = analysed(mpeg4File());
    const PlayQueueItem::Ptr audio = analysed(audioOnlyFile());

    // Audio alone needs no video conversion and therefore counts as passing through.
    EXPECT_TRUE(settings->videoPassthroughPossible(audio));
    EXPECT_EQ(settings->videoProfile(audio, Device::Ptr()), "passthrough");
    EXPECT_EQ(settings->qualityOptions(audio).join(","), "No Conversion");

    EXPECT_FALSE(settings->videoPassthroughPossible(mpeg4));
    // Conversion reads as forced though the user never chose it, and the switch is disabled
    // because there is no alternative.
    EXPECT_TRUE(settings->forceConversion(mpeg4));
    EXPECT_FALSE(settings->forceConversionEnabled(mpeg4));
    EXPECT_EQ(settings->qualityOptions(mpeg4).join(","), "576p,720p,1080p,1080p HQ");

    EXPECT_TRUE(settings->videoPassthroughPossible(high));
    EXPECT_TRUE(settings->forceConversionEnabled(high));
    EXPECT_FALSE(settings->forceConversion(high));
    EXPECT_EQ(settings->videoProfile(high, Device::Ptr()), "passthrough");
    // While the video passes through, the list has the one row "No Conversion", so the index is 0
    // and not the default 3.
    EXPECT_EQ(settings->qualityOption(high), 0);

    // Forced conversion.
    settings->setForceConversion(high, true);
    EXPECT_EQ(stored("forceConversion"), "true");
    // Forcing conversion brings the quality rows back, with row 3 as the default.
    EXPECT_EQ(settings->videoProfile(high, Device::Ptr()), "variable-1080p-hq");
    settings->setQualityOption(high, 2);
    EXPECT_EQ(settings->videoProfile(high, Device::Ptr()), "variable-1080p");
    // Back to passing through, so that each block below tests one obstacle by itself.
    settings->setForceConversion(high, false);

    // Deinterlacing.
    settings->setDeinterlaceModeOption(high, 1);
    // Deinterlacing changes the pictures, which a stream passed through as stored does not allow.
    EXPECT_FALSE(settings->videoPassthroughPossible(high));
    EXPECT_TRUE(settings->forceConversion(high));
    EXPECT_FALSE(settings->forceConversionEnabled(high));
    settings->setDeinterlaceModeOption(high, 0);

    // A bitmap subtitle, and burning in.
    TempDir elsewhere;
    // The reference is filled in by hand and no such file is created; the MIME type tells bitmap
    // from text.
    SubtitleReference bitmap;
    bitmap.setType(SubtitleReference::ExternalFile);
    bitmap.setMimeType("subpicture/x-dvd");
    bitmap.setPath(elsewhere.file("film.sub"));
    // Applies to high, the item the calls just above made current.
    settings->setCustomSubtitleReferences(Vantrell::Foundation::List<SubtitleReference>{bitmap});
    EXPECT_FALSE(settings->videoPassthroughPossible(high));
    settings->setCustomSubtitleReferences(Vantrell::Foundation::List<SubtitleReference>());
    settings->setSubtitleRenderingOption(high, 1);
    SubtitleReference text = bitmap;
    text.setMimeType("application/x-srt");
    text.setPath(elsewhere.file("film.srt"));
    settings->setCustomSubtitleReferences(Vantrell::Foundation::List<SubtitleReference>{text});
    EXPECT_FALSE(settings->videoPassthroughPossible(high));
    settings->setSubtitleRenderingOption(high, 0);
    // The text subtitle is still selected, so it was the burning in that stood in the way, not the
    // subtitle.
    EXPECT_TRUE(settings->videoPassthroughPossible(high));
}

// A receiver shows a passed-through stream as stored: a phone video stored turned is converted
// (and turned upright there), whatever else would let it pass; an upright one passes as before.
// The aspect ratio the user chooses is the one of the upright picture.
TEST_F(PlaybackSettingsTest, TurnedVideoIsAlwaysConverted)
{
    for (const TurnedForm& form : turnedForms())
    {
        SCOPED_TRACE(form.name);
        const PlayQueueItem::Ptr item = analysed(turnedMov(form, "320x180", 2));
        // Mirroring without rotation also counts as turned.
        const bool upright = form.rotation == 0 && !form.mirrored;
        EXPECT_EQ(settings->videoPassthroughPossible(item), upright) << item->mediaInfo()->toString();
        EXPECT_EQ(settings->forceConversionEnabled(item), upright);
        EXPECT_EQ(settings->forceConversion(item), !upright);
        EXPECT_EQ(settings->videoProfile(item, Device::Ptr()), upright ? "passthrough" : "variable-1080p-hq");
        EXPECT_EQ(settings->qualityOptions(item).join(","), upright ? "No Conversion" : "576p,720p,1080p,1080p HQ");

        settings->setAspectRatioOption(item, 2); // 4:3
        // Turns of 90 and 270 degrees leave a remainder of 90 and swap width and height; 180
        // leaves 0 and keeps them.
        const bool quarter = form.rotation % 180 != 0;
        // Upright 180 x 320 shown at 4:3 has pixels 320 × 4 / (180 × 3) wide: 64/27.
        EXPECT_EQ(settings->pixelAspectRatioOverrideForItem(item).toString(), quarter ? "64/27" : "3/4");
        settings->setAspectRatioOption(item, 0);
    }
}

TEST_F(PlaybackSettingsTest, AccelerationSwitches)
{
    const PlayQueueItem::Ptr mpeg4 = analysed(mpeg4File());
    // The starting value is read and then inverted, so the call is a real change whatever the
    // default; setting the same value might tell nobody.
    const bool initial = settings->accelerateDecoding(mpeg4);
    settings->setAccelerateDecoding(mpeg4, !initial);
    EXPECT_EQ(settings->accelerateDecoding(mpeg4), !initial);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].restart); // the video is converted
    // The switch is kept in the transcoding preferences, which other users of them see too.
    EXPECT_EQ(transcoding->getPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING).boolValue,
              !initial);

    makeSettings(false);
    // makeSettings() does not empty the log, so the entry from the first half has to go before the
    // check for silence.
    told.clear();
    EXPECT_FALSE(settings->accelerateEncoding(mpeg4));
    // Without hardware the switch reads as off, and trying to turn it on tells no delegate.
    settings->setAccelerateEncoding(mpeg4, true);
    EXPECT_TRUE(told.empty());
}

TEST_F(PlaybackSettingsTest, AspectRatioOverrides)
{
    const PlayQueueItem::Ptr item = analysed(makeMedia("wide.mkv", "-f lavfi -i testsrc=size=1920x1080:rate=25:duration=0.2 " + X264));
    EXPECT_EQ(settings->pixelAspectRatioOverrideForItem(item).toString(), "0/0");
    settings->setAspectRatioOption(item, 2); // 4:3
    // 1080 × 4 / (1920 × 3) = 4320/5760 = 3/4: the pixels are narrowed until the picture is 4:3.
    EXPECT_EQ(settings->pixelAspectRatioOverrideForItem(item).toString(), "3/4");
    settings->setAspectRatioOption(item, 4);
    const std::string key = "itemSettings/" + item->itemIdentifier().str() + "/aspectRatio";
    // The ratio is stored as text, unlike the other choices, which are stored as row numbers.
    EXPECT_EQ(stored(key), "\"16/10\"");
    settings->setAspectRatioOption(item, 0);
    // Going back to the default writes 0/0 over the old ratio and does not remove the key.
    EXPECT_EQ(stored(key), "\"0/0\"");
    EXPECT_EQ(settings->pixelAspectRatioOverrideForItem(item).toString(), "0/0");

    // A stored 8/5 selects 16:10; text that is no ratio selects Default.
    writeFile(path, "\"itemSettings\": {\"" + item->itemIdentifier().str() + "\": {\"aspectRatio\": \"8/5\"}}");
    makeSettings(true);
    // Stored ratios are matched by value, not by text: 8 × 10 equals 5 × 16.
    EXPECT_EQ(settings->aspectRatioOption(item), 4);
    writeFile(path, "\"itemSettings\": {\"" + item->itemIdentifier().str() + "\": {\"aspectRatio\": \"wide\"}}");
    makeSettings(true);
    EXPECT_EQ(settings->aspectRatioOption(item), 0);
}

TEST_F(PlaybackSettingsTest, AudioProfileForTheReceiver)
{
    const PlayQueueItem::Ptr item = analysed(languagesFile());
    const Device::Ptr cast = receiver("_googlecast._tcp.");
    const Device::Ptr airPlay = receiver("_airplay._tcp.");
    // A receiver that is null would take the same path as the call without a device below and hide
    // a mistake.
    ASSERT_TRUE(cast && airPlay);

    // French 5.1 plays; stereo until the surround choice is on.
    settings->selectAudioOption(item, 1);
    // Six channels in the stream are not enough; the surround option is still 0.
    EXPECT_EQ(settings->audioProfile(item, cast), "192");
    settings->setSurroundModeOption(item, 1);
    EXPECT_EQ(settings->audioProfile(item, cast), "640");
    // The same item and option give a different profile for the Cast receiver alone; AirPlay and
    // no receiver keep the stereo one.
    EXPECT_EQ(settings->audioProfile(item, airPlay), "192");
    EXPECT_EQ(settings->audioProfile(item, Device::Ptr()), "192");

    // The English stereo stream reads surround option 0 whatever is stored.
    settings->selectAudioOption(item, 0);
    // The 1 set before was for this item, but the stereo stream offers a single row, so the stored
    // value is not used.
    EXPECT_EQ(settings->surroundModeOption(item), 0);
    EXPECT_EQ(settings->audioProfile(item, cast), "192");
}

} // namespace PelloroTest
