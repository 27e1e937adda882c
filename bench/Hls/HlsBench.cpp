// Serving HLS over loopback against stock GStreamer cutting the same file, in one run:
//  - whole file: every mx0-pl0 segment of a 10-minute 1080p passthrough session fetched in order
//    over HTTP, against hlssink2 (fed by matroskademux, h264parse and aacparse) cutting the whole
//    file;
//  - seek: segment 60 (300 s) alone of a fresh session, against the stock pipeline seeking to
//    300 s and closing its first segment.
// Prints both times and the ratio ours / stock; the goal is at most 2x each.
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "bench/support/Engine.h"
#include "bench/support/EngineFolder.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <gst/gst.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using Foundation::AutoPtr;
using Clock = std::chrono::steady_clock;

namespace {

const double SECONDS = 600;
const int SEEK_SEGMENT = 60; // 300 s in 5-s segments
const double SEEK_SECONDS = 300;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Kept between runs (it takes minutes to make); PELLORO_HLS_BENCH_FILE names another.
std::string makeFile()
{
    const char* named = std::getenv("PELLORO_HLS_BENCH_FILE");
    const std::string path = named ? named : "/tmp/pelloro-hls-bench-600s-1080p.mkv";
    if (::access(path.c_str(), R_OK) == 0)
        return path;
    std::fprintf(stderr, "Making the 10-minute 1080p file %s...\n", path.c_str());
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t " + std::to_string(SECONDS) +
        " -c:v libx264 -profile:v high -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
        "-c:a aac -ac 2 " + path;
    if (std::system(command.c_str()) != 0)
        throw Poco::RuntimeException("ffmpeg could not make the file");
    return path;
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
    std::ostringstream out;
    const size_t size = size_t(Poco::StreamCopier::copyStream(in, out));
    if (body)
        *body = out.str();
    return size;
}

Transcoding::TranscodingService::Response openSession(const std::string& file)
{
    Transcoding::TranscodingService::InitRequest request;
    request.path = file;
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_0";
    request.videoProfiles.pushBack("passthrough");
    request.alternativeAudioProfiles.pushBack("passthrough");
    request.clientVersion = 300;
    Transcoding::TranscodingService::Response response =
        Transcoding::TranscodingManager::instance().initLiveTranscoding(request, AutoPtr<Model::MediaInfo>());
    if (!response.error.empty())
        throw Poco::RuntimeException("Session: " + response.error.str());
    return response;
}

std::string segmentPrefix(const Transcoding::TranscodingService::Response& session)
{
    return "/live-transcoding/segment/" + session.sessionId.str() + "/mx0-pl0/segment";
}

double oursWholeFile(int port, const std::string& file, size_t& bytes, int& segments)
{
    const Transcoding::TranscodingService::Response session = openSession(file);
    Poco::Net::HTTPClientSession client("127.0.0.1", Poco::UInt16(port));
    client.setTimeout(Poco::Timespan(120, 0));
    const Clock::time_point start = Clock::now();
    std::string playlist;
    fetch(client, "/live-transcoding/playlist/" + session.sessionId.str() + "/mx0-pl0.m3u8", &playlist);
    std::istringstream lines(playlist);
    std::string line;
    bytes = 0;
    segments = 0;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        bytes += fetch(client, line);
        ++segments;
    }
    const double took = since(start);
    Transcoding::TranscodingManager::instance().closeLiveTranscoding(session.sessionId);
    return took;
}

double oursSeek(int port, const std::string& file)
{
    const Transcoding::TranscodingService::Response session = openSession(file);
    Poco::Net::HTTPClientSession client("127.0.0.1", Poco::UInt16(port));
    client.setTimeout(Poco::Timespan(120, 0));
    const Clock::time_point start = Clock::now();
    fetch(client, segmentPrefix(session) + std::to_string(SEEK_SEGMENT) + ".ts");
    const double took = since(start);
    Transcoding::TranscodingManager::instance().closeLiveTranscoding(session.sessionId);
    return took;
}

GstElement* stockPipeline(const std::string& file, const std::string& folder)
{
    const std::string description =
        "filesrc location=\"" + file + "\" ! matroskademux name=d "
        "d.video_0 ! queue ! h264parse ! hls.video "
        "d.audio_0 ! queue ! aacparse ! hls.audio "
        "hlssink2 name=hls target-duration=5 max-files=0 playlist-length=0 location=\"" + folder +
        "/stock%05d.ts\" playlist-location=\"" + folder + "/stock.m3u8\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline)
        throw Poco::RuntimeException(std::string("Stock pipeline: ") + (error ? error->message : "?"));
    return pipeline;
}

// Waits for the end of stream or an error; with playlist, until that playlist lists a segment
// (hlssink2 rewrites it as each fragment closes).
bool waitOn(GstElement* pipeline, const std::string& playlist = std::string())
{
    GstBus* bus = gst_element_get_bus(pipeline);
    bool ok = false;
    const Clock::time_point start = Clock::now();
    while (since(start) < 300)
    {
        if (!playlist.empty())
        {
            std::ifstream in(playlist);
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("#EXTINF") != std::string::npos)
            {
                ok = true;
                break;
            }
        }
        GstMessage* message = gst_bus_timed_pop(bus, 5 * GST_MSECOND);
        if (!message)
            continue;
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        gst_message_unref(message);
        if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR)
        {
            ok = type == GST_MESSAGE_EOS && playlist.empty();
            break;
        }
    }
    gst_object_unref(bus);
    return ok;
}

double stockWholeFile(const std::string& file, const std::string& folder)
{
    const std::string out = folder + "/whole";
    ::mkdir(out.c_str(), 0700);
    GstElement* pipeline = stockPipeline(file, out);
    const Clock::time_point start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const bool ok = waitOn(pipeline);
    const double took = since(start);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok)
        throw Poco::RuntimeException("The stock pipeline failed");
    return took;
}

double stockSeek(const std::string& file, const std::string& folder)
{
    const std::string out = folder + "/seek";
    ::mkdir(out.c_str(), 0700);
    GstElement* pipeline = stockPipeline(file, out);
    const Clock::time_point start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            gint64(SEEK_SECONDS * GST_SECOND));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const bool ok = waitOn(pipeline, out + "/stock.m3u8");
    const double took = since(start);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // GStreamer 1.22's splitmuxsink refuses a flushing seek after preroll ("Queued GOP time is
    // negative"): then there is no stock time to compare with.
    return ok ? took : -1;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const PelloroBench::EngineFolder folder("pelloro-hls-bench", PELLORO_RESOURCES_DIR);
    if (!folder.ok())
        return 1;

    ::Bootstrap::preInit(nullptr, argc, argv);
    ::Bootstrap::init(0, nullptr);
    PelloroBench::startRunLoop();
    const PelloroBench::MainLoopThread loop;
    Transcoding::TranscodingPreferences::instance();

    int result = 0;
    try
    {
        const std::string file = makeFile();
        AutoPtr<PelloroTest::LoopbackHTTPServer> server = new PelloroTest::LoopbackHTTPServer();
        server->registerFactory(new Transcoding::TranscodingRequestHandler::Factory());
        const int port = server->startAndWait();
        if (port <= 0)
            throw Poco::RuntimeException("The HTTP server did not start");

        size_t bytes = 0;
        int segments = 0;
        const double ours = oursWholeFile(port, file, bytes, segments);
        const double oursAfterSeek = oursSeek(port, file);
        const double stock = stockWholeFile(file, folder.path());
        const double stockAfterSeek = stockSeek(file, folder.path());
        std::printf("whole file: ours %.2f s (%d segments, %zu bytes), stock hlssink2 %.2f s, ratio %.2fx (goal <= 2x)\n",
                    ours, segments, bytes, stock, ours / stock);
        if (stockAfterSeek > 0)
            std::printf("seek to %.0f s: ours %.2f s (segment %d), stock %.2f s, ratio %.2fx (goal <= 2x)\n",
                        SEEK_SECONDS, oursAfterSeek, SEEK_SEGMENT, stockAfterSeek, oursAfterSeek / stockAfterSeek);
        else
            std::printf("seek to %.0f s: ours %.2f s (segment %d); stock hlssink2 failed after the seek, no ratio\n",
                        SEEK_SECONDS, oursAfterSeek, SEEK_SEGMENT);
        server->stopServer();
        Transcoding::TranscodingManager::instance().closeAllSessions();
    }
    catch (const Poco::Exception& e)
    {
        std::fprintf(stderr, "hls_bench: %s\n", e.displayText().c_str());
        result = 1;
    }

    return result;
}
