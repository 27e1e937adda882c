// How long a play queue takes from setCurrentItem until its live session is active (the receiver
// has fetched from it), against `ffmpeg -c copy -f hls` writing its first segment of the same
// file. Runs itself inside the private network namespaces of tests/support/mdns-netns.sh (as
// root), with the fake AirPlay receiver on the peer reading what it is told to play. Five
// rounds, alternating; the median ratio is printed.
#include "Common/Browser.h"
#include "Common/Device.h"
#include "Common/MainLoop.h"
#include "Common/PelloroBase/PelloroBase.h"
#include "Common/PelloroBase/PelloroServer.h"
#include "Common/PlayQueue.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Transcoding/TranscodingService.h"

#include "bench/support/EngineFolder.h"
#include "bench/support/Processes.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/MdnsNetns.h"
#include "support/TempDir.h"
#include "support/ThreadMainLoop.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Pelloro;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Transcoding::TranscodingService;
namespace Netns = PelloroTest::MdnsNetns;

namespace {

const int ROUNDS = 5;
// Used for both the receiver and its published service, which have to agree for the engine to
// reach it.
const int RECEIVER_PORT = 7000;
const char* const HARNESS = PELLORO_SOURCE_DIR "/tests/support/mdns-netns.sh";

typedef std::chrono::steady_clock Clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds until ffmpeg has written the first segment of file into folder (emptied first), or -1.
double ffmpegFirstSegment(const std::string& file, const std::string& folder)
{
    // Has to come before the clock and the new process: a segment or playlist left from the round
    // before would end the wait below at once.
    std::system(("rm -f '" + folder + "'/*").c_str());
    const std::string segment = folder + "/s0.ts";
    const Clock::time_point start = Clock::now();
    PelloroTest::ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-c", "copy", "-f", "hls",
                                      "-hls_time", "2", "-hls_segment_filename", folder + "/s%d.ts",
                                      folder + "/index.m3u8"});
    // Stopped with SIGTERM once its first segment is there, ffmpeg ends with exit code 255.
    ffmpeg.expectExitCodes({0, 255});
    // The segment is complete once the next one is begun or the playlist names it.
    while (since(start) < 60)
    {
        struct stat info;
        if (::stat((folder + "/s1.ts").c_str(), &info) == 0 || ::stat((folder + "/index.m3u8").c_str(), &info) == 0)
            return since(start);
        // The polling step limits the precision to roughly 2 ms. queueStart uses the same step, so
        // both sides of the ratio carry a similar error.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// Holds everything a measurement needs: main loop, engine, receiver, published service, queue and
// item. They are brought up in that order, because the receiver can only be found by a running
// engine and the queue needs the device found. finish takes them down again.
class Bench
{
public:
    int run()
    {
        PelloroBench::Table table;
        PelloroBench::EngineFolder folder("pelloro-playqueue-bench", PELLORO_RESOURCES_DIR);
        PelloroTest::TempDir media;
        const std::string file = media.file("movie.mp4");
        const std::string segments = media.file("hls");
        ::mkdir(segments.c_str(), 0700);
        // A keyframe every 50 frames at 25 frames per second is one every 2 seconds. This matches
        // the -hls_time of the ffmpeg run, which copies the video and so can cut only at
        // keyframes. On failure the method returns without finish, as nothing has been started
        // yet.
        if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=25:duration=60 -f lavfi "
                         "-i sine=duration=60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac '" +
                         file + "'")
                            .c_str()) != 0)
        {
            table.failed("setCurrentItem to active session", "no media file");
            return table.exitStatus();
        }
        // The receiver is not tried if the engine fails. finish checks what exists, so it can
        // clean up after either failure.
        if (!startEngine() || !startReceiver())
        {
            table.failed("setCurrentItem to active session", "the engine or the receiver did not start");
            return finish(table);
        }
        const Device::Ptr den = findDen();
        if (!den)
        {
            table.failed("setCurrentItem to active session", "the receiver was not found");
            return finish(table);
        }
        // The queue and its item are created, used and released on the main loop's thread, hence
        // the calls through mainLoop here and in the methods below.
        mainLoop->call([&] {
            queue = new PlayQueue(PelloroServer::instance());
            queue->selectDevice(den);
            item = queue->newItem(file);
            queue->insertItem(item, 0);
        });
        // Waits for the analysis of the file to end, in success or failure, so that the first
        // round does not include its time.
        mainLoop->waitUntil([this] { return item->mediaInfo() || item->analysisFailed(); }, 60000);

        std::vector<double> ours, peer, ratios;
        for (int round = 0; round < ROUNDS; ++round)
        {
            const double o = queueStart();
            const double p = ffmpegFirstSegment(file, segments);
            std::printf("round %d: queue %.3f s, ffmpeg %.3f s\n", round + 1, o, p);
            std::fflush(stdout);
            // A failed round is left out of all three lists, so their entries keep belonging
            // together. The benchmark fails only if no round is left.
            if (o <= 0 || p <= 0)
                continue;
            ours.push_back(o);
            peer.push_back(p);
            // A ratio of times, so smaller is better: 1.2 s against 0.8 s is 1.5, within the goal
            // of 2.
            ratios.push_back(o / p);
        }
        if (ratios.empty())
            table.failed("setCurrentItem to active session", "no round finished");
        else
        {
            std::printf("median ratio %.2f\n", PelloroBench::median(ratios));
            table.row("setCurrentItem to active session vs ffmpeg's first HLS segment", PelloroBench::median(ours),
                      PelloroBench::median(peer), "s", "<= 2");
        }
        return finish(table);
    }

private:
    bool startEngine()
    {
        mainLoop = new PelloroTest::ThreadMainLoop;
        MainLoop::set(mainLoop); // owns it from now on
        base.reset(new PelloroBase(argc, argv));
        // The task gets a plain pointer and does not keep the engine alive; base must therefore
        // outlast it. The future is kept so that finish can wait for start() to return.
        PelloroBase* engine = base.get();
        result.reset(new Vantrell::Foundation::Future<int>(
            Vantrell::Foundation::AsyncExecutor::defaultExecutor().run([engine] { return engine->start(); })));
        return base->waitForStart(120000);
    }

    bool startReceiver()
    {
        // The environment variable is set whenever this runs, because main creates a Bench only in
        // that case. It has to be, since a string cannot be built from a null pointer.
        receiver.reset(new PelloroTest::FakeAirPlayReceiver(Netns::peerAddress(), RECEIVER_PORT,
                                                            {std::getenv("PELLORO_MDNS_NETNS"), "peer"}, {"--player"}));
        if (!receiver->ok())
            return false;
        // Also serves as a flag: finish withdraws the service only if this is above zero.
        published = Netns::publish("Den", "_airplay._tcp", RECEIVER_PORT, {"deviceid=AA:BB:CC:00:00:47", "model=AppleTV3,2"});
        return published > 0;
    }

    Device::Ptr findDen()
    {
        // Shared with the browse callback, which may still be called after the wait below has
        // timed out and this method has returned. A local variable captured by reference would be
        // gone by then.
        std::shared_ptr<Device::Ptr> found = std::make_shared<Device::Ptr>();
        mainLoop->call([found] {
            Browser::instance().browse(
                [found](Device::Ptr device) {
                    if (device->displayName() == "Den" && device->deviceType() == Device::AIRPLAY)
                        *found = device;
                },
                [] {}, [](const String&) {});
        });
        // On a timeout the pointer is still empty, and run reports that the receiver was not
        // found.
        mainLoop->waitUntil([found] { return static_cast<bool>(*found); }, 15000);
        return *found;
    }

    // Seconds from setCurrentItem until the new session is active, or -1.
    double queueStart()
    {
        // Ends the session of the previous round, which has been left up until now. The clock
        // starts only once its playback source is gone; otherwise the loop below could pick up the
        // old session's id and report it as active at once.
        mainLoop->call([this] { queue->stop(); });
        mainLoop->waitUntil([this] { return !queue->playbackSource(); }, 20000);
        const Clock::time_point start = Clock::now();
        mainLoop->call([this] { queue->setCurrentItem(item, true); });
        std::string session;
        while (since(start) < 60)
        {
            // The source appears some time after setCurrentItem, so the id stays empty until there
            // is one. Once known it is kept, and later passes only ask the transcoding service.
            if (session.empty())
                session = mainLoop->call([this] {
                    return queue->playbackSource() ? queue->playbackSource()->sessionId().str() : std::string();
                });
            if (!session.empty() && TranscodingService::instance().sessionIsActive(session))
                return since(start);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }

    // Works after a partial start too, since each part is checked or may be empty. The order
    // matters: the queue is released while its main loop and engine still run, and the main loop
    // goes last.
    int finish(PelloroBench::Table& table)
    {
        if (queue)
            mainLoop->call([this] {
                queue->stop();
                queue = nullptr;
                item = nullptr;
            });
        if (published > 0)
            Netns::unpublish(published);
        receiver.reset();
        if (base)
        {
            // Stop, wait, then destroy: start() may still be running on the executor's thread, and
            // freeing the engine before it returns would pull the object away from under it.
            base->stop();
            result->wait(60000);
            base.reset();
        }
        // The main loop belongs to MainLoop, so it is given up here rather than deleted, and the
        // plain pointer is cleared with it.
        MainLoop::set(nullptr);
        mainLoop = nullptr;
        return table.exitStatus();
    }

    // A small command line for the engine, kept in members so that it lives as long as the Bench.
    // The name fills its array exactly, 15 characters and the terminating zero, so a longer one
    // needs a larger array.
    int argc = 1;
    char name[16] = "playqueue-bench";
    char* argvStorage[2] = {name, nullptr};
    char** argv = argvStorage;
    PelloroTest::ThreadMainLoop* mainLoop = nullptr;
    std::unique_ptr<PelloroBase> base;
    std::unique_ptr<Vantrell::Foundation::Future<int>> result;
    std::unique_ptr<PelloroTest::FakeAirPlayReceiver> receiver;
    int published = 0;
    PlayQueue::Ptr queue;
    PlayQueueItem::Ptr item;
};

} // namespace

int main(int, char** argv)
{
    // Outside the namespaces: run again inside them.
    if (!std::getenv("PELLORO_MDNS_NETNS"))
    {
        // The variable tested above is what tells the second run from the first and stops the
        // program from starting itself again. A successful execl does not return, so the lines
        // after it are reached only when it fails.
        const std::string self = PelloroBench::selfPath();
        if (self.empty())
            return 1;
        ::execl("/bin/bash", "bash", HARNESS, "--", self.c_str(), static_cast<char*>(nullptr));
        std::perror(argv[0]);
        return 1;
    }
    return Bench().run();
}
