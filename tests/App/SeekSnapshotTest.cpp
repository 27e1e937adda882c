// The seek preview over real frame grabbers and, where the order of requests matters, over a
// fake one: preview sizes, the frame shown against ffmpeg's, which times are asked for while the
// pointer sweeps, and requests and frames that arrive after their grabber or the preview has
// gone. Items are analysed on a loop of their own and used here once their analysis has ended.
#include "App/SeekPopover.h"
#include "App/SeekSnapshot.h"
#include "Common/ItemAnalysisEnvironment.h"
#include "Common/PlaybackSettings.h"
#include "Server/Transcoding/TranscodingPreferencesHolder.h"
#include "Server/Transcoding/TranscodingPreferencesImpl.h"
#include "QtWait.h"
#include "support/Command.h"
#include "support/EngineFolders.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QPixmap>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Transcoding::BufferImage;
using Vantrell::Halvern::Transcoding::Image;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesHolder;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesImpl;
using Vantrell::Halvern::Transcoding::VideoSnapshot;
using Vantrell::Pelloro::PlaybackSettings;
using Vantrell::Pelloro::PlayQueueItem;
// The fixture takes the class's name for the suite's.
typedef Vantrell::Pelloro::SeekSnapshot Preview;

namespace PelloroTest {

namespace {

std::string audioOnly()
{
    return makeMedia("audio.m4a", "-f lavfi -i sine=duration=1 -c:a aac");
}

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ItemAnalysisEnvironment(audioOnly));

// 10 s of moving 1080p H.264 at 10 frames a second, with a key frame every second. Tagged BT.709, as HD is read by
// default anyway by some and not by others, and softened: the preview's bilinear scaler and
// ffmpeg's bicubic one part most on pixel-sharp edges.
std::string hdVideo()
{
    return makeMedia("hd.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=10:duration=10 "
                               "-vf gblur=sigma=4,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p "
                               "-c:v libx264 -preset ultrafast -g 10 -keyint_min 10 -sc_threshold 0 "
                               "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv");
}

std::string anamorphicVideo()
{
    return makeMedia("pal.mp4", "-f lavfi -i testsrc=size=720x576:rate=25:duration=1 -vf setsar=16/15 "
                                "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}

// Waits until the default run loop has run everything queued so far.
bool drainRunLoop()
{
    auto drained = std::make_shared<std::atomic<bool>>(false);
    Vantrell::Foundation::RunLoop::defaultRunLoop().perform([drained] { *drained = true; });
    return processUntil([&] { return drained->load(); }, 60000);
}

// Holds the default run loop until released, so that requests queue up behind it.
class RunLoopHold
{
public:
    RunLoopHold()
    {
        std::shared_future<void> released = _release.get_future().share();
        auto entered = _entered;
        Vantrell::Foundation::RunLoop::defaultRunLoop().perform([released, entered] {
            *entered = true;
            released.wait();
        });
        EXPECT_TRUE(processUntil([&] { return entered->load(); }));
    }
    ~RunLoopHold() { release(); }

    void release()
    {
        if (!_released)
            _release.set_value();
        _released = true;
    }

private:
    std::promise<void> _release;
    bool _released = false;
    std::shared_ptr<std::atomic<bool>> _entered = std::make_shared<std::atomic<bool>>(false);
};

// Records the requests it gets; delivers frames and errors from a thread of its own, as the
// real grabber does from GStreamer's.
class FakeSnapshot : public VideoSnapshot
{
public:
    FakeSnapshot(VideoSnapshot::Delegate* delegate, const String& path) : delegate(delegate), path(path.str()) {}

    void cancel() override { cancelled = true; }
    void getSnapshot(double seconds) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(seconds);
    }
    void setLoggingTag(const Vantrell::Halvern::Logging::Tag&) override {}

    std::vector<double> requested()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    void deliverFrame()
    {
        std::thread([this] {
            BufferImage image(Image::RGBx, 64, 36);
            retain();
            delegate->onVideoSnapshotAvailable(AutoPtr<VideoSnapshot>(this), image, 0, 1, 1);
        }).join();
    }

    void reportError()
    {
        std::thread([this] {
            retain();
            delegate->onVideoSnapshotError(AutoPtr<VideoSnapshot>(this), String("broken"));
        }).join();
    }

    VideoSnapshot::Delegate* delegate;
    std::string path;
    std::atomic<bool> cancelled{false};

private:
    std::mutex mutex; // guards requests
    std::vector<double> requests;
};

// "Generating snapshot of <path> at <seconds>" lines of the grabbers, as whole seconds.
std::vector<int> generatedTimes(const LogCapture& log)
{
    std::vector<int> times;
    for (const std::string& text : log.texts("transcoding.snapshot"))
        if (text.rfind("Generating snapshot", 0) == 0)
            times.push_back(static_cast<int>(std::atof(text.substr(text.rfind(" at ") + 4).c_str())));
    return times;
}

// ImageMagick's PSNR of two images, in dB.
double psnr(const std::string& a, const std::string& b)
{
    const CommandResult result =
        runCommand("compare -metric PSNR " + shellQuote(a) + " " + shellQuote(b) + " null: 2>&1");
    return std::atof(result.output.c_str());
}

const QPoint POINT(640, 300);

class SeekSnapshot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useEngineFolders(folder.path(), folder.path());
        transcoding.reset(new TranscodingPreferencesImpl(&holder, [] { return false; }, true));
        settings.reset(new PlaybackSettings(folder.file("Playback.prefs"), *transcoding));
    }

    void TearDown() override
    {
        Preview::setSnapshotFactory(Preview::SnapshotFactory());
        EXPECT_TRUE(drainRunLoop());
    }

    // Grabbers from now on are fakes, kept in fakes.
    void useFakes()
    {
        Preview::setSnapshotFactory(
            [this](VideoSnapshot::Delegate* delegate, const String& path, bool, bool, Image::Format) {
                AutoPtr<FakeSnapshot> made(new FakeSnapshot(delegate, path));
                fakes.push_back(made);
                return AutoPtr<VideoSnapshot>(made);
            });
    }

    TempDir folder;
    TranscodingPreferencesHolder holder{folder.file("Transcoding.prefs")};
    std::unique_ptr<TranscodingPreferencesImpl> transcoding;
    std::unique_ptr<PlaybackSettings> settings;
    std::vector<AutoPtr<FakeSnapshot>> fakes;
};

} // namespace

TEST_F(SeekSnapshot, PreviewSizeFollowsTheVideosDimensionsAndPixelAspect)
{
    struct Row
    {
        std::string path;
        QSize size;
    };
    // 350 / (1920 / 1080) = 196.875 and 350 / (720 / 540) = 262.5, truncated; a sideways
    // 320 x 180 is shown upright: 350 / (180 / 320) = 622.2; no video, no size.
    const Row rows[] = {{hdVideo(), QSize(350, 196)},
                        {anamorphicVideo(), QSize(350, 262)},
                        {turnedMov(turnedForm("rotate-270"), "320x180", 2), QSize(350, 622)},
                        {audioOnly(), QSize(-1, -1)}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.path);
        Preview snapshot(nullptr, *settings);
        EXPECT_EQ(QSize(-1, -1), snapshot.imageSize());
        snapshot.currentItemChanged(analysedItem(row.path));
        EXPECT_EQ(row.size, snapshot.imageSize());
        if (row.size.isValid())
        {
            EXPECT_EQ(row.size, snapshot.popover()->image()->size());
        }
        // Without a size the popover still comes up with the time.
        snapshot.showPopover(POINT, 14, 3725);
        EXPECT_TRUE(snapshot.popover()->isVisible());
        EXPECT_EQ(QString("01:02:05"), snapshot.popover()->timeLabel()->text());
    }
}

TEST_F(SeekSnapshot, AspectOptionOfTheCurrentItemResizesThePreview)
{
    Preview snapshot(nullptr, *settings);
    const PlayQueueItem::Ptr item = analysedItem(hdVideo());
    snapshot.currentItemChanged(item);
    ASSERT_EQ(QSize(350, 196), snapshot.imageSize());

    struct Row
    {
        const char* option;
        QSize size;
    };
    const Row rows[] = {{"4:3", QSize(350, 262)}, {"1:1", QSize(350, 350)}, {"Default", QSize(350, 196)}};
    const PlaybackSettings::BasicStringList options = settings->aspectRatioOptions(item);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.option);
        int index = -1;
        for (size_t i = 0; i < options.size(); ++i)
            if (options[i] == String(row.option))
                index = static_cast<int>(i);
        ASSERT_NE(-1, index);
        settings->setAspectRatioOption(item, index);
        EXPECT_EQ(row.size, snapshot.imageSize());
        EXPECT_EQ(row.size, snapshot.popover()->image()->size());
    }

    // A change that leaves the pixel aspect as it was leaves the preview alone.
    snapshot.popover()->setImageSize(QSize(10, 10));
    settings->setDeinterlaceModeOption(item, 1);
    EXPECT_EQ(QSize(10, 10), snapshot.popover()->image()->size());
}

TEST_F(SeekSnapshot, FrameAtAKeyFrameLooksLikeFfmpegs)
{
    if (!haveTool("compare") || !haveTool("ffmpeg"))
        GTEST_SKIP() << "needs ImageMagick's compare and ffmpeg";
    const std::string video = hdVideo();
    Preview snapshot(nullptr, *settings);
    snapshot.currentItemChanged(analysedItem(video));
    ASSERT_EQ(QSize(350, 196), snapshot.imageSize());

    snapshot.showPopover(POINT, 14, 5);
    ASSERT_TRUE(processUntil([&] { return snapshot.shownTime() == 5; }, 60000));
    const QPixmap shown = snapshot.popover()->image()->pixmap(Qt::ReturnByValue);
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(QSize(350, 196), shown.size());
    const std::string ours = folder.file("ours.png");
    ASSERT_TRUE(shown.toImage().convertToFormat(QImage::Format_RGB32).save(QString::fromStdString(ours)));

    // The frame at 5 s and, to tell it from them, its key-frame neighbours.
    double scores[3];
    for (int t = 4; t <= 6; ++t)
    {
        const std::string reference = folder.file("ffmpeg" + std::to_string(t) + ".png");
        ASSERT_EQ(0, runCommand("ffmpeg -nostdin -v error -y -ss " + std::to_string(t) + " -i " + shellQuote(video) +
                                " -frames:v 1 -vf scale=350:196 " + shellQuote(reference))
                         .exitCode);
        scores[t - 4] = psnr(ours, reference);
    }
    std::printf("PSNR against ffmpeg's frames at 4, 5 and 6 s: %.1f, %.1f, %.1f dB\n", scores[0], scores[1], scores[2]);
    EXPECT_GE(scores[1], 25.0);
    EXPECT_LT(scores[0], scores[1] - 3) << "the frame at 4 s looks as much like it";
    EXPECT_LT(scores[2], scores[1] - 3) << "the frame at 6 s looks as much like it";
}

// A phone video stored sideways is previewed upright: taller than wide, and like ffmpeg's own
// turned frame far more than like that frame upside down or mirrored (the small picture scaled up
// keeps the scores low; the fault would swap them).
TEST_F(SeekSnapshot, SidewaysVideoIsPreviewedUpright)
{
    if (!haveTool("compare") || !haveTool("ffmpeg"))
        GTEST_SKIP() << "needs ImageMagick's compare and ffmpeg";
    const std::string video = turnedMov(turnedForm("rotate-270"), "320x180", 2);
    Preview snapshot(nullptr, *settings);
    snapshot.currentItemChanged(analysedItem(video));
    ASSERT_EQ(QSize(350, 622), snapshot.imageSize());

    snapshot.showPopover(POINT, 14, 1);
    ASSERT_TRUE(processUntil([&] { return snapshot.shownTime() == 1; }, 60000));
    const QPixmap shown = snapshot.popover()->image()->pixmap(Qt::ReturnByValue);
    ASSERT_EQ(QSize(350, 622), shown.size());
    const std::string ours = folder.file("ours.png");
    ASSERT_TRUE(shown.toImage().convertToFormat(QImage::Format_RGB32).save(QString::fromStdString(ours)));
    double scores[3];
    const char* const turns[] = {"", "hflip,vflip,", "hflip,"};
    for (int i = 0; i < 3; ++i)
    {
        const std::string reference = folder.file("ffmpeg" + std::to_string(i) + ".png");
        ASSERT_EQ(0, runCommand("ffmpeg -nostdin -v error -y -ss 1 -i " + shellQuote(video) + " -frames:v 1 -vf " +
                                turns[i] + "scale=350:622 " + shellQuote(reference))
                         .exitCode);
        scores[i] = psnr(ours, reference);
    }
    std::printf("PSNR against ffmpeg's frame upright, upside down and mirrored: %.1f, %.1f, %.1f dB\n", scores[0],
                scores[1], scores[2]);
    EXPECT_LT(scores[1], scores[0] - 6);
    EXPECT_LT(scores[2], scores[0] - 6);
}

TEST_F(SeekSnapshot, FastSweepAsksOnlyForTheRunningAndTheLastTime)
{
    Preview snapshot(nullptr, *settings);
    snapshot.currentItemChanged(analysedItem(hdVideo()));
    LogCapture log;
    // The whole sweep passes while the first frame is made.
    snapshot.showPopover(POINT, 14, 2);
    for (int t = 3; t <= 9; ++t)
        snapshot.showPopover(POINT + QPoint(t, 0), 14, t);
    EXPECT_EQ(9, snapshot.pendingTime());
    ASSERT_TRUE(processUntil(
        [&] {
            return snapshot.requestedTime() == -1 && snapshot.pendingTime() == -1 && generatedTimes(log).size() >= 2;
        },
        60000));
    ASSERT_TRUE(drainRunLoop());
    EXPECT_EQ((std::vector<int>{2, 9}), generatedTimes(log));
    EXPECT_FALSE(snapshot.popover()->image()->pixmap(Qt::ReturnByValue).isNull());
}

TEST_F(SeekSnapshot, HoverNearTheShownFrameAsksNothingAndALeaveForgetsIt)
{
    useFakes();
    Preview snapshot(nullptr, *settings);
    snapshot.currentItemChanged(analysedItem(hdVideo()));
    ASSERT_EQ(1u, fakes.size());
    FakeSnapshot& grabber = *fakes[0];

    snapshot.showPopover(POINT, 14, 5);
    ASSERT_TRUE(drainRunLoop());
    grabber.deliverFrame();
    ASSERT_TRUE(processUntil([&] { return snapshot.shownTime() == 5; }));
    EXPECT_EQ(QSize(350, 196), snapshot.popover()->image()->pixmap(Qt::ReturnByValue).size());

    // Back and forth within a second of the frame shown.
    for (int t : {5, 6, 4, 6, 5})
        snapshot.showPopover(POINT, 14, t);
    ASSERT_TRUE(drainRunLoop());
    EXPECT_EQ(std::vector<double>{5}, grabber.requested());
    EXPECT_EQ(-1, snapshot.requestedTime());

    // Two seconds away asks again; so does the same time after a leave.
    snapshot.showPopover(POINT, 14, 7);
    ASSERT_TRUE(drainRunLoop());
    grabber.deliverFrame();
    ASSERT_TRUE(processUntil([&] { return snapshot.shownTime() == 7; }));
    snapshot.hidePopover();
    snapshot.showPopover(POINT, 14, 7);
    ASSERT_TRUE(drainRunLoop());
    EXPECT_EQ((std::vector<double>{5, 7, 7}), grabber.requested());

    // After the item goes (playback stopped), hovering shows nothing.
    snapshot.currentItemChanged(PlayQueueItem::Ptr());
    EXPECT_TRUE(grabber.cancelled);
    EXPECT_FALSE(snapshot.grabber());
    processUntil([&] { return !snapshot.popover()->isVisible(); });
    snapshot.showPopover(POINT, 14, 9);
    EXPECT_FALSE(snapshot.popover()->isVisible());
}

TEST_F(SeekSnapshot, GrabberErrorBringsANewGrabberAndKeepsTheRequest)
{
    useFakes();
    Preview snapshot(nullptr, *settings);
    snapshot.currentItemChanged(analysedItem(hdVideo()));
    snapshot.showPopover(POINT, 14, 5);
    ASSERT_TRUE(drainRunLoop());
    fakes[0]->reportError();
    ASSERT_TRUE(processUntil([&] { return fakes.size() == 2; }));
    EXPECT_TRUE(fakes[0]->cancelled);
    EXPECT_EQ(AutoPtr<VideoSnapshot>(fakes[1]), snapshot.grabber());
    EXPECT_EQ(fakes[0]->path, fakes[1]->path);
    // The request stays: the preview keeps its last frame until the pointer leaves.
    EXPECT_EQ(5, snapshot.requestedTime());
    snapshot.showPopover(POINT, 14, 9);
    EXPECT_EQ(9, snapshot.pendingTime());
    snapshot.hidePopover();
    snapshot.showPopover(POINT, 14, 9);
    ASSERT_TRUE(drainRunLoop());
    EXPECT_EQ(std::vector<double>{9}, fakes[1]->requested());
    // A frame of the replaced grabber is dropped.
    fakes[0]->deliverFrame();
    QApplication::processEvents();
    EXPECT_EQ(9, snapshot.requestedTime());
}

TEST_F(SeekSnapshot, RequestWaitingWhenThePreviewGoesIsNotSent)
{
    useFakes();
    const PlayQueueItem::Ptr item = analysedItem(hdVideo());
    {
        // The item changes while a request for the old grabber waits.
        RunLoopHold hold;
        Preview snapshot(nullptr, *settings);
        snapshot.currentItemChanged(item);
        snapshot.showPopover(POINT, 14, 5);
        snapshot.currentItemChanged(analysedItem(anamorphicVideo()));
        hold.release();
        ASSERT_TRUE(drainRunLoop());
        ASSERT_EQ(2u, fakes.size());
        EXPECT_TRUE(fakes[0]->requested().empty());
        snapshot.showPopover(POINT, 14, 6);
        ASSERT_TRUE(drainRunLoop());
        EXPECT_EQ(std::vector<double>{6}, fakes[1]->requested());
    }
    {
        // The preview goes while its request waits.
        RunLoopHold hold;
        std::unique_ptr<Preview> snapshot(new Preview(nullptr, *settings));
        snapshot->currentItemChanged(item);
        snapshot->showPopover(POINT, 14, 5);
        snapshot.reset();
        hold.release();
        ASSERT_TRUE(drainRunLoop());
        ASSERT_EQ(3u, fakes.size());
        EXPECT_TRUE(fakes[2]->cancelled);
        EXPECT_TRUE(fakes[2]->requested().empty());
    }
}

TEST_F(SeekSnapshot, LateFrameIsDroppedWhenThePreviewIsGone)
{
    useFakes();
    std::unique_ptr<Preview> snapshot(new Preview(nullptr, *settings));
    snapshot->currentItemChanged(analysedItem(hdVideo()));
    snapshot->showPopover(POINT, 14, 5);
    ASSERT_TRUE(drainRunLoop());
    // Converted on the delivering thread and posted; the preview goes before it arrives.
    fakes[0]->deliverFrame();
    snapshot.reset();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(fakes[0]->cancelled);
}

} // namespace PelloroTest
