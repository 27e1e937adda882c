// Answers every request under "/live-transcoding" and the two cellular switches: playlists
// written on demand, segments streamed in chunks while the transcoder still produces them,
// session keep-alives and the cellular preference. One handler per request, run on one of the
// HTTP server's pool threads for the whole answer; the factory is shared by all connections.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/Logging.h"
#include "Server/Core/SecureHTTPRequestHandler.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentMultiAccessManager;
class TranscodingService;

class TranscodingRequestHandler : public Network::SecureHTTPRequestHandler
{
    TAVR_DECLARE_LOGGING("transcoding.request")

public:
    // Claims the cellular switches and every playlist, segment and keep-alive path.
    class Factory : public Network::HTTPRequestHandlerFactory
    {
    public:
        // The process-wide transcoding service and segment access.
        Factory();
        // Others (tests); both must outlive every handler and the work it schedules.
        Factory(TranscodingService* service, SegmentMultiAccessManager* segmentAccess);

        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    private:
        TranscodingService* _service;
        SegmentMultiAccessManager* _segmentAccess;
    };

    // Waits for segment data per pass.
    static constexpr int DATA_WAIT_MS = 5000;
    // How long a pass without data looks at the connection.
    static constexpr int CONNECTION_POLL_MS = 1000;
    // After a complete segment that brought no data at all.
    static constexpr int ZERO_LENGTH_PAUSE_MS = 500;
    // The service hears of a sent segment this much later.
    static constexpr unsigned SENT_NOTICE_DELAY_MS = 500;
    // Of the encrypting stream.
    static constexpr int ENCRYPTION_BUFFER = 8192;

    // Null pointers stand for the process-wide instances.
    TranscodingRequestHandler(TranscodingService* service, SegmentMultiAccessManager* segmentAccess);
    ~TranscodingRequestHandler() override;

    using Network::SecureHTTPRequestHandler::handleRequest;
    // Never throws; the secure flag is not used.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool secure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest&) const override { return false; }

    // Whether a playlist may go out gzip-compressed to a client that sent this Accept-Encoding
    // (present tells a missing header from an empty one).
    static bool acceptsGzip(bool present, const Foundation::String& acceptEncoding);

private:
    void handleRequestInternal(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleTranscodingError(Poco::Net::HTTPServerResponse& response);
    void handleCellularSwitch(bool disable, Poco::Net::HTTPServerResponse& response);
    void handlePlaylist(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleSegment(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleKeepSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void sendEmpty(Poco::Net::HTTPServerResponse& response, int status);

    TranscodingService& service();
    SegmentMultiAccessManager& segmentAccess();

    TranscodingService* _service;
    SegmentMultiAccessManager* _segmentAccess;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
