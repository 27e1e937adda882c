/*
 * Answers the HTTP requests of live transcoding: playlists, segments, keep-alive calls for
 * sessions and the two cellular switches. The factory claims a request by its path, and the
 * handler then picks the branch by the same tests. Playlists are built in memory and sent whole,
 * while a segment is streamed in rounds as its data arrives, encrypted if the session asks for it.
 * Errors found before the header is out become a status code; after that only the way the
 * connection ends can tell the receiver.
 */
#include "Server/Transcoding/TranscodingRequestHandler.h"

#include "Server/Core/Range.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/PlaylistUtil.h"
#include "Server/Transcoding/SegmentMultiAccessManager.h"
#include "Server/Transcoding/SocketDestroyer.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Crypto/CryptoStream.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::Buffer;
using Foundation::String;

namespace {

const std::string DISABLE_CELLULAR = "/disableCellularStream";
const std::string ENABLE_CELLULAR = "/enableCellularStream";
const char* const APPLE_TV = "Apple TV";

// A text shorter than the prefix compares as unequal, since compare() stops at the text's end; no
// length test is needed.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// These tests must stay in step with the branches of handleRequestInternal(): a path claimed here
// but not handled there is answered with 404.
bool claims(const std::string& target)
{
    return startsWith(target, DISABLE_CELLULAR) || startsWith(target, ENABLE_CELLULAR) ||
           PlaylistUtil::isPlaylistPath(target) || PlaylistUtil::isSegmentPath(target) ||
           PlaylistUtil::isKeepSessionPath(target);
}

std::string gzipped(const std::string& text)
{
    std::ostringstream compressed;
    Poco::DeflatingOutputStream deflate(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP, 9);
    deflate.write(text.data(), std::streamsize(text.size()));
    // close() writes the remaining compressed data and the gzip trailer, so it has to come before
    // the text is taken out.
    deflate.close();
    return compressed.str();
}

// Strips blanks and tabs at both ends, so " GZip" becomes "gzip"; a text of blanks alone becomes
// empty. The lambda takes an unsigned char because tolower() is undefined for negative values.
std::string trimmedLower(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    std::string result = text.substr(first, last - first + 1);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return result;
}

// Passes bytes on to the answer's body until it is cut, so that an encrypting stream dropped
// before the segment is complete cannot add its final padded block.
class GateStreamBuf : public std::streambuf
{
public:
    explicit GateStreamBuf(std::ostream& target) : _target(&target) {}

    // After this the bytes are dropped but still reported as written, so the encrypting stream
    // above sees no error while it is torn down.
    void cut() { _target = nullptr; }

protected:
    // Returning 0 when the body has failed makes the stream on top of this buffer fail too.
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        if (!_target)
            return count;
        _target->write(bytes, count);
        return *_target ? count : 0;
    }

    // The buffer has no put area, so single characters arrive here one by one. An end-of-file
    // value carries no byte and counts as success.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

    int sync() override
    {
        if (_target)
            _target->flush();
        return _target && !*_target ? -1 : 0;
    }

private:
    std::ostream* _target;
};

// Writes the pieces as one chunk of a chunked body straight to a plain socket, gathered in as
// few system calls as the system takes pieces: the response stream would cut them into 4 KiB
// chunks, with a copy and a system call each. Network failures throw as the stream's writes do.
void sendChunk(Poco::Net::StreamSocket& socket, const std::vector<SharedBytes>& pieces)
{
    // Below the system's limit on pieces per write (IOV_MAX, 1024 on Linux).
    const std::size_t MAX_PIECES_PER_WRITE = 512;
    // The chunk head must announce exactly the bytes that follow, so the sum is taken first. The
    // sum must not be 0: a chunk of size 0 ends a chunked body. The caller therefore sends only
    // when it got bytes.
    std::size_t size = 0;
    for (const SharedBytes& piece : pieces)
        size += piece.size;
    // Room for 16 hex digits, the line end and the terminating zero. Pieces of 4096 and 904 bytes
    // give 5000, written as "1388" and a line end, 6 bytes in all.
    char head[24];
    const int headSize = std::snprintf(head, sizeof head, "%zX\r\n", size);
    char tail[] = "\r\n";
    Poco::Net::SocketBufVec all;
    all.reserve(pieces.size() + 2);
    all.push_back(Poco::Net::Socket::makeBuffer(head, std::size_t(headSize)));
    // The entries point into the shared pieces without a copy, so the pieces must live until the
    // last write. The cast is only for the buffer type; sending does not change the bytes.
    for (const SharedBytes& piece : pieces)
        all.push_back(Poco::Net::Socket::makeBuffer(const_cast<unsigned char*>(piece.data.get()), piece.size));
    all.push_back(Poco::Net::Socket::makeBuffer(tail, 2));
    std::size_t first = 0;
    while (first < all.size())
    {
        const std::size_t count = std::min(all.size() - first, MAX_PIECES_PER_WRITE);
        const Poco::Net::SocketBufVec batch(all.begin() + std::ptrdiff_t(first),
                                            all.begin() + std::ptrdiff_t(first + count));
        const int sent = socket.sendBytes(batch);
        // Without progress the loop would never end, so this counts as a network failure.
        if (sent <= 0)
            throw Poco::Net::NetException("The connection took no bytes");
        // The system may take only part of a batch. With buffers of 6, 4096, 904 and 2 bytes and
        // 5000 sent, the first two are used up, which leaves 898; the third then moves on by 898
        // bytes and keeps 6 for the next write.
        std::size_t left = std::size_t(sent);
        while (first < all.size() && left >= all[first].iov_len)
        {
            left -= all[first].iov_len;
            ++first;
        }
        if (left > 0)
        {
            all[first].iov_base = static_cast<char*>(all[first].iov_base) + left;
            all[first].iov_len -= left;
        }
    }
}

// A connection that polls readable with nothing to read has been closed by the receiver.
bool connectionClosed(Poco::Net::StreamSocket& socket)
{
    try
    {
        // Timespan counts microseconds, hence the factor 1000. On a quiet connection the poll
        // waits out its full time. A further request already waiting leaves bytes to read and so
        // does not count as closed.
        return socket.poll(Poco::Timespan(TranscodingRequestHandler::CONNECTION_POLL_MS * 1000),
                           Poco::Net::Socket::SELECT_READ) &&
               socket.available() == 0;
    }
    catch (const Poco::Exception&)
    {
        return true;
    }
}

} // namespace

// --- Factory

TranscodingRequestHandler::Factory::Factory()
    : _service(nullptr)
    , _segmentAccess(nullptr)
{
}

// Neither pointer is owned, and both must outlive the handlers made here. A null one makes the
// handler use the process-wide object.
TranscodingRequestHandler::Factory::Factory(TranscodingService* service, SegmentMultiAccessManager* segmentAccess)
    : _service(service)
    , _segmentAccess(segmentAccess)
{
}

// Returns null for a path that is not claimed. A new handler belongs to the HTTP server, which
// deletes it after the request.
Poco::Net::HTTPRequestHandler*
TranscodingRequestHandler::Factory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    if (!claims(request.getURI()))
        return nullptr;
    return new TranscodingRequestHandler(_service, _segmentAccess);
}

// --- TranscodingRequestHandler

TranscodingRequestHandler::TranscodingRequestHandler(TranscodingService* service,
                                                     SegmentMultiAccessManager* segmentAccess)
    : _service(service)
    , _segmentAccess(segmentAccess)
{
}

TranscodingRequestHandler::~TranscodingRequestHandler()
{
}

// The process-wide manager is asked for only when no service was given, so a handler with its own
// service never touches it.
TranscodingService& TranscodingRequestHandler::service()
{
    return _service ? *_service : TranscodingManager::instance();
}

SegmentMultiAccessManager& TranscodingRequestHandler::segmentAccess()
{
    return _segmentAccess ? *_segmentAccess : *SegmentMultiAccessManager::instance();
}

// Lets no exception out to the server. IOException has to be caught before Poco::Exception, its
// base class, or a lost connection would be logged as a fault and answered. A 500 is sent only if
// no header has gone out and the connection did not fail.
void TranscodingRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response, bool)
{
    bool ioFailure = false;
    try
    {
        handleRequestInternal(request, response);
        return;
    }
    catch (const Poco::IOException&)
    {
        // The receiver went away, or its connection was ended on purpose.
        ioFailure = true;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Received Exception: %s", e.name());
    }
    catch (const std::exception& e)
    {
        TAVR_WARNING("Received Exception: %s", e.what());
    }
    catch (...)
    {
        TAVR_WARNING("Unknown exception occured");
    }
    // A kept-alive connection would otherwise wait for an answer that never comes.
    if (response.sent() || ioFailure)
        return;
    // If this answer fails as well there is nobody left to tell, so the exception ends here.
    try
    {
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    }
    catch (...)
    {
    }
}

void TranscodingRequestHandler::handleRequestInternal(Poco::Net::HTTPServerRequest& request,
                                                      Poco::Net::HTTPServerResponse& response)
{
    const std::string& target = request.getURI();
    TAVR_TRACE("LiveTranscoding::handleRequest(%s)", target.c_str());
    if (startsWith(target, DISABLE_CELLULAR))
        handleCellularSwitch(true, response);
    else if (startsWith(target, ENABLE_CELLULAR))
        handleCellularSwitch(false, response);
    else if (PlaylistUtil::isPlaylistPath(target))
        handlePlaylist(request, response);
    else if (PlaylistUtil::isSegmentPath(target))
        handleSegment(request, response);
    else if (PlaylistUtil::isKeepSessionPath(target))
        handleKeepSession(request, response);
    else
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
}

// The explicit length of 0 tells the receiver on a kept-alive connection that the answer is over.
void TranscodingRequestHandler::sendEmpty(Poco::Net::HTTPServerResponse& response, int status)
{
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTPStatus(status));
    response.setContentLength(0);
    response.send();
}

void TranscodingRequestHandler::handleTranscodingError(Poco::Net::HTTPServerResponse& response)
{
    TAVR_INFO("Handling transcoding error - sending response");
    sendEmpty(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
}

// The preference is set before anything is sent, so an exception from the store still turns into a
// 500 in handleRequest().
void TranscodingRequestHandler::handleCellularSwitch(bool disable, Poco::Net::HTTPServerResponse& response)
{
    TranscodingPreferences::instance().setPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM,
                                                          TranscodingPreferences::Value(disable));
    const std::string body = disable ? "Disabled" : "Enabled";
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.sendBuffer(body.data(), body.size());
}

// Decides from the Accept-Encoding header whether the body may be compressed. An entry that names
// gzip outranks "*": "gzip;q=0, *" refuses it, "*;q=0.5" allows it and "identity" alone refuses
// it.
bool TranscodingRequestHandler::acceptsGzip(bool present, const String& acceptEncoding)
{
    // Clients that say nothing (curl, some players) read the body as it comes.
    if (!present)
        return false;
    // -1 means the coding was not named, which differs from a quality of 0, an explicit refusal.
    double gzipQuality = -1;
    double anyQuality = -1;
    std::istringstream items(acceptEncoding.str());
    std::string item;
    while (std::getline(items, item, ','))
    {
        // Without a semicolon find() returns npos, and substr() then takes the whole item.
        const size_t semicolon = item.find(';');
        const std::string coding = trimmedLower(item.substr(0, semicolon));
        double quality = 1;
        if (semicolon != std::string::npos)
        {
            const std::string parameter = trimmedLower(item.substr(semicolon + 1));
            // strtod() stops at the first character that is not part of a number and gives 0 if
            // there is none, so an unreadable quality counts as a refusal.
            if (startsWith(parameter, "q="))
                quality = std::strtod(parameter.c_str() + 2, nullptr);
        }
        if (coding == "gzip" || coding == "x-gzip")
            gzipQuality = std::max(gzipQuality, quality);
        else if (coding == "*")
            anyQuality = std::max(anyQuality, quality);
    }
    if (gzipQuality >= 0)
        return gzipQuality > 0;
    return anyQuality > 0;
}

// The playlist is written into memory in full before the header goes out, so an exception while
// writing it can still be answered with a 500. An unknown session shows as an empty topology list
// and gets 404.
void TranscodingRequestHandler::handlePlaylist(Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response)
{
    String sessionId, playlistName, extension;
    if (!PlaylistUtil::parsePlaylistPath(request.getURI(), sessionId, playlistName, extension))
    {
        TAVR_WARNING("Malformed playlist request %s", request.getURI().c_str());
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    const TranscodingService::TopologyList topologies = service().getTopologies(sessionId);
    if (topologies->empty())
    {
        TAVR_WARNING("Request for Playlist '%s' - transcoding session %s not found ", playlistName.c_str(),
                     sessionId.c_str());
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    PlaylistUtil util(sessionId, topologies, service().getEncryptionState(sessionId));
    const String userAgent = request.get("User-Agent", "");
    std::ostringstream text;
    util.writePlaylist(playlistName, text, userAgent, service().getClientVersion(sessionId));

    // Some clients (GStreamer's souphttpsrc among them) ask for the identity coding only and
    // cannot read a compressed playlist.
    const bool gzip = acceptsGzip(request.has("Accept-Encoding"), request.get("Accept-Encoding", ""));
    const std::string plain = text.str();
    const std::string body = gzip ? gzipped(plain) : plain;
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    if (gzip)
        response.set("Content-Encoding", "gzip");
    response.set("Access-Control-Allow-Origin", "*");
    response.setContentType(contentTypeFromExtension(extension).str());
    // The length is that of the body as sent, thus the compressed one if gzip is used.
    response.setContentLength(std::streamsize(body.size()));
    TAVR_LOG("Request for Playlist '%s' - returning %i bytes (%i uncompressed)", playlistName.c_str(), int(body.size()),
             int(plain.size()));
    response.sendBuffer(body.data(), body.size());
}

// The answer is 200 whether or not the session was found; only the log tells the two apart.
void TranscodingRequestHandler::handleKeepSession(Poco::Net::HTTPServerRequest& request,
                                                  Poco::Net::HTTPServerResponse& response)
{
    String sessionId;
    PlaylistUtil::parseKeepSessionPath(request.getURI(), sessionId);
    if (service().keepSessionOpen(sessionId))
        TAVR_INFO("Keeping session '%s' open", sessionId.c_str());
    else
        TAVR_INFO("Session '%s' not found, can't keep it open", sessionId.c_str());
    sendEmpty(response, Poco::Net::HTTPResponse::HTTP_OK);
}

// Waits for the segment and streams it while it may still be growing. The header goes out after
// the first round of data, so a session error met by then can still become a 500. The loop ends on
// a complete or cancelled segment, a session error, a failed write or a closed connection.
void TranscodingRequestHandler::handleSegment(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response)
{
    String sessionId, playlistName, extension;
    int index = -1;
    // A negative number would reach the states as a seek before the start.
    if (!PlaylistUtil::parseSegmentPath(request.getURI(), sessionId, playlistName, index, extension) || index < 0)
    {
        TAVR_WARNING("Malformed segment request %s", request.getURI().c_str());
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    const String userAgent = request.get("User-Agent", "");
    const bool appleTV = userAgent.str().find(APPLE_TV) != std::string::npos;
    if (appleTV)
        service().preventSleep(sessionId);
    TAVR_LOG("Request for Segment %4i of %-12s (ATV: %i) - waiting for data", index, playlistName.c_str(),
             appleTV ? 1 : 0);

    // Only the start of the first range counts: "bytes=1000-1999" sends everything from byte 1000
    // to the segment's end. Without a usable range the answer starts at 0.
    Poco::UInt64 offset = 0;
    const std::string range = request.get("Range", "");
    if (!range.empty())
    {
        const Foundation::Vector<Core::Range> ranges = Core::Range::parse(range, ~Poco::UInt64(0));
        if (!ranges->empty())
            offset = Poco::UInt64(ranges->front().first);
    }
    TAVR_LOG("Request for Segment %4i of %-12s (ATV: %i, offset %lli) - waiting for data", index, playlistName.c_str(),
             appleTV ? 1 : 0, (long long)offset);

    // The cast succeeds only for Poco's own server request. For any other kind connection is null,
    // and every step on the socket is left out: the destroyer, the time-out, the closed check, the
    // direct write and the shutdown.
    Poco::Net::HTTPServerRequestImpl* connection = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    std::unique_ptr<SegmentAdapterDestroyer> destroyer;
    if (connection)
        destroyer.reset(new SocketDestroyer(connection->socket()));
    AutoPtr<Segment> segment = segmentAccess().getSegment(sessionId, playlistName, index, offset, userAgent, destroyer);
    if (!segment)
    {
        // A session that failed gets a 500, a segment that simply does not exist a 404.
        if (service().hasError(sessionId))
        {
            handleTranscodingError(response);
            return;
        }
        TAVR_WARNING("Segment %4i of %-12s for transcoding session %s not found", index, playlistName.c_str(),
                     sessionId.c_str());
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        return;
    }

    // No send time-out: a paused receiver keeps its stream.
    if (connection)
        connection->socket().setSendTimeout(Poco::Timespan(0));
    const Poco::Timestamp start;
    const Poco::UInt64 startOffset = offset;
    // Counts from the segment's start, not from the requested offset.
    Poco::UInt64 position = offset;

    std::ostream* body = nullptr; // the answer's body once the header is out
    std::ostream* out = nullptr;  // where the segment's bytes go: the body or the encrypting stream
    // Each of these three writes into the one before it, so the order of declaration matters: they
    // are destroyed in reverse, the encrypting stream first.
    std::unique_ptr<GateStreamBuf> gate;
    std::unique_ptr<std::ostream> gateStream;
    std::unique_ptr<Poco::Crypto::CryptoOutputStream> encrypting;
    // Whatever way the loop ends, an encrypting stream left open must not pad.
    struct CloseGate
    {
        // References, because the gate and the encrypting stream are created later, inside the
        // loop. closeGate is declared after them and so is destroyed before them.
        std::unique_ptr<GateStreamBuf>& gate;
        std::unique_ptr<Poco::Crypto::CryptoOutputStream>& encrypting;
        // The gate is cut first, so that the padding written when the encrypting stream is
        // destroyed goes nowhere. An exception leaving a destructor would end the process, hence
        // the catch. After a complete segment the encrypting stream is already gone.
        ~CloseGate()
        {
            if (gate)
                gate->cut();
            try
            {
                encrypting.reset();
            }
            catch (...)
            {
            }
        }
    } closeGate{gate, encrypting};

    bool incomplete = false; // the body started but the segment will not be complete
    for (;;)
    {
        // A failed write leaves the body in a bad state, and the next round stops here.
        if (body && !*body)
            break;
        Segment::GetDataResult result = Segment::MoreDataToCome;
        // A round may bring no bytes and still report MoreDataToCome; the loop then simply asks
        // again from the same position.
        const std::vector<SharedBytes> data = segment->getPiecesFromOffset(position, result, DATA_WAIT_MS);
        std::size_t got = 0;
        for (const SharedBytes& piece : data)
            got += piece.size;
        position += got;

        // The connection is checked only in rounds without data, as the poll itself may wait.
        if (result == Segment::MoreDataToCome && got == 0 && connection && connectionClosed(connection->socket()))
            break;
        // The session's error ends only an answer its segment cannot give: a session whose file
        // ended early still serves the segments before the end.
        if (got == 0 && result != Segment::Complete && service().hasError(sessionId))
        {
            // With the header out the status can no longer change, so the answer is broken off
            // below instead.
            if (!body)
                handleTranscodingError(response);
            incomplete = body != nullptr;
            break;
        }

        // Poco timestamps differ in microseconds; the division gives milliseconds.
        const int took = int((Poco::Timestamp() - start) / 1000);
        // A cancelled segment does not leave the loop here: bytes that came with this round are
        // still sent, and the header before them if it is not out yet.
        if (result == Segment::Cancelled)
        {
            TAVR_DEBUG("Request for Segment %4i of %-12s - cancelled, took %ims", index, playlistName.c_str(), took);
        }
        else if (result == Segment::Complete && position == 0 && got == 0)
        {
            // Only a segment empty from byte 0 gets here. A request at offset 5000 of a 5000-byte
            // segment also gets no bytes, but its position is 5000 and it takes the branch below.
            TAVR_DEBUG("Request for Segment %4i of %-12s - got zero length segment, took %ims", index,
                       playlistName.c_str(), took);
            Poco::Thread::sleep(ZERO_LENGTH_PAUSE_MS);
        }
        else if (result == Segment::Complete)
        {
            TAVR_LOG("Request for Segment %4i of %-12s - got %i bytes, took %ims", index, playlistName.c_str(),
                     int(position), took);
        }

        if (!body)
        {
            // The final size is not known while the segment is being produced, so the body is sent
            // in chunks without a length.
            response.setChunkedTransferEncoding(true);
            response.set("Access-Control-Allow-Origin", "*");
            response.setContentType(contentTypeFromExtension(extension).str());
            if (startOffset != 0)
            {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
                response.set("Content-Range", "bytes " + std::to_string(startOffset) + "-*/*");
            }
            body = &response.send();
            out = body;
            // Without an encryption state the segment goes out plain, even if the playlist
            // supports encryption.
            if (service().supportsEncryption(sessionId, playlistName))
            {
                AutoPtr<EncryptionState> encryption = service().getEncryptionState(sessionId);
                if (encryption)
                {
                    // The bytes run from the encrypting stream through gateStream and the gate
                    // into the body.
                    gate.reset(new GateStreamBuf(*body));
                    gateStream.reset(new std::ostream(gate.get()));
                    encrypting.reset(new Poco::Crypto::CryptoOutputStream(*gateStream, encryption->createCryptoTransform(),
                                                                          ENCRYPTION_BUFFER));
                    out = encrypting.get();
                }
            }
        }

        if (got > 0)
        {
            // The direct write is only for plain bytes on a plain connection. Encrypted data must
            // pass the encrypting stream, and a secure socket takes the stream path below.
            if (out == body && connection && !connection->socket().secure())
            {
                try
                {
                    // sendChunk() bypasses the stream, so whatever the stream still holds must
                    // leave first or the bytes would arrive out of order.
                    body->flush();
                    sendChunk(connection->socket(), data);
                }
                catch (const Poco::Exception& e)
                {
                    // As a failed write of the stream: the answer ends here.
                    TAVR_DEBUG("Request for Segment %4i of %-12s - write failed: %s", index, playlistName.c_str(),
                               e.displayText().c_str());
                    body->setstate(std::ios::badbit);
                }
            }
            else
            {
                // Here the response stream does the chunking itself.
                for (const SharedBytes& piece : data)
                    out->write(reinterpret_cast<const char*>(piece.data.get()), std::streamsize(piece.size));
            }
        }
        if (result == Segment::Cancelled)
        {
            incomplete = true;
            break;
        }
        // Flushed in every round, so that the receiver gets data as it is produced rather than
        // when a buffer fills.
        out->flush();
        if (result == Segment::Complete)
        {
            if (encrypting)
            {
                // The padding must pass the gate while it is still open and reach the body before
                // the flush below.
                encrypting->close(); // the final padded block
                encrypting.reset();
            }
            body->flush();
            try
            {
                // The callback runs after this handler may be gone, so it captures no this: the
                // session id is copied and the segment kept alive by its pointer. The service is
                // only pointed to and must outlive the delay.
                TranscodingService* notified = &service();
                const String session = sessionId;
                Foundation::RunLoop::defaultRunLoop().performAfterDelay(
                    Foundation::Callback<void>([notified, session, segment]() {
                        notified->segmentHasBeenSentToClient(session, segment);
                    }),
                    SENT_NOTICE_DELAY_MS);
            }
            catch (const Poco::Exception& e)
            {
                // The bytes have already been handed on, so a notice that cannot be scheduled is
                // only logged and does not fail the request.
                TAVR_WARNING("Could not report segment %i as sent: %s", index, e.displayText().c_str());
            }
            break;
        }
        body->flush();
    }

    // A body that ends cleanly tells the receiver it has the whole segment. One that cannot be
    // completed ends without its last chunk instead, so the receiver sees a broken transfer and
    // asks again rather than playing a cut segment.
    if (incomplete && body && connection)
    {
        TAVR_DEBUG("Request for Segment %4i of %-12s - ending the answer incomplete", index, playlistName.c_str());
        // The header is already out, so this changes nothing in it; it keeps the server from
        // waiting for another request on this connection.
        response.setKeepAlive(false);
        try
        {
            // Bytes already accepted are pushed out first. The shutdown then comes before the
            // response stream is closed, which would otherwise write the last chunk and make the
            // body look whole.
            body->flush();
            connection->socket().shutdown();
        }
        catch (const Poco::Exception&)
        {
        }
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
