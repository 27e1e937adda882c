// The video snapshot on files made with ffmpeg: which requests are answered, with which frame,
// and how the object goes away. A GLib main loop runs beside the tests for the bus watches.
#include "AnalysisFixtures.h"

#include "Server/Foundation/Callback.h"
#include "Server/Transcoding/Image.h"
#include "Server/Transcoding/VideoSnapshot.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;

namespace {

struct Answer
{
    enum Kind { Frame, Error, Eos };
    explicit Answer(Kind k) : kind(k) {}
    Kind kind;
    double seconds = 0;
    int width = 0, height = 0, aspectN = 0, aspectD = 0;
    AnalysisTest::Rgb centre{0, 0, 0};
    std::string message;
    Image::Format format = Image::RGBx;
    std::string pixels; // the picture's rows, without padding
    int phase = 0;      // the recorder's phase when the answer came
};

class Recorder : public VideoSnapshot::Delegate
{
public:
    void onVideoSnapshotAvailable(AutoPtr<VideoSnapshot>, const Image& image, double seconds, int n, int d) override
    {
        Answer answer(Answer::Frame);
        answer.seconds = seconds;
        answer.width = image.width();
        answer.height = image.height();
        answer.aspectN = n;
        answer.aspectD = d;
        const unsigned char* p = image.data() + (image.height() / 2) * image.stride() + 4 * (image.width() / 2);
        answer.centre = {p[0], p[1], p[2]};
        answer.format = image.format();
        for (int y = 0; y < image.height(); ++y)
            answer.pixels.append(reinterpret_cast<const char*>(image.data() + y * image.stride()),
                                 size_t(image.width()) * 4);
        add(answer);
    }

    void onVideoSnapshotError(AutoPtr<VideoSnapshot>, const Foundation::String& message) override
    {
        Answer answer(Answer::Error);
        answer.message = message.str();
        add(answer);
    }

    void onVideoSnapshotEOS(AutoPtr<VideoSnapshot>) override { add(Answer(Answer::Eos)); }

    // Waits until count answers arrived (bounded: a snapshot under ThreadSanitizer on a busy
    // machine may take half a minute); returns them all.
    std::vector<Answer> waitFor(size_t count, long milliseconds = 60000)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return _answers.size() >= count; });
        return _answers;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _answers.size();
    }

    // Set by the test between its calls; each answer notes the phase it came in.
    std::atomic<int> phase{0};

private:
    void add(Answer answer)
    {
        answer.phase = phase;
        std::lock_guard<std::mutex> lock(_mutex);
        _answers.push_back(answer);
        _changed.notify_all();
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Answer> _answers;
};

class VideoSnapshotTest : public AnalysisTest::EngineSuite
{
};

TEST_F(VideoSnapshotTest, RequestsDuringTheFirstPrerollAnswerTheFirstAndTheLast)
{
    Recorder recorder;
    AutoPtr<VideoSnapshot> snapshot =
        VideoSnapshot::create(&recorder, AnalysisTest::colourFile(), false, false, Image::RGBx);
    snapshot->getSnapshot(5);
    snapshot->getSnapshot(15);
    snapshot->getSnapshot(35);
    const std::vector<Answer> answers = recorder.waitFor(2);
    ASSERT_EQ(2u, answers.size());
    ASSERT_EQ(Answer::Frame, answers[0].kind);
    ASSERT_EQ(Answer::Frame, answers[1].kind);
    EXPECT_NEAR(5, answers[0].seconds, 0.05);
    AnalysisTest::expectColour(AnalysisTest::colourAt(0), answers[0].centre);
    EXPECT_NEAR(35, answers[1].seconds, 0.05);
    AnalysisTest::expectColour(AnalysisTest::colourAt(3), answers[1].centre);
    EXPECT_EQ(160, answers[1].width);
    EXPECT_EQ(1, answers[1].aspectN);

    // Later requests seek the same pipeline.
    snapshot->getSnapshot(62);
    const std::vector<Answer> more = recorder.waitFor(3);
    ASSERT_EQ(3u, more.size());
    EXPECT_NEAR(62, more[2].seconds, 0.05);
    AnalysisTest::expectColour(AnalysisTest::colourAt(6), more[2].centre);
}

TEST_F(VideoSnapshotTest, CancelledRequestIsNotAnsweredAndPastTheEndIsEos)
{
    enum Phase { Asked, Cancelled, AskedPastTheEnd };
    Recorder recorder;
    AutoPtr<VideoSnapshot> snapshot =
        VideoSnapshot::create(&recorder, AnalysisTest::colourFile(), true, false, Image::RGBx);
    snapshot->getSnapshot(1);
    ASSERT_EQ(1u, recorder.waitFor(1).size());

    // The seek runs on GStreamer's threads: its frame may come before cancel() takes the lock,
    // or late, after the next request; never between cancel() and that request.
    recorder.phase = Asked;
    snapshot->getSnapshot(50);
    snapshot->cancel();
    recorder.phase = Cancelled;
    // A cancelled answer has this long to show up: a seek here takes a small part of it.
    recorder.waitFor(3, 500);

    recorder.phase = AskedPastTheEnd;
    snapshot->getSnapshot(500);
    std::vector<Answer> answers;
    for (size_t wanted = 2; wanted < 5; ++wanted)
    {
        answers = recorder.waitFor(wanted);
        if (answers.size() < wanted || answers.back().kind != Answer::Frame)
            break;
    }
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(Answer::Eos, answers.back().kind);
    for (size_t i = 1; i < answers.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NE(int(Cancelled), answers[i].phase) << "answered after cancel()";
        if (answers[i].kind == Answer::Frame)
        {
            EXPECT_NEAR(50, answers[i].seconds, 0.05);
        }
    }
}

// Key-unit snapshots of Matroska files land on the key frame at or before the time asked, not
// seconds away, and show it as ffmpeg decodes it. After a key frame that is not an IDR picture
// (an open GOP) the next three pictures are skipped.
TEST_F(VideoSnapshotTest, KeyUnitSnapshotOfMatroskaLandsOnTheKeyFrameBeforeAndDecodes)
{
    for (const AnalysisTest::KeyFrameFile& file : AnalysisTest::keyFrameFiles())
    {
        SCOPED_TRACE(file.name);
        Recorder recorder;
        AutoPtr<VideoSnapshot> snapshot = VideoSnapshot::create(&recorder, file.path, false, false, Image::RGBx);
        size_t count = 0;
        for (double target : {10.0, 16.5, 5.0})
        {
            SCOPED_TRACE(target);
            snapshot->getSnapshot(target);
            const std::vector<Answer> answers = recorder.waitFor(++count);
            ASSERT_EQ(count, answers.size());
            const Answer& answer = answers.back();
            ASSERT_EQ(Answer::Frame, answer.kind);
            const double skipped = file.openGop ? 3 * AnalysisTest::FRAME_SECONDS : 0;
            EXPECT_NEAR(AnalysisTest::keyFrameAtOrBefore(file.path, target) + skipped, answer.seconds, 0.01);
            EXPECT_LT(AnalysisTest::differenceFromFfmpeg(answer.pixels, answer.width, answer.height, file.path,
                                                         answer.seconds),
                      3.0);
        }
    }
}

TEST_F(VideoSnapshotTest, AspectIsFixedOnlyWhenAsked)
{
    for (bool fix : {true, false})
    {
        SCOPED_TRACE(fix ? "fixed" : "as decoded");
        Recorder recorder;
        AutoPtr<VideoSnapshot> snapshot =
            VideoSnapshot::create(&recorder, AnalysisTest::anamorphicFile(), false, fix, Image::BGRx);
        snapshot->getSnapshot(0.5);
        const std::vector<Answer> answers = recorder.waitFor(1);
        ASSERT_EQ(1u, answers.size());
        ASSERT_EQ(Answer::Frame, answers[0].kind);
        EXPECT_EQ(720, answers[0].width);
        EXPECT_EQ(fix ? 540 : 576, answers[0].height);
        EXPECT_EQ(fix ? 1 : 16, answers[0].aspectN);
        EXPECT_EQ(fix ? 1 : 15, answers[0].aspectD);
    }
}

// Phone videos stored turned come upright, before and after a seek: the picture a viewer sees,
// judged against ffmpeg's frame turned as the file's display matrix says.
TEST_F(VideoSnapshotTest, TurnedVideoComesUpright)
{
    PelloroTest::TempDir folder;
    for (const PelloroTest::TurnedForm& form : PelloroTest::turnedForms())
    {
        SCOPED_TRACE(form.name);
        const std::string path = PelloroTest::turnedMov(form, "320x180", 2);
        Recorder recorder;
        AutoPtr<VideoSnapshot> snapshot = VideoSnapshot::create(&recorder, path, false, false, Image::RGBx);
        size_t count = 0;
        for (double target : {0.5, 1.5})
        {
            SCOPED_TRACE(target);
            snapshot->getSnapshot(target);
            const std::vector<Answer> answers = recorder.waitFor(++count);
            ASSERT_EQ(count, answers.size());
            const Answer& answer = answers.back();
            ASSERT_EQ(Answer::Frame, answer.kind);
            const bool quarter = form.rotation % 180 != 0;
            EXPECT_EQ(answer.width, quarter ? 180 : 320);
            EXPECT_EQ(answer.height, quarter ? 320 : 180);

            const std::string raw = folder.file("snapshot.rgb");
            std::ofstream(raw, std::ios::binary) << answer.pixels;
            const std::string picture = folder.file("snapshot.png");
            const std::string reference = folder.file("reference.png");
            ASSERT_EQ(0, PelloroTest::runCommand("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb0 -s " +
                                                 std::to_string(answer.width) + "x" + std::to_string(answer.height) +
                                                 " -i " + PelloroTest::shellQuote(raw) + " " +
                                                 PelloroTest::shellQuote(picture))
                             .exitCode);
            ASSERT_TRUE(PelloroTest::turnedReferenceFrame(form, path, answer.seconds, answer.width, answer.height,
                                                          reference));
            EXPECT_GE(PelloroTest::framePsnr(picture, reference), 30.0);
        }
    }
}

TEST_F(VideoSnapshotTest, MissingFileIsAnError)
{
    Recorder recorder;
    AutoPtr<VideoSnapshot> snapshot = VideoSnapshot::create(&recorder, "/nonexistent/file.mkv", false, false, Image::RGBx);
    snapshot->getSnapshot(1);
    // Each error the pipeline posts is passed on; there is at least the source's.
    const std::vector<Answer> answers = recorder.waitFor(1);
    // The bus keeps the snapshot alive and later errors may follow: the recorder leaves first.
    snapshot->cancel();
    ASSERT_LE(1u, answers.size());
    for (const Answer& answer : answers)
    {
        EXPECT_EQ(Answer::Error, answer.kind);
        EXPECT_FALSE(answer.message.empty());
    }
}

TEST_F(VideoSnapshotTest, DroppedSnapshotIsDeletedWithAndWithoutTheMainLoop)
{
    for (bool loopRunning : {true, false})
    {
        SCOPED_TRACE(loopRunning ? "loop running" : "loop stopped");
        std::atomic<bool> deleted{false};
        Recorder recorder;
        {
            AutoPtr<VideoSnapshot> snapshot =
                VideoSnapshot::create(&recorder, AnalysisTest::colourFile(), false, false, Image::RGBx);
            snapshot->deleteEvent().registerCallback(
                Foundation::Callback<void, Foundation::TypeList<void*, Foundation::NullType>>(
                    [&deleted](void*) { deleted = true; }));
            snapshot->getSnapshot(3);
            ASSERT_EQ(1u, recorder.waitFor(1).size());
            // Mid-play: a further request is still in flight when the last reference goes.
            snapshot->getSnapshot(40);
            if (!loopRunning)
                loop.stop();
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!deleted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(deleted);
        loop.start();
    }
}

// Snapshots made, asked and dropped on several threads at once, each at another point of its
// life (before its first frame, mid-seek, after an error), all go with their pipelines stopped:
// GStreamer says so on standard error when a pipeline goes while it still runs.
TEST_F(VideoSnapshotTest, SnapshotsDroppedOnManyThreadsAtOnceStopTheirPipelines)
{
    PelloroTest::TempDir dir;
    const std::string empty = dir.file("empty.mkv");
    std::ofstream(empty).close();
    const std::vector<std::string> files = {AnalysisTest::colourFile(), empty, "/nonexistent/file.mkv"};
    const int THREADS = 6;
    const int ROUNDS = 12;
    std::atomic<int> deleted{0};
    PelloroTest::StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round)
            {
                Recorder recorder;
                AutoPtr<VideoSnapshot> snapshot = VideoSnapshot::create(
                    &recorder, files[size_t(t + round) % files.size()], false, false, Image::RGBx);
                snapshot->deleteEvent().registerCallback(
                    Foundation::Callback<void, Foundation::TypeList<void*, Foundation::NullType>>(
                        [&deleted](void*) { ++deleted; }));
                snapshot->getSnapshot(5 + round);
                // Dropped at once, after the first answer, or with a second request in flight.
                const int when = (t + round / 3) % 3;
                if (when > 0)
                    recorder.waitFor(1, 10000);
                if (when > 1)
                    snapshot->getSnapshot(40);
                snapshot->cancel();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (deleted < THREADS * ROUNDS && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    capture.restore();
    EXPECT_EQ(THREADS * ROUNDS, deleted);
    const std::string output = capture.text();
    EXPECT_EQ(std::string::npos, output.find("Critical")) << output;
    EXPECT_EQ(std::string::npos, output.find("CRITICAL")) << output;
}

} // namespace
