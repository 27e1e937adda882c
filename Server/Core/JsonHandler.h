// One named method of the JSON endpoint, implemented by an engine service and registered with
// JsonRequestHandlerFactory. Held by AutoPtr; called from several connection threads at once,
// so implementations must be safe for concurrent calls.
#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Net/HTTPServerRequest.h>

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class JsonHandler : public Foundation::RefCountedObject
{
public:
    // What the endpoint knows of one call.
    struct RequestContext
    {
        explicit RequestContext(Poco::Net::HTTPServerRequest& request) : request(request) {}

        Poco::Net::HTTPServerRequest& request;
        Foundation::String clientId;
        double clientVersion = 0;
        bool authenticated = false;
        Foundation::String userId;   // from AuthenticationManager; empty when not authenticated
        Foundation::String userName; // as sent
        Foundation::String deviceName;
    };

    // Runs the method; the result goes back as "result". errorMessage, when set, goes back
    // too. Throwing AuthenticationException answers an authentication error; any other
    // exception an error with its text.
    virtual Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                                     Foundation::String& errorMessage, const RequestContext& context) = 0;

    // The method refuses callers without valid credentials.
    virtual bool needsAuthentication() = 0;

    // The method refuses callers that are not on this machine's loopback address.
    virtual bool localhostOnly() = 0;

protected:
    ~JsonHandler() override;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
