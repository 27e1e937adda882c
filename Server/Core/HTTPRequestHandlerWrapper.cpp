/*
 * Passes each request on to the handler it owns, choosing the call by that handler's runtime type,
 * so that the secure flag reaches a handler that can take it. The same type test decides whether
 * the handler is asked about TLS.
 */
#include "Server/Core/HTTPRequestHandlerWrapper.h"

#include <Poco/ThreadLocal.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

// Clears the thread-local storage again when the handler is done, also when it threw.
class ThreadLocalStorageCleaner
{
public:
    ThreadLocalStorageCleaner() { Poco::ThreadLocalStorage::clear(); }
    ~ThreadLocalStorageCleaner() { Poco::ThreadLocalStorage::clear(); }
};

} // namespace

// handler must not be null: requiresSecureConnection would answer false for it, but handleRequest
// calls through it.
HTTPRequestHandlerWrapper::HTTPRequestHandlerWrapper(Poco::Net::HTTPRequestHandler* handler)
    : _handler(handler)
{
}

HTTPRequestHandlerWrapper::~HTTPRequestHandlerWrapper()
{
}

void HTTPRequestHandlerWrapper::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response, bool secure)
{
    // Declared before the call so that its destructor runs on every way out, while the handler,
    // freed only with this wrapper, still exists.
    ThreadLocalStorageCleaner cleaner;
    if (SecureHTTPRequestHandler* secureHandler = dynamic_cast<SecureHTTPRequestHandler*>(_handler.get()))
        secureHandler->handleRequest(request, response, secure);
    else
        _handler->handleRequest(request, response);
}

bool HTTPRequestHandlerWrapper::requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) const
{
    if (const SecureHTTPRequestHandler* secureHandler = dynamic_cast<const SecureHTTPRequestHandler*>(_handler.get()))
        return secureHandler->requiresSecureConnection(request);
    return false;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
