/*
 * Answers a state request by keeping the response open and writing frames to it until the client
 * is gone. A request first takes a session slot; a remote client is then authenticated and listed
 * in the published sessions, and the loop alternates between waiting in ManagerState and sending
 * what came back. Updates go through one compressor that lives as long as the connection, so a
 * client has to inflate them in order with a single stream. The counters and the keep-alive
 * interval are process-wide atomics, because requests run on several threads at once.
 */
#include "Server/Core/ManagerStateRequestHandler.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/ManagerState.h"
#include "Server/Core/NetworkAddress.h"
#include "Server/Core/SleepPreventer.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Thread.h>

#include <json/writer.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

std::atomic<int> lastSessionId{0};
std::atomic<int> openSessions{0};
std::atomic<long> keepAliveMs{ManagerStateRequestHandler::KEEP_ALIVE_MS};

// One deflate stream (zlib format, level 9) for the whole response; each update is flushed
// so that its frame holds everything needed to inflate it.
class UpdateCompressor
{
public:
    UpdateCompressor()
    {
        _stream.zalloc = Z_NULL;
        _stream.zfree = Z_NULL;
        _stream.opaque = Z_NULL;
        // If this throws, the destructor does not run, so deflateEnd is not called on a stream
        // that was never set up.
        if (deflateInit(&_stream, 9) != Z_OK)
            throw std::runtime_error("deflateInit failed");
    }
    ~UpdateCompressor() { deflateEnd(&_stream); }
    UpdateCompressor(const UpdateCompressor&) = delete;
    UpdateCompressor& operator=(const UpdateCompressor&) = delete;

    std::string compress(const std::string& text)
    {
        std::string out;
        unsigned char buffer[16384];
        _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        _stream.avail_in = static_cast<uInt>(text.size());
        // A full buffer means more output may be waiting, so the loop goes on until a call leaves
        // room. If the output ended exactly at the buffer's end, the extra call can return
        // Z_BUF_ERROR, which is harmless; only Z_STREAM_ERROR counts as failure.
        do
        {
            _stream.next_out = buffer;
            _stream.avail_out = sizeof(buffer);
            if (deflate(&_stream, Z_SYNC_FLUSH) == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - _stream.avail_out);
        } while (_stream.avail_out == 0);
        return out;
    }

private:
    z_stream _stream;
};

// Counts a client in for its lifetime; over the cap the slot is not taken.
class SessionSlot
{
public:
    // The count goes up even when the slot is refused, and the destructor takes it back in both
    // cases. With 16 clients open, a 17th raises the count to 17, is refused, and then brings it
    // back to 16.
    SessionSlot() : _taken(++openSessions <= ManagerStateRequestHandler::MAX_SESSIONS) {}
    ~SessionSlot() { --openSessions; }
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;
    bool taken() const { return _taken; }

private:
    bool _taken;
};

} // namespace

ManagerStateRequestHandler::~ManagerStateRequestHandler()
{
}

void ManagerStateRequestHandler::setKeepAliveIntervalForTesting(long milliseconds)
{
    keepAliveMs = milliseconds > 0 ? milliseconds : KEEP_ALIVE_MS;
}

void ManagerStateRequestHandler::sendChunk(std::ostream& stream, const Foundation::String& payload)
{
    stream << Foundation::String::numberHex(static_cast<unsigned long long>(payload.size())).str() << "\r\n";
    // Compressed bytes may include zeros, so the length is passed explicitly. A payload of 26
    // bytes goes out as "1A", CR LF, the bytes, CR LF.
    stream.write(payload.c_str(), static_cast<std::streamsize>(payload.size()));
    stream << "\r\n";
    stream.flush();
}

void ManagerStateRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response, bool)
{
    Poco::Net::HTMLForm form;
    form.load(request);
    const Foundation::String userName = form.get("userName", "");
    const Foundation::String deviceName = form.get("deviceName", "");
    const double version = Foundation::String(form.get("version", "")).toFloat(0);
    const Poco::Net::IPAddress clientAddress = request.clientAddress().host();
    const bool remote = !Network::isLoopbackAddress(clientAddress);

    // Taken before the credential check, so clients waiting for a refusal count against the cap
    // too. As a local object it is given back on every way out.
    SessionSlot slot;
    if (!slot.taken())
    {
        TAVR_WARNING("Too many state clients, refusing %s", clientAddress.toString().c_str());
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        response.setContentLength(0);
        response.send();
        return;
    }

    // The state names the server's clients and devices: a remote reader must be a user of
    // this server. The password travels in the query, so the query is never logged.
    if (remote)
    {
        Foundation::String user;
        if (!AuthenticationManager::instance().authenticate(userName, form.get("password", ""), user))
        {
            TAVR_WARNING("State client at %s failed authentication", clientAddress.toString().c_str());
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "Authentication Failed");
            response.setContentLength(0);
            response.setKeepAlive(false);
            // The delay slows repeated password attempts; this thread and its slot stay occupied
            // meanwhile.
            Poco::Thread::sleep(1000);
            response.send();
            return;
        }
    }

    const int sessionId = ++lastSessionId;
    if (remote)
        TAVR_INFO("Session %i Begin - User: %s, Device: %s, Address: %s", sessionId,
                  userName.empty() ? "master" : userName.c_str(), deviceName.c_str(),
                  clientAddress.toString().c_str());
    else
        TAVR_DEBUG("Local Request");

    response.setContentType("text/plain");
    response.set("Content-Encoding", "gzip");

    ManagerState& state = ManagerState::instance();
    std::unique_ptr<Core::ScopedSleepPreventer> awake;
    if (remote)
    {
        awake.reset(new Core::ScopedSleepPreventer);
        Network::ManagerStateSessions::Session session;
        session.userName = userName;
        session.deviceName = deviceName;
        session.address = clientAddress.toString();
        state.sessions().addSession(sessionId, session);
    }

    // Nothing thrown in here may leave the method, or the code below would not run and the session
    // would stay in the published list.
    try
    {
        std::ostream& body = response.send();
        body.flush();
        UpdateCompressor compressor;
        Json::FastWriter writer;
        ManagerState::Reader reader;
        reader.local = !remote;
        // For a remote client at 199.5 the flag is true, for one at 200 it is false; for a local
        // client it is false at any version.
        reader.receivesConversionState = remote && version < CONVERSION_STATE_VERSION;
        while (body.good())
        {
            const Json::Value update = state.nextUpdate(reader, keepAliveMs.load());
            // Null means the interval passed without a change. The blank goes out uncompressed,
            // and its failing write is also how a client that left during a quiet spell gets
            // noticed.
            if (update.isNull())
                sendChunk(body, " ");
            else
            {
                TAVR_LOG("State has changed, sending update to client");
                sendChunk(body, compressor.compress(writer.write(update)));
            }
        }
        TAVR_DEBUG("Client disconnected.");
    }
    catch (const Poco::Net::SSLException& exc)
    {
        // The handlers run from the most derived type to the base, since the first match wins.
        // Network and I/O errors are how a dropped connection normally shows, so they are logged
        // at debug level only.
        TAVR_DEBUG("Received Exception: %s", exc.name());
    }
    catch (const Poco::Net::NetException& exc)
    {
        TAVR_DEBUG("Received Exception: %s", exc.name());
    }
    catch (const Poco::IOException& exc)
    {
        TAVR_DEBUG("Received Exception: %s", exc.name());
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_INFO("Received Exception: %s", exc.name());
    }
    catch (...)
    {
        TAVR_INFO("Unknown exception occured");
    }

    if (remote)
    {
        awake.reset();
        TAVR_INFO("Session %i End", sessionId);
        state.sessions().removeSession(sessionId);
    }
    else
        TAVR_DEBUG("Local Request Done");
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
