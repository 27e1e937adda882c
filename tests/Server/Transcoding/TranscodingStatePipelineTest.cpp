// The transcoding states over a real live transcoder: segments and streams are read as HTTP
// clients read them and judged with ffmpeg and ffprobe. One short fixture (320x240 H.264 high,
// a key frame every second, AAC) stands in for a feature film.
#include "PipelineSuite.h"

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/IFrameTranscodingState.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/SimpleTranscodingState.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using PelloroTest::ffprobe;
using PelloroTest::numbers;

namespace {

// Length of the film in seconds. It has to agree with -t 20 in the fixture, since segment and
// frame counts are worked out from it.
const double DURATION = 20.0;
// One frame at 25 frames a second, 1 / 25 s, used as the tolerance when times are compared.
const double FRAME = 0.04;
const char* const AGENT = "VLC";

std::string film()
{
    // With -g 25 and -sc_threshold 0 the encoder adds no key frames at scene cuts, so they stay on
    // whole seconds. Passed-through video can then be cut exactly every 5 s.
    return PelloroTest::mediaFixture(
        "state-film.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 20 "
                          "-c:v libx264 -preset ultrafast -profile:v high -g 25 -sc_threshold 0 -pix_fmt yuv420p "
                          "-c:a aac");
}

// A minimal stream description with type, name and MIME type, which is what the passthrough
// profiles here are built from.
AutoPtr<MediaInfo::Stream> source(MediaInfo::Stream::Type type, const char* name, const char* mimeType)
{
    AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(type, name));
    stream->setProperty(MediaInfo::PROP_MIME_TYPE, Model::Value(mimeType));
    return stream;
}

// The branch is hung on its stream and also returned, because the caller has to hand the same
// branch on to a muxer or to generate().
AutoPtr<Topology::Branch> onStream(AutoPtr<Topology::Stream> stream, AutoPtr<Profile> profile)
{
    AutoPtr<Topology::Branch> branch(new Topology::Branch(profile));
    stream->addBranch(branch);
    return branch;
}

// Passthrough video in a variant, AAC as an alternative rendition, 5-s segments.
AutoPtr<LiveTopology> regularTopology()
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 5.0, DURATION, String()));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_0"));
    topology->addStream(video);
    topology->addStream(audio);
    AutoPtr<Topology::Branch> passthrough = onStream(
        video, AutoPtr<Profile>(VideoPassthroughProfile::forStream(source(MediaInfo::Stream::Video, "video_0", "video/x-h264"))));
    AutoPtr<Topology::Branch> aac = onStream(audio, AutoPtr<Profile>(AudioTranscodingProfile::forName("128")));
    // generate() lays out the muxers and playlists from the branches, so none are added by hand as
    // in the other two topologies.
    topology->generate({passthrough}, {}, {aac}, AutoPtr<Topology::Branch>());
    return topology;
}

// The progressive topology: video and audio passed through into one Matroska stream.
AutoPtr<LiveTopology> simpleTopology()
{
    // The segment length is zero because the progressive stream is delivered in one piece and not
    // cut.
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Simple, 0.0, DURATION, "simple"));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_0"));
    topology->addStream(video);
    topology->addStream(audio);
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("mkv"));
    muxer->branches->push_back(onStream(
        video, AutoPtr<Profile>(VideoPassthroughProfile::forStream(source(MediaInfo::Stream::Video, "video_0", "video/x-h264")))));
    // GStreamer describes AAC as audio/mpeg, so this type fits the film's sound track.
    muxer->branches->push_back(onStream(
        audio, AutoPtr<Profile>(AudioPassthroughProfile::forStream(source(MediaInfo::Stream::Audio, "audio_0", "audio/mpeg")))));
    topology->addMuxer(muxer);
    AutoPtr<LiveTopology::Playlist> playlist(new LiveTopology::MainPlaylist());
    muxer->addPlaylist(playlist);
    // The description must point to the same playlist object that the muxer holds.
    topology->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(playlist));
    return topology;
}

AutoPtr<LiveTopology> iFrameTopology()
{
    // Segments of 3 s, the same length that the test passes to the I-frame state. Only video is
    // added, since the stream holds nothing but key frames.
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::IFrame, 3.0, DURATION, "iframe"));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    topology->addStream(video);
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    muxer->branches->push_back(onStream(video, AutoPtr<Profile>(new VideoIFramePassthroughProfile())));
    topology->addMuxer(muxer);
    AutoPtr<LiveTopology::Playlist> playlist(new LiveTopology::MainPlaylist());
    muxer->addPlaylist(playlist);
    return topology;
}

// Reads the first playlist of the first muxer without checking that they exist, so the topology
// must be fully laid out before the call.
std::string firstPlaylist(const AutoPtr<LiveTopology>& topology)
{
    return topology->muxers[0].cast<LiveTopology::LiveMuxer>()->playlists[0]->playlistName().str();
}

// Makes a new transcoder on each call, so two states never share one. The topology is shared with
// the caller, who takes the playlist names from it.
AutoPtr<GstLiveTranscoder> transcoderFor(const AutoPtr<LiveTopology>& topology)
{
    return AutoPtr<GstLiveTranscoder>(
        new GstLiveTranscoder(Logging::Tag(), "client", topology, film(), TranscodingOptions()));
}

struct Read
{
    // Still MoreDataToCome if the time runs out, so a check for Complete fails on a timeout as
    // well as on a cancellation.
    Segment::GetDataResult result = Segment::MoreDataToCome;
    std::string bytes;
};

// Reads the segment until it is complete or cancelled (bounded).
Read readAll(AutoPtr<Segment> segment, int seconds = 30)
{
    Read read;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        Segment::GetDataResult result = Segment::MoreDataToCome;
        // Short waits let the loop look at its deadline often. The offset is the number of bytes
        // held so far, so no byte is read twice or skipped.
        Foundation::Buffer chunk = segment->getDataFromOffset(read.bytes.size(), result, 200);
        // Appended before the result is looked at, since the last data can arrive together with
        // Complete.
        read.bytes.append(chunk.data().begin(), chunk.data().end());
        read.result = result;
        if (result != Segment::MoreDataToCome)
            break;
    }
    return read;
}

// Returns the path already quoted for the shell. It can go straight into a command line but is not
// a name to open a file with.
std::string save(const PelloroTest::TempDir& dir, const std::string& name, const std::string& bytes)
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return PelloroTest::shellQuote(path);
}

// -count_frames makes ffprobe decode the stream and count the frames instead of trusting a number
// in the header. Without any output the result is -1, which can't be taken for a count.
int videoFrames(const std::string& quoted)
{
    const std::vector<double> n =
        numbers(ffprobe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                    quoted));
    return n.empty() ? -1 : int(n[0]);
}

// The interval %+#1 stops after a single packet, so this is the time of the first video packet in
// file order, or -1 if there is none.
double firstVideoPts(const std::string& quoted)
{
    const std::vector<double> n = numbers(
        ffprobe("-select_streams v:0 -show_entries packet=pts_time -read_intervals %+#1 -of csv=p=0 " +
            quoted));
    return n.empty() ? -1 : n[0];
}

// Adds nothing to the shared suite except a name under which these tests are grouped.
class StatePipeline : public PipelineTest::PipelineSuite
{
};

} // namespace

TEST_F(StatePipeline, RegularSegmentsPlayInOrderAndAFreshStateStartsWhereAsked)
{
    PelloroTest::TempDir out;
    AutoPtr<LiveTopology> topology = regularTopology();
    const std::string name = firstPlaylist(topology);
    AutoPtr<RegularTranscodingState> state(
        new RegularTranscodingState(Logging::Tag("live", 1), transcoderFor(topology), topology, 15, 5));
    // ceil(20 / 5) = 4, so the segments are numbered 0 to 3 and number 4 is the first one past the
    // end.
    const int segments = int(std::ceil(DURATION / 5.0));
    std::vector<double> starts;
    int frames = 0;
    for (int k = 0; k < segments; ++k)
    {
        SCOPED_TRACE("segment " + std::to_string(k));
        Read read = readAll(state->getSegment(name, k, AGENT, false));
        ASSERT_EQ(read.result, Segment::Complete);
        const std::string file = save(out, "seg" + std::to_string(k) + ".ts", read.bytes);
        EXPECT_EQ(PelloroTest::runCommand("ffmpeg -v error -i " + file + " -f null - 2>&1").output, "");
        starts.push_back(firstVideoPts(file));
        if (k > 0)
        {
            // Measured from segment 0 because the stream's clock need not begin at zero. Segment
            // 3, for example, must start 15 s after it, give or take one frame.
            EXPECT_NEAR(starts[k] - starts[0], 5.0 * k, FRAME);
        }
        frames += videoFrames(file);
    }
    // 20 s at 25 frames a second make 500 frames. The sum over the segments shows that none is
    // lost or doubled at a cut.
    EXPECT_EQ(frames, int(DURATION * 25));
    // A segment past the end completes with no bytes. It is neither cancelled nor left waiting for
    // data that can't come.
    Read past = readAll(state->getSegment(name, segments, AGENT, false));
    EXPECT_EQ(past.result, Segment::Complete);
    EXPECT_TRUE(past.bytes.empty());
    state->shutDown();

    // A fresh state asked first for segment 2 starts 10 s after the first run's segment 0.
    AutoPtr<LiveTopology> again = regularTopology();
    // New topology, transcoder and state, so nothing from the first run can help to place the
    // segment.
    AutoPtr<RegularTranscodingState> fresh(
        new RegularTranscodingState(Logging::Tag("live", 2), transcoderFor(again), again, 15, 5));
    Read second = readAll(fresh->getSegment(firstPlaylist(again), 2, AGENT, false));
    ASSERT_EQ(second.result, Segment::Complete);
    // Segment 2 begins at 2 x 5 = 10 s. Comparing it with the first run's segment 0 shows that the
    // timestamps don't depend on which segment was asked for first.
    EXPECT_NEAR(firstVideoPts(save(out, "fresh2.ts", second.bytes)) - starts[0], 10.0, FRAME);
    fresh->shutDown();
}

TEST_F(StatePipeline, ProgressiveStreamIsMatroskaFromTheAskedSecondAndANewRequestCancelsTheOld)
{
    PelloroTest::TempDir out;
    AutoPtr<LiveTopology> topology = simpleTopology();
    const std::string name = firstPlaylist(topology);
    AutoPtr<SimpleTranscodingState> state(new SimpleTranscodingState(Logging::Tag("live", 3), transcoderFor(topology), topology));

    // In this state the index is a start time in seconds, not a segment number: 8 asks for the
    // stream from the eighth second on.
    Read whole = readAll(state->getSegment(name, 8, AGENT, false));
    ASSERT_EQ(whole.result, Segment::Complete);
    const std::string file = save(out, "from8.mkv", whole.bytes);
    const std::string codecs = ffprobe("-show_entries stream=codec_name -of csv=p=0 " + file);
    // The order of the two tracks in the file is not fixed, so both orders are accepted.
    EXPECT_TRUE(codecs == "h264\naac\n" || codecs == "aac\nh264\n") << codecs;
    // ffprobe names this container with a list, "matroska,webm", so the name is searched for
    // instead of compared.
    EXPECT_NE(ffprobe("-show_entries format=format_name -of csv=p=0 " + file).find("matroska"),
              std::string::npos);
    EXPECT_EQ(PelloroTest::runCommand("ffmpeg -v error -i " + file + " -f null - 2>&1").output, "");
    // (20 - 8) x 25 = 300 frames. The margin of 25 is one second, the distance between key frames,
    // because passed-through video can only start at a key frame.
    EXPECT_NEAR(videoFrames(file), (DURATION - 8) * 25, 25);

    // A second main request while the first is being read cancels the first.
    AutoPtr<Segment> first = state->getSegment(name, 12, AGENT, false);
    Segment::GetDataResult result = Segment::MoreDataToCome;
    // Reading once puts the first request in use before the second arrives. The bytes are dropped,
    // and the later read begins again at offset 0.
    first->getDataFromOffset(0, result, 2000);
    AutoPtr<Segment> second = state->getSegment(name, 4, AGENT, false);
    EXPECT_EQ(readAll(first, 10).result, Segment::Cancelled);
    Read fromFour = readAll(second);
    ASSERT_EQ(fromFour.result, Segment::Complete);
    // (20 - 4) x 25 = 400 frames, with the same margin of one key frame interval. The new request
    // has to deliver its stream in full although it displaced another.
    EXPECT_NEAR(videoFrames(save(out, "from4.mkv", fromFour.bytes)), (DURATION - 4) * 25, 25);
    state->shutDown();
}

TEST_F(StatePipeline, IFrameInitAndSegmentHoldOneKeyFrame)
{
    PelloroTest::TempDir out;
    AutoPtr<LiveTopology> topology = iFrameTopology();
    const std::string name = firstPlaylist(topology);
    AutoPtr<GstLiveTranscoder> transcoder = transcoderFor(topology);
    // Set before the state takes the transcoder over, so that it is in I-frame mode from the first
    // request on.
    transcoder->iFrameOnly = true;
    AutoPtr<IFrameTranscodingState> state(
        new IFrameTranscodingState(Logging::Tag("live", 4), AutoPtr<Transcoder>(transcoder), 3.0, name));
    // The initialisation segment fills with the first output, which the request for 5 starts.
    AutoPtr<Segment> initSegment = state->getSegment(name, IFrameTranscodingState::INIT_SEGMENT_INDEX, AGENT, false);
    // Requested before the initialisation segment is read. Reading that one first would wait for
    // output that nothing had started yet.
    AutoPtr<Segment> fiveSegment = state->getSegment(name, 5, AGENT, false);
    Read init = readAll(initSegment);
    ASSERT_EQ(init.result, Segment::Complete);
    Read five = readAll(fiveSegment);
    ASSERT_EQ(five.result, Segment::Complete);
    // Initialisation bytes go first, as a player would load them, and the two parts together must
    // form a file that can be decoded.
    const std::string file = save(out, "iframe5.ts", init.bytes + five.bytes);
    const std::string frames =
        ffprobe("-select_streams v:0 -show_entries frame=key_frame,pts_time -of csv=p=0 " + file);
    // Blank lines are left out, so the number of lines is the number of frames.
    std::vector<std::string> lines;
    std::istringstream in(frames);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << frames;
    // Each line reads as key frame flag, comma, time. The flag 1 marks a key frame, and the time
    // starts at the third character.
    EXPECT_EQ(lines[0].substr(0, 2), "1,");
    // The stream's times run 3600 s ahead of the film's, so that is taken off first: 3612 would
    // stand for second 12.
    const double time = std::stod(lines[0].substr(2)) - 3600.0;
    // Segment 5 starts at 5 x 3 = 15 s. The frame may lie on that point or up to ten seconds
    // before it, so from 5 to 15 s with one frame of slack at either end.
    EXPECT_LE(time, 15.0 + FRAME);
    EXPECT_GE(time, 5.0 - FRAME) << "a key frame of the ten seconds before the segment's start";
    state->shutDown();
}
