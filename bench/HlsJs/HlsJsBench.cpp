// hls.js in headless Chromium, time to the first frame shown: a fresh passthrough session of ours
// against the same client on a static HLS folder of the same file (`ffmpeg -c copy -f hls`, with
// a master playlist as ours has), served by a plain file server. Each run starts a new Hls and
// video element and times from it to the first frame composited; the session is opened before
// (a receiver gets its address from the session's answer), so its set-up is not counted. One
// run of each side warms the browser and the engine (the engine's first session loads the
// media framework's plugins; printed apart), then the runs alternate, ours first, and the
// medians count. The steps on the way (playlists, the first fragment's request, first byte and
// end, its buffering) are printed per side as medians too, to show where the time goes. A run
// without a frame, or a missing browser or hls.js, fails the bench.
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
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using Foundation::AutoPtr;

namespace {

const int SECONDS = 30;
const char* const SESSION_PATH = "/bench/session/";

// The files played: the kind hls_bench passes through (30 s of it: only the start is played),
// and a light one, on which the client's own parsing and decoding weigh less.
struct Source
{
    const char* what;
    const char* size;
    const char* bitrate;
    const char* codecs; // of the static master playlist
    int bandwidth;
};
const Source SOURCES[] = {{"1080p 14 Mbit/s", "1920x1080", "14M", "avc1.640028,mp4a.40.2", 14500000},
                          {"360p 1 Mbit/s", "640x360", "1M", "avc1.64001e,mp4a.40.2", 1200000}};

bool makeFile(const Source& source, const std::string& path)
{
    const std::string command = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + source.size +
                                ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                                std::to_string(SECONDS) + " -c:v libx264 -profile:v high -preset ultrafast -b:v " +
                                source.bitrate + " -maxrate " + source.bitrate +
                                " -bufsize 2M -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 '" +
                                path + "'";
    return std::system(command.c_str()) == 0;
}

// What a user would serve: the whole file cut into 5-s segments, video and audio together, and
// a master playlist naming its one variant (ffmpeg leaves the master empty when it copies, for
// want of bit rates).
bool makeStaticFolder(const Source& source, const std::string& file, const std::string& folder)
{
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + file +
                                "' -map 0:v:0 -map 0:a:0 -c copy -f hls -hls_time 5 -hls_playlist_type vod "
                                "-hls_segment_filename '" + folder + "/s%05d.ts' '" + folder + "/p.m3u8'";
    if (std::system(command.c_str()) != 0)
        return false;
    std::ofstream master(folder + "/master.m3u8");
    master << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=" << source.bandwidth << ",RESOLUTION=" << source.size
           << ",CODECS=\"" << source.codecs << "\"\np.m3u8\n";
    return bool(master.flush());
}

// Opens a passthrough session of the file (closing the one before, as for one client) and
// answers its master playlist's path.
class SessionHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit SessionHandler(const std::string& file)
        : _file(file)
    {
    }

    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // One at a time: the page asks for the next only after playing the last.
        std::lock_guard<std::mutex> guard(opening);
        const auto start = std::chrono::steady_clock::now();
        const Transcoding::TranscodingService::Response session = PelloroBench::openPassthroughSession(_file);
        setUps.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        response.set("Access-Control-Allow-Origin", "*");
        response.setContentType("text/plain");
        if (!session.error.empty())
        {
            std::fprintf(stderr, "hlsjs_bench: session: %s\n", session.error.str().c_str());
            response.setStatus(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            response.send();
            return;
        }
        response.send() << session.masterPlaylistPath.str();
    }

    static std::mutex opening;
    // Seconds each session's set-up took (the file's analysis included), not counted in a run.
    static std::vector<double> setUps;

private:
    const std::string _file;
};

std::mutex SessionHandler::opening;
std::vector<double> SessionHandler::setUps;

// SESSION_PATH and the index of a file.
class SessionFactory : public Network::HTTPRequestHandlerFactory
{
public:
    explicit SessionFactory(const std::vector<std::string>& files)
        : _files(files)
    {
    }

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override
    {
        const std::string& uri = request.getURI();
        if (uri.compare(0, std::strlen(SESSION_PATH), SESSION_PATH) != 0)
            return nullptr;
        const size_t index = size_t(std::atoi(uri.c_str() + std::strlen(SESSION_PATH)));
        return index < _files.size() ? new SessionHandler(_files[index]) : nullptr;
    }

private:
    const std::vector<std::string> _files;
};

// The steps of one side's runs, by name: milliseconds from new Hls().
typedef std::map<std::string, std::vector<double>> Steps;

// Takes the harness's lines "<side> step=ms ..." or "<side> error=...".
bool readRuns(const std::string& output, Steps& ours, Steps& stock)
{
    std::istringstream lines(output);
    std::string line;
    bool ok = true;
    while (std::getline(lines, line))
    {
        std::istringstream words(line);
        std::string side, word;
        words >> side;
        Steps* steps = side == "ours" ? &ours : side == "static" ? &stock : nullptr;
        if (side == "ours-first" || side == "static-first")
            std::printf("first use, not counted: %s\n", line.c_str());
        if (!steps)
            continue;
        if (line.find(" error=") != std::string::npos)
        {
            std::fprintf(stderr, "hlsjs_bench: %s\n", line.c_str());
            ok = false;
            continue;
        }
        while (words >> word)
        {
            const size_t equals = word.find('=');
            if (equals != std::string::npos)
                (*steps)[word.substr(0, equals)].push_back(std::atof(word.c_str() + equals + 1));
        }
    }
    return ok;
}

void printSteps(const char* side, const Steps& steps)
{
    std::printf("%s, medians in ms from new Hls():", side);
    for (const char* step : {"manifest", "level", "audioLevel", "fragRequest", "fragFirstByte", "fragLoaded",
                             "audioFragRequest", "audioFragFirstByte", "audioFragLoaded", "fragBuffered", "loadeddata",
                             "frame"})
    {
        const auto found = steps.find(step);
        if (found != steps.end())
            std::printf(" %s %.0f", step, PelloroBench::median(found->second));
    }
    std::printf("\n");
}

std::string chromium()
{
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return std::string();
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    PelloroBench::Table table;
    const std::string what = "hls.js first frame, passthrough session vs static HLS folder";
    const std::string hlsjs = PELLORO_HLSJS_LIBRARY;
    const std::string browser = chromium();
    if (browser.empty() || ::access(hlsjs.c_str(), R_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
    {
        table.failed(what, "needs Chromium, hls.js (scripts/install-deps.sh) and /usr/bin/python3");
        return table.exitStatus();
    }
    const PelloroBench::EngineFolder engine("pelloro-hlsjs-bench", PELLORO_RESOURCES_DIR);
    if (!engine.ok())
        return 1;
    std::vector<std::string> files, folders;
    for (const Source& source : SOURCES)
    {
        files.push_back(engine.path() + "/source" + std::to_string(files.size()) + ".mkv");
        folders.push_back(engine.path() + "/static" + std::to_string(folders.size()));
        if (!makeFile(source, files.back()) || ::mkdir(folders.back().c_str(), 0700) != 0 ||
            !makeStaticFolder(source, files.back(), folders.back()))
        {
            table.failed(what, "ffmpeg could not make the file or its static folder");
            return table.exitStatus();
        }
    }

    ::Bootstrap::preInit(nullptr, argc, argv);
    ::Bootstrap::init(0, nullptr);
    PelloroBench::startRunLoop();
    {
        const PelloroBench::MainLoopThread loop;
        Transcoding::TranscodingPreferences::instance();
        AutoPtr<PelloroTest::LoopbackHTTPServer> server = new PelloroTest::LoopbackHTTPServer();
        server->registerFactory(new SessionFactory(files));
        server->registerFactory(new Transcoding::TranscodingRequestHandler::Factory());
        const int port = server->startAndWait();
        const int runs = PelloroBench::runCount(5);
        for (size_t i = 0; i < files.size(); ++i)
        {
            const std::string row = what + " (" + SOURCES[i].what + ")";
            try
            {
                if (port <= 0)
                    throw Poco::RuntimeException("The HTTP server did not start");
                const PelloroBench::Usage harness = PelloroBench::runProcess(
                    {"/usr/bin/python3", PELLORO_BENCH_DIR "/first_frame.py", PELLORO_HLSJS_HARNESS_DIR,
                     PELLORO_BENCH_DIR "/first_frame.html", hlsjs,
                     browser, folders[i], server->url(SESSION_PATH + std::to_string(i)), server->url(""),
                     std::to_string(runs), std::to_string(120 + 60 * runs)});
                Transcoding::TranscodingManager::instance().closeAllSessions();
                std::fputs(harness.output.c_str(), stdout);
                Steps ours, stock;
                if (!readRuns(harness.output, ours, stock) || !harness.ok)
                    throw Poco::RuntimeException("a run of the page failed (see above)");
                std::printf("hls.js first frame, %d-s %s file, medians of %d alternating runs:\n", SECONDS,
                            SOURCES[i].what, runs);
                printSteps("ours", ours);
                printSteps("static", stock);
                {
                    std::lock_guard<std::mutex> guard(SessionHandler::opening);
                    std::printf("ours, session set-up before the first request (not counted): median %.0f ms\n",
                                PelloroBench::median(SessionHandler::setUps) * 1000);
                    SessionHandler::setUps.clear();
                }
                table.row(row, PelloroBench::median(ours["frame"]) / 1000, PelloroBench::median(stock["frame"]) / 1000,
                          "s", "<= 2");
            }
            catch (const Poco::Exception& e)
            {
                std::fprintf(stderr, "hlsjs_bench: %s\n", e.displayText().c_str());
                table.failed(row, e.displayText());
            }
        }
        server->stopServer();
    }
    PelloroBench::stopRunLoop();
    return table.exitStatus();
}
