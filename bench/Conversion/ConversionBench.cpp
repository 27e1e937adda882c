// A passthrough conversion through the conversion service against the stock pipeline that does
// the same work, in one run: 10 minutes of 1080p25 H.264 and AAC stereo in Matroska copied into
// MP4. Each side's time runs from the request to the finished file; after one unmeasured
// warm-up of each, the runs alternate, ours first. Prints the median of ours / stock; goal at
// most 1.3.
#include "Server/Core/ConversionService.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/Value.h"
#include "Server/MediaLibrary/ConversionServiceImpl.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "bench/support/Engine.h"
#include "bench/support/EngineFolder.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using Foundation::String;
using Model::ConversionService;
using Model::ItemId;
using Clock = std::chrono::steady_clock;

namespace {

// Odd, so the median is one of the measured ratios.
const int RUNS = 3;
// Both the item id built in main() and FolderLoader::itemPath use this name, so the two have to
// agree.
const char* const SOURCES = "BenchSources";

// Maps the two shares of the run to their folders.
class FolderLoader : public ItemLoader
{
public:
    FolderLoader(const std::string& sources, const std::string& converted) : _sources(sources), _converted(converted) {}

    bool canHandle(const ItemId& itemId) const override { return itemId.loaderId == "FileSystemLoader"; }
    void load(const ItemId&, const LoadSettings&, LoadResult&, ModificationWatcher* watcher) override
    {
        // The loader is handed the watcher and frees it at once; the result is left as it came.
        // What this class provides is paths.
        delete watcher;
    }
    void deleteModificationWatcher(ModificationWatcher* watcher) override { delete watcher; }
    void cancelLoad(const ItemId&) override {}
    String itemPath(const ItemId& itemId) const override
    {
        // With share "BenchSources" and relative path "Movie.mkv" this gives <sources>/Movie.mkv.
        // Any other share maps to the converted folder, and an empty relative path gives the
        // folder itself.
        const String share = itemId.property("Share", Model::Value()).string();
        const String name = itemId.property("RelativePath", Model::Value()).string();
        const std::string& folder = share == SOURCES ? _sources : _converted;
        return String(name.empty() ? folder : folder + "/" + name.str());
    }

private:
    const std::string _sources;
    const std::string _converted;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from the request to the service's return to idle; negative on failure.
double runOurs(const ConversionService::InitRequest& request, const std::string& output)
{
    // Without this, a file left by the previous run would pass the size test at the end even if
    // this conversion wrote nothing.
    std::remove(output.c_str());
    const Clock::time_point start = Clock::now();
    const ConversionService::InitResponse response = ConversionService::instance().initConversion(request);
    if (!response.errorMessage.empty())
    {
        std::fprintf(stderr, "refused: %s\n", response.errorMessage.c_str());
        return -1;
    }
    while (true)
    {
        const ConversionService::ConversionState state = ConversionService::instance().conversionState();
        // Both must be empty: a request still waiting in the queue is not finished, even when no
        // item is current.
        if (state.currentItem.isEmpty() && state.queue.empty())
            break;
        // Gives up after ten minutes, so a conversion that hangs fails the bench instead of
        // blocking it.
        if (secondsSince(start) > 600)
            return -1;
        // The polling step adds roughly 5 ms at most to the measured time, little against a whole
        // conversion.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before the shell starts, so the file test is not timed. Going idle does not prove
    // success, hence the check that the output exists and is not empty.
    const double seconds = secondsSince(start);
    return std::system(("test -s '" + output + "'").c_str()) == 0 ? seconds : -1;
}

double runStock(const std::string& input, const std::string& output)
{
    std::remove(output.c_str());
    // Each branch has its own queue and so its own thread; mp4mux can then wait for one stream
    // without stalling the demuxer that must deliver the other.
    const std::string command = "gst-launch-1.0 -q filesrc location='" + input +
                                "' ! matroskademux name=d d.video_0 ! queue ! h264parse ! mp4mux name=m ! filesink "
                                "location='" + output + "' d.audio_0 ! queue ! aacparse ! m.";
    const Clock::time_point start = Clock::now();
    // The measured time includes starting the shell and gst-launch-1.0, and it ends when the
    // process exits with the file written.
    const int status = std::system(command.c_str());
    const double seconds = secondsSince(start);
    return status == 0 ? seconds : -1;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with an
// even count the upper of the two middle values is returned.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    PelloroBench::EngineFolder folder("conversion-bench", PELLORO_RESOURCES_DIR);
    if (!folder.ok())
        return 1;
    PelloroBench::startEngine();
    PelloroBench::MainLoopThread mainLoop;

    const std::string sources = folder.path() + "/sources";
    const std::string converted = folder.path() + "/converted";
    const std::string stockOutput = folder.path() + "/stock.mp4";
    std::system(("mkdir -p '" + sources + "' '" + converted + "'").c_str());
    const std::string input = sources + "/Movie.mkv";
    // 600 s at 25 frames/s gives 15000 frames with a keyframe at least every 50, that is every 2
    // s. The sine source is mono, so -ac 2 makes the stereo track.
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 600 -c:v libx264 -preset ultrafast -g 50 "
                             "-pix_fmt yuv420p -c:a aac -ac 2 '" + input + "'";
    if (std::system(make.c_str()) != 0)
    {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }

    // The request names its item only by share and relative path, so the loader that turns these
    // into a file must be registered before the first conversion.
    ItemLoader::registerLoader(ItemLoader::Ptr(new FolderLoader(sources, converted)));
    ConversionService::instance().install(
        std::unique_ptr<ConversionService::Implementation>(new Model::ConversionServiceImpl));
    ConversionService::InitRequest request;
    request.itemId = Model::FileSystemLoader::createItemId(SOURCES, "Movie.mkv");
    request.keepVideo = true;
    request.keepAudio = true;
    // The same two tracks that runStock takes from the demuxer as d.video_0 and d.audio_0.
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_0";
    // Must match the name the service gives its result, because runOurs deletes and then checks
    // exactly this file.
    const std::string ourOutput = converted + "/Movie.mp4";

    // Warm-up: analysis, plug-in loading and the page cache.
    if (runOurs(request, ourOutput) < 0 || runStock(input, stockOutput) < 0)
    {
        std::fprintf(stderr, "warm-up failed\n");
        return 1;
    }
    std::vector<double> ratios;
    for (int run = 0; run < RUNS; ++run)
    {
        const double ours = runOurs(request, ourOutput);
        const double stock = runStock(input, stockOutput);
        // A stock time of 0 is refused as well, because it is the divisor below.
        if (ours < 0 || stock <= 0)
        {
            std::fprintf(stderr, "run %d failed\n", run);
            return 1;
        }
        std::printf("run %d: ours %.2f s, stock %.2f s\n", run, ours, stock);
        // The ratio is taken per pair, so a slow spell of the machine that spans both runs largely
        // cancels out. Ours at 2.6 s and stock at 2.0 s give 1.3, which still meets the goal.
        ratios.push_back(ours / stock);
    }
    const double ratio = median(ratios);
    std::printf("conversion passthrough: ours / stock = %.2f (goal <= 1.3)\n", ratio);
    ConversionService::instance().shutDown();
    // The exit status tells the outcomes apart: 0 for goal met, 2 for a valid measurement above
    // 1.3, and 1 from the earlier returns for a failed setup or run.
    return ratio <= 1.3 ? 0 : 2;
}
