/*
 * Compares the whole request URI with PATH, so "/dump/memoryTrace?x=1" yields null, while a match
 * yields a new handler that passes to the caller.
 */
#include "Common/PelloroBase/MemoryTraceRequestHandlerFactory.h"

#include "Common/PelloroBase/MemoryTraceRequestHandler.h"

namespace Vantrell {
namespace Pelloro {

const char* const MemoryTraceRequestHandlerFactory::PATH = "/dump/memoryTrace";

Poco::Net::HTTPRequestHandler* MemoryTraceRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    if (request.getURI() != PATH)
        return nullptr;
    return new MemoryTraceRequestHandler();
}

} // namespace Pelloro
} // namespace Vantrell
