/*
 * Runs the transcoding request handler behind a real HTTP server on loopback and checks what
 * outside clients get back, using curl, gzip, openssl, cmp and raw sockets. A fake service holds
 * the sessions and segments a test sets; the handler queries it, and the shared segment access
 * object reads segments from it through a callback. Server, service and access are built once for
 * the suite, so the per-test setup empties the service and adds one standard session. A test then
 * places segments, sends requests and compares status, headers and bytes, waiting on log lines or
 * counters where threads must meet. The last test checks SocketDestroyer alone on a plain socket
 * pair.
 */
#include "Server/Core/HTTPTestSupport.h"
#include "Server/Transcoding/UsualTopologies.h"
#include "support/Command.h"
#include "support/EngineFolders.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/BlockingSegment.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PlaylistUtil.h"
#include "Server/Transcoding/SegmentMultiAccessManagerImpl.h"
#include "Server/Transcoding/SimpleProfile.h"
#include "Server/Transcoding/SimpleSegment.h"
#include "Server/Transcoding/SocketDestroyer.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "Server/Transcoding/TranscodingService.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::waitUntil;

namespace {

// Serves both as the key in the fake's session map and as the id inside the request paths, so the
// two agree by construction.
const std::string SESSION = "session3-5b0e0a4e-8a8c-4c0e-9b59-3f1f4a3c2d10";

// The service as the handler sees it: sessions are topologies, segments and flags the test sets.
class FakeService : public TranscodingService
{
public:
    // What the fake answers for one session id. As constructed it has no error, no encryption and
    // no segments, so a test changes only what it is about.
    struct Session
    {
        TopologyList topologies;
        AutoPtr<EncryptionState> encryption;
        std::map<std::string, bool> encrypts; // by playlist
        // Keyed by playlist and index together, so segment 0 of "mx0-pl0" and segment 0 of
        // "simple-mx0-pl0" are separate entries.
        std::map<std::pair<std::string, int>, AutoPtr<Segment>> segments;
        bool error = false;
        // The same number is passed to PlaylistUtil where a test renders the expected playlist
        // text, so changing one means changing the other.
        double clientVersion = 300;
    };

    // Replaces the whole session of that id, including segments set earlier, so it has to come
    // before setSegment() for the same id.
    void add(const std::string& id, const Session& session)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions[id] = session;
    }

    // An unknown id gets a new default session here. The counted pointer is stored, not a copy of
    // the segment, so a test can go on adding data, finishing or cancelling after this call while
    // a request is reading.
    void setSegment(const std::string& id, const std::string& playlist, int index, const AutoPtr<Segment>& segment)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions[id].segments[{playlist, index}] = segment;
    }

    void setError(const std::string& id, bool error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions[id].error = error;
    }

    // Also resets the records of sent segments and sleep calls, so that counts such as "2 sent" or
    // "1 sleep call" concern the running test alone.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.clear();
        sent.clear();
        preventSleepCalls = 0;
    }

    // Opening, closing and preparing do nothing in the fake: tests put sessions in directly with
    // add().
    Response initLiveTranscoding(const InitRequest&, const AutoPtr<Vantrell::Halvern::Model::MediaInfo>&) override
    {
        return Response();
    }
    String closeLiveTranscoding(const String&) override { return String(); }
    void prepareSegment(const String&, double) override {}
    // An unknown session counts as having no error; the tests expect 404 for it, not 500.
    bool hasError(const String& id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sessions.find(id.str());
        return found != sessions.end() && found->second.error;
    }
    AutoPtr<EncryptionState> getEncryptionState(const String& id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sessions.find(id.str());
        return found == sessions.end() ? AutoPtr<EncryptionState>() : found->second.encryption;
    }
    bool supportsEncryption(const String& id, const String& playlist) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sessions.find(id.str());
        // The index operator inserts a false entry for a playlist not yet listed, so this query
        // can write to the map and needs the lock for that too. The end check comes first, as the
        // iterator must not be followed otherwise.
        return found != sessions.end() && found->second.encrypts[playlist.str()];
    }
    TopologyList getTopologies(const String& id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sessions.find(id.str());
        return found == sessions.end() ? TopologyList() : found->second.topologies;
    }
    AutoPtr<LiveTopology> getTopology(const String&, const String&) override { return AutoPtr<LiveTopology>(); }
    // Looks up the session, then the pair of playlist and index; a miss at either step gives a
    // null pointer. The user agent plays no part in the choice.
    AutoPtr<Segment> getSegment(const String& id, const String& playlist, int index, const String&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sessions.find(id.str());
        if (found == sessions.end())
            return AutoPtr<Segment>();
        auto segment = found->second.segments.find({playlist.str(), index});
        return segment == found->second.segments.end() ? AutoPtr<Segment>() : segment->second;
    }
    // Records one line such as "<session>/mx0-pl0/2". The call comes from the server's side, so a
    // test has to poll sentSegments() rather than expect the entry as soon as curl returns.
    void segmentHasBeenSentToClient(const String& id, const AutoPtr<Segment>& segment) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(id.str() + "/" + segment->playlist.str() + "/" + std::to_string(segment->index));
    }
    int getSegmentLength(const String&, const String&) override { return 10; }
    AutoPtr<Vantrell::Halvern::Model::MediaInfo> getMediaInfo(const String&) override
    {
        return AutoPtr<Vantrell::Halvern::Model::MediaInfo>();
    }
    InitRequest getInitRequest(const String&) override { return InitRequest(); }
    double getClientVersion(const String& id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sessions.find(id.str());
        return found == sessions.end() ? 0 : found->second.clientVersion;
    }
    // Only reports whether the id is known. The keep requests in the answers table expect 200 in
    // both cases.
    bool keepSessionOpen(String id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sessions.count(id.str()) > 0;
    }
    bool sessionIsActive(const String&) override { return false; }
    // Counts without taking the mutex, which is why the counter is atomic.
    void preventSleep(const String&) override { ++preventSleepCalls; }
    void closeAllSessions() override {}
    AutoPtr<Vantrell::Foundation::RefCountedObject>
    getTranscodingMetadata(const String&, const String&, const AutoPtr<Vantrell::Foundation::RefCountedObject>& value) override
    {
        return value;
    }

    // Returns a copy made under the lock, so the caller can look through it while server threads
    // append to the original.
    std::vector<std::string> sentSegments()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    // Guards the sessions and the sent list. A test that edits a session directly must hold it
    // too, and must not call the methods above while doing so: they lock it again, and a
    // std::mutex cannot be locked twice by one thread.
    std::mutex mutex;
    std::map<std::string, Session> sessions;
    std::vector<std::string> sent;
    std::atomic<int> preventSleepCalls{0};
};


// Copies by iterator range, so zero bytes inside the text are kept.
Vantrell::Foundation::Vector<unsigned char> bytesOf(const std::string& text)
{
    Vantrell::Foundation::Vector<unsigned char> bytes;
    bytes->assign(text.begin(), text.end());
    return bytes;
}

// Makes binary test data in which a lost, repeated or swapped block shows. The i * 7 term alone
// would repeat every 256 bytes; i / 256 shifts each block by one more, so the whole repeats only
// after 65536. With seed 1, byte 0 is 1, byte 1 is 8, and byte 256 is (1792 + 1 + 1) & 0xFF = 2.
std::string pattern(size_t size, int seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = char((i * 7 + seed + i / 256) & 0xFF);
    return text;
}

// A file that does not exist reads as empty text, which fetch() relies on when curl wrote no body.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One curl exchange: the status line and headers (lower-case names) and the body file.
struct Answer
{
    int exitCode = -1;
    // Stays 0 when no status line was received, so it cannot be mistaken for a real answer.
    int status = 0;
    // Reading with the index operator adds an empty entry for a header that was not sent.
    // Comparing with "" therefore accepts an absent header, while a check with count() must come
    // before any such read of the same name.
    std::map<std::string, std::string> headers;
    std::string body;
};

// GoogleTest creates a new fixture object for each test, so the temporary folder member is fresh
// each time, while the static members last for the whole suite.
class TranscodingRequestHandlerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Clients here may drop a connection while the server is still writing. By default SIGPIPE
        // would then end the whole test process; ignored, the write just fails with an error.
        std::signal(SIGPIPE, SIG_IGN);
        try
        {
            // An IllegalStateException from this call is accepted and the setup goes on.
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
        folder = new PelloroTest::TempDir();
        PelloroTest::useEngineFolders(folder->path(), folder->path());
        service = new FakeService();
        // The callback captures nothing: service is a static member, read anew at each call. It
        // therefore has to stay valid for as long as the access object may ask for segments.
        access = new SegmentMultiAccessManagerImpl(
            [](const String& id, const String& playlist, int index, const String& userAgent) {
                return service->getSegment(id, playlist, index, userAgent);
            });
        server = new PelloroTest::LoopbackHTTPServer();
        // Registered before the server starts, so that the first request already finds the
        // handler. It gets the same service and access objects that the tests inspect.
        server->registerFactory(new TranscodingRequestHandler::Factory(service, access));
        ASSERT_GT(server->startAndWait(), 0);
    }

    static void TearDownTestSuite()
    {
        // Stopping comes first, so that requests are no longer served while the server object and
        // then the folder are deleted.
        server->stopServer();
        delete server;
        server = nullptr;
        // The service and the segment access stay: work scheduled on the run loop may still
        // reach them.
        delete folder;
        folder = nullptr;
    }

    void SetUp() override
    {
        // The access object and the process-wide preferences are not reset here; a test that
        // depends on a preference has to set it first.
        service->clear();
        FakeService::Session session;
        session.topologies = PelloroTest::usualTopologies();
        service->add(SESSION, session);
    }

    // Runs curl to its end, with a limit of 20 seconds, and reads the answer back from two files.
    // The options go into the shell command as they are, so callers must quote them; the URL and
    // file names are quoted here.
    Answer fetch(const std::string& path, const std::string& options = std::string())
    {
        Answer answer;
        // The calls within one test share these names. The old body is removed because curl may
        // create no file for an empty body, and the previous answer's bytes would then be taken
        // for this one's.
        const std::string headers = dir.file("headers"), body = dir.file("body");
        ::unlink(body.c_str());
        answer.exitCode = runCommand("curl -s -m 20 -D " + shellQuote(headers) + " -o " + shellQuote(body) + " " +
                                     options + " " + shellQuote(server->url(path)))
                              .exitCode;
        std::istringstream lines(readFile(headers));
        std::string line;
        while (std::getline(lines, line))
        {
            // Header lines end in CR LF and getline() removes only the LF, so the CR would
            // otherwise become part of each value.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A status line starts a new header block. Clearing the map here means that after an
            // interim answer only the final answer's headers remain.
            if (line.compare(0, 5, "HTTP/") == 0)
            {
                // In "HTTP/1.1 404 Not Found" the code starts at offset 9, so substr(9, 3) gives
                // "404".
                answer.status = std::atoi(line.substr(9, 3).c_str());
                answer.headers.clear();
                continue;
            }
            // Lines without a colon, such as the blank line that ends the block, are skipped.
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, so they are stored in lower case and
            // tests look them up that way.
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        answer.body = readFile(body);
        return answer;
    }

    // The name is appended unchanged, extension included, so that tests can also build paths that
    // are meant to be refused. segmentPath() works the same way.
    static std::string playlistPath(const std::string& name) { return "/live-transcoding/playlist/" + SESSION + "/" + name; }
    static std::string segmentPath(const std::string& tail) { return "/live-transcoding/segment/" + SESSION + "/" + tail; }

    // Unpacks with the gzip tool rather than code from this program, so the check does not depend
    // on the code under test.
    std::string gunzip(const std::string& bytes)
    {
        const std::string file = dir.file("packed.gz");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before gzip opens it.
        std::ofstream(file, std::ios::binary) << bytes;
        return runCommand("gzip -dc " + shellQuote(file)).output;
    }

    PelloroTest::TempDir dir;

    // Held by pointer so that nothing is built before SetUpTestSuite(), and so that service and
    // access can be left alive at teardown.
    static PelloroTest::TempDir* folder;
    static FakeService* service;
    static SegmentMultiAccessManagerImpl* access;
    static PelloroTest::LoopbackHTTPServer* server;
};

PelloroTest::TempDir* TranscodingRequestHandlerTest::folder = nullptr;
FakeService* TranscodingRequestHandlerTest::service = nullptr;
SegmentMultiAccessManagerImpl* TranscodingRequestHandlerTest::access = nullptr;
PelloroTest::LoopbackHTTPServer* TranscodingRequestHandlerTest::server = nullptr;

} // namespace

TEST_F(TranscodingRequestHandlerTest, PlaylistsAreGzippedOnlyForClientsThatAcceptGzip)
{
    std::ostringstream master;
    // The expected text is rendered directly with the session's topologies, no encryption, the
    // agent "curl" and version 300. The requests below send "-A curl" so that they match it. The
    // check that follows keeps an empty playlist from making the comparisons meaningless.
    PlaylistUtil(SESSION, PelloroTest::usualTopologies(), nullptr).writePlaylist("master", master, "curl", 300);
    ASSERT_FALSE(master.str().empty());

    struct Case
    {
        const char* options;
        bool gzip;
    };
    // In HTTP a weight of q=0 refuses a coding and "*" stands for those not named, so both
    // "gzip;q=0" and "*;q=0" rule gzip out, while a bare "*" lets it in.
    const Case cases[] = {
        {"", false}, // no Accept-Encoding at all: plain text for plain clients
        {"-H 'Accept-Encoding: gzip, deflate'", true},
        {"-H 'Accept-Encoding: *'", true},
        {"-H 'Accept-Encoding: identity'", false}, // GStreamer's souphttpsrc
        {"-H 'Accept-Encoding: gzip;q=0, identity'", false},
        {"-H 'Accept-Encoding: deflate, *;q=0'", false},
        {"-H 'Accept-Encoding: br'", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        Answer answer = fetch(playlistPath("master.m3u8"), std::string("-A curl ") + c.options);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ("application/x-mpegURL", answer.headers["content-type"]);
        EXPECT_EQ("*", answer.headers["access-control-allow-origin"]);
        // curl unpacks nothing unless asked to, so the body size is the size as sent: for gzip
        // answers the length must be that of the packed bytes.
        EXPECT_EQ(std::to_string(answer.body.size()), answer.headers["content-length"]);
        if (c.gzip)
        {
            EXPECT_EQ("gzip", answer.headers["content-encoding"]);
            EXPECT_EQ(master.str(), gunzip(answer.body));
        }
        else
        {
            // Uses count(), since the index operator would add the very entry whose absence is
            // being checked.
            EXPECT_EQ(0u, answer.headers.count("content-encoding"));
            EXPECT_EQ(master.str(), answer.body);
        }
    }
}

TEST_F(TranscodingRequestHandlerTest, SimpleAnswersTable)
{
    const std::string GZIP = "-H 'Accept-Encoding: gzip'";
    struct Case
    {
        std::string path;
        std::string options;
        int status;
        std::string body; // "gzip:" and the decompressed text for playlists
        std::string contentType;
    };
    // An unknown playlist of a known session gives 200 with an empty text, but an unknown session
    // gives 404. The playlist extension matches in upper case too. An empty "User-Agent:" option
    // makes curl leave that header out.
    const std::vector<Case> cases = {
        {playlistPath("mx9-pl0.m3u8"), GZIP, 200, "gzip:", "application/x-mpegURL"},
        {playlistPath("master.M3U8"), GZIP, 200, "gzip:#EXTM3U", "application/x-mpegURL"},
        {"/live-transcoding/playlist/nosuchsession/master.m3u8", "", 404, "", ""},
        {"/live-transcoding/keep/nosuchsession", "", 200, "", ""},
        {"/live-transcoding/keep/" + SESSION, "-H 'User-Agent:'", 200, "", ""},
        {"/live-transcoding/segment/nosuchsession/mx0-pl0/segment0.ts", "", 404, "", ""},
        // Paths of the segment form that do not parse, and a negative number.
        {"/live-transcoding/segment/" + SESSION + "/mx0-pl0", "", 404, "", ""},
        {"/live-transcoding/segment/" + SESSION + "/mx0-pl0/x/segment0.ts", "", 404, "", ""},
        {segmentPath("mx0-pl0/segment.ts"), "", 404, "", ""},
        {segmentPath("mx0-pl0/segment-5.ts"), "", 404, "", ""},
        // A request without User-Agent is still answered.
        {playlistPath("master.m3u8"), "-H 'User-Agent:' " + GZIP, 200, "gzip:#EXTM3U", "application/x-mpegURL"},
        {segmentPath("mx0-pl0/segment3.ts"), "-H 'User-Agent:'", 404, "", ""},
        {"/disableCellularStream?from=test", "-X POST", 200, "Disabled", ""},
        {"/enableCellularStream", "-X PUT", 200, "Enabled", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path + " " + c.options);
        Answer answer = fetch(c.path, c.options);
        // curl ends with a non-zero code when its time limit passes, so a request that is never
        // answered fails here.
        EXPECT_EQ(0, answer.exitCode) << "answered in time";
        EXPECT_EQ(c.status, answer.status);
        if (c.body.compare(0, 5, "gzip:") == 0)
        {
            EXPECT_EQ("gzip", answer.headers["content-encoding"]);
            // Position 0 means "starts with", so "gzip:#EXTM3U" checks only the first line of the
            // playlist.
            EXPECT_EQ(0u, gunzip(answer.body).find(c.body.substr(5)));
            // A bare "gzip:" leaves an empty text to search for, which is found at 0 in anything;
            // the unpacked text must therefore be compared with "" as well.
            if (c.body.size() == 5)
            {
                EXPECT_EQ("", gunzip(answer.body));
            }
        }
        else
        {
            EXPECT_EQ(c.body, answer.body);
            EXPECT_EQ(std::to_string(c.body.size()), answer.headers["content-length"]);
        }
        // For rows with an empty type this passes when the answer has no Content-Type header.
        EXPECT_EQ(c.contentType, answer.headers["content-type"]);
    }
}

// The server runs in this process, so the preference can be read directly once fetch() has
// returned. The second request carries a query, which must not stop the path from matching; the
// table above sends the same paths with POST and PUT.
TEST_F(TranscodingRequestHandlerTest, CellularSwitchesSetThePreference)
{
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    fetch("/disableCellularStream");
    EXPECT_TRUE(preferences.getPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM).boolValue);
    fetch("/enableCellularStream?x=1");
    EXPECT_FALSE(preferences.getPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM).boolValue);
}

TEST_F(TranscodingRequestHandlerTest, KeptAliveConnectionGetsAnAnswerForEveryRequest)
{
    // Three requests on one connection: a bad segment path, one without User-Agent and a
    // playlist; each must be answered or curl waits for good.
    std::string urls;
    // Each URL gets its own -o, as curl applies that option to one URL at a time.
    for (const std::string& path : {segmentPath("mx0-pl0/segment-1.ts"), playlistPath("master.m3u8"),
                                    segmentPath("mx0-pl0/segmentx"), playlistPath("master.m3u8")})
        urls += " -o /dev/null " + shellQuote(server->url(path));
    PelloroTest::CommandResult result =
        runCommand("curl -s -m 10 -H 'User-Agent:' -w '%{http_code} %{num_connects}\\n'" + urls);
    EXPECT_EQ(0, result.exitCode);
    // num_connects is the number of new connections a transfer needed. It is 1 for the first and 0
    // for the others, so the connection was reused even after a 404.
    EXPECT_EQ("404 1\n200 0\n404 0\n200 0\n", result.output);
}

TEST_F(TranscodingRequestHandlerTest, MalformedRequestLinesAndNamesNeverGetASegment)
{
    // The segments a loose reading would find.
    for (int index : {0, 1, 16})
    {
        // The indexes are those a lenient number parser would reach: "0x10" read as 0 or as
        // hexadecimal 16, and "1.5", "1a" or "+1" read as 1. With those segments stored, such a
        // reading would return their content instead of 404.
        AutoPtr<SimpleSegment> segment = new SimpleSegment(index, "mx0-pl0");
        segment->addData(bytesOf("content-of-" + std::to_string(index)), true);
        service->setSegment(SESSION, "mx0-pl0", index, segment);
    }
    const std::string one = segmentPath("mx0-pl0/segment1.ts");
    // Asks for the connection to be closed, so that the exchange ends after one answer.
    const std::string end = "\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Case
    {
        std::string request;
        const char* status;
    };
    // A broken request line is expected to give 400: no version, a wrong version, an unclosed
    // bracket in the host or a path without its leading slash. A valid request line with an unfit
    // path gives 404. 99999999999 is too large for a 32-bit index.
    const std::vector<Case> cases = {
        {"GET " + one + end, "HTTP/1.1 400 Bad Request"},
        {"GET " + one + " HTTP/9" + end, "HTTP/1.1 400 Bad Request"},
        {"GET http://[::1" + one + " HTTP/1.1" + end, "HTTP/1.1 400 Bad Request"},
        {"GET " + one.substr(1) + " HTTP/1.1" + end, "HTTP/1.1 400 Bad Request"},
        {"GET " + segmentPath("mx0-pl0/segment0x10.ts") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET " + segmentPath("mx0-pl0/segment1.5.ts") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET " + segmentPath("mx0-pl0/segment-1.ts") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET " + segmentPath("mx0-pl0/segment+1.ts") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET " + segmentPath("mx0-pl0/segment1a.ts") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET " + segmentPath("mx0-pl0/segment99999999999.ts") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET " + segmentPath("mx0-pl0/xsegment1.ts") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET /live-transcoding/playlist/x/" + SESSION + "/master.m3u8 HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
        {"GET " + playlistPath("master") + " HTTP/1.1" + end, "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        // Sent over a raw socket, because curl would not put such request lines on the wire as
        // written.
        const PelloroTest::RawExchange raw = PelloroTest::rawExchange(server->getPort(), c.request);
        // rfind() with position 0 can match only at the start, so this tests the status line
        // without searching the rest.
        EXPECT_EQ(raw.response.rfind(std::string(c.status) + "\r\n", 0), 0u) << raw.response;
        EXPECT_EQ(raw.response.find("content-of-"), std::string::npos) << raw.response;
    }
    // The well-formed request for the same segment gets it.
    const PelloroTest::RawExchange good = PelloroTest::rawExchange(server->getPort(), "GET " + one + " HTTP/1.1" + end);
    // Shows that the 404 answers above come from the form of the names and not from a segment that
    // was never stored.
    EXPECT_EQ(good.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << good.response;
    EXPECT_NE(good.response.find("content-of-1"), std::string::npos) << good.response;
}

TEST_F(TranscodingRequestHandlerTest, BodyOfAPostToAPlaylistIsNeverReadAsRequests)
{
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    // The preference is shared by the process and may be left over from another test, so it is
    // first set to the state that a misread body would change.
    fetch("/enableCellularStream");
    ASSERT_FALSE(preferences.getPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM).boolValue);

    // A mebibyte of requests that would switch the cellular stream off, then one more.
    const std::string switchOff = "GET /disableCellularStream HTTP/1.1\r\nHost: x\r\n\r\n";
    // One request is 48 bytes, so 21845 copies make 1048560 bytes and 16 newlines fill the body to
    // exactly 1048576.
    std::string body;
    while (body.size() + switchOff.size() <= 1024 * 1024)
        body += switchOff;
    body.append(1024 * 1024 - body.size(), '\n');
    // Content-Length covers the body alone. The last copy of the request lies beyond it, where a
    // kept-alive connection would take it for the next request.
    const std::string request = "POST " + playlistPath("master.m3u8") + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body + switchOff;
    const PelloroTest::RawExchange raw = PelloroTest::rawExchange(server->getPort(), request, 10000);
    EXPECT_EQ(raw.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.response.substr(0, 300);
    // The search starts at 1 to pass over the status line of the first answer.
    EXPECT_EQ(raw.response.find("HTTP/1.1", 1), std::string::npos) << "a second answer";
    EXPECT_EQ(raw.response.find("Disabled"), std::string::npos);
    // Closing the connection is what leaves the body and the request behind it unprocessed.
    EXPECT_TRUE(raw.closedByServer);
    EXPECT_FALSE(preferences.getPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM).boolValue);
}

TEST_F(TranscodingRequestHandlerTest, TranscodingErrorIsAnswered500)
{
    // No segment 0 is stored, and without the error flag a missing segment gives 404; the flag
    // must take precedence.
    service->setError(SESSION, true);
    Answer answer = fetch(segmentPath("mx0-pl0/segment0.ts"));
    EXPECT_EQ(500, answer.status);
    EXPECT_EQ("0", answer.headers["content-length"]);

    // An error found in the first pass of a segment that cannot be given.
    AutoPtr<SimpleSegment> cancelled = new SimpleSegment(1, "mx0-pl0");
    cancelled->cancel();
    service->setSegment(SESSION, "mx0-pl0", 1, cancelled);
    answer = fetch(segmentPath("mx0-pl0/segment1.ts"));
    EXPECT_EQ(500, answer.status);
    EXPECT_EQ("", answer.body);

    // A whole segment is still given (its session's file ended after it).
    AutoPtr<SimpleSegment> whole = new SimpleSegment(2, "mx0-pl0");
    // The session's error flag is still set at this point, so the 200 below shows that a complete
    // segment wins over it.
    whole->addData(bytesOf("abc"), true);
    service->setSegment(SESSION, "mx0-pl0", 2, whole);
    answer = fetch(segmentPath("mx0-pl0/segment2.ts"));
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("abc", answer.body);
}

TEST_F(TranscodingRequestHandlerTest, RegularSegmentsAreSentWholeAndReportedSent)
{
    const std::string content = pattern(100000, 1);
    AutoPtr<SimpleSegment> segment = new SimpleSegment(2, "mx0-pl0");
    segment->addData(bytesOf(content), true);
    service->setSegment(SESSION, "mx0-pl0", 2, segment);
    for (const char* options : {"", "-r 1000-"})
    {
        SCOPED_TRACE(options);
        Answer answer = fetch(segmentPath("mx0-pl0/segment2.ts"), options);
        // Both rounds expect the full content, so the Range header of the second one must be
        // ignored rather than answered with 206.
        EXPECT_EQ(200, answer.status) << "an offset is kept only when joining a shared stream";
        EXPECT_EQ("chunked", answer.headers["transfer-encoding"]);
        EXPECT_EQ("video/MP2T", answer.headers["content-type"]);
        EXPECT_EQ("*", answer.headers["access-control-allow-origin"]);
        EXPECT_EQ(0u, answer.headers.count("content-range"));
        // Compared as a bool so that a failure does not print 100000 binary bytes.
        EXPECT_TRUE(answer.body == content);
    }
    // The report can arrive after curl already has its last byte, hence the wait. Two fetches must
    // leave two entries.
    EXPECT_TRUE(waitUntil([&] { return service->sentSegments().size() == 2; }));
    EXPECT_EQ(SESSION + "/mx0-pl0/2", service->sentSegments().front());

    // An Apple TV keeps the machine awake.
    fetch(segmentPath("mx0-pl0/segment2.ts"), "-A 'AppleCoreMedia/1.0.0.12B466 (Apple TV; U; CPU OS 8_1 like Mac OS X)'");
    // The count starts at 0 for each test, so 1 also shows that the two earlier requests with
    // curl's own agent did not count. It is read without waiting, so the call has to be made
    // before the answer ends.
    EXPECT_EQ(1, service->preventSleepCalls.load());
}

TEST_F(TranscodingRequestHandlerTest, EncryptedRegularSegmentDecryptsWithTheSessionKey)
{
    AutoPtr<EncryptionState> encryption = new EncryptionState();
    {
        // Server threads read the sessions under this lock, and the fake has no setter for these
        // two fields.
        std::lock_guard<std::mutex> lock(service->mutex);
        service->sessions[SESSION].encryption = encryption;
        service->sessions[SESSION].encrypts["mx0-pl0"] = true;
    }
    struct Case
    {
        const char* playlist;
        size_t size;
        bool encrypted;
    };
    // The sizes cover a length that is not a multiple of the 16-byte cipher block, exactly one
    // block, and a long segment one byte over a multiple. The last row uses a playlist not marked
    // for encryption, though its session has a key.
    const Case cases[] = {{"mx0-pl0", 188, true}, {"mx0-pl0", 16, true}, {"mx0-pl0", 70001, true},
                          {"simple-mx0-pl0", 5000, false}};
    // Grows with each case, so every case has its own segment; it also serves as the seed, so the
    // contents differ.
    int index = 10;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.playlist) + " " + std::to_string(c.size));
        const std::string content = pattern(c.size, index);
        AutoPtr<Segment> segment;
        if (c.encrypted)
        {
            AutoPtr<SimpleSegment> simple = new SimpleSegment(index, c.playlist);
            simple->addData(bytesOf(content), true);
            segment = simple;
        }
        else
        {
            AutoPtr<BlockingSegment> blocking = new BlockingSegment(index, c.playlist, BlockingSegment::UNLIMITED);
            blocking->addData(bytesOf(content));
            // Without the finish the reader would go on waiting for more bytes and the request
            // would not end.
            blocking->finish();
            segment = blocking;
        }
        service->setSegment(SESSION, c.playlist, index, segment);
        const std::string extension = c.encrypted ? ".ts" : ".mkv";
        Answer answer = fetch(segmentPath(std::string(c.playlist) + "/segment" + std::to_string(index) + extension));
        ++index;
        EXPECT_EQ(200, answer.status);
        if (!c.encrypted)
        {
            EXPECT_TRUE(answer.body == content);
            continue;
        }
        // The padding adds 1 to 16 bytes, a whole block when the size already fits: 188 becomes
        // 192, 16 becomes 32 and 70001 becomes 70016.
        EXPECT_EQ(16 * (c.size / 16 + 1), answer.body.size());
        const std::string file = dir.file("encrypted");
        std::ofstream(file, std::ios::binary) << answer.body;
        // openssl gets the key and the initialization vector of the state the session holds, the
        // same pair for each segment, and removes the padding itself.
        PelloroTest::CommandResult plain =
            runCommand("openssl enc -d -aes-128-cbc -K " + encryption->key().hex().str() + " -iv " +
                       encryption->inititalizationVector().hex().str() + " -in " + shellQuote(file));
        EXPECT_EQ(0, plain.exitCode);
        EXPECT_TRUE(plain.output == content);
    }
}

TEST_F(TranscodingRequestHandlerTest, ReaderJoiningAProgressiveStreamGets206FromItsOffset)
{
    // Must exist before the requests start, since the test waits for a line they log.
    PelloroTest::LogCapture log;
    const std::string content = pattern(300000, 5);
    // Left unfinished so that the first reader is still connected when the second one comes.
    AutoPtr<BlockingSegment> stream = new BlockingSegment(0, "simple-mx0-pl0", BlockingSegment::UNLIMITED);
    service->setSegment(SESSION, "simple-mx0-pl0", 0, stream);
    stream->addData(bytesOf(content.substr(0, 100000)));

    const std::string url = server->url(segmentPath("simple-mx0-pl0/segment0.mkv"));
    const std::string firstBody = dir.file("first"), secondBody = dir.file("second"), secondHeaders = dir.file("h2");
    // Each curl blocks until the stream finishes, so both need threads of their own while this one
    // feeds the segment.
    std::thread first([&] { runCommand("curl -s -m 20 -o " + shellQuote(firstBody) + " " + shellQuote(url)); });
    ASSERT_TRUE(waitUntil([&] { return access->accessCount(SESSION) == 1; }));
    std::thread second([&] {
        runCommand("curl -s -m 20 -r 1000- -D " + shellQuote(secondHeaders) + " -o " + shellQuote(secondBody) + " " +
                   shellQuote(url));
    });
    // The remaining data is held back until the log shows that the second request has joined.
    // Otherwise the stream could end first and there would be nothing shared to join.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> texts = log.texts("transcoding.request.multiaccess");
        return std::find(texts.begin(), texts.end(),
                         "Request for segment 0 (playlist simple-mx0-pl0) - created another adapter") != texts.end();
    }));
    stream->addData(bytesOf(content.substr(100000)));
    stream->finish();
    first.join();
    second.join();

    const std::string headers = readFile(secondHeaders);
    EXPECT_EQ(0u, headers.find("HTTP/1.1 206 Partial Content\r\n")) << headers;
    // Both the end and the total size are given as "*", because they are not known while the
    // stream is still growing.
    EXPECT_NE(std::string::npos, headers.find("Content-Range: bytes 1000-*/*\r\n")) << headers;
    EXPECT_NE(std::string::npos, headers.find("Content-Type: video/x-matroska\r\n")) << headers;
    EXPECT_TRUE(readFile(firstBody) == content);
    // The outside tool compares: the joiner's bytes are the first reader's from byte 1000 on.
    EXPECT_EQ(0, runCommand("cmp -s -i 1000:0 " + shellQuote(firstBody) + " " + shellQuote(secondBody)).exitCode);
    EXPECT_EQ(content.size() - 1000, readFile(secondBody).size());
}

TEST_F(TranscodingRequestHandlerTest, ZeroLengthSegmentEndsCleanlyAndACancelledOneIncomplete)
{
    AutoPtr<SimpleSegment> empty = new SimpleSegment(4, "mx0-pl0");
    // Finished without any data, unlike a missing segment: this one exists and is simply empty.
    empty->finish();
    service->setSegment(SESSION, "mx0-pl0", 4, empty);
    const auto started = std::chrono::steady_clock::now();
    Answer answer = fetch(segmentPath("mx0-pl0/segment4.ts"));
    // An answer for an empty segment must take at least half a second. The steady clock keeps
    // changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("chunked", answer.headers["transfer-encoding"]);
    EXPECT_EQ("", answer.body);

    // Cancelled while being sent: the header and the bytes so far go out, but the body lacks its
    // last chunk, so the client knows the segment is not whole (curl: 18, partial file).
    AutoPtr<BlockingSegment> cancelled = new BlockingSegment(0, "simple-mx0-pl0", BlockingSegment::UNLIMITED);
    cancelled->addData(bytesOf("partial"));
    service->setSegment(SESSION, "simple-mx0-pl0", 0, cancelled);
    PelloroTest::LogCapture log;
    std::atomic<bool> handlerWaited{false};
    std::thread canceller([&] {
        // A cancel drops the bytes not yet taken: cancel once the handler has sent them and
        // waits for more.
        handlerWaited = waitUntil(
            [&] {
                return log.contains("transcoding.segment",
                                    "Data for segment 0 (playlist simple-mx0-pl0) is not ready yet, waiting...");
            },
            60000);
        // Reached even when the wait gave up, so that the request ends and the thread can be
        // joined; the flag then reports the failure.
        cancelled->cancel();
    });
    answer = fetch(segmentPath("simple-mx0-pl0/segment0.mkv"));
    // The join comes first, so the flag has its final value when it is checked.
    canceller.join();
    EXPECT_TRUE(handlerWaited) << "the handler never waited for more bytes";
    EXPECT_EQ(18, answer.exitCode);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("chunked", answer.headers["transfer-encoding"]);
    EXPECT_EQ("partial", answer.body);
}

TEST(SocketDestroyer, ShutsTheConnectionDownOnceAndLeavesTheDescriptorOpen)
{
    // Port 0 lets the system choose a free port, which the client then takes from the listener's
    // address.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket client(listener.address());
    Poco::Net::StreamSocket served = listener.acceptConnection();
    const int descriptor = served.impl()->sockfd();
    {
        // The inner scope ends the destroyer's life before the descriptor is checked, so its
        // destructor is covered by that check as well.
        SocketDestroyer destroyer(served);
        destroyer.destroy();
        // The second call must have no effect and must not throw.
        destroyer.destroy();
        char byte = 0;
        // Limits the wait to two seconds, so a connection that was not shut down fails the test
        // instead of blocking it.
        client.setReceiveTimeout(Poco::Timespan(2, 0));
        EXPECT_EQ(0, client.receiveBytes(&byte, 1)) << "the peer sees the end of the stream";
        EXPECT_THROW(served.sendBytes("x", 1), Poco::Exception) << "the request's next write fails";
    }
    // fcntl() returns -1 for a closed descriptor, so this shows that the connection was shut down
    // without closing the descriptor. If it were closed early, its number could be given to
    // another file while the request still used it.
    EXPECT_NE(-1, ::fcntl(descriptor, F_GETFD)) << "the request's own descriptor stays for its thread to close";
    EXPECT_EQ(descriptor, served.impl()->sockfd());

    // A socket without a descriptor: nothing to do.
    Poco::Net::StreamSocket unconnected;
    // A stream socket that was never connected has no system descriptor yet; the test passes if
    // neither the constructor nor destroy() throws.
    SocketDestroyer idle(unconnected);
    idle.destroy();
}
