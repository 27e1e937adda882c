/*
 * Tests the /itemDirectStream answers over real connections, with curl, Python or media tools as
 * the client of a DirectServer. The fixture writes a 1000-byte file, registers a file loader and
 * maps names to paths; a test then starts the server, plain or with TLS, and sends requests. The
 * curl helper turns the saved headers and body into a CurlAnswer, which is compared with the
 * expected status, headers and file bytes. The item map, the loader registry, the conversion
 * service and the send timeout are shared by the whole process, so tests undo what they change
 * there.
 */
#include "DirectTestSupport.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/ConversionService.h"
#include "Server/Core/ItemMap.h"
#include "Server/Core/ItemRequestHandler.h"
#include "Server/Core/ItemRequestHandlerFactory.h"
#include "Server/Core/ResourceHash.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <unistd.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::ConversionService;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::ResourceHash;
using Vantrell::Halvern::Network::ItemMap;
using Vantrell::Halvern::Network::ItemMappings;
using Vantrell::Halvern::Network::ItemRequestHandler;
using Vantrell::Halvern::Network::ItemRequestHandlerFactory;
using namespace PelloroTest;

namespace {

// If no status line could be read, for example because curl failed, status stays 0 and matches no
// expected value.
struct CurlAnswer
{
    int status = 0;
    std::string statusLine; // without its line end
    std::map<std::string, std::string> headers; // lower-case names
    // Kept besides the map because the map holds one value per name and drops lines it cannot
    // split; searches for injected text need the whole head.
    std::string rawHeaders;
    std::string body;
};

// A conversion service that only shows a queue the test fills.
class QueueOnlyConversions : public ConversionService::Implementation
{
public:
    ConversionService::InitResponse initConversion(const ConversionService::InitRequest&) override
    {
        return ConversionService::InitResponse();
    }
    void stopConversion(const ItemId&, bool) override {}
    void pause() override {}
    void resume() override {}
    void reorder(const Vantrell::Foundation::List<ItemId>&) override {}
    bool isBeingConverted(const ItemId& itemId) override { return state.currentItem.targetItemId == itemId; }
    // Says no even for an item the test has queued, so the handler can learn of the queue only
    // through conversionState().
    bool isInConversionQueue(const ItemId&) override { return false; }
    ConversionService::ConversionState conversionState() override { return state; }
    Vantrell::Foundation::Map<ItemId, ConversionService::OriginalItemInfo>
    getOriginalItemInfo(const Vantrell::Foundation::Set<ItemId>&) override
    {
        return Vantrell::Foundation::Map<ItemId, ConversionService::OriginalItemInfo>();
    }

    ConversionService::ConversionState state; // written by the test between requests only
};

class DirectStream : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body, but TearDown still runs; mapped is then empty
        // and the loader was not registered.
        if (!haveTool("curl"))
            GTEST_SKIP() << "curl is not installed";
        file = dir.file("thousand.bin");
        std::ofstream out(file, std::ios::binary);
        // The pattern repeats only every 251 bytes, so a slice from a wrong offset shows up: byte
        // 0 is 0, byte 10 is 70, byte 200 is 1400 % 251 = 145.
        for (int i = 0; i < 1000; ++i)
            out.put(static_cast<char>(i * 7 % 251));
        // Closing writes out the buffered bytes; content would otherwise be read from an
        // incomplete file.
        out.close();
        content = readFile(file);
        ItemLoader::registerLoader(loader);
        map("m1", file);
    }

    // Runs before the members are destroyed, so a started server still exists while its names and
    // the loader are taken away.
    void TearDown() override
    {
        for (const std::string& name : mapped)
            ItemMap::instance().removeItem(name);
        ItemLoader::unregisterLoader(loader);
    }

    // Makes a path reachable as mappedId=name and notes the name for TearDown. The file need not
    // exist, which the missing file case relies on.
    void map(const std::string& name, const std::string& path)
    {
        ItemMappings::Mapping mapping;
        mapping.path = path;
        ItemMap::instance().addItem(name, directItemId(path), "", mapping);
        mapped.push_back(name);
    }

    // Has to run before curl() or any use of server, which is null until then.
    void start(bool secure) { server.reset(new DirectServer(new ItemRequestHandlerFactory, secure)); }

    CurlAnswer curl(const std::string& pathAndQuery, const std::string& options = std::string())
    {
        const std::string headers = dir.file("headers");
        // Both names are reused for each request. The old body is removed first, because an answer
        // without a body may leave the file unwritten and the previous body would be read again.
        const std::string body = dir.file("body");
        ::unlink(body.c_str());
        // -k accepts a certificate that curl cannot verify, and --max-time ends a request that
        // hangs. The options are not quoted as a whole because they may hold several arguments;
        // those with spaces bring their own quotes.
        runCommand("curl -sk --max-time 30 -D " + shellQuote(headers) + " -o " + shellQuote(body) + " " + options +
                   " " + shellQuote(server->url(pathAndQuery)));
        CurlAnswer answer;
        answer.rawHeaders = readFile(headers);
        answer.body = readFile(body);
        std::istringstream lines(answer.rawHeaders);
        std::string line;
        // In "HTTP/1.1 206 Partial Content" the code starts at offset 9 and takes three
        // characters, so a shorter line is not parsed.
        if (std::getline(lines, line) && line.size() > 12)
        {
            answer.status = std::stoi(line.substr(9, 3));
            answer.statusLine = line.substr(0, line.find('\r'));
        }
        while (std::getline(lines, line))
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Splits at the first ": ", so a value may contain further ones. The blank line that
            // ends the head has none and is skipped.
            const std::size_t colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            // The cast to unsigned char is needed because tolower is undefined for negative char
            // values.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // If a name occurs twice, the later value wins.
            answer.headers[name] = line.substr(colon + 2);
        }
        return answer;
    }

    std::string header(const CurlAnswer& answer, const std::string& name) const
    {
        const auto it = answer.headers.find(name);
        return it == answer.headers.end() ? std::string("<none>") : it->second;
    }

    TempDir dir;
    std::string file;
    std::string content;
    AutoPtr<ItemLoader> loader{new DirectFileLoader};
    std::vector<std::string> mapped;
    // Declared last and so destroyed first, before the directory that holds the files it serves.
    std::unique_ptr<DirectServer> server;
};

} // namespace

TEST_F(DirectStream, RangesAndEntityTagsFollowTheRequestHeaders)
{
    start(false);
    // The tag expected unless If-Range names a different eTag value; the cases with a date or with
    // this very tag get it too.
    const std::string fixed = ItemRequestHandler::ETAG_FILE_BEING_CONVERTED.str();
    // The tag built from the file's hash, expected as soon as If-Range carries a hash tag, whether
    // current or stale.
    const std::string hashed = "eTag" + ResourceHash::forFile(file).str();
    struct Case
    {
        const char* what;
        std::string options;
        int status;
        const char* reason;
        std::string contentRange;
        std::string contentLength;
        std::string etag;
        // first and length cut the expected body out of content; 0 and 0 stand for an empty body.
        std::size_t first;
        std::size_t length;
    };
    const Case cases[] = {
        {"no range", "", 200, "OK", "<none>", "1000", fixed, 0, 1000},
        {"first hundred", "-r 0-99", 206, "Partial Content", "bytes 0-99/1000", "100", fixed, 0, 100},
        {"only the first of two ranges", "-r 0-99,200-299", 206, "Partial Content", "bytes 0-99/1000", "100", fixed, 0, 100},
        {"suffix", "-r -200", 206, "Partial Content", "bytes 800-999/1000", "200", fixed, 800, 200},
        {"beyond the end", "-r 1000-", 416, "Requested Range Not Satisfiable", "bytes */1000", "0", fixed, 0, 0},
        {"If-Range date is ignored", "-r 10-19 -H 'If-Range: Wed, 21 Oct 2015 07:28:00 GMT'", 206,
         "Partial Content", "bytes 10-19/1000", "10", fixed, 10, 10},
        {"If-Range fixed tag", "-r 10-19 -H 'If-Range: " + fixed + "'", 206, "Partial Content",
         "bytes 10-19/1000", "10", fixed, 10, 10},
        {"If-Range current hash", "-r 10-19 -H 'If-Range: " + hashed + "'", 206, "Partial Content",
         "bytes 10-19/1000", "10", hashed, 10, 10},
        {"If-Range stale hash", "-r 10-19 -H 'If-Range: eTag0000000000000000000000000000000000000000'", 200, "OK", "<none>",
         "1000", hashed, 0, 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const CurlAnswer answer = curl("/itemDirectStream?mappedId=m1", c.options);
        EXPECT_EQ(answer.status, c.status) << answer.rawHeaders;
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason);
        EXPECT_EQ(header(answer, "content-range"), c.contentRange);
        EXPECT_EQ(header(answer, "content-length"), c.contentLength);
        EXPECT_EQ(header(answer, "etag"), c.etag);
        EXPECT_EQ(answer.body, content.substr(c.first, c.length));
        // The refused range is checked only for the headers above, not for those that describe the
        // file.
        if (c.status != 416)
        {
            EXPECT_EQ(header(answer, "content-type"), "video/mp4");
            EXPECT_EQ(header(answer, "accept-ranges"), "bytes");
            EXPECT_EQ(header(answer, "content-disposition"), "inline; filename=\"thousand.bin\"; filename*=UTF-8''thousand.bin");
            EXPECT_NE(header(answer, "last-modified"), "<none>");
        }
    }
}

TEST_F(DirectStream, RequestsThatCannotBeServedGetTheirOwnStatus)
{
    start(false);
    map("gone", dir.file("missing.mp4"));
    map("queued", dir.file("queued.mp4"));
    // The temporary stream is closed at the end of the statement. The file must exist, so that the
    // 700 answer comes from the queue and not from a missing file.
    std::ofstream(dir.file("queued.mp4")) << "partial";
    ConversionService::ConversionItem conversion;
    conversion.initRequest.itemId = directItemId(file);
    conversion.targetItemId = directItemId(dir.file("queued.mp4"));
    // The service takes ownership below; the plain pointer is kept so that the test can still
    // change the queue.
    QueueOnlyConversions* conversions = new QueueOnlyConversions;
    conversions->state.queue->push_back(conversion);
    ConversionService::instance().install(std::unique_ptr<ConversionService::Implementation>(conversions));

    struct Case
    {
        const char* what;
        std::string pathAndQuery;
        int status;
        const char* statusLine;
    };
    // The item id names an existing file and is refused only for the way it is sent, over plain
    // HTTP. The queued name gets status 700 with its own reason text. The last row shows that
    // extra characters after the path do not prevent a match.
    const Case cases[] = {
        {"unknown mapped name", "/itemDirectStream?mappedId=nope", 400, "HTTP/1.1 400 Bad Request"},
        {"item id over plain HTTP", "/itemDirectStream?itemId=" + queryEncode(directItemId(file).serialize().str()), 400,
         "HTTP/1.1 400 Bad Request"},
        {"missing file", "/itemDirectStream?mappedId=gone", 404, "HTTP/1.1 404 Not Found"},
        {"target of a queued conversion", "/itemDirectStream?mappedId=queued", 700,
         "HTTP/1.1 700 File is still in conversion queue"},
        {"longer path still matches", "/itemDirectStreamX?mappedId=m1", 200, "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const CurlAnswer answer = curl(c.pathAndQuery);
        EXPECT_EQ(answer.status, c.status) << answer.rawHeaders;
        EXPECT_EQ(answer.statusLine, c.statusLine);
        // Error answers carry no length, so closing the connection is what tells the client where
        // they end.
        if (c.status != 200)
        {
            EXPECT_EQ(header(answer, "content-length"), "<none>");
            EXPECT_NE(answer.rawHeaders.find("Connection: Close"), std::string::npos) << answer.rawHeaders;
        }
    }
    // Its turn came: no longer waiting, the file is served.
    conversions->state.queue->clear();
    EXPECT_EQ(curl("/itemDirectStream?mappedId=queued").status, 200);
    // Takes the test's implementation out of use, so that later tests do not meet it.
    ConversionService::instance().shutDown();
}

TEST_F(DirectStream, ItemIdsOverTlsNeedCredentialsThatAreNeverLogged)
{
    start(true);
    // The returned value, not the literal, is sent as the password and searched for in the log.
    const std::string password = setServerPassword("SECRETVALUE");
    const std::string item = "/itemDirectStream?itemId=" + queryEncode(directItemId(file).serialize().str());

    // Has to exist before the first request, so that the log texts of both the accepted and the
    // refused one are examined.
    LogCapture capture;
    const CurlAnswer good = curl(item + "&password=" + password);
    EXPECT_EQ(good.status, 200) << good.rawHeaders;
    EXPECT_EQ(good.body, content);

    // A steady clock is used because a change of the system time must not distort the measurement.
    const auto before = std::chrono::steady_clock::now();
    const CurlAnswer bad = curl(item + "&password=WRONGSECRET");
    // A wrong password must cost the client at least one second, which slows down guessing. There
    // is no upper bound, as the time also includes starting curl.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    EXPECT_EQ(bad.status, 401);
    EXPECT_NE(bad.rawHeaders.find("401 Authentication Failed"), std::string::npos) << bad.rawHeaders;

    // Neither password may appear, the wrong one included, since it may be a mistyped real one.
    for (const std::string& text : capture.texts())
    {
        EXPECT_EQ(text.find("WRONGSECRET"), std::string::npos) << text;
        EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
    // The manager is shared by the process, so the password set above would otherwise remain for
    // later tests.
    Vantrell::Halvern::Model::AuthenticationManager::instance().reset();
}

TEST_F(DirectStream, FileNamesCannotAddHeaderLines)
{
    start(false);
    // Line breaks are legal in POSIX file names; copied unchanged into a header, this one would
    // start a line of its own.
    const std::string injected = dir.file("clip\r\nX-Injected: yes.mp4");
    std::ofstream(injected) << "data";
    map("crlf", injected);
    // The literal is split because a hex escape takes in all hex digits that follow: the b and e
    // of "ber" would become part of \xbc.
    const std::string quoted = dir.file("\xc3\xbc" "ber \"quoted\".mp4");
    std::ofstream(quoted) << "data";
    map("utf8", quoted);

    const CurlAnswer answer = curl("/itemDirectStream?mappedId=crlf");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.rawHeaders.find("X-Injected"), std::string::npos) << answer.rawHeaders;
    // For such a name the header is left out altogether, yet the file itself is still delivered.
    EXPECT_EQ(header(answer, "content-disposition"), "<none>");
    EXPECT_EQ(answer.body, "data");

    // Python's percent-decoding is the reference for the extended form.
    const CurlAnswer named = curl("/itemDirectStream?mappedId=utf8");
    // The script stands in single quotes for the shell, so it cannot contain any; the two dots in
    // the pattern match the two quotes after UTF-8. The four backslashes shrink to two in C++ and
    // to one in Python, which makes the star a literal character.
    const CommandResult parsed = runCommand(
        "/usr/bin/python3 -c 'import re,sys,urllib.parse; "
        "sys.stdout.write(urllib.parse.unquote(re.search(\"filename\\\\*=UTF-8..([^;]*)\", sys.argv[1]).group(1)))' " +
        shellQuote(header(named, "content-disposition")));
    // The decoded name must match byte for byte, with its umlaut, space and double quotes.
    EXPECT_EQ(parsed.output, "\xc3\xbc" "ber \"quoted\".mp4") << header(named, "content-disposition");
}

TEST_F(DirectStream, MediaToolsReadAGeneratedMovieThroughTheStream)
{
    start(false);
    std::string movie;
    // A movie that cannot be generated skips the test instead of failing it.
    try
    {
        movie = h264AacMp4();
    }
    catch (const std::exception& exc)
    {
        GTEST_SKIP() << exc.what();
    }
    map("movie", movie);
    const std::string url = server->url("/itemDirectStream?mappedId=movie");
    // Each tool is optional; if one is not installed, only its own check is left out.
    if (haveTool("ffprobe"))
    {
        // csv=p=0 prints the bare number without a section name, so atof can read it directly.
        const CommandResult probe =
            runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuote(url));
        EXPECT_EQ(probe.exitCode, 0);
        // Container and audio frames rarely end at exactly 10 seconds, hence the tolerance of 0.2.
        EXPECT_NEAR(std::atof(probe.output.c_str()), 10.0, 0.2) << probe.output;
    }
    if (haveTool("gst-discoverer-1.0"))
    {
        const CommandResult discovered = runCommand("gst-discoverer-1.0 -t 30 " + shellQuote(url));
        EXPECT_EQ(discovered.exitCode, 0) << discovered.output;
        // Compared as a prefix, so any duration from 10.0 to just under 10.1 seconds passes.
        EXPECT_NE(discovered.output.find("Duration: 0:00:10.0"), std::string::npos) << discovered.output;
    }
}

TEST_F(DirectStream, AStalledClientIsDroppedAfterTheSendTimeout)
{
    start(false);
    const std::string big = dir.file("big.bin");
    std::ofstream(big).close();
    // Extends the empty file to 268435456 bytes without writing them. It has to be far larger than
    // the socket buffers, or the server could hand over everything without being held up.
    ASSERT_EQ(::truncate(big.c_str(), 256LL * 1024 * 1024), 0);
    map("big", big);
    // One second and no microseconds, so that the stalled send is given up quickly.
    ItemRequestHandler::setSendTimeoutForTesting(Poco::Timespan(1, 0));
    // The client asks, then reads nothing until the server has closed its end of the connection
    // (its row in /proc/net/tcp[6] leaves ESTABLISHED; 30 s at most), then drains.
    const std::string script =
        "import socket,sys,time\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
        "s.connect(('127.0.0.1', int(sys.argv[1])))\n"
        "s.sendall(b'GET /itemDirectStream?mappedId=big HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "def established():\n"
        "    rows=open('/proc/net/tcp').read().splitlines()[1:]+open('/proc/net/tcp6').read().splitlines()[1:]\n"
        "    for row in rows:\n"
        "        f=row.split()\n"
        "        if int(f[1].split(':')[1],16)==int(sys.argv[1]) and int(f[2].split(':')[1],16)==s.getsockname()[1]:\n"
        "            return f[3]=='01'\n"
        "    return False\n"
        "end=time.monotonic()+30\n"
        "while established() and time.monotonic()<end: time.sleep(0.05)\n"
        "s.settimeout(20); n=0\n"
        "while True:\n"
        "    d=s.recv(1<<20)\n"
        "    if not d: break\n"
        "    n+=len(d)\n"
        "print(n)\n";
    // The small receive buffer makes the server's sends block soon. The script finds the server's
    // end of the connection by its local and remote port and waits until its state is no longer
    // 01. The 60 s limit leaves room for the 30 s wait and one receive timeout of 20 s.
    const CommandResult result =
        runCommand("timeout 60 /usr/bin/python3 -c " + shellQuote(script) + " " + std::to_string(server->port()));
    // Set back right after the run, because the timeout is static and would also apply to later
    // tests.
    ItemRequestHandler::setSendTimeoutForTesting(Poco::Timespan());
    // A receive timeout or a connection reset while draining would end the script with an error
    // code.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GT(std::atoll(result.output.c_str()), 0);
    // The count includes the response head, so a complete answer would exceed this size; fewer
    // bytes prove that the server stopped midway.
    EXPECT_LT(std::atoll(result.output.c_str()), 256LL * 1024 * 1024) << result.output;
}
