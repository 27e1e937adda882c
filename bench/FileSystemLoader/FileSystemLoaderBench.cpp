// One watching pass of the file-system loader over a loaded folder of 10,000 video-named files
// (or the count given as the first argument), against the shell's own way of condensing the
// same folder: "find DIR -maxdepth 1 -printf '%f %s %T@\n' | sort | sha1sum". The pass is the
// watch a load with "LoadChildren" leaves, checked on the default executor as the poll does;
// it is made here rather than by the load, so no poll of its own runs beside the timed ones
// (under load a pass outlasts the poll's second and the timed one would wait for it). Each
// round runs both, in turn, with the folder in the cache, and prints the processor time each
// side spent; the median of the rounds' ratios is printed. The pass repeats every second while
// a client watches, so the goal is at most 2.
#include "Server/Core/FolderShare.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/ShareManager.h"
#include "Server/Core/SimpleLoadResult.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "Server/MediaLibrary/ModificationWatching.h"
#include "bench/support/Engine.h"
#include "bench/support/Processes.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Vantrell::Halvern;

namespace {

const int ROUNDS = 9;

std::string quote(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

class CountingWatcher : public ItemLoader::ModificationWatcher
{
public:
    void invalidateResult() override { ++calls; }
    std::atomic<int> calls{0};
};

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    char root[] = "/tmp/file-system-loader-bench-XXXXXX";
    if (!mkdtemp(root))
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = std::string(root) + "/share";
    const std::string data = std::string(root) + "/data";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir(data.c_str(), 0755);
    for (int i = 0; i < files; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "/movie %05d.mkv", i);
        std::ofstream(folder + name) << i;
    }

    PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, data + "/");
    PelloroBench::startRunLoop();
    Model::ShareManager::instance().addShare(new Model::FolderShare("B", "Bench", folder));
    Model::FileSystemLoader::Ptr loader(new Model::FileSystemLoader);
    const Model::ItemId shareId = Model::FileSystemLoader::createItemId("B", "");
    ItemLoader::LoadSettings settings;
    settings.properties["LoadChildren"] = Model::Value(true);
    settings.properties["ChildrenDetailsLoadPolicy"] = Model::Value(2);
    Model::SimpleLoadResult result;
    loader->load(shareId, settings, result, nullptr);
    if (static_cast<int>(result.children.size()) != files)
    {
        std::fprintf(stderr, "loaded %zu children instead of %d\n", result.children.size(), files);
        return 1;
    }
    CountingWatcher target;
    Model::FileSystemLoader::ModificationWatching::Watcher watch(
        *loader, Model::FileSystemLoader::ModificationWatching::Watcher::ITEM, settings.userId, &target);
    watch.itemId = shareId;
    watch.filesTag = result.properties.get(ItemLoader::PROP_CHILDREN_TAG, Model::Value::emptyValue()).string();
    // Seconds of processor time the pass's thread spent, set by the pass.
    double passCpu = 0;
    const auto pass = [&watch, &passCpu] {
        Vantrell::Foundation::AsyncExecutor::defaultExecutor()
            .run([&watch, &passCpu] {
                struct rusage before, after;
                ::getrusage(RUSAGE_THREAD, &before);
                watch.perform();
                ::getrusage(RUSAGE_THREAD, &after);
                passCpu = PelloroBench::cpuSeconds(after) - PelloroBench::cpuSeconds(before);
            })
            .wait();
    };

    const std::vector<std::string> find = {
        "sh", "-c", "find " + quote(folder) + " -maxdepth 1 -printf '%f %s %T@\\n' | sort | sha1sum"};
    PelloroBench::runProcess(find); // the folder into the cache
    pass();

    const int rounds = PelloroBench::runCount(ROUNDS);
    std::vector<double> ours, stock, ratios;
    for (int round = 0; round < rounds && !target.calls; ++round)
    {
        const auto start = std::chrono::steady_clock::now();
        pass();
        const double o = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const PelloroBench::Usage usage = PelloroBench::runProcess(find);
        std::printf("round %d: pass %.3f s (processor %.3f s), find | sort | sha1sum %.3f s (processor %.3f s)\n",
                    round + 1, o, passCpu, usage.wall, usage.cpu);
        std::fflush(stdout);
        if (!usage.ok)
            break;
        ours.push_back(o);
        stock.push_back(usage.wall);
        ratios.push_back(o / usage.wall);
    }
    const bool fired = target.calls != 0;
    loader = nullptr;
    Model::ShareManager::instance().removeShare("B");
    PelloroBench::stopRunLoop();
    PelloroBench::runProcess({"rm", "-rf", root});

    PelloroBench::Table table;
    const std::string what = "watching pass over " + std::to_string(files) + " files vs find | sort | sha1sum";
    if (fired)
        table.failed(what, "the unchanged folder fired its watch");
    else if (static_cast<int>(ratios.size()) != rounds)
        table.failed(what, "find | sort | sha1sum failed");
    else
    {
        std::printf("median ratio %.2f\n", PelloroBench::median(ratios));
        table.row(what, PelloroBench::median(ours), PelloroBench::median(stock), "s", "<= 2");
    }
    if (table.exitStatus() != 0)
        return table.exitStatus();
    return PelloroBench::median(ratios) <= 2 ? 0 : 2;
}
