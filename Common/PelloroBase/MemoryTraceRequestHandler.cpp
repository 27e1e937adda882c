#include "Common/PelloroBase/MemoryTraceRequestHandler.h"

#include <Poco/Net/HTTPServerResponse.h>

#include <gst/gst.h>

#include <cstring>

namespace Vantrell {
namespace Pelloro {

namespace {

const char* const LEAKS_TRACER_TYPE = "GstLeaksTracer";
const char* const LOG_LIVE_OBJECTS = "log-live-objects";
const char* const BODY = "Done.";

} // namespace

int MemoryTraceRequestHandler::dumpLiveObjects()
{
    // GStreamer 1.22 keeps no allocation trace of its own; the leaks tracer is what lists
    // live objects now.
    int asked = 0;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* item = tracers; item; item = item->next)
    {
        GObject* tracer = G_OBJECT(item->data);
        if (std::strcmp(G_OBJECT_TYPE_NAME(tracer), LEAKS_TRACER_TYPE) == 0)
        {
            g_signal_emit_by_name(tracer, LOG_LIVE_OBJECTS);
            ++asked;
        }
    }
    g_list_free_full(tracers, gst_object_unref);
    return asked;
}

void MemoryTraceRequestHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    dumpLiveObjects();
    response.sendBuffer(BODY, std::strlen(BODY));
}

} // namespace Pelloro
} // namespace Vantrell
