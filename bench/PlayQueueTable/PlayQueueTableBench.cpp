// A folder tree of 5,000 video files (or the count given as the first argument) dropped on the
// play-queue table: the table model's insertItems, which expands the folders (processUrls) and
// adds every file to the queue, against "find DIR -type f" listing the same tree. Rounds
// alternate between the two with the tree in the cache; each starts from an empty queue. The
// median of the rounds' ratios is printed. Goal: at most 10.
#include "App/PlayQueueListModel.h"
#include "App/QMainLoop.h"
#include "Common/MainLoop.h"
#include "Common/PlayQueue.h"

#include "bench/support/Engine.h"
#include "bench/support/EngineFolder.h"
#include "bench/support/Processes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>

#include <gst/gst.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace Vantrell::Pelloro;

namespace {

const int ROUNDS = 7;
const int FOLDERS = 5;
const int SUBFOLDERS = 10;

typedef std::chrono::steady_clock Clock;

// FOLDERS folders of SUBFOLDERS folders each, the files spread evenly over the subfolders.
void makeTree(const std::string& root, int files)
{
    const int perFolder = (files + FOLDERS * SUBFOLDERS - 1) / (FOLDERS * SUBFOLDERS);
    int made = 0;
    for (int set = 0; set < FOLDERS; ++set)
    {
        const std::string folder = root + "/set " + std::to_string(set);
        ::mkdir(folder.c_str(), 0755);
        for (int part = 0; part < SUBFOLDERS; ++part)
        {
            const std::string subfolder = folder + "/part " + std::to_string(part);
            ::mkdir(subfolder.c_str(), 0755);
            for (int i = 0; i < perFolder && made < files; ++i, ++made)
            {
                char name[32];
                std::snprintf(name, sizeof(name), "/clip %05d.mkv", made);
                std::ofstream(subfolder + name) << made;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = PelloroBench::runCount(ROUNDS);
    PelloroBench::Table table;
    const std::string what = "dropping a tree of " + std::to_string(files) + " files on the play queue vs find";

    PelloroBench::EngineFolder folder("pelloro-playqueue-table-bench", PELLORO_RESOURCES_DIR);
    const std::string tree = folder.path() + "/tree";
    ::mkdir(tree.c_str(), 0755);
    makeTree(tree, files);

    // The analyses the queue starts run on GLib's default context, on a thread of its own.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    MainLoop::set(new QMainLoop());
    gst_init(nullptr, nullptr);
    PelloroBench::startEngine();
    int status = 0;
    {
        PelloroBench::MainLoopThread glib;
        PlayQueue::Ptr queue = new PlayQueue(nullptr);
        PlayQueueListModel* model = new PlayQueueListModel(nullptr, queue);
        const QList<QUrl> drop{QUrl::fromLocalFile(QString::fromStdString(tree))};
        const std::vector<std::string> find = {"find", tree, "-type", "f"};
        PelloroBench::runProcess(find); // the tree into the cache

        std::vector<double> ours, stock, ratios;
        for (int round = 0; round < rounds; ++round)
        {
            model->removeAllItems();
            const Clock::time_point start = Clock::now();
            model->insertItems(drop, false, 0);
            const double o = std::chrono::duration<double>(Clock::now() - start).count();
            const PelloroBench::Usage peer = PelloroBench::runProcess(find);
            std::printf("round %d: table %.3f s (%d rows), find %.3f s\n", round + 1, o, model->rowCount(),
                        peer.wall);
            std::fflush(stdout);
            if (model->rowCount() != files || !peer.ok)
            {
                table.failed(what, model->rowCount() != files ? "the queue did not get every file" : "find failed");
                break;
            }
            ours.push_back(o);
            stock.push_back(peer.wall);
            ratios.push_back(o / peer.wall);
            // The analysis the drop started ends (it fails on these files) before the next round.
            QElapsedTimer waited;
            waited.start();
            while (queue->itemCount() > 0 && queue->itemAtIndex(0)->isAnalyzing() && waited.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        if (static_cast<int>(ratios.size()) == rounds)
        {
            std::printf("median ratio %.2f\n", PelloroBench::median(ratios));
            table.row(what, PelloroBench::median(ours), PelloroBench::median(stock), "s", "<= 10");
        }
        status = table.exitStatus();

        model->removeAllItems();
        delete model;
        queue = nullptr;
        QCoreApplication::processEvents();
    }
    PelloroBench::stopRunLoop();
    MainLoop::set(nullptr);
    return status;
}
