// Packed images, JPEG through TurboJPEG, scaling, aspect correction and thumbnails. ffprobe and
// ffmpeg are the judges of the JPEG files.
#include "Server/Transcoding/Image.h"
#include "Server/Transcoding/ImageScaler.h"
#include "Server/Transcoding/ImageUtils.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace Vantrell;
using namespace Vantrell::Halvern::Transcoding;

namespace {

// A picture with a different colour in each quadrant, so scaling mistakes show.
BufferImage quadrants(Image::Format format, int width, int height)
{
    // Pixels are written by byte offset, not by colour name, so the same four values land in
    // memory whatever 32-bit format is asked for. The tests can therefore compare plain bytes for
    // RGBx, BGRx and BGRA alike.
    BufferImage image(format, width, height);
    unsigned char* pixels = image.mutableData();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            unsigned char* p = pixels + y * image.stride() + 4 * x;
            // Integer halves: with an odd size the middle row or column counts as bottom or right.
            // At height 563 the bottom half starts at row 281.
            const bool right = x >= width / 2, bottom = y >= height / 2;
            p[0] = right ? 230 : 20;
            p[1] = bottom ? 200 : 40;
            // High in two opposite corners only, which makes all four quadrants distinct: top-left
            // 20,40,60; top-right 230,40,180; bottom-left 20,200,180; bottom-right 230,200,60. A
            // flip or a crop thus changes at least one byte at a probed point.
            p[2] = (right != bottom) ? 180 : 60;
            p[3] = 255;
        }
    return image;
}

// An Image with rows longer than its pixels, as decoders hand them out.
class PaddedImage : public Image
{
public:
    // The stride is in bytes and has to be at least four times the width, or the rows would
    // overlap.
    PaddedImage(int width, int height, int stride) : _width(width), _height(height), _stride(stride), _bytes(stride * height)
    {
        // Pixel bytes are 7 and padding bytes 99, so padding that slips into a copy is seen at
        // once. With width 3 and stride 20, bytes 0 to 11 of each row are 7 and bytes 12 to 19 are
        // 99.
        for (size_t i = 0; i < _bytes.size(); ++i)
            _bytes[i] = (i % size_t(stride)) < size_t(4 * width) ? 7 : 99;
    }
    int width() const override { return _width; }
    int height() const override { return _height; }
    int stride() const override { return _stride; }
    Format format() const override { return BGRx; }
    unsigned char* mutableData() override { return _bytes.data(); }
    const unsigned char* data() const override { return _bytes.data(); }

private:
    int _width, _height, _stride;
    std::vector<unsigned char> _bytes;
};

// Gives ffprobe's text as printed, with commas between the fields and the line end kept, which is
// why the expected strings end in a newline. The path is quoted because the command goes through a
// shell.
std::string probe(const std::string& path, const std::string& entries)
{
    return PelloroTest::runCommand("ffprobe -v error -show_entries stream=" + entries + " -of csv=p=0 " +
                                   PelloroTest::shellQuote(path))
        .output;
}

// A file that cannot be opened gives an empty buffer, not an error.
Foundation::Buffer readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Foundation::Buffer(bytes.begin(), bytes.end());
}

class ImageUtilsTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, as GStreamer has to be initialised before any
    // of its elements are made.
    static void SetUpTestSuite() { PelloroTest::ensureGstInit(); }
};

TEST_F(ImageUtilsTest, FormatsMapOnlyThePackedFourBothWays)
{
    EXPECT_EQ(Image::RGBx, Image::formatFromGstVideoFormat(GST_VIDEO_FORMAT_RGBx));
    EXPECT_EQ(Image::RGBA, Image::formatFromGstVideoFormat(GST_VIDEO_FORMAT_RGBA));
    EXPECT_EQ(Image::BGRx, Image::formatFromGstVideoFormat(GST_VIDEO_FORMAT_BGRx));
    EXPECT_EQ(Image::BGRA, Image::formatFromGstVideoFormat(GST_VIDEO_FORMAT_BGRA));
    // These two have four bytes per pixel as well, but with the unused byte first, so treating
    // them as one of the packed four would shift every channel.
    EXPECT_EQ(Image::Invalid, Image::formatFromGstVideoFormat(GST_VIDEO_FORMAT_xRGB));
    EXPECT_EQ(Image::Invalid, Image::formatFromGstVideoFormat(GST_VIDEO_FORMAT_xBGR));
    EXPECT_EQ(Image::Invalid, Image::formatFromGstVideoFormat(GST_VIDEO_FORMAT_I420));
    EXPECT_EQ(GST_VIDEO_FORMAT_BGRA, Image::formatToGstVideoFormat(Image::BGRA));
    // Numbers forced into the enum must give the unknown format, not some neighbouring one.
    EXPECT_EQ(GST_VIDEO_FORMAT_UNKNOWN, Image::formatToGstVideoFormat(Image::Format(0)));
    EXPECT_EQ(GST_VIDEO_FORMAT_UNKNOWN, Image::formatToGstVideoFormat(Image::Format(5)));
}

TEST_F(ImageUtilsTest, PackedCopyDropsRowPaddingAndCopiesSharePixelsUntilWritten)
{
    // Two rows of 20 bytes go in. Packed rows need 4 * 3 = 12 bytes, so 24 bytes must come out and
    // all of them be pixels.
    PaddedImage padded(3, 2, 20);
    BufferImage copy(padded);
    EXPECT_EQ(12, copy.stride());
    ASSERT_EQ(24u, copy.buffer().size());
    for (size_t i = 0; i < 24; ++i)
        EXPECT_EQ(7, copy.data()[i]);

    // A copy points at the same pixels until mutableData() is called on one of the two. That call
    // gives the written image its own pixels, so the pointers have to be compared before it and
    // again after it.
    BufferImage shared = copy;
    EXPECT_EQ(copy.data(), shared.data());
    shared.mutableData()[0] = 1;
    EXPECT_NE(copy.data(), shared.data());
    EXPECT_EQ(7, copy.data()[0]);

    // Without pixels both accessors give null, so callers must check the size before they touch
    // data.
    BufferImage none = BufferImage::empty(Image::RGBA);
    EXPECT_EQ(nullptr, none.data());
    EXPECT_EQ(nullptr, none.mutableData());
}

TEST_F(ImageUtilsTest, CompressedJpegIsRead420AtTheImageSizeByFfprobe)
{
    PelloroTest::TempDir dir;
    const BufferImage image = quadrants(Image::BGRx, 1920, 1080);
    const Foundation::Buffer jpeg = ImageUtils::compressImageToJPG(image, 80);
    ASSERT_FALSE(jpeg.empty());
    const std::string path = dir.file("out.jpg");
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // ffprobe opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data().get().data()), jpeg.size());
    // 1080 is no multiple of the 16-line blocks of 4:2:0 JPEG. The coder pads to 1088 lines, and
    // the padding must not show in the size.
    EXPECT_EQ("mjpeg,1920,1080,yuvj420p\n", probe(path, "codec_name,width,height,pix_fmt"));

    const BufferImage loaded = ImageUtils::loadJPG(jpeg, Image::BGRx);
    EXPECT_EQ(1920, loaded.width());
    EXPECT_EQ(1080, loaded.height());
    EXPECT_EQ(7680, loaded.stride());
    // The top-left quadrant survives compression closely.
    const unsigned char* p = loaded.data() + 100 * loaded.stride() + 4 * 100;
    // The point (100,100) lies deep inside the 960x540 quadrant, away from the edges where
    // compression smears colours. The slack of 8 covers the loss at quality 80.
    EXPECT_NEAR(20, p[0], 8);
    EXPECT_NEAR(40, p[1], 8);
    EXPECT_NEAR(60, p[2], 8);
}

TEST_F(ImageUtilsTest, LoadedJpegHasFfprobesSizeAndGarbageGivesAnEmptyImage)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("in.jpg");
    // Both sides are odd, so a loader that rounds to even sizes or to whole blocks would be
    // caught.
    ASSERT_EQ(0, PelloroTest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=333x187 -frames:v 1 " +
                                         PelloroTest::shellQuote(path))
                     .exitCode);
    const BufferImage image = ImageUtils::loadJPG(readFile(path), Image::RGBA);
    EXPECT_EQ("333,187\n", probe(path, "width,height"));
    EXPECT_EQ(333, image.width());
    EXPECT_EQ(187, image.height());
    EXPECT_EQ(Image::RGBA, image.format());

    const std::string text = "this is not a picture";
    const BufferImage garbage = ImageUtils::loadJPG(Foundation::Buffer(text.begin(), text.end()), Image::BGRA);
    EXPECT_EQ(0, garbage.width());
    EXPECT_EQ(0, garbage.height());
    EXPECT_EQ(0, garbage.stride());
    // A failed load still carries the format asked for, and only the size and the pixels are
    // empty.
    EXPECT_EQ(Image::BGRA, garbage.format());
    EXPECT_TRUE(garbage.buffer().empty());

    // The file is a good JPEG here, so the empty result comes from the target format alone.
    const BufferImage wrongFormat = ImageUtils::loadJPG(readFile(path), Image::Invalid);
    EXPECT_EQ(0, wrongFormat.width());
    // Compressing reports failure through an empty buffer, without an exception, both for an
    // unusable format and for an image with no pixels.
    EXPECT_TRUE(ImageUtils::compressImageToJPG(BufferImage(Image::Invalid, 4, 4), 80).empty());
    EXPECT_TRUE(ImageUtils::compressImageToJPG(BufferImage(Image::BGRx, 0, 0), 80).empty());
}

struct SizeCase
{
    const char* name;
    int width, height;
    enum Operation { Thumbnail, Aspect } operation;
    int a, b, c; // thumbnail: max width; aspect: numerator, denominator, max width
    int expectedWidth, expectedHeight;
};

class ImageSizeCases : public ::testing::TestWithParam<SizeCase>
{
protected:
    static void SetUpTestSuite() { PelloroTest::ensureGstInit(); }
};

TEST_P(ImageSizeCases, GivesTheExpectedSize)
{
    const SizeCase& c = GetParam();
    const BufferImage source = quadrants(Image::RGBx, c.width, c.height);
    // Thumbnail cases use only the first of the three numbers, which is why their rows hold zeros
    // for the others.
    const BufferImage result = c.operation == SizeCase::Thumbnail
                                   ? ImageUtils::scaleThumbnail(source, c.a)
                                   : ImageUtils::fixImageAspectRatio(source, c.a, c.b, c.c);
    EXPECT_EQ(c.expectedWidth, result.width());
    EXPECT_EQ(c.expectedHeight, result.height());
    EXPECT_EQ(4 * c.expectedWidth, result.stride());
    EXPECT_EQ(Image::RGBx, result.format());
    // The probe sits at three quarters of each side, in the middle of the last quadrant: for
    // 300x168 that is x 225, y 126.
    if (result.width() > 1 && result.height() > 1)
    {
        // The picture was scaled, not cut: the bottom-right quadrant is still bottom-right.
        const unsigned char* p = result.data() + (result.height() * 3 / 4) * result.stride() + 4 * (result.width() * 3 / 4);
        EXPECT_NEAR(230, p[0], 12);
        EXPECT_NEAR(200, p[1], 12);
        EXPECT_NEAR(60, p[2], 12);
    }
}

// The heights are worked out as follows. 1080 * 300 / 1920 is 168.75, cut to 168; 563 is odd and
// goes up to 564; 576 * 15 / 16 is 540; 360 * 4 / 3 is 480. A maximum of -1 sets no limit, and a
// limit of 360 narrows the picture but leaves its height at 576. The names become test names, so
// they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageSizeCases,
    ::testing::Values(SizeCase{"ThumbnailKeepsAFullHdFrame", 1920, 1080, SizeCase::Thumbnail, 1920, 0, 0, 1920, 1080},
                      SizeCase{"ThumbnailTruncatesTheHeight", 1920, 1080, SizeCase::Thumbnail, 300, 0, 0, 300, 168},
                      SizeCase{"ThumbnailRaisesOddHeights", 1000, 563, SizeCase::Thumbnail, 1000, 0, 0, 1000, 564},
                      SizeCase{"ThumbnailNeverGrows", 200, 100, SizeCase::Thumbnail, 400, 0, 0, 200, 100},
                      SizeCase{"AspectWidePixelsLoseHeight", 720, 576, SizeCase::Aspect, 16, 15, -1, 720, 540},
                      SizeCase{"AspectZeroIsSquare", 720, 576, SizeCase::Aspect, 0, 1, -1, 720, 576},
                      SizeCase{"AspectLimitsTheWidth", 720, 576, SizeCase::Aspect, 1, 1, 360, 360, 576},
                      SizeCase{"AspectTallPixelsGainHeight", 640, 360, SizeCase::Aspect, 3, 4, -1, 640, 480}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(ImageUtilsTest, AspectZeroCopiesAPackedSourceUnchanged)
{
    const BufferImage source = quadrants(Image::BGRA, 64, 48);
    const BufferImage result = ImageUtils::fixImageAspectRatio(source, 0, 1, -1);
    ASSERT_EQ(source.buffer().size(), result.buffer().size());
    // Comparing every byte shows that nothing was resampled, which a size check alone would miss.
    EXPECT_TRUE(source.buffer() == result.buffer());
}

TEST_F(ImageUtilsTest, MismatchedFormatsAreRefusedWithTheirTexts)
{
    const BufferImage source = quadrants(Image::RGBx, 8, 8);
    BufferImage target(Image::BGRx, 4, 4);
    // The message is checked too, so the exception is caught by hand. The two entry points word it
    // differently, one with "be same" and the other with "match".
    try
    {
        ImageUtils::scaleImage(source, target);
        FAIL() << "no exception";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ("Source and destination image formats must be same", e.message());
    }
    ImageScaler scaler;
    try
    {
        scaler.scaleImage(source, target);
        FAIL() << "no exception";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ("Source and destination image formats must match", e.message());
    }
}

TEST_F(ImageUtilsTest, ScalerKeepsItsBinWhileTheSizesStay)
{
    ImageScaler scaler;
    const BufferImage source = quadrants(Image::BGRx, 320, 240);
    BufferImage first(Image::BGRx, 160, 120);
    BufferImage second(Image::BGRx, 160, 120);
    scaler.scaleImage(source, first);
    scaler.scaleImage(source, second);
    // The second call had the same source size, target size and format, so it must run through the
    // bin built by the first.
    EXPECT_EQ(1, scaler.binsBuilt());
    EXPECT_TRUE(first.buffer() == second.buffer());
    // Point (140,100) of 160x120 is in the bottom-right quadrant, whose first byte is 230.
    EXPECT_NEAR(230, second.data()[100 * second.stride() + 4 * 140], 12);

    BufferImage other(Image::BGRx, 80, 60);
    scaler.scaleImage(source, other);
    // A new target size needs a new bin. The picture is probed again to show that the rebuilt one
    // scales rightly.
    EXPECT_EQ(2, scaler.binsBuilt());
    EXPECT_NEAR(230, other.data()[50 * other.stride() + 4 * 70], 12);
}

} // namespace
