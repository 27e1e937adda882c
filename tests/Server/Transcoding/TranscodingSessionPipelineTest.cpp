// The transcoding service over a real file and the live GStreamer transcoder: set-up with the
// media information service, segments read as a receiver reads them and judged by ffmpeg, and
// the transcoders torn down after the session is closed.
#include "PipelineSuite.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/TranscodingManagerImpl.h"
#include "support/Command.h"
#include "support/EngineFolders.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::RunLoop;
using Vantrell::Halvern::Model::MediaInfo;
using namespace Vantrell::Halvern::Transcoding;
using namespace PelloroTest;

namespace {

// Three seconds of small H.264 with a key frame every second and stereo AAC.
std::string smallMovie()
{
    return mediaFixture("session-small.mkv",
                        "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                        "-t 3 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -ac 2");
}

// rfind with position 0 can match only at the very start, so this counts the texts that begin with
// the prefix. Each match is a bool that adds 0 or 1.
int count(const std::vector<std::string>& texts, const std::string& prefix)
{
    int n = 0;
    for (const std::string& text : texts)
        n += text.rfind(prefix, 0) == 0;
    return n;
}

// Reads the whole segment as the request handler does: pass after pass until it is complete,
// for at most 30 s.
bool readWhole(AutoPtr<Segment> segment, std::string& bytes)
{
    // The deadline is checked only between passes, so a pass already begun can end a little after
    // it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end)
    {
        Segment::GetDataResult result = Segment::MoreDataToCome;
        // The offset is the number of bytes already held, so passes join without gap or overlap.
        // An empty pass leaves the offset as it was and the loop asks again.
        const Buffer data = segment->getDataFromOffset(bytes.size(), result, 5000);
        bytes.append(reinterpret_cast<const char*>(data.data()->data()), data.size());
        // Checked after the append, because the pass that reports Complete can also carry the last
        // bytes.
        if (result == Segment::Complete)
            return true;
        if (result == Segment::Cancelled)
            return false;
    }
    return false;
}

} // namespace

class LiveSessionPipeline : public PipelineTest::PipelineSuite
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so that the directory outlives this function: the engine folders keep pointing
        // into it while the tests run.
        static TempDir folders;
        useEngineFolders(folders.file("Resources"), folders.path());
        PipelineSuite::SetUpTestSuite();
    }
};

TEST_F(LiveSessionPipeline, APassthroughSessionServesCleanSegmentsAndTearsItsTranscodersDown)
{
    if (!haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string movie = smallMovie();
    // Declared before the manager so that it catches the transcoder's creation and is still there
    // when its destruction is logged.
    LogCapture capture;
    TranscodingManagerImpl manager;

    TranscodingService::InitRequest request;
    request.path = movie;
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_0";
    request.videoProfiles.pushBack("passthrough");
    request.alternativeAudioProfiles.pushBack("128");
    const TranscodingService::Response response = manager.initLiveTranscoding(request, AutoPtr<MediaInfo>());
    ASSERT_TRUE(response.error.empty()) << response.error.str();
    EXPECT_EQ(response.segmentDuration, 5.0);
    const std::string id = response.sessionId.str();
    EXPECT_TRUE(std::regex_match(response.masterPlaylistPath.str(),
                                 std::regex("/live-transcoding/playlist/session0-[0-9a-f-]{36}/master\\.m3u8")))
        << response.masterPlaylistPath.str();
    // Set-up alone doesn't make a session active; the first segment request below does.
    EXPECT_FALSE(manager.sessionIsActive(id));

    AutoPtr<Segment> segment = manager.getSegment(id, "mx0-pl0", 0, "AppleCoreMedia/1.0");
    ASSERT_FALSE(segment.isNull());
    EXPECT_TRUE(manager.sessionIsActive(id));
    std::string bytes;
    ASSERT_TRUE(readWhole(segment, bytes)) << bytes.size() << " bytes read";
    // A transport stream packet is 188 bytes, so this asks for more than ten packets, 1880 bytes,
    // before ffmpeg is given the file.
    ASSERT_GT(bytes.size(), 188u * 10);
    manager.segmentHasBeenSentToClient(id, segment);
    // The test gives up its own reference before closing, so that it doesn't keep the segment
    // alive during the teardown.
    segment = AutoPtr<Segment>();

    TempDir folder;
    const std::string file = folder.file("segment0.ts");
    // The temporary stream is closed at the end of the statement, so the file is fully written
    // before ffmpeg opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    // With -v error only errors are printed, and 2>&1 brings them into the output. An empty output
    // is therefore a stricter check than the exit code, which can be 0 despite decoding errors.
    const CommandResult decoded = runCommand("ffmpeg -nostdin -hide_banner -v error -i " + shellQuote(file) +
                                             " -f null - 2>&1");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");
    const CommandResult streams = runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                             shellQuote(file));
    EXPECT_NE(streams.output.find("h264"), std::string::npos) << streams.output;
    EXPECT_NE(streams.output.find("aac"), std::string::npos) << streams.output;

    EXPECT_FALSE(manager.hasError(id));
    EXPECT_EQ(manager.closeLiveTranscoding(id), "");
    const int made = count(capture.texts("transcoding.transcoder"), "Creating transcoder for");
    EXPECT_EQ(made, 1);
    bool destroyed = false;
    // Destruction may be logged after the close call has returned, so the log is polled up to 500
    // times, 10 ms apart, about 5 s in all.
    for (int i = 0; i < 500 && !destroyed; ++i)
    {
        destroyed = count(capture.texts("transcoding.transcoder"), "Destroying transcoder") == made;
        if (!destroyed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(destroyed);
}
