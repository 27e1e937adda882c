// Serves "/itemDirectStream": the unchanged bytes of one item's file, found by item id (TLS,
// with credentials) or by a name published in ItemMap, with byte ranges, entity tags and
// "If-Range". One object per request on a pool thread, which it holds for the transfer.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/SecureHTTPRequestHandler.h"
#include "Server/Foundation/String.h"

#include <Poco/Timespan.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ItemRequestHandler : public SecureHTTPRequestHandler
{
    TAVR_DECLARE_LOGGING("core.itemRequestHandler")

public:
    static const Foundation::String ETAG_PREFIX;               // "eTag"
    static const Foundation::String ETAG_FILE_BEING_CONVERTED; // "eTagFileBeingConverted"
    // The bytes copied per read and write.
    static constexpr std::size_t BUFFER_SIZE = 131072;
    // How long one write may wait for a stalled client before the transfer ends.
    static constexpr int SEND_TIMEOUT_SECONDS = 300;

    ~ItemRequestHandler() override;

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool secure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest&) const override { return false; }

    // The fixed tag when beingConverted, else ETAG_PREFIX followed by the file's content hash.
    static Foundation::String getETagForPath(const Foundation::String& path, bool beingConverted);

    // The "Content-Disposition" value naming fileName, quoted and with its UTF-8 form; empty
    // when the name holds control characters, which could split the header.
    static Foundation::String contentDisposition(const Foundation::String& fileName);

    // Tests shorten the send time-out; a zero span restores the default.
    static void setSendTimeoutForTesting(const Poco::Timespan& timeout);
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
