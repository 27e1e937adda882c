// The seek preview over a 60 s 1080p H.264 file: from showPopover at a time to that time's frame
// in the popover, at 20 times across the file, against "ffmpeg -ss T -i file -frames:v 1 -f
// rawvideo -" at the same times; the two alternate, time by time. The preview's first frame,
// which builds its pipeline, is taken before and not counted. Prints the mean of each side and
// their ratio. Goal: at most 1.0. Without a display it runs on Qt's offscreen platform.
#include "App/QMainLoop.h"
#include "App/SeekSnapshot.h"
#include "Common/MainLoop.h"
#include "Common/PlayQueueItem.h"
#include "Common/PlaybackSettings.h"
#include "Server/Transcoding/TranscodingPreferencesHolder.h"
#include "Server/Transcoding/TranscodingPreferencesImpl.h"

#include "bench/support/Engine.h"
#include "bench/support/EngineFolder.h"
#include "bench/support/Processes.h"

#include <QApplication>
#include <QElapsedTimer>

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace Vantrell::Pelloro;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesHolder;
using Vantrell::Halvern::Transcoding::TranscodingPreferencesImpl;

namespace {

const int POSITIONS = 20;
const int DURATION = 60;
const int WAIT_MS = 60000;

typedef std::chrono::steady_clock Clock;

bool processUntil(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
        if (timer.elapsed() > WAIT_MS)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Seconds from showPopover at t to its frame in the popover; -1 when it never came.
double preview(SeekSnapshot& snapshot, int t)
{
    const Clock::time_point start = Clock::now();
    snapshot.showPopover(QPoint(400, 300), 14, t);
    if (!processUntil([&] { return snapshot.shownTime() == t; }))
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    PelloroBench::Table table;
    const std::string what = "seek preview frame at 20 times of a 1080p H.264 file vs ffmpeg -ss -frames:v 1";

    PelloroBench::EngineFolder folder("pelloro-seek-preview-bench", PELLORO_RESOURCES_DIR);
    const std::string video = folder.path() + "/hd.mp4";
    const PelloroBench::Usage made = PelloroBench::runProcess(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(DURATION), "-c:v", "libx264", "-preset",
         "veryfast", "-pix_fmt", "yuv420p", "-g", "50", video});
    if (!made.ok)
    {
        table.failed(what, "ffmpeg could not make the file");
        return table.exitStatus();
    }

    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The analysis and the grabber's bus watches run on GLib's default context, on a thread of
    // their own.
    qputenv("QT_NO_GLIB", "1");
    QApplication application(argc, argv);
    MainLoop::set(new QMainLoop());
    gst_init(nullptr, nullptr);
    PelloroBench::startEngine();
    int status = 0;
    {
        PelloroBench::MainLoopThread glib;
        TranscodingPreferencesHolder holder(folder.path() + "/Transcoding.prefs");
        TranscodingPreferencesImpl transcoding(&holder, [] { return false; }, true);
        PlaybackSettings settings(folder.path() + "/Playback.prefs", transcoding);

        PlayQueueItem::Ptr item(new PlayQueueItem(video));
        item->generateMediaInfo();
        if (!processUntil([&] { return !item->isAnalyzing(); }) || !item->mediaInfo())
            table.failed(what, "the file was not analysed");
        else
        {
            SeekSnapshot snapshot(nullptr, settings);
            snapshot.currentItemChanged(item);
            const double first = preview(snapshot, 1);
            std::printf("first frame (builds the pipeline, not counted): %.3f s\n", first);
            std::vector<double> ours, stock;
            for (int i = 0; i < POSITIONS && first > 0; ++i)
            {
                const int t = 3 + i * (DURATION - 4) / POSITIONS;
                const double o = preview(snapshot, t);
                const PelloroBench::Usage peer = PelloroBench::runProcess(
                    {"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(t), "-i", video, "-frames:v", "1",
                     "-f", "rawvideo", "-"});
                std::printf("%2d s: preview %.3f s, ffmpeg %.3f s\n", t, o, peer.wall);
                std::fflush(stdout);
                if (o <= 0 || !peer.ok || peer.output.empty())
                {
                    table.failed(what, o <= 0 ? "the preview showed no frame" : "ffmpeg failed");
                    break;
                }
                ours.push_back(o);
                stock.push_back(peer.wall);
            }
            if (static_cast<int>(ours.size()) == POSITIONS)
            {
                double o = 0, s = 0;
                for (int i = 0; i < POSITIONS; ++i)
                {
                    o += ours[i] / POSITIONS;
                    s += stock[i] / POSITIONS;
                }
                std::printf("mean preview %.3f s, mean ffmpeg %.3f s, ratio %.2f\n", o, s, o / s);
                table.row(what, o, s, "s", "<= 1.0");
            }
            else if (first <= 0)
                table.failed(what, "the preview showed no first frame");
            snapshot.currentItemChanged(PlayQueueItem::Ptr());
        }
        status = table.exitStatus();
        item = nullptr;
        QApplication::processEvents();
    }
    PelloroBench::stopRunLoop();
    MainLoop::set(nullptr);
    return status;
}
