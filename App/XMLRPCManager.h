// The XML-RPC client: one HTTP POST per call on a worker of the default executor; the outcome
// comes back to the user-interface thread, where exactly one of the call's two callbacks runs
// unless the call was cancelled. The process-wide instance lives until the process ends and is
// used on the user-interface thread only.
#pragma once

#include "App/XMLRPCError.h"
#include "App/XMLRPCValue.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/SharedPtr.h>

#include <functional>

namespace Vantrell {
namespace Pelloro {
namespace XMLRPC {

class Manager
{
public:
    typedef Foundation::Vector<Value> Values;
    typedef std::function<void(const Values&)> ResultCallback;
    typedef std::function<void(const Error&)> ErrorCallback;
    typedef Poco::SharedPtr<Poco::Net::HTTPClientSession> SessionPtr;

    static Manager& instance();

    // Calls methodName at path over session; returns the request id (1, 2, ...) at once.
    virtual int call(SessionPtr session, const Foundation::String& path, const Foundation::String& methodName,
                     const Values& params, ResultCallback onResult, ErrorCallback onError) = 0;
    // Neither callback of the call runs any more; its exchange is broken off. Unknown and
    // finished ids are ignored.
    virtual void cancel(int id) = 0;

    // The same over a fresh plain-HTTP session to host and port.
    int call(const Foundation::String& host, int port, const Foundation::String& path,
             const Foundation::String& methodName, const Values& params, ResultCallback onResult,
             ErrorCallback onError);

protected:
    // The instance is never destroyed through this interface.
    ~Manager() = default;
};

} // namespace XMLRPC
} // namespace Pelloro
} // namespace Vantrell
