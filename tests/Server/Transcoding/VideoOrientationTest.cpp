// The orientation of a video stream: its tag texts, its stored properties (also in records made
// before they were stored) and the turn "videoflip" is given, judged by GStreamer's own reading
// of the tag.
#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/VideoOrientation.h"
#include "support/GstTest.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

using Vantrell::Halvern::Model::Fraction;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;
using Vantrell::Halvern::Transcoding::VideoOrientation;

// Each tag is read, written back as the same text, and compared with the method GStreamer derives
// from the same tag. The table is therefore checked against the library that does the turning.
TEST(VideoOrientation, TagTextsNameTheTurnGStreamerReadsFromThem)
{
    PelloroTest::ensureGstInit();
    struct Case
    {
        const char* tag;
        int rotation;
        bool mirrored;
        bool swapsSides;
    };
    const Case cases[] = {
        {"rotate-0", 0, false, false},        {"rotate-90", 90, false, true},
        {"rotate-180", 180, false, false},    {"rotate-270", 270, false, true},
        {"flip-rotate-0", 0, true, false},    {"flip-rotate-90", 90, true, true},
        {"flip-rotate-180", 180, true, false}, {"flip-rotate-270", 270, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tag);
        VideoOrientation orientation;
        ASSERT_TRUE(VideoOrientation::fromTag(c.tag, orientation));
        EXPECT_EQ(orientation.rotation(), c.rotation);
        EXPECT_EQ(orientation.mirrored(), c.mirrored);
        // Upright means neither turned nor mirrored: "flip-rotate-0" has no rotation but is still
        // not upright.
        EXPECT_EQ(orientation.upright(), c.rotation == 0 && !c.mirrored);
        EXPECT_EQ(orientation.swapsSides(), c.swapsSides);
        EXPECT_EQ(orientation.tag(), c.tag);

        GstTagList* tags = gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, c.tag, nullptr);
        // Starts at a value that none of the eight tags stands for, so a result left unset would
        // not match.
        GstVideoOrientationMethod expected = GST_VIDEO_ORIENTATION_CUSTOM;
        ASSERT_TRUE(gst_video_orientation_from_tag(tags, &expected));
        gst_tag_list_unref(tags);
        EXPECT_EQ(orientation.method(), expected);

        // A quarter turn swaps the sides, so 1280 x 720 becomes 720 wide. Mirroring alone changes
        // no size.
        int width = 1280, height = 720;
        orientation.turnSize(width, height);
        EXPECT_EQ(width, c.swapsSides ? 720 : 1280);
        // The shape of a pixel turns with the picture: 16/11, wider than high, becomes 11/16 after
        // a quarter turn.
        Fraction pixel(16, 11);
        orientation.turnPixelAspectRatio(pixel);
        EXPECT_EQ(pixel.toString(), c.swapsSides ? "11/16" : "16/11");
    }

    // The whole text has to match: other letter case, a trailing space, a missing angle, 45 or 360
    // degrees are all refused.
    for (const char* other : {"", "rotate-45", "Rotate-90", "rotate-360", "flip-rotate-", "rotate-90 "})
    {
        // Starts from a value other than the default, so a refused tag that reset the orientation
        // would be noticed.
        VideoOrientation orientation(90, true);
        EXPECT_FALSE(VideoOrientation::fromTag(other, orientation)) << other;
        EXPECT_EQ(orientation, VideoOrientation(90, true)) << other;
    }
}

TEST(VideoOrientation, StreamPropertiesKeepItAndOlderRecordsReadUpright)
{
    MediaInfo::Stream::Ptr stream(new MediaInfo::Stream(MediaInfo::Stream::Video, "video_0"));
    EXPECT_EQ(VideoOrientation::ofStream(stream), VideoOrientation()) << "a record stored before the rotation was";
    // A null stream is accepted and reads as upright.
    EXPECT_EQ(VideoOrientation::ofStream(MediaInfo::Stream::Ptr()), VideoOrientation());

    VideoOrientation(270, true).storeIn(*stream);
    EXPECT_EQ(stream->property(MediaInfo::PROP_ROTATION, Value()), Value(270));
    EXPECT_EQ(stream->property(MediaInfo::PROP_MIRRORED, Value()), Value(true));
    EXPECT_EQ(VideoOrientation::ofStream(stream), VideoOrientation(270, true));
    // Stored over the turn written above. The rotation is written even when it is 0, while the
    // mirror property is taken away instead of being kept as false.
    VideoOrientation(0, false).storeIn(*stream);
    EXPECT_EQ(stream->property(MediaInfo::PROP_ROTATION, Value()), Value(0));
    EXPECT_FALSE(stream->hasProperty(MediaInfo::PROP_MIRRORED));

    // Values a hand-edited or foreign record may hold.
    struct Case
    {
        Value rotation;
        Value mirrored;
        VideoOrientation expected;
    };
    // Angles are brought into one full turn: -90 + 360 = 270 and 450 - 360 = 90. An angle that is
    // no quarter turn counts as 0 but leaves the mirroring in force. A value of another type, the
    // text "90" or the number 1, is ignored.
    const Case cases[] = {
        {Value(-90), Value(), VideoOrientation(270, false)},
        {Value(450), Value(false), VideoOrientation(90, false)},
        {Value(45), Value(true), VideoOrientation(0, true)},
        {Value("90"), Value(1), VideoOrientation()},
    };
    for (const Case& c : cases)
    {
        // The same stream serves all cases, so both properties are set in each pass and nothing is
        // left from the one before.
        stream->setProperty(MediaInfo::PROP_ROTATION, c.rotation);
        stream->setProperty(MediaInfo::PROP_MIRRORED, c.mirrored);
        EXPECT_EQ(VideoOrientation::ofStream(stream), c.expected) << c.rotation.toString() << " " << c.mirrored.toString();
    }
}
