/*
 * Creates the one client on first use and turns a host and port into a session for the virtual
 * call().
 */
#include "App/XMLRPCManager.h"

#include "App/XMLRPCManagerImpl.h"

namespace Vantrell {
namespace Pelloro {
namespace XMLRPC {

Manager& Manager::instance()
{
    // User-interface thread only, so no lock.
    static ManagerImpl* manager = nullptr;
    if (!manager)
        manager = new ManagerImpl();
    return *manager;
}

int Manager::call(const Foundation::String& host, int port, const Foundation::String& path,
                  const Foundation::String& methodName, const Values& params, ResultCallback onResult,
                  ErrorCallback onError)
{
    // The port is cut to 16 bits, so it has to lie in 0 to 65535: 65616 would become 80.
    SessionPtr session(new Poco::Net::HTTPClientSession(host.str(), static_cast<Poco::UInt16>(port)));
    return call(session, path, methodName, params, onResult, onError);
}

} // namespace XMLRPC
} // namespace Pelloro
} // namespace Vantrell
