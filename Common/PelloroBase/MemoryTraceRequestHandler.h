// Answers "/dump/memoryTrace": has every active GStreamer leaks tracer (GST_TRACERS=leaks)
// write the objects alive now to GStreamer's log, then answers "Done.". Made per request by
// its factory; runs on a server thread.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

namespace Vantrell {
namespace Pelloro {

class MemoryTraceRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // Asks each active leaks tracer to log its live objects; how many were asked.
    static int dumpLiveObjects();
};

} // namespace Pelloro
} // namespace Vantrell
