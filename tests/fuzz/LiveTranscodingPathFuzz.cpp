// A receiver's request under "/live-transcoding": the first line of the input is the request
// target, the rest are header lines (Range, Accept-Encoding, User-Agent ...). The request goes
// to the live-transcoding handler through the engine's HTTP server, with one session "s" whose
// topologies are known and whose segments are never there. A path that the parsers take must
// be the path its parts make again.
#include "FuzzSupport.h"
#include "HTTPFuzzServer.h"
#include "Server/Transcoding/UsualTopologies.h"

#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/PlaylistUtil.h"
#include "Server/Transcoding/SegmentMultiAccessManager.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "Server/Transcoding/TranscodingService.h"

#include <cstdio>
#include <cstdlib>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;

namespace {

// The one id that Service knows: an input has to name it in its path to get the answers of a known
// session.
const char* const SESSION = "s";

// One session; every question about another one has the answer of an unknown session.
class Service : public TranscodingService
{
public:
    // Both are made once and handed out again for every input, so a change a request makes to them
    // is still there for the next one.
    Service() : _topologies(PelloroTest::usualTopologies()), _encryption(new EncryptionState) {}

    Response initLiveTranscoding(const InitRequest&, const AutoPtr<Vantrell::Halvern::Model::MediaInfo>&) override
    {
        return Response();
    }
    String closeLiveTranscoding(const String&) override { return String(); }
    void prepareSegment(const String&, double) override {}
    bool hasError(const String&) override { return false; }
    AutoPtr<EncryptionState> getEncryptionState(const String& id) override
    {
        return id == SESSION ? _encryption : AutoPtr<EncryptionState>();
    }
    bool supportsEncryption(const String& id, const String&) override { return id == SESSION; }
    TopologyList getTopologies(const String& id) override { return id == SESSION ? _topologies : TopologyList(); }
    // Null for the known session too: only getTopologies() gives its topologies out.
    AutoPtr<LiveTopology> getTopology(const String&, const String&) override { return AutoPtr<LiveTopology>(); }
    AutoPtr<Segment> getSegment(const String&, const String&, int, const String&) override { return AutoPtr<Segment>(); }
    void segmentHasBeenSentToClient(const String&, const AutoPtr<Segment>&) override {}
    int getSegmentLength(const String&, const String&) override { return 10; }
    AutoPtr<Vantrell::Halvern::Model::MediaInfo> getMediaInfo(const String&) override
    {
        return AutoPtr<Vantrell::Halvern::Model::MediaInfo>();
    }
    InitRequest getInitRequest(const String&) override { return InitRequest(); }
    double getClientVersion(const String&) override { return 300; }
    bool keepSessionOpen(String id) override { return id == SESSION; }
    bool sessionIsActive(const String&) override { return false; }
    void preventSleep(const String&) override {}
    void closeAllSessions() override {}
    AutoPtr<Vantrell::Foundation::RefCountedObject>
    getTranscodingMetadata(const String&, const String&, const AutoPtr<Vantrell::Foundation::RefCountedObject>& value) override
    {
        return value;
    }

private:
    TopologyList _topologies;
    AutoPtr<EncryptionState> _encryption;
};

// Gives null for every request and leaves the number and the destroyer passed by reference as the
// caller set them.
class NoSegments : public SegmentMultiAccessManager
{
public:
    AutoPtr<Segment> getSegment(const String&, const String&, int, Poco::UInt64&, const String&,
                                std::unique_ptr<SegmentAdapterDestroyer>&) override
    {
        return AutoPtr<Segment>();
    }
};

// The abort raises SIGABRT, on which the replay driver prints the input before the process ends.
void fail(const std::string& what, const std::string& path)
{
    std::fprintf(stderr, "%s: %s\n", what.c_str(), path.c_str());
    std::abort();
}

// The parts the parsers give make the path again.
void checkParsers(const String& path)
{
    String sessionId, playlistName, extension;
    // A path the parser refuses is no failure; only an accepted one is rebuilt. With id "s", name
    // "a" and extension "m3u8" it must be the prefix followed by "s/a.m3u8".
    if (PlaylistUtil::parsePlaylistPath(path, sessionId, playlistName, extension) &&
        PlaylistUtil::playlistPrefix() + sessionId + "/" + playlistName + "." + extension != path)
        fail("playlist path read otherwise", path.str());
    // Starts negative, so a parser that accepts a path without setting the number is caught below.
    int index = -1;
    if (PlaylistUtil::parseSegmentPath(path, sessionId, playlistName, index, extension))
    {
        if (index < 0 || !PlaylistUtil::isSegmentPath(path))
            fail("segment number out of range", path.str());
        const std::string prefix = (PlaylistUtil::segmentPrefix() + sessionId + "/" + playlistName + "/segment").str();
        const std::string suffix = "." + extension.str();
        // The number is compared by value, so leading zeros pass: "segment007.ts" leaves "007",
        // which equals index 7. Reading it as long long shows an overflow in the parser:
        // "4294967297" wrapped to 1 would differ. The length test must come before the suffix
        // comparison, whose unsigned subtraction would otherwise wrap on a short path.
        if (path.str().compare(0, prefix.size(), prefix) != 0 || path.size() < prefix.size() + suffix.size() ||
            path.str().compare(path.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            std::stoll(path.str().substr(prefix.size(), path.size() - prefix.size() - suffix.size())) != index)
            fail("segment path read otherwise", path.str());
    }
    if (PlaylistUtil::isKeepSessionPath(path))
    {
        PlaylistUtil::parseKeepSessionPath(path, sessionId);
        if (PlaylistUtil::keepSessionPrefix() + sessionId != path)
            fail("keep-session path read otherwise", path.str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Has to come before the first input, which starts the server. The folder's removal,
    // registered here, then runs at exit after the static server is destroyed.
    Fuzz::privateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    const std::string input = Fuzz::text(data, size);
    const std::size_t end = input.find('\n');
    // Without a newline, end is npos and the whole input becomes the target; the headers need
    // their own case, since npos + 1 wraps to 0 and would repeat the target as a header.
    const std::string target = input.substr(0, end);
    const std::string headers = end == std::string::npos ? std::string() : input.substr(end + 1);
    checkParsers(target);

    // The factory holds the addresses of both objects, so they are declared before the server:
    // statics are destroyed in reverse order, and the server stops while they still exist.
    static Service service;
    static NoSegments segments;
    static Fuzz::HTTPServer server({new TranscodingRequestHandler::Factory(&service, &segments)});
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::size_t start = 0;
    while (start < headers.size())
    {
        const std::size_t next = headers.find('\n', start);
        // Each line gets the CRLF that HTTP wants: "A: 1\nB: 2" becomes two header lines, and a
        // final newline adds none. An empty line inside the input ends the headers early, and what
        // follows goes out as bytes after them.
        request += headers.substr(start, next == std::string::npos ? next : next - start) + "\r\n";
        start = next == std::string::npos ? headers.size() : next + 1;
    }
    request += "\r\n";
    // Any status passes, as does an empty answer; a connection still open after the time limit
    // aborts in exchange().
    Fuzz::requireHTTPAnswer(server.exchange(request));
    return 0;
}
