// The video segment on decoded frames with the real out-of-process encoder: size, rate, key
// frames and B-frames of what it writes, judged by ffprobe.
#include "PipelineSuite.h"

#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PipelineSegments.h"
#include "Server/Transcoding/VideoOrientation.h"
#include "Server/Transcoding/VideoSegment.h"
#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;

namespace {

// Runs a file through filesrc, decodebin, the segment under test, h264parse, mp4mux and filesink.
// The segment can be built only when decodebin shows its decoded pad, so encode() makes the fixed
// parts and padAdded() puts the segment between them. A test sets branch, and where needed quirks
// and iFrames, before it calls encode(), because the callback reads them while the pipeline
// starts.
class VideoEncoding : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Resources and elements are set up once for the suite, before a test builds a pipeline.
        PelloroTest::useEngineResources(PelloroTest::treePath("PELLORO_RESOURCES_DIR"));
        PipelineTest::ensureTranscodingElements();
        // Two seconds of 1080p25, a key frame every 25 frames.
        file = PelloroTest::mediaFixture("branch-1080p25.mkv", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 2 "
                                                               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    }

    // A static function, as GObject calls it as a plain C callback. The fixture arrives as the
    // user data given to g_signal_connect.
    static void padAdded(GstElement*, GstPad* pad, gpointer self)
    {
        VideoEncoding* test = static_cast<VideoEncoding*>(self);
        // The first pad gets the segment and later pads stay unlinked. encode() clears the member
        // after each run, so a second run in the same test builds a new segment.
        if (test->segment)
            return;
        // The I-frame segment takes no quirks. For the other one they carry the choice of allowing
        // B-frames.
        if (test->iFrames)
            test->segment = new VideoIFrameSegment(GST_BIN(test->pipeline), pad, test->branch, TranscodingOptions());
        else
            test->segment =
                new VideoSegment(GST_BIN(test->pipeline), pad, test->branch, TranscodingOptions(), test->quirks);
        // Getting a static pad returns a reference of our own, which is given back after linking.
        GstPad* sink = gst_element_get_static_pad(test->parse, "sink");
        gst_pad_link(test->segment->srcPad, sink);
        gst_object_unref(sink);
    }

    // Encodes input, by default the suite's 1080p fixture, into an MP4 file at output. Returns
    // whether the pipeline played to its end, so callers assert on it before they probe the file.
    bool encode(const std::string& output, const std::string& input = file)
    {
        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        g_object_set(source, "location", input.c_str(), nullptr);
        GstElement* decode = gst_element_factory_make("decodebin", nullptr);
        parse = gst_element_factory_make("h264parse", nullptr);
        GstElement* mux = gst_element_factory_make("mp4mux", nullptr);
        GstElement* sink = gst_element_factory_make("filesink", nullptr);
        g_object_set(sink, "location", output.c_str(), nullptr);
        // The bin takes over the elements, so releasing the pipeline at the end releases them too.
        gst_bin_add_many(GST_BIN(pipeline), source, decode, parse, mux, sink, nullptr);
        // decodebin has no source pads before it has recognised the stream, so the chain is linked
        // in two halves with a gap after decode. padAdded() closes the gap.
        gst_element_link(source, decode);
        gst_element_link_many(parse, mux, sink, nullptr);
        // Has to be connected before the pipeline plays, or the pad could appear with nobody
        // listening and the parser would get no data.
        g_signal_connect(decode, "pad-added", G_CALLBACK(&VideoEncoding::padAdded), this);
        const bool ok = PelloroTest::playToEnd(pipeline, 120);
        // The segment was built into this pipeline's bin, so it is let go first. An empty member
        // also lets padAdded() build a segment in the next run.
        segment = nullptr;
        gst_object_unref(pipeline);
        return ok;
    }

    // Shared by the tests of the suite, so the fixture's path is worked out once.
    static std::string file;
    GstElement* pipeline = nullptr;
    GstElement* parse = nullptr;
    AutoPtr<Topology::Branch> branch;
    TranscodingQuirks quirks;
    bool iFrames = false;
    AutoPtr<BranchPipelineSegment> segment;
};

std::string VideoEncoding::file;

} // namespace

TEST_F(VideoEncoding, Variable720pFrom1080pIsH264At720pWithRegularKeyFrames)
{
    // Both passes use the same fixture object, so topology, branch and quirks are set anew each
    // time before encode().
    for (bool allowBFrames : {true, false})
    {
        SCOPED_TRACE(allowBFrames ? "B-frames allowed" : "no B-frames");
        AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 5, 2, ""));
        AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
        topology->addStream(stream);
        // The name gives a profile to start from, and the target bit rate is then replaced by the
        // code of the variable 720p quality.
        AutoPtr<VideoTranscodingProfile> profile = VideoTranscodingProfile::forNameAndStream("2000", nullptr);
        profile->targetBitrate = -6; // "variable-720p"
        branch = new Topology::Branch(AutoPtr<Profile>(profile));
        stream->addBranch(branch);
        quirks.allowBFrames = allowBFrames;
        PelloroTest::TempDir out;
        const std::string output = out.file("o.mp4");
        ASSERT_TRUE(encode(output));
        const std::string quoted = PelloroTest::shellQuote(output);
        // 1920 x 1080 fits 1280 x 720 exactly at a factor of 2/3, and the frame rate of the source
        // is kept.
        EXPECT_EQ(PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                          "stream=codec_name,width,height,avg_frame_rate -of csv=p=0 " +
                                          quoted)
                      .output,
                  "h264,1280,720,25/1\n");
        // One row per frame, the key frame flag first and the picture type after it, for example
        // "1,I" or "0,B".
        std::string frames = PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                     "frame=key_frame,pict_type -of csv=p=0 " +
                                                     quoted)
                                 .output;
        std::istringstream lines(frames);
        std::string line;
        int count = 0;
        // Counts the frames since the last key frame, and longest keeps the longest such run. With
        // key frames at frames 0 and 25 of 50, both runs are 24 frames long.
        int sinceKey = 0;
        int longest = 0;
        int bFrames = 0;
        while (std::getline(lines, line))
        {
            ++count;
            // Asking rfind to look at position 0 alone makes this a test for a leading "1", the
            // key frame flag.
            if (line.rfind("1", 0) == 0)
                sinceKey = 0;
            else
                longest = std::max(longest, ++sinceKey);
            if (line.find(",B") != std::string::npos)
                ++bFrames;
        }
        // Two seconds at 25 fps; the rate converter may repeat the last frame.
        EXPECT_GE(count, 50);
        EXPECT_LE(count, 51);
        // The run leaves out the key frame itself, so the longest run that passes, 59 frames,
        // means key frames 60 apart.
        EXPECT_LT(longest, 60) << "key frames at most 60 frames apart";
        // Checked in this direction alone: where B-frames are allowed the encoder may use them but
        // does not have to.
        if (!allowBFrames)
        {
            EXPECT_EQ(bFrames, 0);
        }
    }
}

TEST_F(VideoEncoding, IFrameSegmentWritesOneSmallKeyFramePerSegment)
{
    // One-second segments over the two-second fixture: two frames, one second apart.
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::IFrame, 1, 2, "iframe"));
    AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
    topology->addStream(stream);
    // No profile is given here, so the small size checked below is not taken from one.
    branch = new Topology::Branch();
    stream->addBranch(branch);
    // Makes padAdded() build the I-frame segment. GoogleTest creates a new fixture object for each
    // test, so the flag does not reach the others.
    iFrames = true;
    PelloroTest::TempDir out;
    const std::string output = out.file("i.mp4");
    ASSERT_TRUE(encode(output));
    const std::string quoted = PelloroTest::shellQuote(output);
    // A fifth of the source on each side: 1920 / 5 = 384 and 1080 / 5 = 216.
    EXPECT_EQ(PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                                      "-of csv=p=0 " +
                                      quoted)
                  .output,
              "h264,384,216\n");
    // Side data of a frame prints as an empty row of its own.
    EXPECT_EQ(PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pts_time -of "
                                      "csv=p=0 " +
                                      quoted + " | grep . | sed 's/,$//'")
                  .output,
              "1,0.000000\n1,1.000000\n");
}

// Phone videos stored turned leave the encoder upright: at the upright size, scaled within the
// profile's bounds after the turn, with the picture (and the colours: a quarter turn of 640 x 360
// must not read as high definition) a viewer of the file sees.
TEST_F(VideoEncoding, TurnedVideoIsEncodedUpright)
{
    // One directory for all forms. The encoded file is named after its form, while the two
    // pictures are overwritten in each pass.
    PelloroTest::TempDir out;
    for (const PelloroTest::TurnedForm& form : PelloroTest::turnedForms())
    {
        SCOPED_TRACE(form.name);
        const std::string input = PelloroTest::turnedMov(form, "640x360", 2);
        Vantrell::Halvern::Model::MediaInfo::Stream::Ptr source(
            new Vantrell::Halvern::Model::MediaInfo::Stream(Vantrell::Halvern::Model::MediaInfo::Stream::Video, "video_0"));
        // The size as stored in the file, before the turn. The profile has to work out the upright
        // size from this and the orientation.
        source->setProperty(Vantrell::Halvern::Model::MediaInfo::PROP_WIDTH, 640);
        source->setProperty(Vantrell::Halvern::Model::MediaInfo::PROP_HEIGHT, 360);
        // Has to come before the profile is made below, as the profile is derived from this
        // stream.
        VideoOrientation(form.rotation, form.mirrored).storeIn(*source);
        AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 3, 2, ""));
        AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
        topology->addStream(stream);
        // 720 x 576 at most: a quarter turn (360 x 640) is scaled to 324 x 576.
        branch = new Topology::Branch(
            AutoPtr<Profile>(VideoTranscodingProfile::forNameAndStream("variable-high-sd", source)));
        stream->addBranch(branch);
        const std::string output = out.file(std::string(form.name) + ".mp4");
        ASSERT_TRUE(encode(output, input));

        // True for turns of 90 and 270 degrees, which swap the sides. Turns of 0 and 180 keep
        // them, with or without mirroring.
        const bool quarter = form.rotation % 180 != 0;
        // Upright, a quarter turn is 360 x 640. The height limit of 576 gives a factor of 0.9, and
        // 360 x 0.9 = 324. The other forms stay at 640 x 360, which already fits 720 x 576.
        const int width = quarter ? 324 : 640;
        const int height = quarter ? 576 : 360;
        EXPECT_EQ(PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                          "-of csv=p=0 " +
                                          PelloroTest::shellQuote(output))
                      .output,
                  std::to_string(width) + "," + std::to_string(height) + "\n");
        const std::string picture = out.file("picture.png");
        const std::string reference = out.file("reference.png");
        // Placed after the input, -ss decodes and drops frames up to 1 s, so the picture is the
        // frame at that time and not the nearest key frame.
        ASSERT_EQ(0, PelloroTest::runCommand("ffmpeg -nostdin -v error -y -i " + PelloroTest::shellQuote(output) +
                                             " -ss 1 -frames:v 1 " + PelloroTest::shellQuote(picture))
                         .exitCode);
        // Made from the input at the same second and size, so the two pictures can be compared
        // pixel by pixel.
        ASSERT_TRUE(PelloroTest::turnedReferenceFrame(form, input, 1, width, height, reference));
        // Scaling and lossy encoding change the pixels, so the pictures have to be close but not
        // equal.
        EXPECT_GE(PelloroTest::framePsnr(picture, reference), 30.0);
    }
}
