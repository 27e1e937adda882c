// A Blu-ray-style M2TS from ffmpeg (H.264 and TrueHD, HDMV mode): the media information service
// reports the TrueHD stream with ffprobe's rate and channels, and a live session of the
// pelloro-live-session tool decodes its audio into an AAC rendition that ffmpeg reads without an
// error.
#include "../../AnalysisFixtures.h"

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Transcoding/MediaInfoService.h"
#include "Server/Transcoding/Plugins/MpegTSDemux/mpegtsdemux.h"
#include "Server/Transcoding/Plugins/Other/MlpParse.h"
#include "support/Command.h"
#include "support/EngineFolders.h"
#include "support/LiveSessionProcess.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace PelloroTest;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::MediaInfoService;

namespace {

std::string hdmvM2ts()
{
    // The TrueHD encoder is experimental in ffmpeg, hence -strict -2. With -mpegts_m2ts_mode 1
    // each 188-byte transport packet gets a 4-byte prefix, making 192, and -g 25 at 25 frames a
    // second puts keyframes at most one second apart.
    return mediaFixture("hdmv-truehd.m2ts",
                        "-f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                        "-t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a truehd -strict -2 -ac 6 "
                        "-mpegts_m2ts_mode 1");
}

// The first line of a playlist that is not a tag.
std::string firstUri(const std::string& playlist)
{
    // Reads a master playlist as well as a media playlist. A URI inside a tag's attributes is not
    // seen, and a playlist without any plain line gives an empty string.
    std::istringstream lines(playlist);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            return line;
    return std::string();
}

class HdmvM2ts : public AnalysisTest::EngineSuite
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so the folders outlive this function and stay for both tests of the suite.
        static TempDir folders;
        useEngineFolders(folders.file("Resources"), folders.path());
        // GoogleTest calls only this class's static SetUpTestSuite, which hides the base one, so
        // the base setup has to be called by hand.
        AnalysisTest::EngineSuite::SetUpTestSuite();
        mpegts_demux_register();
        gst_mlp_parse_register();
    }
};

} // namespace

TEST_F(HdmvM2ts, MediaInformationReportsTheTrueHdStreamAsFfprobeDoes)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string file = hdmvM2ts();
    // With nw=1 and nk=1 ffprobe prints bare values, sample rate before channels, so probed[0] is
    // the rate and probed[1] the channel count: 48000 and 6 for this fixture.
    const std::vector<double> probed = numbers(
        ffprobe("-select_streams a:0 -show_entries stream=sample_rate,channels -of default=nw=1:nk=1 " + shellQuote(file)));
    // Transport streams list their streams under the program too: the first pair counts.
    ASSERT_GE(probed.size(), 2u);

    const Vantrell::Foundation::FileInfo info =
        Vantrell::Foundation::FileInfoProvider::instance().fileInfoForPath(file, 3);
    const MediaInfo::Ptr media = MediaInfoService::instance().getMediaInfo(info, true, false);
    ASSERT_TRUE(media);
    const auto audio = media->streamsOfType(MediaInfo::Stream::Audio);
    // Must stop the test on failure, since front() below needs a stream to be there.
    ASSERT_EQ(audio.size(), 1u);
    const MediaInfo::Stream::Ptr stream = audio.get().front();
    const auto property = [&stream](const Vantrell::Foundation::String& name) {
        return stream->property(name, Vantrell::Halvern::Model::Value::emptyValue());
    };
    EXPECT_EQ(property(MediaInfo::PROP_MIME_TYPE).string().str(), "audio/x-true-hd");
    EXPECT_EQ(property(MediaInfo::PROP_SAMPLE_RATE).intValue(), int(probed[0]));
    EXPECT_EQ(property(MediaInfo::PROP_CHANNELS).intValue(), int(probed[1]));
    EXPECT_FALSE(property(MediaInfo::PROP_MISSING_PLUGIN).boolean());
    EXPECT_EQ(media->streamsOfType(MediaInfo::Stream::Video).size(), 1u);
}

TEST_F(HdmvM2ts, LiveSessionDecodesTheTrueHdAudio)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is needed";
    // Declared before the requests and alive until the test ends, because the playlists and the
    // segment are fetched from the running session.
    LiveSessionProcess session(PelloroTest::treePath("PELLORO_LIVE_SESSION_TOOL"),
                               {"--video=passthrough", "--alternative-audio=128", hdmvM2ts()});
    ASSERT_TRUE(session.ok()) << session.line;

    const std::string master = runCommand("curl -sf " + shellQuote(session.masterURL())).output;
    // With -f curl prints no body on an HTTP error, so a failed request here leaves the playlist
    // empty and the segment name too, which the assertion below reports along with both playlists.
    const std::string playlist = runCommand("curl -sf " + shellQuote(session.url(firstUri(master)))).output;
    const std::string segment = firstUri(playlist);
    ASSERT_FALSE(segment.empty()) << master << playlist;
    TempDir dir;
    const std::string path = dir.file("segment0.ts");
    // The output goes to a file, so here the exit code is what tells of a failed download.
    ASSERT_EQ(runCommand("curl -sf -o " + shellQuote(path) + " " + shellQuote(session.url(segment))).exitCode, 0);

    const std::vector<double> audio = numbers(ffprobe(
        "-select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of default=nw=1:nk=1 " +
        shellQuote(path)));
    ASSERT_FALSE(audio.empty());
    // AAC at 48 kHz with 1024 samples a packet gives about 187 packets in 4 seconds; 100 packets
    // are a little over 2 seconds, which leaves room for a shorter segment.
    EXPECT_GT(audio[0], 100) << "about 4 s of AAC";
    // ffmpeg can meet decoding errors and still exit with 0. At -v error it prints nothing but
    // errors, and 2>&1 brings them into the output, so the output must be empty as well.
    const CommandResult decoded =
        runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -map 0:a -f null - 2>&1");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");
}
