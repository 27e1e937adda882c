// One watching pass of the file-system loader over a loaded folder of 10,000 video-named files
// (or the count given as the first argument), against the shell's own way of condensing the
// same folder: "find DIR -maxdepth 1 -printf '%f %s %T@\n' | sort | sha1sum". Each round runs
// both, in turn, with the folder in the cache; the ratio of the median times is printed. The
// pass repeats every second while a client watches, so the goal is at most 2.
#include "Server/Core/FolderShare.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/ShareManager.h"
#include "Server/Core/SimpleLoadResult.h"
#include "Server/Core/Value.h"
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
    CountingWatcher* watcher = new CountingWatcher;
    ItemLoader::LoadSettings settings;
    settings.properties["LoadChildren"] = Model::Value(true);
    settings.properties["ChildrenDetailsLoadPolicy"] = Model::Value(2);
    Model::SimpleLoadResult result;
    loader->load(Model::FileSystemLoader::createItemId("B", ""), settings, result, watcher);
    if (static_cast<int>(result.children.size()) != files)
    {
        std::fprintf(stderr, "loaded %zu children instead of %d\n", result.children.size(), files);
        return 1;
    }

    const std::vector<std::string> find = {
        "sh", "-c", "find " + quote(folder) + " -maxdepth 1 -printf '%f %s %T@\\n' | sort | sha1sum"};
    PelloroBench::runProcess(find); // the folder into the cache
    loader->modificationWatching().perform();

    std::vector<double> ours;
    std::vector<double> stock;
    for (int round = 0; round < ROUNDS; ++round)
    {
        const auto start = std::chrono::steady_clock::now();
        loader->modificationWatching().perform();
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const PelloroBench::Usage usage = PelloroBench::runProcess(find);
        stock.push_back(usage.ok ? usage.wall : -1);
    }
    const bool fired = watcher->calls != 0;
    loader->deleteModificationWatcher(watcher);
    loader = nullptr;
    Model::ShareManager::instance().removeShare("B");
    PelloroBench::stopRunLoop();
    PelloroBench::runProcess({"rm", "-rf", root});

    PelloroBench::Table table;
    const std::string what = "watching pass over " + std::to_string(files) + " files vs find | sort | sha1sum";
    if (fired)
        table.failed(what, "the unchanged folder fired its watch");
    else
        table.row(what, PelloroBench::median(ours), PelloroBench::median(stock), "s", "<= 2");
    if (table.exitStatus() != 0)
        return table.exitStatus();
    return PelloroBench::median(ours) <= 2 * PelloroBench::median(stock) ? 0 : 2;
}
