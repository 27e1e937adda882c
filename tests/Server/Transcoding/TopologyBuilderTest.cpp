/*
 * Checks how requests and media information are turned into live, key-frame-only and progressive
 * topologies. A test makes small media information and a request, lets InitLiveTranscoding plan a
 * topology, and compares the plan, usually printed as text by describe(), with what is expected.
 * The encoder check, key-frame index and stream time origin are function members of the set-up
 * object, so a test can replace them before it builds. The cellular preference, the subtitle
 * loader and the tag counter belong to the whole process, so a test that changes one of the first
 * two must put it back. Warnings are compared as well, because several fallbacks show in the log.
 */
#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/InitLiveTranscoding.h"
#include "Server/Transcoding/SubtitleFileLoader.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoOrientation.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"
#include "LiveSessionTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Logging::Message;
using Vantrell::Halvern::Logging::Tag;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;
using Vantrell::Halvern::Subtitles::SubtitleData;
using Vantrell::Halvern::Subtitles::SubtitleReference;
using namespace Vantrell::Halvern::Transcoding;

typedef TranscodingManagerImpl::InitLiveTranscoding InitLiveTranscoding;
typedef TranscodingService::InitRequest InitRequest;
using LiveSessionTest::list;
using LiveSessionTest::Names;
using LiveSessionTest::stream;

namespace {

// The cellular switch is read from the process's preference store: keep its file in a
// temporary data folder.
class DataFolder : public ::testing::Environment
{
public:
    // GoogleTest sets up its environments before the first test, so the variable is in place
    // before a test reads or writes the preference. The last argument, 1, replaces a value the
    // variable already has; with 0 the developer's own data folder could be used.
    void SetUp() override { ::setenv("XDG_DATA_HOME", _folder.path().c_str(), 1); }

private:
    // A member, so that the folder lives as long as the environment object, which GoogleTest owns
    // once it is registered.
    PelloroTest::TempDir _folder;
};

::testing::Environment* const dataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

// --- Media information of small hand-made files

AutoPtr<MediaInfo::Stream> video(const std::string& kind)
{
    // The rate of 2000000 matters to the expected texts: it is the rate of the passed-through
    // branch, and a variant above it is dropped when it stands beside the passthrough.
    if (kind == "h264-high")
        return stream(MediaInfo::Stream::Video, "video0",
                      {{"MimeType", Value("video/x-h264")}, {"Profile", Value("high")}, {"IDRFramePresent", Value(true)},
                       {"Width", Value(1280)}, {"Height", Value(720)}, {"AverageBitrate", Value(2000000)}});
    // Phone videos: stored sideways, or mirrored, with the turn in the container.
    if (kind == "h264-high-rotated" || kind == "h264-high-mirrored")
    {
        // Starts from the plain "h264-high" stream, so that the turn is the only difference
        // between the kinds. The call goes one level deep, because that name matches the first
        // test above.
        AutoPtr<MediaInfo::Stream> turned = video("h264-high");
        // "h264-high-rotated" stores 90 degrees without a mirror, "h264-high-mirrored" 0 degrees
        // with one. The expected texts show them as "rotate-90" and "flip-rotate-0".
        VideoOrientation(kind == "h264-high-rotated" ? 90 : 0, kind == "h264-high-mirrored").storeIn(*turned);
        return turned;
    }
    // Has IDR frames like "h264-high", so the profile is what keeps its key frames from being
    // copied in the IFrameTopology test.
    if (kind == "h264-high-10")
        return stream(MediaInfo::Stream::Video, "video0",
                      {{"MimeType", Value("video/x-h264")}, {"Profile", Value("high-10")},
                       {"IDRFramePresent", Value(true)}, {"Width", Value(1280)}, {"Height", Value(720)}});
    // Shares the profile "main" with "small", whose key frames are copied; here the missing IDR
    // frames rule the copy out.
    if (kind == "h264-no-idr")
        return stream(MediaInfo::Stream::Video, "video0",
                      {{"MimeType", Value("video/x-h264")}, {"Profile", Value("main")}, {"IDRFramePresent", Value(false)},
                       {"Width", Value(1280)}, {"Height", Value(720)}});
    if (kind == "mpeg4")
        return stream(MediaInfo::Stream::Video, "video0",
                      {{"MimeType", Value("video/mpeg")}, {"MpegVersion", Value(4)}, {"Width", Value(640)},
                       {"Height", Value(360)}});
    // The low rate lets a lower variant stay beside a passthrough: "variable-low" has 245000,
    // under the 300000 given here.
    if (kind == "small")
        return stream(MediaInfo::Stream::Video, "video0",
                      {{"MimeType", Value("video/x-h264")}, {"Profile", Value("main")}, {"IDRFramePresent", Value(true)},
                       {"Width", Value(640)}, {"Height", Value(360)}, {"AverageBitrate", Value(300000)}});
    // A kind that is not listed, such as "none", gives a null stream, and media() then leaves the
    // video out.
    return AutoPtr<MediaInfo::Stream>();
}

// Works like video(): a kind that is not listed gives null and the file gets no audio stream. The
// rates are what a copied branch reports, for example 448000 for AC-3.
AutoPtr<MediaInfo::Stream> audio(const std::string& kind)
{
    // MPEG version 4 is what makes "audio/mpeg" mean AAC here; the MIME type alone would also
    // cover MP3.
    if (kind == "aac")
        return stream(MediaInfo::Stream::Audio, "audio0",
                      {{"MimeType", Value("audio/mpeg")}, {"MpegVersion", Value(4)}, {"Channels", Value(2)},
                       {"AverageBitrate", Value(160000)}});
    if (kind == "ac3-5.1")
        return stream(MediaInfo::Stream::Audio, "audio0",
                      {{"MimeType", Value("audio/x-ac3")}, {"Channels", Value(6)}, {"AverageBitrate", Value(448000)}});
    if (kind == "dts-5.1")
        return stream(MediaInfo::Stream::Audio, "audio0",
                      {{"MimeType", Value("audio/x-dts")}, {"Channels", Value(6)}, {"AverageBitrate", Value(1536000)}});
    return AutoPtr<MediaInfo::Stream>();
}

// A file of 60 s (its video starting at 0.5 s) with the given streams, plus a PGS subtitle
// stream "subtitle0" and a text subtitle stream "subtitle1".
AutoPtr<MediaInfo> media(const std::string& videoKind, const std::string& audioKind)
{
    AutoPtr<MediaInfo> info(new MediaInfo());
    // The video's delay of 0.5 s comes off this, which gives the "duration 60" of the expected
    // headers. Without video nothing comes off and the header says 60.5.
    info->setProperty("Duration", Value(60.5));
    if (AutoPtr<MediaInfo::Stream> v = video(videoKind))
    {
        // Set on the video stream only, so a file made without video has no delay at all.
        v->setProperty("DataDelay", Value(0.5));
        info->addStream(v);
    }
    if (AutoPtr<MediaInfo::Stream> a = audio(audioKind))
        info->addStream(a);
    // Both subtitle streams are in every file made here, yet the expected texts show one only
    // where the request refers to it. A rendition that appeared unasked would therefore fail the
    // rows without subtitles.
    info->addStream(stream(MediaInfo::Stream::Subtitle, "subtitle0", {{"MimeType", Value("subpicture/x-pgs")}}));
    info->addStream(stream(MediaInfo::Stream::Subtitle, "subtitle1", {{"MimeType", Value("text/x-raw")}}));
    return info;
}

// --- Requests

InitRequest request(const Names& videoProfiles, const Names& alternativeAudioProfiles,
                    const Names& audioProfiles = Names())
{
    // The path is the same for all requests made here, and the key-frame test expects it in its
    // hook and in the warnings. Leaving audioProfiles out asks for no audio-only variants.
    return LiveSessionTest::request("/media/file.mkv", videoProfiles, alternativeAudioProfiles, audioProfiles);
}

// Changes the request in place, so it can be handed to with() by name. It leaves
// textSubtitlesAsWebVTT alone: a row that wants a WebVTT track instead of burned-in text has to
// set that itself.
void subtitleFile(InitRequest& r)
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType("application/x-srt");
    reference.setPath("/media/file.srt");
    r.subtitleReference = reference;
    r.subtitleEncoding = "UTF-8";
}

// The name has to be that of a stream from media(): "subtitle0" holds pictures and "subtitle1"
// text, and this decides whether WebVTT is possible.
void embeddedSubtitle(InitRequest& r, const char* name)
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::EmbeddedStream);
    reference.setStreamName(name);
    r.subtitleReference = reference;
}

// Installs a loader that hands out cues for every file, and takes it away again.
class CueLoader
{
public:
    // The installed function keeps a pointer to this object, so the object must stay where it is
    // and live until the destructor replaces the loader. Only one can be in force at a time, since
    // the loader is set for the whole process.
    CueLoader()
    {
        SubtitleFileLoader::setLoader([this](const SubtitleReference& reference, const String& encoding) {
            ++loads;
            lastPath = reference.path().str();
            lastEncoding = encoding.str();
            // The object is not null, which is all the tests ask of it; with this loader they do
            // not look at the cues.
            return AutoPtr<SubtitleData>(new SubtitleData("text/x-raw", nullptr, SubtitleData::Nanoseconds));
        });
    }
    // Puts an empty loader in place. Without this a later load would call a function whose object
    // is gone, and the test of the built-in subtitle loaders would not reach them.
    ~CueLoader() { SubtitleFileLoader::setLoader(SubtitleFileLoader::Loader()); }

    // Counts the calls, so that a test can tell one load from none or from a repeated one.
    int loads = 0;
    std::string lastPath;
    std::string lastEncoding;
};

// --- The topology as text

std::string label(const AutoPtr<Topology::Branch>& branch)
{
    // A branch does not know its own position, so the label is found through the stream that owns
    // it. Without an owner the text is "?", which makes the comparison fail with a readable text.
    AutoPtr<Topology::Stream> owner = branch->stream.get();
    if (!owner)
        return "?";
    // The number is the position in the owner's list: "audio0#1" is the second branch of audio0.
    // Muxer lines use these labels, so they show which of several encodings is muxed.
    for (size_t i = 0; i < owner->branches.size(); ++i)
        if (owner->branches[i] == branch)
            return owner->name.str() + "#" + std::to_string(i);
    // Reached when a branch names a stream that does not list it. The question mark makes such a
    // broken link visible in the compared text.
    return owner->name.str() + "#?";
}

std::string branchText(const AutoPtr<Topology::Branch>& branch)
{
    // Must come before the profile is used: a subtitle that is burned in is described by the video
    // branch it draws on, as in "render->video0#0".
    AutoPtr<Topology::SubtitleRenderBranch> render = branch.cast<Topology::SubtitleRenderBranch>();
    if (render)
        return "render->" + label(render->targetBranch);
    std::ostringstream text;
    text << branch->profile->codec().str() << "@" << branch->profile->reportAverageBitrate();
    // -1 means that no override is set. In "avc1.64001f@1700000=448000" the profile reports
    // 1700000 but the override is 448000. The variant's rate counts the overrides: 448000 for the
    // video and 64000 for the audio give 512000.
    if (branch->profile->bitrateOverride != -1)
        text << "=" << branch->profile->bitrateOverride;
    if (branch->profile->passthrough())
        text << " copy";
    // Stays upright for audio and subtitle profiles, which match neither cast below and so print
    // no turn.
    VideoOrientation turn;
    if (AutoPtr<VideoTranscodingProfile> video = branch->profile.cast<VideoTranscodingProfile>())
        turn = video->orientation;
    // Key-frame profiles are asked separately, as they hold an orientation of their own; without
    // this the turned rows of the IFrameTopology test would print no turn.
    if (AutoPtr<VideoIFrameProfile> keyFrames = branch->profile.cast<VideoIFrameProfile>())
        turn = keyFrames->orientation;
    if (!turn.upright())
        text << " turn " << turn.tag().str();
    // The size is printed for turned pictures only, to show that it was planned after the turn. A
    // 1280x720 picture stored sideways stands 720x1280; at a height of 720 its width is 405, and
    // the rows expect the even 406. Where the profile gives no size, as for turned key frames,
    // nothing is added.
    int width = 0, height = 0;
    if (!turn.upright() && branch->profile->pictureSize(width, height))
        text << " " << width << "x" << height;
    return text.str();
}

std::string groupName(const AutoPtr<LiveTopology::Group>& group)
{
    // Most variants go without one group or another, so a missing group gets a mark of its own and
    // the variant line keeps its shape.
    return group ? group->groupName().str() : "-";
}

std::string describe(const AutoPtr<LiveTopology>& topology)
{
    // Null is a valid result: the progressive rows expect "none" where no topology can be built.
    if (!topology)
        return "none";
    // Indexed by the numeric stream type and group type, so the order here must follow those
    // values: 0 video, 1 audio, 2 subtitle.
    static const char* const TYPES[] = {"video", "audio", "subtitle"};
    std::ostringstream text;
    // The type is printed as its number. In the expected texts 0 is the regular topology, 1 the
    // key-frame one and 2 the progressive one.
    text << "type " << topology->type << ", segment " << topology->segmentDuration << ", duration "
         << topology->duration << ", name '" << topology->name.str() << "'\n";
    // Streams and branches are printed in the order the topology holds them, so the expected texts
    // fix that order too, and with it the numbers in the labels.
    for (const auto& s : topology->streams)
    {
        text << TYPES[s->type()] << " " << s->name.str() << ":";
        for (const auto& b : s->branches)
            text << " [" << branchText(b) << "]";
        text << "\n";
    }
    for (const auto& m : topology->muxers)
    {
        AutoPtr<LiveTopology::LiveMuxer> muxer = m.cast<LiveTopology::LiveMuxer>();
        text << muxer->muxerName().str() << "." << muxer->extension.str() << " {";
        // Branches appear as labels and not as profiles, so a muxer line ties back to the stream
        // lines above it. In "mx0.ts {video0#0 audio0#0} mx0-pl0" one transport stream carries
        // both and feeds one playlist.
        for (size_t i = 0; i < muxer->branches.size(); ++i)
            text << (i ? " " : "") << label(muxer->branches[i]);
        text << "}";
        for (const auto& p : muxer->playlists)
            text << " " << p->playlistName().str();
        text << "\n";
    }
    // A group has its own line, so a variant line needs only the group's name. Two variants that
    // share a rendition show the same name.
    for (const auto& g : topology->groups)
    {
        text << g->groupName().str() << " " << TYPES[g->type] << ":";
        for (const auto& p : g->playlists)
            text << " " << p->playlistName().str();
        text << "\n";
    }
    // The rate is asked of the description and not added up here, so the rows check the sum as
    // well: video at 1700000 with audio at 128000 must give 1828000.
    for (const auto& d : topology->mainPlaylistDescriptions)
        text << "variant " << d->playlist->playlistName().str() << " audio " << groupName(d->audioGroup) << " video "
             << groupName(d->videoGroup) << " subtitles " << groupName(d->subtitleGroup) << " = " << d->bitrate()
             << "\n";
    // Filled by progressive topologies, which offer their playlists as plain streams; the regular
    // rows expect no "stream" line.
    for (const auto& d : topology->simplePlaylistDescriptions)
        text << "stream " << d->playlist->playlistName().str() << "\n";
    return text.str();
}

// Keeps the order and the repeats of the messages, so comparing with a list also checks how often
// a warning was logged. Messages of other priorities are left out, and a test stays independent of
// them.
std::vector<std::string> warnings(const PelloroTest::LogCapture& capture)
{
    std::vector<std::string> result;
    for (const auto& captured : capture.messages())
        if (captured.message.priority() == Message::PRIORITY_WARNING)
            result.push_back(captured.category + ": " + captured.message.text().str());
    return result;
}

// The value stays in the process-wide preferences after the call, so a test that switches cellular
// off has to switch it on again for the tests after it.
void setCellularDisabled(bool disabled)
{
    TranscodingPreferences::instance().setPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM,
                                                          TranscodingPreferences::Value(disabled));
}

// Compared as a whole string, so it must match the logged message letter for letter, spelling
// included.
const char* const CELLULAR_WARNING = "transcoding.manager: Init request contains profile for cellular video but not "
                                     "cellular audio! We can work around that but it shoudn't happen";

} // namespace

TEST(LiveSetUpTag, CarriesTheNameAndTheNextIdOfTheProcessCounter)
{
    EXPECT_STREQ(LOGGING_TAG, "live");
    // The ids passed in, 0 here and 77 below, are not taken over: both objects draw the next
    // number from the counter.
    InitLiveTranscoding first(Tag(LOGGING_TAG, 0));
    InitLiveTranscoding second(Tag(LOGGING_TAG, 77));
    EXPECT_EQ(first.tag.name, "live");
    // Other tests in the same process may have drawn ids before, so the first id has no fixed
    // value. Only the lower bound and the step of one to the second id can be checked.
    EXPECT_GE(first.tag.id, 1);
    EXPECT_EQ(second.tag.id, first.tag.id + 1);
    EXPECT_EQ(second.tag.name, "live");
}

namespace {

// One request and the plan expected from it. The two switches come last and have defaults, so a
// row names them only when it differs.
struct RegularRow
{
    const char* label;
    const char* videoKind;
    const char* audioKind;
    // A function and not a finished request, so the request is made while its row runs, with that
    // row's log capture already in place.
    std::function<InitRequest()> makeRequest;
    std::string expected;
    // The full list in logged order; an empty list means that the row must log no warning at all.
    std::vector<std::string> expectedWarnings;
    // Stands in for the check of the machine's encoders; false lets a row test the fallback on a
    // machine that has one.
    bool ac3Encoder = true;
    bool cellularDisabled = false;
};

} // namespace

TEST(RegularTopology, EdgeCases)
{
    // The rows expect segments of 5 s where passthrough or more than one video profile is asked
    // for, and 3 s otherwise. The request counts and not the outcome: a second variant that is
    // dropped or switched off still leaves 5 s.
    const std::string header3 = "type 0, segment 3, duration 60, name ''\n";
    const std::string header5 = "type 0, segment 5, duration 60, name ''\n";
    // Without video the data delay is gone too, so the whole duration counts.
    const std::string headerNoVideo = "type 0, segment 3, duration 60.5, name ''\n";
    // One transcoded video variant with its AAC audio muxed into the same transport stream.
    const std::string usual = header3 + "video video0: [avc1.64001f@1700000]\n"
                                        "audio audio0: [mp4a.40.2@128000]\n"
                                        "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                                        "variant mx0-pl0 audio - video - subtitles - = 1828000\n";
    // A pattern for the rows with a surround rendition; SURROUND and RATE are filled in by
    // surround(). With two audio renditions the video is muxed alone, each audio gets its own
    // muxer and group, and the variant is listed once for each group.
    const std::string withSurround = header3 + "video video0: [avc1.64001f@1700000]\n"
                                               "audio audio0: [mp4a.40.2@128000] [SURROUND]\n"
                                               "mx0.ts {video0#0} mx0-pl0\n"
                                               "mx1.aac {audio0#0} mx1-pl0-alt\n"
                                               "mx2.ac3 {audio0#1} mx2-pl0-alt\n"
                                               "group0 audio: mx1-pl0-alt\n"
                                               "group1 audio: mx2-pl0-alt\n"
                                               "variant mx0-pl0 audio group0 video - subtitles - = 1828000\n"
                                               "variant mx0-pl0 audio group1 video - subtitles - = RATE\n";
    // Works on a copy, so the pattern stays whole for the next row. The lengths 8 and 4 are those
    // of the words SURROUND and RATE. With "ac-3@448000 copy" the rate is 1700000 + 448000 =
    // 2148000.
    auto surround = [&](const std::string& branch, const std::string& rate) {
        std::string text = withSurround;
        text.replace(text.find("SURROUND"), 8, branch);
        text.replace(text.find("RATE"), 4, rate);
        return text;
    };
    // Takes the request by value, changes that copy and returns it, so a row can be written as one
    // expression.
    auto with = [](InitRequest r, const std::function<void(InitRequest&)>& change) {
        change(r);
        return r;
    };

    // Many of these functions hold references to the helpers above, so the table must not outlive
    // this test body. The rows are independent of each other, as the loop below sets up everything
    // again for each one.
    const std::vector<RegularRow> rows = {
        {"usual request, transcoded video", "h264-high", "aac", [] { return request({"variable-high-hd"}, {"128"}); },
         usual, {}},
        {"sideways source, transcoded: turned and planned upright", "h264-high-rotated", "aac",
         [] { return request({"variable-720p"}, {"128"}); },
         header3 + "video video0: [avc1.64001e@10000000 turn rotate-90 406x720]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 10128000\n",
         {}},
        {"usual request, passed-through video", "h264-high", "aac", [] { return request({"passthrough"}, {"128"}); },
         header5 + "video video0: [avc1.4d001f@2000000 copy]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 2128000\n",
         {}},
        {"subtitle file as WebVTT", "h264-high", "aac",
         [&] {
             // The subtitle gets a muxer and a group of its own and is not drawn into the picture.
             // The variant names the group, but its rate stays 1828000.
             return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) {
                 subtitleFile(r);
                 r.textSubtitlesAsWebVTT = true;
             });
         },
         header3 + "video video0: [avc1.64001f@1700000]\n"
                   "subtitle external_subtitle: [vtt@0 copy]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "mx1.vtt {external_subtitle#0} mx1-pl0-alt\n"
                   "group0 subtitle: mx1-pl0-alt\n"
                   "variant mx0-pl0 audio - video - subtitles group0 = 1828000\n",
         {}},
        {"subtitle file burned into a transcoded variant", "h264-high", "aac",
         [&] { return with(request({"variable-high-hd"}, {"128"}), subtitleFile); },
         header3 + "video video0: [avc1.64001f@1700000]\n"
                   "subtitle external_subtitle: [render->video0#0]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 1828000\n",
         {}},
        {"subtitle file lost on a passed-through variant", "h264-high", "aac",
         [&] { return with(request({"passthrough"}, {"128"}), subtitleFile); },
         header5 + "video video0: [avc1.4d001f@2000000 copy]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 2128000\n",
         {}},
        {"PGS subtitles burned in although WebVTT is asked for", "h264-high", "aac",
         [&] {
             // PGS subtitles are pictures and hold no text to write as WebVTT, so the flag has no
             // effect on them and they are drawn into the video branch.
             return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) {
                 embeddedSubtitle(r, "subtitle0");
                 r.textSubtitlesAsWebVTT = true;
             });
         },
         header3 + "video video0: [avc1.64001f@1700000]\n"
                   "subtitle subtitle0: [render->video0#0]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 1828000\n",
         {}},
        {"embedded text subtitles as WebVTT", "h264-high", "aac",
         [&] {
             // The same flag as in the row before, but "subtitle1" holds text, so it becomes a
             // WebVTT rendition just as an external file does.
             return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) {
                 embeddedSubtitle(r, "subtitle1");
                 r.textSubtitlesAsWebVTT = true;
             });
         },
         header3 + "video video0: [avc1.64001f@1700000]\n"
                   "subtitle subtitle1: [vtt@0 copy]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "mx1.vtt {subtitle1#0} mx1-pl0-alt\n"
                   "group0 subtitle: mx1-pl0-alt\n"
                   "variant mx0-pl0 audio - video - subtitles group0 = 1828000\n",
         {}},
        {"one AAC branch as audio-only variant and rendition", "h264-high", "aac",
         [] { return request({"passthrough"}, {"128"}, {"128"}); },
         header5 + "video video0: [avc1.4d001f@2000000 copy]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0} mx0-pl0\n"
                   "mx1.aac {audio0#0} mx1-pl0 mx1-pl1-alt\n"
                   "group0 audio: mx1-pl1-alt\n"
                   "variant mx0-pl0 audio group0 video - subtitles - = 2128000\n"
                   "variant mx1-pl0 audio - video - subtitles - = 128000\n",
         {}},
        {"two alternative audio names", "h264-high", "aac",
         [] { return request({"variable-high-hd"}, {"128", "64"}); },
         header3 + "video video0: [avc1.64001f@1700000]\n"
                   "audio audio0: [mp4a.40.2@128000] [mp4a.40.2@64000]\n"
                   "mx0.ts {video0#0} mx0-pl0\n"
                   "mx1.aac {audio0#0} mx1-pl0-alt\n"
                   "mx2.aac {audio0#1} mx2-pl0-alt\n"
                   "group0 audio: mx1-pl0-alt\n"
                   "group1 audio: mx2-pl0-alt\n"
                   "variant mx0-pl0 audio group0 video - subtitles - = 1828000\n"
                   "variant mx0-pl0 audio group1 video - subtitles - = 1764000\n",
         {}},
        {"a variant below the source's rate stays beside the passthrough", "small", "aac",
         [] { return request({"passthrough", "variable-low"}, {"128"}); },
         header5 + "video video0: [avc1.4d001f@300000 copy] [avc1.64001e@245000]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0} mx0-pl0\n"
                   "mx1.ts {video0#1} mx1-pl0\n"
                   "mx2.aac {audio0#0} mx2-pl0-alt\n"
                   "group0 audio: mx2-pl0-alt\n"
                   "variant mx0-pl0 audio group0 video - subtitles - = 428000\n"
                   "variant mx1-pl0 audio group0 video - subtitles - = 373000\n",
         {}},
        {"a variant above the source's rate is dropped", "h264-high", "aac",
         [] { return request({"passthrough", "variable-1080p"}, {"128"}); },
         header5 + "video video0: [avc1.4d001f@2000000 copy]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 2128000\n",
         {}},
        {"5.1 AC-3 without delay: AC-3 passthrough rendition", "h264-high", "ac3-5.1",
         [&] { return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) { r.surroundMode = 2; }); },
         surround("ac-3@448000 copy", "2148000"), {}},
        {"5.1 AC-3 with delay: AC-3 encoded rendition", "h264-high", "ac3-5.1",
         [&] {
             // With a delay the AC-3 is no longer copied but encoded at 640000, so the second
             // variant line has 1700000 + 640000 = 2340000.
             return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) {
                 r.surroundMode = 2;
                 r.audioDelay = 0.2;
             });
         },
         surround("ac-3@640000", "2340000"), {}},
        {"5.1 AC-3 with delay and no AC-3 encoder", "h264-high", "ac3-5.1",
         [&] {
             // The delay rules out the copy and the missing encoder rules out the encoding. No
             // surround rendition is left, and the single AAC branch goes back into the video's
             // transport stream.
             return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) {
                 r.surroundMode = 2;
                 r.audioDelay = 0.2;
             });
         },
         usual, {}, false},
        {"5.1 AC-3 with surround off", "h264-high", "ac3-5.1", [] { return request({"variable-high-hd"}, {"128"}); },
         usual, {}},
        {"5.1 AC-3 passthrough needs only a non-zero surround mode", "h264-high", "ac3-5.1",
         [&] { return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) { r.surroundMode = 1; }); },
         surround("ac-3@448000 copy", "2148000"), {}},
        {"5.1 DTS: AC-3 encoded rendition", "h264-high", "dts-5.1",
         [&] { return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) { r.surroundMode = 2; }); },
         surround("ac-3@640000", "2340000"), {}},
        {"5.1 DTS in surround mode 1: nothing to pass through", "h264-high", "dts-5.1",
         [&] { return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) { r.surroundMode = 1; }); },
         usual, {}},
        {"stereo never gets a surround rendition", "h264-high", "aac",
         [&] { return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) { r.surroundMode = 2; }); },
         usual, {}},
        {"cellular variant beside a regular one", "h264-high", "aac",
         [] { return request({"variable-high-hd", "32"}, {"128"}); },
         header5 + "video video0: [avc1.64001f@1700000=448000] [avc1.64000c@32000]\n"
                   "audio audio0: [mp4a.40.2@128000=64000] [mp4a.40.2@32000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "mx1.ts {video0#1 audio0#1} mx1-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 512000\n"
                   "variant mx1-pl0 audio - video - subtitles - = 64000\n",
         {CELLULAR_WARNING}},
        {"cellular variant switched off", "h264-high", "aac",
         [] { return request({"variable-high-hd", "32"}, {"128", "32"}); },
         header5 + "video video0: [avc1.64001f@1700000=448000] [avc1.64000c@32000]\n"
                   "audio audio0: [mp4a.40.2@128000=64000] [mp4a.40.2@32000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 512000\n",
         {}, true, true},
        {"cellular alone is built even when switched off, without renditions", "h264-high", "aac",
         [&] {
             // The 128 kbit/s audio branch and the WebVTT branch are planned, but no muxer takes
             // them. The variant uses the second audio branch, at 32000, which together with the
             // video's 32000 gives 64000.
             return with(request({"32"}, {"128"}), [](InitRequest& r) {
                 subtitleFile(r);
                 r.textSubtitlesAsWebVTT = true;
             });
         },
         header3 + "video video0: [avc1.64000c@32000]\n"
                   "subtitle external_subtitle: [vtt@0 copy]\n"
                   "audio audio0: [mp4a.40.2@128000] [mp4a.40.2@32000]\n"
                   "mx0.ts {video0#0 audio0#1} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 64000\n",
         {CELLULAR_WARNING}, true, true},
        {"no stream of the audio name", "h264-high", "aac",
         [&] { return with(request({"variable-high-hd"}, {"128"}), [](InitRequest& r) { r.audioStreamName = "audio9"; }); },
         header3 + "video video0: [avc1.64001f@1700000]\n"
                   "mx0.ts {video0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 1700000\n",
         {}},
        {"no video: the audio that went with it becomes an audio-only variant too", "none", "aac",
         [] { return request({"1000"}, {"64"}, {"128"}); },
         headerNoVideo + "audio audio0: [mp4a.40.2@128000] [mp4a.40.2@64000]\n"
                   "mx0.aac {audio0#0} mx0-pl0\n"
                   "mx1.aac {audio0#1} mx1-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 128000\n"
                   "variant mx1-pl0 audio - video - subtitles - = 64000\n",
         {}},
        {"no video, the play queue's request: an audio-only variant", "none", "aac",
         [] { return request({"1000"}, {"128"}); },
         headerNoVideo + "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.aac {audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 128000\n",
         {}},
        {"video stream of another name: its audio goes with no variant", "h264-high", "aac",
         [&] { return with(request({"1000"}, {"128"}), [](InitRequest& r) { r.videoStreamName = "video9"; }); },
         header3 + "audio audio0: [mp4a.40.2@128000]\n", {}},
        {"unknown profile names fall back with their warnings", "h264-high", "aac",
         [] { return request({"bogus"}, {"loud"}); },
         header3 + "video video0: [avc1.64001e@1024000]\n"
                   "audio audio0: [mp4a.40.2@128000]\n"
                   "mx0.ts {video0#0 audio0#0} mx0-pl0\n"
                   "variant mx0-pl0 audio - video - subtitles - = 1152000\n",
         {"transcoding.profile: Unknown video profile 'bogus', using default (1024kbit/s)",
          "transcoding.profile: Unknown video profile 'bogus', using default (1024kbit/s)",
          "transcoding.profile: Unknown audio profile 'loud', using default (128kbit/s)"}},
    };
    for (const RegularRow& row : rows)
    {
        // Set for each row, also to false, so a row does not depend on the one before it. It has
        // to come before the topology is built, because that is when the switch takes effect.
        setCellularDisabled(row.cellularDisabled);
        // Gives the rows with an external subtitle file their cues without a file on the disk. It
        // goes away at the end of each turn of the loop.
        CueLoader cues;
        // A new capture for each row, made before the request and the topology, so that warnings
        // from making either are counted, and those of earlier rows are not.
        PelloroTest::LogCapture capture;
        InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
        const bool encoder = row.ac3Encoder;
        // Replaces the real check, so the expected texts hold whether or not the machine has an
        // AC-3 encoder.
        setUp.ac3EncoderAvailable = [encoder] { return encoder; };
        const std::string actual = describe(setUp.createRegularTopology(row.makeRequest(), media(row.videoKind, row.audioKind)));
        // Prints the whole actual text after a failure, which is easier to compare with the table
        // than the escaped strings.
        EXPECT_EQ(actual, row.expected) << row.label << "\n" << actual;
        EXPECT_EQ(warnings(capture), row.expectedWarnings) << row.label;
    }
    // Failed expectations do not leave the loop, so this line is reached and later tests find
    // cellular streaming enabled.
    setCellularDisabled(false);
}

// A file of sound alone with the play queue's usual request (a video profile that reads the
// video, and the audio to go with it) is offered as audio.
TEST(RegularTopology, FilesWithoutVideoOfferTheirAudioWhateverTheVideoProfile)
{
    InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
    // One name for each way a video profile can be treated: copied, transcoded and cellular. None
    // of them may keep the audio from being offered.
    for (const char* name : {"passthrough", "variable-low", "32"})
    {
        InitRequest r = request({name}, {"128"});
        r.videoStreamName = "";
        const std::string actual = describe(setUp.createRegularTopology(r, media("none", "aac")));
        EXPECT_NE(actual.find("mx0.aac {audio0#0} mx0-pl0\n"), std::string::npos) << name << "\n" << actual;
        // "video" also occurs in a variant line, as "video - " when there is no video group. Equal
        // positions mean that the first "video" in the text is that one, so no video stream was
        // printed ahead of it.
        EXPECT_EQ(actual.find("video"), actual.find("video - ")) << name << "\n" << actual;
    }
}

// A video that is passed through is cut at its key frames, asked of the indexer with a bounded
// wait, where the pipeline's stream time puts them; when they cannot be had the video is
// transcoded for the session instead (and the log says so), never listed on a grid its key
// frames do not fall on. Where the stream time starts, when it cannot be read, is taken as 0
// (as most containers have it), and the log says so. Transcoded topologies keep the
// grid whatever the file holds.
TEST(RegularTopology, PassedThroughVideoIsCutAtItsKeyFramesOrTranscodedWithoutThem)
{
    struct Case
    {
        const char* what;
        Names videoProfiles;
        // Whether the replaced index hands out key-frame times; false makes it return an empty
        // list, which stands for an index that was not ready in time.
        bool indexed;
        // Whether the index should be asked at all. Only a request with passthrough needs it, so
        // the transcoded case expects no call although an index is there.
        bool asked;
        Names built;       // the video profiles the topology is built from
        int segments;      // cut at key frames; 0 for the grid
        // False makes the origin hook fail. The cuts expected are the same as with a known origin,
        // as the hook's origin is 0 in both cases; only the warning differs.
        bool originKnown = true;
    };
    // Without an index the passthrough is simply dropped where another regular variant remains
    // ("variable-low"). Where nothing or only the cellular variant remains, "variable-1080p" takes
    // its place, so that the session still has a regular video.
    const Case cases[] = {
        {"passthrough, indexed", {"passthrough"}, true, true, {"passthrough"}, 6},
        {"passthrough, no index", {"passthrough"}, false, true, {"variable-1080p"}, 0},
        {"passthrough beside a transcoded variant, indexed", {"passthrough", "variable-low"}, true, true,
         {"passthrough", "variable-low"}, 6},
        {"passthrough beside a transcoded variant, no index", {"passthrough", "variable-low"}, false, true,
         {"variable-low"}, 0},
        {"passthrough beside the cellular variant, no index", {"passthrough", "32"}, false, true,
         {"variable-1080p", "32"}, 0},
        {"transcoded only", {"variable-720p"}, true, false, {"variable-720p"}, 0},
        {"passthrough, indexed, its stream time not read", {"passthrough"}, true, true, {"passthrough"}, 6, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PelloroTest::LogCapture capture;
        InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
        std::vector<std::string> asked;
        long waited = -1;
        // Key frames every 10 s from the first picture, at 0.5 s in the file.
        std::vector<Poco::Int64> index;
        // Gives 0.5, 10.5 and so on up to 50.5, six key frames in all; 60.5 is excluded. That is
        // where the six segments in the table come from.
        for (double time = 0.5; time < 60.5; time += 10)
            index.push_back(Poco::Int64(time * 1e9));
        const bool indexed = c.indexed;
        // Notes each path and the time allowed, so the test can check that the index was asked
        // once and with the bounded wait. It refers to variables of this turn of the loop and so
        // must not be called after it.
        setUp.keyFrameIndex = [&](const String& path, const AutoPtr<MediaInfo>&, long timeoutMs) {
            asked.push_back(path.str());
            waited = timeoutMs;
            return indexed ? index : std::vector<Poco::Int64>();
        };
        const InitRequest r = request(c.videoProfiles, {"128"});
        AutoPtr<MediaInfo> info = media("h264-high", "aac");
        const bool originKnown = c.originKnown;
        // Stays at -1 if the hook is not called, which tells "not asked" apart from any real wait.
        long originWaited = -1;
        setUp.streamTimeOrigin = [&](const String&, long timeoutMs, Poco::Int64& origin) {
            originWaited = timeoutMs;
            origin = 0;
            return originKnown;
        };
        InitLiveTranscoding::KeyFrames keyFrames;
        // Has to run before the topology is built: it returns the request with the video profiles
        // that can be kept and fills keyFrames. Both go on to createRegularTopology, since the
        // original request could still ask for a passthrough that has no cuts.
        const InitRequest built = setUp.withKeyFrames(r, info, keyFrames);
        EXPECT_EQ(list(c.built).join(","), built.videoProfiles.join(","));
        // Compares the whole list, so a second question to the index would fail as well as a
        // missing one.
        EXPECT_EQ(c.asked ? std::vector<std::string>{"/media/file.mkv"} : std::vector<std::string>(), asked);
        if (c.asked)
        {
            EXPECT_EQ(InitLiveTranscoding::KEY_FRAME_WAIT_MS, waited);
        }
        // The origin is needed only to place key frames, so it must not be waited for when the
        // index was not asked or came back empty.
        EXPECT_EQ(c.asked && c.indexed ? InitLiveTranscoding::STREAM_ORIGIN_WAIT_MS : -1, originWaited);

        // Added only after withKeyFrames has decided, so the topology is built with key-frame
        // times in the media information but none in keyFrames. It must still keep the grid.
        if (!c.indexed)
            info->setKeyFrameTimes(index); // what the media information holds is no reason to copy
        const AutoPtr<LiveTopology> topology = setUp.createRegularTopology(built, info, keyFrames);
        EXPECT_EQ(c.segments > 0, topology->isCutAtKeyFrames());
        if (c.segments > 0)
        {
            // The session moves the pictures from 0.5 s to 0.1 s; the playlist lasts 60 s.
            ASSERT_EQ(c.segments, topology->segmentCount());
            // The second key frame lies at 10.5 s in the file, and the shift of 0.4 s puts it at
            // 10.1 s.
            EXPECT_NEAR(10.1, topology->segmentStart(1), 1e-9);
            EXPECT_NEAR(50.1, topology->segmentStart(5), 1e-9);
            // The last segment has no key frame after it and runs to the end of the playlist: 60 -
            // 50.1 = 9.9 s.
            EXPECT_NEAR(9.9, topology->segmentLength(5), 1e-9);
        }
        // Names the profiles that are used instead, in the order of the changed request, so the
        // text differs from case to case.
        const std::string warning = "transcoding.manager: The key frames of '/media/file.mkv' are not known (waited "
                                    "3000 ms): its video is transcoded (" +
                                    list(c.built).join(", ").str() + ") for this session instead of passed through";
        const std::string originWarning = "transcoding.manager: Where the stream time of '/media/file.mkv' starts "
                                          "is not known (waited 5000 ms): its key frames are placed as if it "
                                          "started at 0";
        // The warnings are searched and not compared as a list, because a case can log others too:
        // the one with "32" has cellular video without cellular audio.
        const std::vector<std::string> heard = warnings(capture);
        // Checks both directions: the warning must be there when the index was asked in vain, and
        // must be absent in the other cases.
        EXPECT_EQ(c.asked && !c.indexed, std::find(heard.begin(), heard.end(), warning) != heard.end())
            << testing::PrintToString(heard);
        EXPECT_EQ(!c.originKnown, std::find(heard.begin(), heard.end(), originWarning) != heard.end())
            << testing::PrintToString(heard);
    }
}

TEST(RegularTopology, SubtitleFilesLoadThroughTheInstalledLoader)
{
    InitRequest r = request({"variable-high-hd"}, {"128"});
    subtitleFile(r);
    r.textSubtitlesAsWebVTT = true;

    {
        // Lives in a block of its own, so that its destructor has removed the loader before the
        // second half of the test runs.
        CueLoader cues;
        InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
        AutoPtr<LiveTopology> topology = setUp.createRegularTopology(r, media("h264-high", "aac"));
        // Exactly one load for one topology; a file read again for each branch or variant would
        // show here.
        EXPECT_EQ(cues.loads, 1);
        EXPECT_EQ(cues.lastPath, "/media/file.srt");
        EXPECT_EQ(cues.lastEncoding, "UTF-8");
        AutoPtr<Topology::SubtitleStream> subtitles =
            topology->findStream("external_subtitle").cast<Topology::SubtitleStream>();
        // The cast gives null if the stream is absent or of another type, so the test stops here
        // before it uses the pointer.
        ASSERT_TRUE(subtitles);
        EXPECT_TRUE(subtitles->subtitleData);
    }

    // Without a loader of their own the subtitle loaders read the file: one that is gone
    // gives a track without cues.
    PelloroTest::LogCapture capture;
    // This half relies on the machine having no file at /media/file.srt.
    InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
    AutoPtr<LiveTopology> topology = setUp.createRegularTopology(r, media("h264-high", "aac"));
    AutoPtr<Topology::SubtitleStream> subtitles =
        topology->findStream("external_subtitle").cast<Topology::SubtitleStream>();
    ASSERT_TRUE(subtitles);
    // A missing file still gives subtitle data, so the later steps have an object to work with;
    // only its list of cues is empty.
    ASSERT_TRUE(subtitles->subtitleData);
    EXPECT_TRUE(subtitles->subtitleData->cues().empty());
    // The missing file must not cause a warning either.
    EXPECT_TRUE(warnings(capture).empty());
}

TEST(RegularTopology, PictureSubtitlesAreTheDvdAndPgsStreamsOfTheFile)
{
    AutoPtr<MediaInfo> info = media("h264-high", "aac");
    // Adds the DVD kind, which media() does not provide, so that both picture formats are covered.
    info->addStream(stream(MediaInfo::Stream::Subtitle, "subtitle2", {{"MimeType", Value("subpicture/x-dvd")}}));
    InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
    const struct
    {
        const char* name;
        bool picture;
    } rows[] = {{"subtitle0", true}, {"subtitle1", false}, {"subtitle2", true}, {"external_subtitle", false},
                {"missing", false}};
    // The stream passed in carries nothing but a name, so the answer has to come from the media
    // information. A name that is not found there, as for an external file, counts as no picture
    // subtitle.
    for (const auto& row : rows)
        EXPECT_EQ(setUp.isPictureSubtitle(new Topology::SubtitleStream(String(row.name)), info), row.picture)
            << row.name;
}

TEST(IFrameTopology, CopiesKeyFramesOnlyOfPlainH264WithIdrFrames)
{
    // The request asks for passthrough, yet the segments here are 3 s and not the 5 s of the
    // regular topology.
    const std::string header = "type 1, segment 3, duration 60, name 'iframe'\n";
    // The planned rate is 1000000 whether the pictures are copied or encoded, and whatever the
    // source's rate: "small" has 300000 and gets the same. The audio given to each file must not
    // appear in the result.
    const struct
    {
        const char* videoKind;
        std::string expected;
    } rows[] = {
        {"h264-high", header + "video video0: [avc1.4d001f@1000000 copy]\niframe-mx0.ts {video0#0} iframe-mx0-pl0\n"},
        {"small", header + "video video0: [avc1.4d001f@1000000 copy]\niframe-mx0.ts {video0#0} iframe-mx0-pl0\n"},
        {"h264-high-10", header + "video video0: [avc1.4d001f@1000000]\niframe-mx0.ts {video0#0} iframe-mx0-pl0\n"},
        {"h264-no-idr", header + "video video0: [avc1.4d001f@1000000]\niframe-mx0.ts {video0#0} iframe-mx0-pl0\n"},
        {"mpeg4", header + "video video0: [avc1.4d001f@1000000]\niframe-mx0.ts {video0#0} iframe-mx0-pl0\n"},
        // A transport stream cannot tell a receiver to turn the pictures: they are turned here.
        {"h264-high-rotated",
         header + "video video0: [avc1.4d001f@1000000 turn rotate-90]\niframe-mx0.ts {video0#0} iframe-mx0-pl0\n"},
        {"h264-high-mirrored",
         header + "video video0: [avc1.4d001f@1000000 turn flip-rotate-0]\niframe-mx0.ts {video0#0} iframe-mx0-pl0\n"},
        // Without video the data delay is gone too, so the whole duration counts.
        {"none", "type 1, segment 3, duration 60.5, name 'iframe'\n"},
    };
    for (const auto& row : rows)
    {
        InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
        EXPECT_EQ(describe(setUp.createIFrameTopology(request({"passthrough"}, {"128"}), media(row.videoKind, "aac"))),
                  row.expected)
            << row.videoKind;
    }
}

namespace {

// Like RegularRow, but with two plans for each request, because the progressive topology is built
// once for plain and once for surround audio.
struct SimpleRow
{
    const char* label;
    const char* videoKind;
    const char* audioKind;
    std::function<InitRequest()> makeRequest;
    std::string expectedSimple;
    // "none" where no surround stream can be offered, for instance for stereo sound.
    std::string expectedSurround;
    // Covers both builds together, in the order plain and then surround, so a message logged by
    // each of them is listed twice.
    std::vector<std::string> expectedWarnings;
    bool ac3Encoder = true;
};

} // namespace

TEST(ProgressiveTopology, EdgeCases)
{
    // The segment length is 0, as a progressive stream is delivered as one piece and not cut.
    const std::string simple = "type 2, segment 0, duration 60, name 'simple'\n";
    const std::string simpleAc3 = "type 2, segment 0, duration 60, name 'simple-ac3'\n";
    const std::string passthroughVideo = "video video0: [avc1.4d001f@2000000 copy]\n";
    // Expected only for the 5.1 sources, where the name "passthrough" does not copy the audio into
    // the plain stream. Stereo AAC is copied under the same name without a warning.
    const std::string unknownPassthrough =
        "transcoding.profile: Unknown audio profile 'passthrough', using default (128kbit/s)";
    // Logged by each of the two builds, which is why the rows that expect it list it twice.
    const std::string audioOnly = "transcoding.manager: Simple topology is currently unsupported for audio only "
                                  "transcoding";
    // Mode 2 allows encoding to AC-3 as well as copying it, so these rows can expect a surround
    // stream from DTS too.
    auto surround = [](InitRequest r) {
        r.surroundMode = 2;
        return r;
    };
    auto subtitles = [](InitRequest r, bool webVTT) {
        subtitleFile(r);
        r.textSubtitlesAsWebVTT = webVTT;
        return r;
    };

    const std::vector<SimpleRow> rows = {
        {"stereo AAC passed through", "h264-high", "aac", [] { return request({"passthrough"}, {"passthrough"}); },
         simple + passthroughVideo +
             "audio audio0: [mp4a.40.2@160000 copy]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         "none", {}},
        {"5.1 AC-3: copied in simple-ac3, 640 kbit/s AAC in simple", "h264-high", "ac3-5.1",
         [&] { return surround(request({"passthrough"}, {"passthrough"})); },
         simple + passthroughVideo +
             "audio audio0: [mp4a.40.2@640000]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         simpleAc3 + passthroughVideo +
             "audio audio0: [ac-3@448000 copy]\n"
             "simple-ac3-mx0.mkv {video0#0 audio0#0} simple-ac3-mx0-pl0\n"
             "stream simple-ac3-mx0-pl0\n",
         {unknownPassthrough}},
        {"5.1 AC-3 in surround mode 1: copied, AAC left as asked", "h264-high", "ac3-5.1",
         [] {
             // Mode 1 is enough to copy AC-3 that is already there. The plain stream keeps the 128
             // kbit/s asked for.
             InitRequest r = request({"passthrough"}, {"128"});
             r.surroundMode = 1;
             return r;
         },
         simple + passthroughVideo +
             "audio audio0: [mp4a.40.2@128000]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         simpleAc3 + passthroughVideo +
             "audio audio0: [ac-3@448000 copy]\n"
             "simple-ac3-mx0.mkv {video0#0 audio0#0} simple-ac3-mx0-pl0\n"
             "stream simple-ac3-mx0-pl0\n",
         {}},
        {"5.1 DTS: AC-3 encoded in simple-ac3", "h264-high", "dts-5.1",
         [&] { return surround(request({"passthrough"}, {"passthrough"})); },
         simple + passthroughVideo +
             "audio audio0: [mp4a.40.2@640000]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         simpleAc3 + passthroughVideo +
             "audio audio0: [ac-3@640000]\n"
             "simple-ac3-mx0.mkv {video0#0 audio0#0} simple-ac3-mx0-pl0\n"
             "stream simple-ac3-mx0-pl0\n",
         {unknownPassthrough}},
        {"5.1 DTS without an AC-3 encoder: no simple-ac3", "h264-high", "dts-5.1",
         [&] { return surround(request({"passthrough"}, {"384"})); },
         simple + passthroughVideo +
             "audio audio0: [mp4a.40.2@384000]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         "none", {}, false},
        {"no alternative audio: video only", "h264-high", "ac3-5.1", [] { return request({"passthrough"}, {}); },
         simple + passthroughVideo +
             "simple-mx0.mkv {video0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         "none", {}},
        {"text subtitles as WebVTT", "h264-high", "aac",
         [&] { return subtitles(request({"variable-high-hd"}, {"128"}), true); },
         simple +
             "video video0: [avc1.64001f@1700000]\n"
             "subtitle external_subtitle: [vtt@0 copy]\n"
             "audio audio0: [mp4a.40.2@128000]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "simple-mx1.vtt {external_subtitle#0} simple-mx1-pl0-alt\n"
             "stream simple-mx0-pl0\n"
             "stream simple-mx1-pl0-alt\n",
         "none", {}},
        {"text subtitles burned in", "h264-high", "aac",
         [&] { return subtitles(request({"variable-high-hd"}, {"128"}), false); },
         simple +
             "video video0: [avc1.64001f@1700000]\n"
             "subtitle external_subtitle: [render->video0#0]\n"
             "audio audio0: [mp4a.40.2@128000]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         "none", {}},
        {"sideways source, transcoded for Cast: turned and planned upright", "h264-high-rotated", "aac",
         [] { return request({"variable-720p"}, {"192"}); },
         simple +
             "video video0: [avc1.64001e@10000000 turn rotate-90 406x720]\n"
             "audio audio0: [mp4a.40.2@192000]\n"
             "simple-mx0.mkv {video0#0 audio0#0} simple-mx0-pl0\n"
             "stream simple-mx0-pl0\n",
         "none", {}},
        {"audio-only variants asked for", "h264-high", "ac3-5.1",
         [&] { return surround(request({"passthrough"}, {"128"}, {"128"})); }, "none", "none",
         {audioOnly, audioOnly}},
        {"no video stream", "none", "ac3-5.1", [&] { return surround(request({"1000"}, {"128"})); }, "none", "none",
         {audioOnly, audioOnly}},
    };
    for (const SimpleRow& row : rows)
    {
        CueLoader cues;
        PelloroTest::LogCapture capture;
        InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
        const bool encoder = row.ac3Encoder;
        setUp.ac3EncoderAvailable = [encoder] { return encoder; };
        // The request and the media information are made once and used for both builds, so the
        // first build must not change them in a way that alters the second.
        const InitRequest r = row.makeRequest();
        AutoPtr<MediaInfo> info = media(row.videoKind, row.audioKind);
        // The plain build comes first and the surround build second; the order of the expected
        // warnings depends on it.
        const std::string actualSimple = describe(setUp.createSimpleTopology(r, info, false));
        const std::string actualSurround = describe(setUp.createSimpleTopology(r, info, true));
        EXPECT_EQ(actualSimple, row.expectedSimple) << row.label << "\n" << actualSimple;
        EXPECT_EQ(actualSurround, row.expectedSurround) << row.label << "\n" << actualSurround;
        EXPECT_EQ(warnings(capture), row.expectedWarnings) << row.label;
    }
}

TEST(ProgressiveTopology, NoneWithoutAFirstVideoStream)
{
    // The named "video" stream exists but the file has no stream of type video.
    InitRequest r = request({"passthrough"}, {"128"});
    // The name does lead to a stream, but to one of type audio, so finding the named stream must
    // not be enough to build a topology.
    r.videoStreamName = "audio0";
    InitLiveTranscoding setUp(Tag(LOGGING_TAG, 0));
    EXPECT_TRUE(setUp.createSimpleTopology(r, media("none", "aac"), false).isNull());
}
