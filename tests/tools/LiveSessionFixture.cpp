// pelloro-live-session: starts what the engine host would for live transcoding (the media
// framework with the application's own elements, the default run loop, a GLib main loop, the
// transcoding preferences and an HTTP server on a free loopback port with the live-transcoding
// handler first), opens one live session for a file, prints one JSON line describing it and
// serves until its standard input closes. A test tool; never installed.

#include "Server/Core/InfoUtil.h"
#include "Server/Core/LoggingCategory.h"
#include "Server/Core/LoggingCategoryManager.h"
#include "Server/Core/LoggingMessage.h"
#include "Server/Core/LoggingSink.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Subtitles/SubtitleFinder.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Plugins/External/Strevane.h"
#include "Server/Transcoding/MediaInfoService.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "Server/Transcoding/TranscodingService.h"
#include "support/LoopbackHTTPServer.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <glib.h>
#include <gst/gst.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace Vantrell::Halvern;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;

namespace {

const char* const USAGE =
    "Usage: pelloro-live-session [OPTIONS] FILE\n"
    "  --video=PROFILE              a video variant (repeatable), e.g. passthrough\n"
    "  --alternative-audio=PROFILE  audio that goes with the video variants (repeatable)\n"
    "  --audio=PROFILE              an audio-only variant (repeatable)\n"
    "  --video-stream=NAME          default: the file's first video stream, as the play queue picks\n"
    "  --audio-stream=NAME          default: the file's first audio stream\n"
    "  --client-version=NUMBER      default 300\n"
    "  --encrypt                    encrypt the regular segments\n"
    "  --subtitle=PATH              a subtitle file shown with the video\n"
    "  --subtitle-encoding=NAME     its text encoding (default: detected)\n"
    "  --webvtt                     text subtitles as a WebVTT playlist instead of burned in\n"
    "  --data=FOLDER                the engine's data and logs (default: a new temporary folder)\n"
    "  --header-timeout=SECONDS     how long a request header may take (default: the server's)\n"
    "  --log=PRIORITY               engine messages up to this priority (1 error ... 7 trace) on\n"
    "                               standard error\n"
    "Prints one JSON line (port, sessionId, master, keyPath, key, segmentDuration, simple,\n"
    "simpleAlternative, error, ms: the set-up's milliseconds) and serves until standard input\n"
    "closes or a SIGTERM or SIGINT comes; either way it shuts down in order and exits with 0\n"
    "(1 when the first session could not be set up, 3 when engine work outlived the shut-down).\n"
    "Each line read meanwhile (session options and a FILE) opens one more session, as another\n"
    "client, and prints its line.\n";

// How long the shut-down waits, each time, for the engine's scheduled work to end.
const long SETTLE_MS = 10000;
const int EXIT_UNSETTLED = 3;

// The media framework's registry caches, under the data folder's "Data/Cache". A fresh data
// folder makes the framework scan every plug-in at its start, about a second of processor time
// that each of a test run's hundreds of sessions would pay again: runs share them through the
// folder named by PELLORO_LIVE_SESSION_REGISTRY. The version file goes last: it says which
// executable the caches were made for, and the framework throws stale ones away.
const char* const SHARED_CACHE_FILES[] = {"GStreamerCache64.bin", "Strevane/GStreamerCache64.bin", "cacheVersion"};

bool copyFile(const std::string& from, const std::string& to)
{
    try
    {
        if (!Poco::File(from).exists())
            return false;
        Poco::File(Poco::Path(to).parent()).createDirectories();
        // Renamed into place, so that a run starting meanwhile never reads half a file.
        const std::string partial = to + ".partial." + std::to_string(::getpid());
        Poco::File(from).copyTo(partial);
        Poco::File(partial).renameTo(to);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

std::string sharedCacheFolder()
{
    const char* folder = std::getenv("PELLORO_LIVE_SESSION_REGISTRY");
    return folder && *folder ? std::string(folder) + "/" : std::string();
}

// Before the framework starts: the caches the last runs left, if any.
void takeSharedCaches(const std::string& data)
{
    const std::string shared = sharedCacheFolder();
    if (!shared.empty())
    {
        for (const char* file : SHARED_CACHE_FILES)
            copyFile(shared + file, data + "/Data/Cache/" + file);
    }
}

// At the end: this run's caches for the next runs, where they have none or older ones.
void leaveSharedCaches(const std::string& data)
{
    const std::string shared = sharedCacheFolder();
    if (shared.empty())
        return;
    const std::string ours = data + "/Data/Cache/";
    const auto text = [](const std::string& path) {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    const bool sameVersion = text(shared + "cacheVersion") == text(ours + "cacheVersion");
    for (const char* file : SHARED_CACHE_FILES)
    {
        if (!sameVersion || !Poco::File(shared + file).exists())
            copyFile(ours + file, shared + file);
    }
}

// Removes the temporary data folder the tool made for itself, however main returns.
class TemporaryData
{
public:
    void own(const std::string& folder) { _folder = folder; }

    ~TemporaryData()
    {
        if (_folder.empty())
            return;
        try
        {
            Poco::File(_folder).remove(true);
        }
        catch (const Poco::Exception&)
        {
        }
    }

private:
    std::string _folder;
};

// A SIGTERM or SIGINT ends the serving as a closed standard input does: the handler only
// writes to this pipe, which the input loop watches beside standard input.
int stopPipe[2] = {-1, -1};

extern "C" void requestStop(int)
{
    const char byte = 0;
    if (::write(stopPipe[1], &byte, 1) < 0)
    {
        // The pipe is full: a stop is already on its way.
    }
}

bool installStopHandlers()
{
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = requestStop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// The next line of standard input (the last one may lack its line feed); false at the input's
// end or once a stop has been asked for.
bool nextLine(std::string& buffered, std::string& line)
{
    for (;;)
    {
        const size_t end = buffered.find('\n');
        if (end != std::string::npos)
        {
            line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return true;
        }
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (watched[1].revents != 0)
            return false;
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            line.swap(buffered);
            buffered.clear();
            return !line.empty();
        }
        buffered.append(chunk, static_cast<size_t>(count));
    }
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += char(c);
        }
        else if (c < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        }
        else
            out += char(c);
    }
    return out + "\"";
}

// Like the application's server, it ends every live session when it stops: a server that
// rebuilds itself shows as lost sessions.
class SessionServer : public PelloroTest::LoopbackHTTPServer
{
public:
    void onServerStopped() override { Transcoding::TranscodingManager::instance().closeAllSessions(); }
};

bool option(const char* argument, const char* name, std::string& value)
{
    const size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0 || argument[length] != '=')
        return false;
    value = argument + length + 1;
    return true;
}

// With PELLORO_LIVE_SESSION_LOG set to a priority (1 error … 7 trace), the engine's messages
// up to it go to standard error: what a failing client check needs to be understood.
class StandardErrorSink : public Logging::Sink
{
public:
    explicit StandardErrorSink(int threshold) : _threshold(threshold) {}

    void logMessage(const Logging::Category& category, const Logging::Message& message) override
    {
        if (int(message.priority()) > _threshold)
            return;
        std::fprintf(stderr, "%s %d %s\n", category.lowerName().c_str(), int(message.priority()),
                     message.text().c_str());
    }

private:
    const int _threshold;
};

// The options of one session; a file given as a relative path is taken from the working folder.
// False, with a message on standard error, for anything else.
bool parseSession(const std::vector<std::string>& arguments, Transcoding::TranscodingService::InitRequest& request,
                  bool& videoStreamGiven, bool& audioStreamGiven)
{
    std::string subtitlePath;
    for (const std::string& text : arguments)
    {
        std::string value;
        const char* argument = text.c_str();
        if (option(argument, "--video", value))
            request.videoProfiles.pushBack(value);
        else if (option(argument, "--alternative-audio", value))
            request.alternativeAudioProfiles.pushBack(value);
        else if (option(argument, "--audio", value))
            request.audioProfiles.pushBack(value);
        else if (option(argument, "--video-stream", value))
        {
            request.videoStreamName = value;
            videoStreamGiven = true;
        }
        else if (option(argument, "--audio-stream", value))
        {
            request.audioStreamName = value;
            audioStreamGiven = true;
        }
        else if (option(argument, "--client-version", value))
            request.clientVersion = std::atof(value.c_str());
        else if (text == "--encrypt")
            request.encrypted = true;
        else if (option(argument, "--subtitle", value))
            subtitlePath = Poco::Path(value).absolute().toString();
        else if (option(argument, "--subtitle-encoding", value))
            request.subtitleEncoding = value;
        else if (text == "--webvtt")
            request.textSubtitlesAsWebVTT = true;
        else if (argument[0] == '-' || !request.path.empty())
        {
            std::fprintf(stderr, "pelloro-live-session: unexpected argument %s\n%s", argument, USAGE);
            return false;
        }
        else
            request.path = Poco::Path(text).absolute().toString();
    }
    if (request.path.empty())
    {
        std::fputs(USAGE, stderr);
        return false;
    }
    if (!subtitlePath.empty())
    {
        // The reference the play queue would hold for a file the user loaded.
        const Subtitles::SubtitleFinder::ReferenceList references =
            Subtitles::SubtitleFinder::instance().analyzeSubtitles(request.path, subtitlePath);
        if (references.empty())
        {
            std::fprintf(stderr, "pelloro-live-session: no subtitles found in %s\n", subtitlePath.c_str());
            return false;
        }
        request.subtitleReference = *references.begin();
    }
    return true;
}

// The streams the play queue would ask for: the first video stream (none without one) and the
// first audio stream, named as the media information names them.
void pickStreams(Transcoding::TranscodingService::InitRequest& request, bool videoGiven, bool audioGiven)
{
    const Vantrell::Foundation::FileInfo file =
        Vantrell::Foundation::FileInfoProvider::instance().fileInfoForPath(request.path, 3);
    const AutoPtr<Model::MediaInfo> info = Model::MediaInfoService::instance().getMediaInfo(file, true, false);
    if (!info)
        return;
    for (const Model::MediaInfo::Stream::Ptr& stream : info->streams)
    {
        if (!videoGiven && stream->type == Model::MediaInfo::Stream::Video)
        {
            request.videoStreamName = stream->name;
            videoGiven = true;
        }
        else if (!audioGiven && stream->type == Model::MediaInfo::Stream::Audio)
        {
            request.audioStreamName = stream->name;
            audioGiven = true;
        }
    }
}

// Sets up one session and prints its line.
bool openSession(Transcoding::TranscodingService::InitRequest request, bool videoStreamGiven, bool audioStreamGiven,
                 int port)
{
    Transcoding::TranscodingService::Response response;
    const Poco::Timestamp start;
    if (port > 0)
    {
        try
        {
            if (!videoStreamGiven || !audioStreamGiven)
                pickStreams(request, videoStreamGiven, audioStreamGiven);
            response =
                Transcoding::TranscodingManager::instance().initLiveTranscoding(request, AutoPtr<Model::MediaInfo>());
        }
        catch (const Poco::Exception& e)
        {
            response.error = e.displayText();
        }
    }
    else
        response.error = "The HTTP server did not start";
    std::cout << "{\"port\":" << port << ",\"sessionId\":" << jsonString(response.sessionId.str())
              << ",\"master\":" << jsonString(response.masterPlaylistPath.str())
              << ",\"keyPath\":" << jsonString(response.keyPath.str())
              << ",\"key\":" << jsonString(response.key.str())
              << ",\"segmentDuration\":" << response.segmentDuration
              << ",\"simple\":" << jsonString(response.simpleURLPattern.str())
              << ",\"simpleAlternative\":" << jsonString(response.simpleAlternativeURLPattern.str())
              << ",\"error\":" << jsonString(response.error.str()) << ",\"ms\":" << start.elapsed() / 1000 << "}"
              << std::endl;
    return response.error.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Transcoding::TranscodingService::InitRequest request;
    request.clientVersion = 300;
    bool videoStreamGiven = false;
    bool audioStreamGiven = false;
    std::string data;
    double headerTimeout = 0;
    int logPriority = 0;
    std::vector<std::string> sessionArguments;
    TemporaryData temporaryData;
    for (int i = 1; i < argc; ++i)
    {
        std::string value;
        if (option(argv[i], "--data", value))
            data = value;
        else if (option(argv[i], "--header-timeout", value))
            headerTimeout = std::atof(value.c_str());
        else if (option(argv[i], "--log", value))
            logPriority = std::atoi(value.c_str());
        else if (std::strcmp(argv[i], "--help") == 0)
        {
            std::fputs(USAGE, stdout);
            return 0;
        }
        else
            sessionArguments.push_back(argv[i]);
    }
    // A receiver that drops its connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!installStopHandlers())
    {
        std::perror("pelloro-live-session: signal handlers");
        return 1;
    }
    const char* level = std::getenv("PELLORO_LIVE_SESSION_LOG");
    if (logPriority == 0 && level)
        logPriority = std::atoi(level);
    if (logPriority > 0)
        Logging::CategoryManager::instance().registerSink(new StandardErrorSink(logPriority));
    if (data.empty())
    {
        char folder[] = "/tmp/pelloro-live-session-XXXXXX";
        if (!::mkdtemp(folder))
        {
            std::perror("mkdtemp");
            return 1;
        }
        data = folder;
        temporaryData.own(data);
    }
    takeSharedCaches(data);
    // The encoder program lies in a Resources folder beside the executable.
    const std::string resources = Poco::Path(argv[0]).absolute().parent().toString() + "Resources";
    PathManager& paths = PathManager::instance();
    paths.setCustomPath(PathManager::ResourcesPath, resources + "/");
    paths.setCustomPath(PathManager::LogsPath, data + "/Logs/");
    paths.setCustomPath(PathManager::ApplicationSupportPath, data + "/Data/");
    paths.getPath(PathManager::LogsPath, true);
    Core::InfoUtil::instance().setShortApplicationName("PelloroLiveSession");

    char* gstArguments[] = {argv[0], nullptr};
    ::Bootstrap::preInit(nullptr, 1, gstArguments);
    if (g_getenv("GST_DEBUG"))
        gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    ::Bootstrap::init(0, nullptr);
    // After GStreamer's start: analysing a subtitle file may already make cue buffers.
    if (!parseSession(sessionArguments, request, videoStreamGiven, audioStreamGiven))
        return 2;
    Vantrell::Foundation::RunLoop::initDefaultRunLoop();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread loopThread([loop] { g_main_loop_run(loop); });
    Transcoding::TranscodingPreferences::instance();

    int result = 0;
    {
        AutoPtr<SessionServer> server = new SessionServer();
        server->registerFactory(new Transcoding::TranscodingRequestHandler::Factory());
        if (headerTimeout > 0)
            server->setRequestHeaderTimeout(Poco::Timespan(Poco::Timespan::TimeDiff(headerTimeout * 1000000)));
        const int port = server->startAndWait();

        result = openSession(request, videoStreamGiven, audioStreamGiven, port) ? 0 : 1;

        // Serves until the caller closes our standard input or stops us; each line opens one
        // more session as a client of its own, so that the earlier ones stay.
        int client = 1;
        std::string buffered, line;
        while (nextLine(buffered, line))
        {
            std::istringstream words(line);
            std::vector<std::string> arguments;
            for (std::string word; words >> word;)
                arguments.push_back(word);
            if (arguments.empty())
                continue;
            Transcoding::TranscodingService::InitRequest another;
            another.clientVersion = 300;
            another.clientId = "client " + std::to_string(client++);
            bool videoGiven = false;
            bool audioGiven = false;
            if (parseSession(arguments, another, videoGiven, audioGiven))
                openSession(another, videoGiven, audioGiven, port);
            else
                std::cout << "{\"port\":" << port << ",\"error\":\"bad request\"}" << std::endl;
        }
        server->stopServer();
        Transcoding::TranscodingManager::instance().closeAllSessions();
        // As the engine host does: the sessions end on pool threads (with the GLib loop still
        // running for them), and nothing scheduled may run once main has returned.
        if (!Vantrell::Foundation::RunLoop::stopDefaultRunLoopAndSettle(SETTLE_MS))
        {
            std::fprintf(stderr, "pelloro-live-session: engine work still running after %li ms\n", SETTLE_MS);
            result = EXIT_UNSETTLED;
        }
    }

    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    strevane_quit();
    leaveSharedCaches(data);
    return result;
}
