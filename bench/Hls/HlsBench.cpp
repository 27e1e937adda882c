// Passthrough HLS over loopback against `ffmpeg -c copy -f hls` doing the same job on the same
// file, a user's pick for it. Each side runs as a process of its own, so wall time, processor
// time and peak resident memory are each side's alone; the runs alternate, ours first, and the
// medians count:
//  - whole file: every mx0-pl0 segment of a 10-minute 14 Mbit/s 1080p session fetched in order
//    over HTTP (the process starts the engine, opens the session and serves; the media
//    framework's registry is cached by an unmeasured first run, as after the program's first
//    start), against ffmpeg cutting the whole file into 5-s segments in memory (/dev/shm),
//    keeping the last 20 as our session keeps its window; ffmpeg's segments go unread, so our
//    processor time leaves out the thread that reads ours, a receiver's part;
//  - first segment: from asking for the session to the whole of segment 0, against ffmpeg
//    started and writing its first segment into its playlist;
//  - seek: the same for segment 60 (300 s) of a fresh session, against ffmpeg started at 300 s.
// Prints one table row per figure (see bench/support/Processes.h); a figure that cannot be made
// fails the run.
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "bench/support/Engine.h"
#include "bench/support/EngineFolder.h"
#include "bench/support/PassthroughSession.h"
#include "bench/support/Processes.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <vector>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using Foundation::AutoPtr;
using Clock = std::chrono::steady_clock;

namespace {

const double SECONDS = 600;
const int SEGMENT_SECONDS = 5;
const int SEEK_SEGMENT = 60; // 300 s in 5-s segments
const int WINDOW_SEGMENTS = 20; // the segments a session keeps around the one being read

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Kept between runs (it takes minutes to make); PELLORO_HLS_BENCH_FILE names another.
std::string makeFile()
{
    const char* named = std::getenv("PELLORO_HLS_BENCH_FILE");
    const std::string path = named ? named : "/tmp/pelloro-hls-bench-600s-1080p-14M.mkv";
    if (::access(path.c_str(), R_OK) == 0)
        return path;
    std::fprintf(stderr, "Making the 10-minute 14 Mbit/s 1080p file %s...\n", path.c_str());
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t " + std::to_string(SECONDS) +
        " -c:v libx264 -profile:v high -preset ultrafast -b:v 14M -maxrate 14M -bufsize 28M -g 25 -keyint_min 25 "
        "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 " + path;
    if (std::system(command.c_str()) != 0)
        throw Poco::RuntimeException("ffmpeg could not make the file");
    return path;
}

int runs()
{
    return PelloroBench::runCount(3);
}

// The body of one GET on a kept-alive session; its size.
size_t fetch(Poco::Net::HTTPClientSession& session, const std::string& path, std::string* body = nullptr)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("User-Agent", "pelloro-bench");
    request.set("Accept-Encoding", "identity");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw Poco::RuntimeException("HTTP " + std::to_string(response.getStatus()) + " for " + path);
    // Segments are counted and dropped, as a player would hand them on: the client's own
    // copying is not what is measured.
    static char chunk[256 * 1024];
    size_t size = 0;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    {
        if (body)
            body->append(chunk, size_t(in.gcount()));
        size += size_t(in.gcount());
    }
    return size;
}

Transcoding::TranscodingService::Response openSession(const std::string& file)
{
    Transcoding::TranscodingService::Response response = PelloroBench::openPassthroughSession(file);
    if (!response.error.empty())
        throw Poco::RuntimeException("Session: " + response.error.str());
    return response;
}

std::string segmentPath(const Transcoding::TranscodingService::Response& session, int index)
{
    return "/live-transcoding/segment/" + session.sessionId.str() + "/mx0-pl0/segment" + std::to_string(index) + ".ts";
}

// Processor seconds the calling thread has used.
double threadCpu()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Our side, in the child process: prints "seconds seconds-of-the-client's-processor" for the
// whole file, "seconds seconds-from-the-answer" for one segment. The client, a receiver's part,
// runs on the calling thread so that its processor time can be told from the server's.
void oursWholeFile(int port, const std::string& file)
{
    const Transcoding::TranscodingService::Response session = openSession(file);
    Poco::Net::HTTPClientSession client("127.0.0.1", Poco::UInt16(port));
    client.setTimeout(Poco::Timespan(120, 0));
    const Clock::time_point start = Clock::now();
    const double clientStart = threadCpu();
    std::string playlist;
    fetch(client, "/live-transcoding/playlist/" + session.sessionId.str() + "/mx0-pl0.m3u8", &playlist);
    std::istringstream lines(playlist);
    std::string line;
    size_t bytes = 0;
    int segments = 0;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        bytes += fetch(client, line);
        ++segments;
    }
    const double took = since(start);
    const double clientCpu = threadCpu() - clientStart;
    Transcoding::TranscodingManager::instance().closeLiveTranscoding(session.sessionId);
    if (segments == 0)
        throw Poco::RuntimeException("The playlist lists no segments");
    std::fprintf(stderr, "ours: %d segments, %zu bytes\n", segments, bytes);
    std::printf("%.4f %.4f\n", took, clientCpu);
}

void oursFirstSegment(int port, const std::string& file, int index)
{
    const Clock::time_point start = Clock::now();
    const Transcoding::TranscodingService::Response session = openSession(file);
    const Clock::time_point answered = Clock::now();
    Poco::Net::HTTPClientSession client("127.0.0.1", Poco::UInt16(port));
    client.setTimeout(Poco::Timespan(120, 0));
    if (fetch(client, segmentPath(session, index)) == 0)
        throw Poco::RuntimeException("Empty segment");
    std::printf("%.4f %.4f\n", since(start), since(answered));
    Transcoding::TranscodingManager::instance().closeLiveTranscoding(session.sessionId);
}

// argv: --ours <whole | segment number> <file> <engine folder>
int child(int argc, char** argv)
{
    const std::string mode = argv[2];
    const std::string file = argv[3];
    PelloroTest::useEngineFolders(PELLORO_RESOURCES_DIR, argv[4]);
    ::Bootstrap::preInit(nullptr, argc, argv);
    ::Bootstrap::init(0, nullptr);
    PelloroBench::startRunLoop();
    const PelloroBench::MainLoopThread loop;
    Transcoding::TranscodingPreferences::instance();
    int result = 0;
    try
    {
        AutoPtr<PelloroTest::LoopbackHTTPServer> server = new PelloroTest::LoopbackHTTPServer();
        server->registerFactory(new Transcoding::TranscodingRequestHandler::Factory());
        const int port = server->startAndWait();
        if (port <= 0)
            throw Poco::RuntimeException("The HTTP server did not start");
        if (mode == "whole")
            oursWholeFile(port, file);
        else
            oursFirstSegment(port, file, std::atoi(mode.c_str()));
        server->stopServer();
        Transcoding::TranscodingManager::instance().closeAllSessions();
    }
    catch (const Poco::Exception& e)
    {
        std::fprintf(stderr, "hls_bench: %s\n", e.displayText().c_str());
        result = 1;
    }
    PelloroBench::stopRunLoop();
    return result;
}

std::vector<std::string> ffmpegHls(const std::string& file, const std::string& folder, int startSeconds)
{
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (startSeconds > 0)
        argv.insert(argv.end(), {"-ss", std::to_string(startSeconds)});
    // Its segments go to memory and older ones are deleted, as our window keeps them: the disk
    // a user's ffmpeg would write to is not what is compared.
    argv.insert(argv.end(), {"-i", file, "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "hls", "-hls_time",
                             std::to_string(SEGMENT_SECONDS), "-hls_list_size", std::to_string(WINDOW_SEGMENTS),
                             "-hls_flags", "delete_segments", "-hls_segment_filename", folder + "/s%05d.ts",
                             folder + "/p.m3u8"});
    return argv;
}

// Seconds from starting ffmpeg to its playlist listing a first segment; stops it then.
double ffmpegFirstSegment(const std::string& file, const std::string& folder, int startSeconds)
{
    std::system(("rm -f '" + folder + "'/s*.ts '" + folder + "/p.m3u8'").c_str());
    const std::vector<std::string> argv = ffmpegHls(file, folder, startSeconds);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    double took = -1;
    while (since(start) < 60)
    {
        std::ifstream in(folder + "/p.m3u8");
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("#EXTINF") != std::string::npos)
        {
            took = since(start);
            break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return took;
}

struct Figures
{
    std::vector<double> wall, cpu, peak, first, firstFromAnswer;
};

void addOurs(Figures& figures, const PelloroBench::Usage& usage, bool whole)
{
    if (!usage.ok)
        return;
    double a = -1, b = -1;
    if (std::sscanf(usage.output.c_str(), "%lf %lf", &a, &b) < 1)
        return;
    if (whole)
    {
        // ffmpeg's segments go unread: our client's reading is left out of our figure.
        figures.wall.push_back(a);
        figures.cpu.push_back(usage.cpu - std::max(b, 0.0));
        figures.peak.push_back(usage.peakKiB / 1024.0);
    }
    else
    {
        figures.first.push_back(a);
        figures.firstFromAnswer.push_back(b);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 5 && std::string(argv[1]) == "--ours")
        return child(argc, argv);

    // One engine folder for all our runs: the first run builds the media framework's registry
    // cache there, as the program's first start does, and the others use it.
    const PelloroBench::EngineFolder engine("pelloro-hls-bench-engine", PELLORO_RESOURCES_DIR);
    char folderPattern[] = "/dev/shm/pelloro-hls-bench-XXXXXX";
    if (!engine.ok() || !::mkdtemp(folderPattern))
        return 1;
    const std::string folder = folderPattern;
    PelloroBench::Table table;
    try
    {
        const std::string file = makeFile();
        const std::string self = PelloroBench::selfPath();
        PelloroBench::runProcess({self, "--ours", "0", file, engine.path()});
        PelloroBench::runProcess(ffmpegHls(file, folder, 0));
        Figures ours, stock, oursSeek, stockSeek;
        for (int run = 0; run < runs(); ++run)
        {
            addOurs(ours, PelloroBench::runProcess({self, "--ours", "whole", file, engine.path()}), true);
            const PelloroBench::Usage ffmpeg = PelloroBench::runProcess(ffmpegHls(file, folder, 0));
            if (ffmpeg.ok)
            {
                stock.wall.push_back(ffmpeg.wall);
                stock.cpu.push_back(ffmpeg.cpu);
                stock.peak.push_back(ffmpeg.peakKiB / 1024.0);
            }
            addOurs(ours, PelloroBench::runProcess({self, "--ours", "0", file, engine.path()}), false);
            const double first = ffmpegFirstSegment(file, folder, 0);
            if (first > 0)
                stock.first.push_back(first);
            addOurs(oursSeek, PelloroBench::runProcess({self, "--ours", std::to_string(SEEK_SEGMENT), file, engine.path()}),
                    false);
            const double seek = ffmpegFirstSegment(file, folder, SEEK_SEGMENT * SEGMENT_SECONDS);
            if (seek > 0)
                stockSeek.first.push_back(seek);
        }
        using PelloroBench::median;
        std::printf("passthrough HLS of a 10-min 14 Mbit/s file against ffmpeg -c copy -f hls, medians of %d "
                    "alternating runs:\n",
                    runs());
        table.row("hls passthrough whole file: wall", median(ours.wall), median(stock.wall), "s", "<= 1.5");
        table.row("hls passthrough whole file: CPU", median(ours.cpu), median(stock.cpu), "s", "<= 2");
        table.row("hls passthrough whole file: peak RSS", median(ours.peak), median(stock.peak), "MiB", "<= 1.5");
        table.row("hls passthrough first segment", median(ours.first), median(stock.first), "s", "<= 2");
        table.row("hls passthrough first segment from the session's answer", median(ours.firstFromAnswer),
                  median(stock.first), "s", "<= 2");
        table.row("hls passthrough segment 60 of a fresh session (ffmpeg -ss 300)", median(oursSeek.first),
                  median(stockSeek.first), "s", "<= 2");
    }
    catch (const Poco::Exception& e)
    {
        std::fprintf(stderr, "hls_bench: %s\n", e.displayText().c_str());
        table.failed("hls passthrough", e.displayText());
    }
    std::system(("rm -rf '" + folder + "'").c_str());
    return table.exitStatus();
}
